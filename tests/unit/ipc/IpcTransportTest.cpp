/*
 * Exercises the socket transport from both ends: requests, replies, events and passed descriptors
 * between this process and a peer process, services started on demand, and raw sockets that send
 * malformed or forged data. The fixture keeps the runtime folder, the client queue and the
 * connections; a test starts a peer or installs a service file, connects, and compares what comes
 * back. Further tests, outside the fixture, cover the service directory, transactions that delay
 * an exit, the entitlement allow-list and the text form of messages. Several change environment
 * variables that spawned services read, so they set and unset them around the start.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/ipc/WispEndpoint.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

// Starting the peer is left to each test, because the on-demand tests need the folder, queue and
// teardown with no service running yet.
class IpcTransportTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Nothing may call back into the fixture once it is gone.
        for (auto& c : connections_) {
            c->setEventHandler(nullptr);
            c->cancel();
        }
        // Waits for handlers already queued, which use m_ and events_, before those members are
        // destroyed.
        queue_->sync([] {});
    }

    void startPeer() {
        name_ = test::uniqueServiceName("transport");
        peer_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{IPC_TEST_PEER, "serve", name_});
        // The peer prints this once its listener is active, so a connection made afterwards finds
        // the service. A failed ASSERT leaves just this helper, not the calling test.
        ASSERT_EQ(peer_->readLine(), "ready");
    }
    std::shared_ptr<WispConnection> connectToPeer(QueuePtr queue = nullptr) {
        auto c = SystemWispConnection::wispServiceConnection(name_, queue ? queue : queue_, {false, {}});
        // Records messages and errors alike: the loss of the connection shows up in events_ as a
        // failed Result.
        c->setEventHandler([this](Result<IpcMessage> r) {
            std::lock_guard<std::mutex> g(m_);
            events_.push_back(std::move(r));
        });
        c->activate();
        connections_.push_back(c);
        return c;
    }
    // An error reply from the peer still gives an ok Result with kind error; a failed one means
    // that no reply came, as on a timeout or a lost connection.
    Result<IpcMessage> call(const std::shared_ptr<WispConnection>& c, std::string type, IpcValue v = nullptr) {
        return c->sendSynchronously({std::move(type), std::move(v), {}}, 10s);
    }
    // Returns a copy taken under the lock, so a test can poll it while the handler is still
    // appending.
    std::vector<Result<IpcMessage>> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }

    // Comes before peer_, so it is destroyed after it: the peer is killed before its runtime
    // folder goes.
    test::RuntimeDir dir_;
    std::string name_;
    std::unique_ptr<test::ChildProcess> peer_;
    QueuePtr queue_ = SerialQueue::create("test.client");
    std::mutex m_;
    std::vector<std::shared_ptr<WispConnection>> connections_;
    std::vector<Result<IpcMessage>> events_;
};

TEST_F(IpcTransportTest, RequestAndReplyCrossProcessesWholeAndInFragments) {
    startPeer();
    auto c = connectToPeer();
    // Small enough for one datagram; and larger than any socket buffer takes at once.
    for (std::size_t size : {std::size_t(16), std::size_t(900 * 1024)}) {
        // The blob is 16 bytes in the first round and 921600 in the second, which has to be cut
        // into fragments; the final comparison of the whole value catches a lost or misplaced
        // piece.
        IpcValue v = {{"text", "hello"}, {"blob", bytesValue(Bytes(size, 0xA5))}, {"n", -7}};
        test::Promise<Result<IpcMessage>> reply;
        auto replyQueue = SerialQueue::create("test.reply");
        std::atomic<bool> onQueue{false};
        c->sendRequest({"echo", v, {}}, replyQueue, [&](Result<IpcMessage> r) {
            onQueue = replyQueue->isCurrent();
            reply.set(std::move(r));
        });
        auto r = reply.wait();
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().description() : "no reply");
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(r->value().kind, IpcMessageKind::reply);
        EXPECT_EQ(r->value().type, "echo");
        EXPECT_EQ(r->value().value, v);
    }
    EXPECT_EQ(c->pid(), peer_->pid());
}

TEST_F(IpcTransportTest, KilledServerCompletesEachPendingHandlerOnceWithTheConnectionError) {
    startPeer();
    auto c = connectToPeer();
    std::atomic<int> calls[2] = {0, 0};
    test::Promise<Error> errors[2];
    for (int i = 0; i < 2; ++i) {
        // The peer never answers a hold, so these handlers can complete only through the loss of
        // the connection.
        c->sendRequest({"hold", nullptr, {}}, nullptr, [&, i](Result<IpcMessage> r) {
            ++calls[i];
            errors[i].set(r.ok() ? Error() : r.error());
        });
    }
    ASSERT_TRUE(call(c, "echo").ok());  // both holds have reached the server
    peer_->kill();
    for (int i = 0; i < 2; ++i) {
        auto e = errors[i].wait();
        ASSERT_TRUE(e);
        EXPECT_TRUE(isIpcError(*e, IpcErrorCode::connectionInterrupted)) << e->domain() << " " << e->code();
    }
    // Apart from the two handlers, the connection's event handler hears of the loss, once.
    ASSERT_TRUE(test::waitUntil([&] { return !events().empty(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_FALSE(events()[0].ok());
}

TEST_F(IpcTransportTest, EventsArriveInOrderBeforeTheReplyThatFollowsThem) {
    startPeer();
    auto c = connectToPeer();
    test::Promise<std::size_t> eventsAtReply;
    // Events and this reply share queue_, so the number read here is exactly what was delivered
    // ahead of the reply.
    c->sendRequest({"events", 2000, {}}, queue_, [&](Result<IpcMessage>) { eventsAtReply.set(events().size()); });
    auto n = eventsAtReply.wait();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2000u);
    auto got = events();
    // The peer numbers its ticks from 0, so the value at index i has to be i.
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].ok());
        ASSERT_EQ(got[i].value().value.get<std::int64_t>(), static_cast<std::int64_t>(i));
    }
}

TEST_F(IpcTransportTest, AfterSigtermTheServiceExitsWhenItsLastTransactionEnds) {
    startPeer();
    auto c = connectToPeer();
    ASSERT_TRUE(call(c, "transaction").ok());
    // On SIGTERM the peer asks for a clean exit with a limit of 20 seconds, and its held
    // transaction puts that off.
    peer_->kill(SIGTERM);
    // Still serving while the transaction is held.
    ASSERT_TRUE(call(c, "pid").ok());
    int status = 0;
    // Zero from waitpid with WNOHANG means the child has not exited.
    EXPECT_EQ(::waitpid(peer_->pid(), &status, WNOHANG), 0);
    // Sent as an event, since the peer may be gone before it could answer.
    ASSERT_TRUE(c->send({"release", nullptr, {}}).ok());
    status = peer_->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IpcTransportTest, SynchronousSendAnswersOrTimesOut) {
    startPeer();
    auto c = connectToPeer();
    auto pid = call(c, "pid");
    ASSERT_TRUE(pid.ok());
    EXPECT_EQ(pid.value().value.get<pid_t>(), peer_->pid());
    auto held = c->sendSynchronously({"hold", nullptr, {}}, 100ms);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(isIpcError(held.error(), IpcErrorCode::timedOut));
    // The peer answers an unknown type with an error reply, which is still an answer: the call
    // succeeds and the kind tells the difference.
    auto unknown = call(c, "nonsense");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown.value().kind, IpcMessageKind::error);
}

TEST_F(IpcTransportTest, ReplyHandlerNeverRunsInsideTheSendingCall) {
    startPeer();
    auto c = connectToPeer();
    struct Case {
        const char* what;
        IpcValue value;
        bool cancelFirst;
        IpcErrorCode expected;
    };
    // The order matters: both cases share one connection, and the second one cancels it for good.
    std::vector<Case> cases = {
        {"too large", bytesValue(Bytes(ipcwire::kMaxMessageSize + 1)), false, IpcErrorCode::invalidInput},
        {"cancelled connection", nullptr, true, IpcErrorCode::connectionInvalid},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.cancelFirst) c->cancel();
        std::atomic<int> calls{0};
        std::atomic<bool> calledInside{false};
        // Thread-local, so a handler on another thread reads its own false even while the send is
        // still in progress; only a handler called from within sendRequest on this thread sees
        // true.
        static thread_local bool inSendCall = false;
        test::Promise<Error> error;
        inSendCall = true;
        c->sendRequest({"echo", tc.value, {}}, nullptr, [&](Result<IpcMessage> r) {
            if (inSendCall) calledInside = true;
            ++calls;
            error.set(r.ok() ? Error() : r.error());
        });
        inSendCall = false;
        auto e = error.wait();
        ASSERT_TRUE(e);
        EXPECT_FALSE(calledInside);
        EXPECT_TRUE(isIpcError(*e, tc.expected)) << e->description();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(calls, 1);
        if (!tc.cancelFirst) {
            // The refused message did not harm the connection.
            EXPECT_TRUE(call(c, "echo", 1).ok());
            // Events have no reply handler, so the size limit is reported in the value send
            // returns.
            auto ev = c->send({"big", bytesValue(Bytes(ipcwire::kMaxMessageSize + 1)), {}});
            ASSERT_FALSE(ev.ok());
            EXPECT_TRUE(isIpcError(ev.error(), IpcErrorCode::invalidInput));
        }
    }
}

TEST_F(IpcTransportTest, EndpointCarriedAcrossProcessesConnectsWithKernelCheckedPid) {
    startPeer();
    auto c = connectToPeer();
    // The peer opens an anonymous listener for this request and passes its socket along in the
    // reply.
    auto r = call(c, "listener");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().fds.size(), 1u);
    std::optional<SharedFd> fd;
    {
        // The value only refers to a descriptor; resolving it needs a scope that holds those the
        // message carried. The shared handle outlives the scope.
        IpcDecodingScope scope(r.value().fds);
        fd = scope.resolve(r.value().value);
    }
    ASSERT_TRUE(fd);
    auto device = SystemWispConnection::connect(WispEndpoint(*fd), queue_);
    device->activate();
    EXPECT_EQ(device->pid(), peer_->pid());
    auto seen = call(device, "peerpid");
    ASSERT_TRUE(seen.ok()) << seen.error().description();
    EXPECT_EQ(seen.value().value.get<pid_t>(), getpid());
}

TEST_F(IpcTransportTest, OnDemandStartRunsTheInstalledProgram) {
    name_ = test::uniqueServiceName("ondemand");
    std::string services = dir_.path() + "/services";
    std::filesystem::create_directories(services);
    // The file installs the program under the service name. It gives no arguments, so the peer
    // takes the name from IPC_TEST_PEER_SERVICE.
    std::ofstream(services + "/" + name_ + ".service") << "Program=" << IPC_TEST_PEER << "\n";
    ::setenv(servicedir::kServiceDirsVariable, services.c_str(), 1);
    ::setenv("IPC_TEST_PEER_SERVICE", name_.c_str(), 1);
    auto c = SystemWispConnection::wispServiceConnection(name_, queue_);
    c->activate();
    auto pid = call(c, "pid");
    ::unsetenv(servicedir::kServiceDirsVariable);
    ::unsetenv("IPC_TEST_PEER_SERVICE");
    ASSERT_TRUE(pid.ok()) << pid.error().description();
    pid_t started = pid.value().value.get<pid_t>();
    EXPECT_NE(started, getpid());
    // Its output goes to a file beside its socket.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(started) + "/fd/2", ec).string(),
              servicedir::socketPath(name_, ServiceScope::perUser).value() + ".log");
    ::kill(started, SIGKILL);

    // Nothing installed under the name: the connection fails, it does not wait forever.
    auto missing = SystemWispConnection::wispServiceConnection(test::uniqueServiceName("missing"), queue_);
    missing->activate();
    auto r = call(missing, "pid");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isIpcError(r.error(), IpcErrorCode::connectionInvalid));
}

// A service a client starts holds nothing the client had open, close-on-exec or not: not a file
// it locks, nor a pipe's end whose reader waits for its end.
TEST_F(IpcTransportTest, AServiceStartedOnDemandHoldsNoneOfItsClientsDescriptors) {
    name_ = test::uniqueServiceName("ondemand");
    const std::string services = dir_.path() + "/services", lockedFile = dir_.path() + "/locked";
    std::filesystem::create_directories(services);
    std::ofstream(services + "/" + name_ + ".service") << "Program=" << IPC_TEST_PEER << "\n";
    // As a shell hands them on: without close-on-exec.
    UniqueFd locked(::open(lockedFile.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(locked);
    ASSERT_EQ(::flock(locked.get(), LOCK_EX), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // Gives what a descriptor points to, or an empty string when the link cannot be read. Both
    // ends of a pipe read as the same pipe:[inode] text, so the read end's entry also finds a
    // leaked write end.
    const auto linkOf = [](pid_t pid, const std::string& fd) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec).string();
    };
    const std::set<std::string> ours = {linkOf(getpid(), std::to_string(locked.get())),
                                        linkOf(getpid(), std::to_string(readEnd.get()))};
    ASSERT_EQ(ours.size(), 2u);

    ::setenv(servicedir::kServiceDirsVariable, services.c_str(), 1);
    ::setenv("IPC_TEST_PEER_SERVICE", name_.c_str(), 1);
    auto c = SystemWispConnection::wispServiceConnection(name_, queue_);
    connections_.push_back(c);
    c->activate();
    // The start reads the environment, so the variables stay set until the service has answered.
    auto pid = call(c, "pid");
    ::unsetenv(servicedir::kServiceDirsVariable);
    ::unsetenv("IPC_TEST_PEER_SERVICE");
    ASSERT_TRUE(pid.ok()) << pid.error().description();
    const pid_t started = pid.value().value.get<pid_t>();
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(started) + "/fd")) {
        const auto target = linkOf(started, entry.path().filename().string());
        if (ours.count(target)) held.push_back(entry.path().filename().string() + " -> " + target);
    }
    EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
    EXPECT_EQ(linkOf(started, "0"), "/dev/null");

    // Once we let go, the lock is free and the pipe's reader sees its end.
    locked.reset();
    writeEnd.reset();
    UniqueFd again(::open(lockedFile.c_str(), O_RDWR | O_CLOEXEC));
    // A flock lock belongs to the open file and lasts while a copy of its descriptor is open
    // anywhere. A copy in the service would make this non-blocking attempt fail.
    EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    pollfd ended{readEnd.get(), POLLIN, 0};
    // A zero timeout suffices: the hang-up is reported as soon as the last write end, wherever it
    // was open, is closed.
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
    EXPECT_TRUE(ended.revents & POLLHUP);
    ::kill(started, SIGKILL);
}

// Clients that start a service at once: one instance takes it, the others' leave without a word,
// and every client reaches that one, which then ends before it serves. Each hears the reason it
// ends with, whichever started it, and none starts it again.
TEST_F(IpcTransportTest, EveryClientOfAnInstanceThatEndsBeforeItServesHearsItsReason) {
    name_ = test::uniqueServiceName("failing");
    const std::string services = dir_.path() + "/services", go = dir_.path() + "/go", starts = dir_.path() + "/starts";
    std::filesystem::create_directories(services);
    std::ofstream(services + "/" + name_ + ".service") << "Program=" << IPC_TEST_PEER << "\n";
    // The peer blocks opening this FIFO until a writer comes, which holds it between listening and
    // serving while the clients connect.
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ::setenv(servicedir::kServiceDirsVariable, services.c_str(), 1);
    ::setenv("IPC_TEST_PEER_SERVICE", name_.c_str(), 1);
    ::setenv("IPC_TEST_PEER_STARTS", starts.c_str(), 1);
    ::setenv("IPC_TEST_PEER_FAIL", go.c_str(), 1);

    constexpr int kClients = 8;
    // Answers may come after a failed check has ended the test.
    auto replies = std::make_shared<std::vector<test::Promise<Result<IpcMessage>>>>(kClients);
    std::vector<std::shared_ptr<WispConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto c = SystemWispConnection::wispServiceConnection(name_, queue_);
        connections_.push_back(c);
        clients.push_back(c);
        c->activate();
        // Sent right after activation, so each request is pending when the instance ends.
        c->sendRequest({"pid", nullptr, {}}, nullptr, [replies, i](Result<IpcMessage> r) { (*replies)[i].set(std::move(r)); });
    }
    // The peer lets go of its starter's pipe as it listens: every client is handed its
    // connection then, the one that started the instance too.
    std::set<pid_t> reached;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // Rebuilt on each poll, so that the set holds the pids of the last look and not one a
            // client saw earlier.
            reached.clear();
            for (auto& c : clients)
                if (c->pid() != 0) reached.insert(c->pid());
            return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->pid() != 0; });
        },
        60s));
    EXPECT_EQ(reached.size(), 1u);
    // Another start now would serve, and show.
    ::unsetenv("IPC_TEST_PEER_FAIL");

    const std::string reason = "the test peer cannot start: no way";
    UniqueFd writer;
    // Opening a FIFO for writing without blocking fails until some process has it open for
    // reading, so success also shows that the peer has got to reading its reason.
    ASSERT_TRUE(test::waitUntil([&] { return (writer = UniqueFd(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))).get() >= 0; }, 60s));
    const std::string line = reason + "\n";
    ASSERT_EQ(::write(writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    writer.reset();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        auto r = (*replies)[i].wait(60s);
        ASSERT_TRUE(r) << "no answer";
        ASSERT_FALSE(r->ok()) << "served by " << r->value().value.get<pid_t>();
        EXPECT_EQ(r->error().description(), "Service " + name_ + " could not start: " + reason);
    }
    ::unsetenv(servicedir::kServiceDirsVariable);
    ::unsetenv("IPC_TEST_PEER_SERVICE");
    ::unsetenv("IPC_TEST_PEER_STARTS");
    std::ifstream in(starts);
    int started = 0;
    // Each process appends its pid before it tries for the service, so this counts those that lost
    // as well. More lines than clients would mean that someone started it again.
    for (std::string pid; std::getline(in, pid);) ++started;
    EXPECT_GE(started, 1);
    EXPECT_LE(started, kClients);
}

// A client that reaches an instance as it goes (killed just after it served another), before it
// answers: the client looks again, starts the service, and is served by the new instance.
TEST_F(IpcTransportTest, AClientThatReachesAnInstanceAsItGoesIsServedByTheNext) {
    startPeer();
    const std::string services = dir_.path() + "/services";
    std::filesystem::create_directories(services);
    std::ofstream(services + "/" + name_ + ".service") << "Program=" << IPC_TEST_PEER << "\n";
    auto first = connectToPeer();
    ASSERT_TRUE(call(first, "pid").ok());
    // Stopped, it takes no more connections: the next waits in its backlog.
    const pid_t going = peer_->pid();
    // The pid is kept in going, as wait() below resets the one in peer_.
    ASSERT_EQ(::kill(going, SIGSTOP), 0);
    ::setenv(servicedir::kServiceDirsVariable, services.c_str(), 1);
    ::setenv("IPC_TEST_PEER_SERVICE", name_.c_str(), 1);
    auto next = SystemWispConnection::wispServiceConnection(name_, queue_);
    connections_.push_back(next);
    next->activate();
    auto reply = std::make_shared<test::Promise<Result<IpcMessage>>>();
    next->sendRequest({"pid", nullptr, {}}, nullptr, [reply](Result<IpcMessage> r) { reply->set(std::move(r)); });
    // The kernel completes the connection from the backlog, so the client already knows the
    // stopped process by its pid although nothing has read the request.
    ASSERT_TRUE(test::waitUntil([&] { return next->pid() == going; }, 60s));
    // SIGKILL ends a stopped process too, and the waiting connection closes with it, which is what
    // makes the client look again.
    peer_->kill();
    peer_->wait();
    auto r = reply->wait(60s);
    ::unsetenv(servicedir::kServiceDirsVariable);
    ::unsetenv("IPC_TEST_PEER_SERVICE");
    ASSERT_TRUE(r) << "no answer";
    ASSERT_TRUE(r->ok()) << r->error().description();
    const pid_t served = r->value().value.get<pid_t>();
    EXPECT_NE(served, going);
    // The same connection object now reports the new pid: the caller did not have to reconnect or
    // send again.
    EXPECT_EQ(next->pid(), served);
    ::kill(served, SIGKILL);
}

// A service started on demand runs detached, in a session of its own; it is still ended before
// the test's runtime folder goes, and nothing is left to serve from the shared fallback.
TEST(IpcOnDemandCleanup, AServiceStillStartingEndsWithTheTestsRuntimeFolder) {
    const std::string name = test::uniqueServiceName("slow");
    std::string fallback;
    {
        test::RuntimeDir dir;
        const std::string program = dir.path() + "/slow-service";
        // Runs but never listens, so the client's 300 ms pass while the process is still alive.
        std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
        ::chmod(program.c_str(), 0755);
        std::ofstream(dir.path() + "/" + name + ".service") << "Program=" << program << "\n";
        ::setenv(servicedir::kServiceDirsVariable, dir.path().c_str(), 1);
        test::Promise<bool> failed;
        servicedir::connectToService(name, ServiceScope::perUser, {true, 300ms},
                                     [&](Result<UniqueFd> r) { failed.set(!r.ok()); });
        ASSERT_TRUE(failed.wait(30s).value_or(false));
        ::unsetenv(servicedir::kServiceDirsVariable);
        // Without a survivor at this point the empty list after the block would prove nothing.
        ASSERT_FALSE(test::descendants().empty()) << "the detached service did not come back to the test process";
        // Where a service without a private runtime folder would put its files; a lock left there
        // shows one that went on.
        fallback = "/tmp/tandrel-" + std::to_string(::getuid()) + "/" + name;
    }
    EXPECT_TRUE(test::descendants().empty());
    EXPECT_FALSE(std::filesystem::exists(fallback + ".lock"));
}

TEST_F(IpcTransportTest, ServiceManagerSocketActivation) {
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    name_ = test::uniqueServiceName("activated");
    auto path = servicedir::socketPath(name_, ServiceScope::perUser);
    ASSERT_TRUE(path.ok());
    // The activator passes on only the environment it is told to: the service's runtime folder
    // is the test's, not the shared fallback.
    test::ChildProcess activator({"/usr/bin/systemd-socket-activate", "--seqpacket", "-l", path.value(),
                                  "--fdname=" + name_, "-E", "XDG_RUNTIME_DIR", IPC_TEST_PEER, "serve", name_});
    // The socket file appears at bind, a moment before the activator listens on it: until then
    // a connection is refused as if nothing were running.
    Result<IpcMessage> pid = Error("test", 0, "not tried");
    ASSERT_TRUE(test::waitUntil([&] {
        if (!std::filesystem::exists(path.value())) return false;
        auto c = SystemWispConnection::wispServiceConnection(name_, queue_, {false, {}});
        c->activate();
        pid = call(c, "pid");
        return pid.ok();
    })) << pid.error().description();
    // socket-activate execs the service in its own process.
    EXPECT_EQ(pid.value().value.get<pid_t>(), activator.pid());
    EXPECT_TRUE(std::filesystem::exists(path.value() + ".lock")) << "the service took its instance lock elsewhere";
}

// --- hostile peers, in this process ----------------------------------------------------------

struct RawPair {
    std::shared_ptr<WispConnection> connection;
    // The other end, on which the test writes bytes of its own choosing instead of encoded
    // messages.
    UniqueFd raw;
};

// The handler keeps a reference to failure, so the caller's promise has to outlive the connection.
RawPair connectionWithRawPeer(test::Promise<Error>& failure) {
    auto pair = seqpacket::socketPair().value();
    auto c = WispConnection::fromSocket(std::move(pair.first), std::nullopt, "raw");
    c->setEventHandler([&failure](Result<IpcMessage> r) {
        if (!r.ok()) failure.set(r.error());
    });
    c->activate();
    return {c, std::move(pair.second)};
}

TEST(IpcHostilePeerTest, MalformedMessagesEndTheConnectionWithoutACrash) {
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        bool withPipe;
    };
    Bytes deep(50000, 0x81);  // arrays nested far below any limit
    // Each packet begins with a flag byte; zero here marks a complete message, so the body reaches
    // the decoder.
    deep.insert(deep.begin(), 0);
    Bytes fragment(ipcwire::kFragmentPayload + 1, 0);
    fragment[0] = ipcwire::kMoreFragments;
    // Whole fragments that each announce another. The division rounds down, so two are added to
    // exceed the limit: with a limit of 10 and a payload of 4 it makes 10 / 4 + 2 = 4 fragments,
    // 16 bytes.
    std::vector<Bytes> oversized(ipcwire::kMaxMessageSize / ipcwire::kFragmentPayload + 2, fragment);
    IpcMessage event;
    auto eventBytes = ipcwire::encode(event).value();
    eventBytes.insert(eventBytes.begin(), 0);
    std::vector<Case> cases = {
        {"nested too deeply", {deep}, false},
        {"larger than the limit in fragments", oversized, false},
        {"not CBOR", {{0, 0xFF, 0xFF}}, false},
        {"no map", {{0, 0x01}}, false},
        {"unknown flags", {{0x80, 0xA0}}, false},
        {"descriptor that is no socket", {eventBytes}, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Promise<Error> failure;
        auto [c, raw] = connectionWithRawPeer(failure);
        for (auto& p : tc.packets) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            // Owned per packet: both pipe ends are closed at the end of the round, also when a
            // check fails.
            UniqueFd r(fds[0]), w(fds[1]);
            int passed = r.get();
            for (;;) {
                // Sends without blocking. A false value means the packet was not taken yet, and
                // the one-millisecond wait on the promise serves as the pause before the next try;
                // an error or a reported failure ends the loop.
                auto sent = seqpacket::send(raw.get(), p, tc.withPipe ? std::span<const int>(&passed, 1) : std::span<const int>(), false);
                if (!sent.ok() || sent.value() || failure.wait(1ms)) break;
            }
            if (failure.wait(0ms)) break;
        }
        auto e = failure.wait();
        ASSERT_TRUE(e);
        EXPECT_TRUE(isIpcError(*e, IpcErrorCode::protocolError)) << e->description();
    }
}

TEST(IpcHostilePeerTest, ConnectionRequestsWithForgedSocketsAreRefused) {
    LogCapture capture;
    auto listener = WispListener::anonymous(nullptr).value();
    std::atomic<int> peers{0};
    listener->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>>) { ++peers; });
    listener->activate();
    IpcMessage hello;
    // A hello with a socket attached is how a client asks a listener for a connection; the test
    // builds it by hand to attach something else.
    hello.kind = IpcMessageKind::hello;
    Bytes packet = ipcwire::encode(hello).value();
    packet.insert(packet.begin(), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    int pipeEnd = r.get();
    auto sent = seqpacket::send(listener->endpoint().fd()->get(), packet, std::span<const int>(&pipeEnd, 1), true);
    ASSERT_TRUE(sent.ok() && sent.value());
    // A datagram socket is a socket, but not one we speak over.
    UniqueFd dgram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int d = dgram.get();
    ASSERT_TRUE(seqpacket::send(listener->endpoint().fd()->get(), packet, std::span<const int>(&d, 1), true).ok());
    // One line for the episode: refusals of one uid are not logged one by one.
    ASSERT_TRUE(test::waitUntil([&] { return capture.count("the descriptor is no seqpacket socket") == 1; }));

    // The real thing still gets through, and only it: requests are read in order.
    auto good = SystemWispConnection::connect(listener->endpoint(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return peers == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peers, 1);
    EXPECT_EQ(capture.count("the descriptor is no seqpacket socket"), 1u);
}

// Drops to another uid but keeps CAP_DAC_OVERRIDE, so only our own uid check can stop it.
int connectAsOtherUid(const std::string& path) {
    // Without this the kernel would drop the permitted capabilities once no uid is 0 any more.
    // Each failing step returns a number of its own, which reaches the parent as the exit status.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return 10;
    // The group goes first: after the uid change the process may no longer set it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 11;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Changing the uid has cleared the effective set, so the one capability is raised again and
    // the rest are given up. This version of the call takes two 32-bit halves; CAP_DAC_OVERRIDE is
    // in the first.
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &hdr, data) != 0) return 12;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Has to succeed: the capability gets past the file permissions, so a refusal here would not
    // test the uid check.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 13;
    // A flag byte followed by a small CBOR map with the single entry k = event.
    unsigned char packet[] = {0, 0xA1, 0x61, 'k', 0x65, 'e', 'v', 'e', 'n', 't'};
    (void)::send(fd, packet, sizeof(packet), MSG_NOSIGNAL);
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);  // the service closes on us
    // End of file or an error both mean that the service hung up; a byte received would mean it
    // answered.
    return n <= 0 ? 0 : 14;
}

TEST(IpcPeerCredentialsTest, PerUserServiceRefusesAnotherUid) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to run a process under another uid";
    test::RuntimeDir dir;
    LogCapture capture;
    std::string name = test::uniqueServiceName("uid");
    auto listener = WispListener::service(name, ServiceScope::perUser, nullptr).value();
    std::atomic<int> peers{0};
    listener->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>>) { ++peers; });
    listener->activate();
    std::string path = servicedir::socketPath(name, ServiceScope::perUser).value();
    pid_t child = ::fork();
    // Leaves through _exit, so the child does not run on into the parent's test code or cleanup,
    // which would remove the runtime folder.
    if (child == 0) ::_exit(connectAsOtherUid(path));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(test::waitUntil([&] { return capture.contains("of uid 65534"); }));
    EXPECT_EQ(peers, 0);
}

// --- service directory, transactions, entitlements ---------------------------------------------

TEST(ServiceDirectoryTest, RuntimeDirectoryMustBePrivate) {
    test::RuntimeDir dir;
    std::string ours = dir.path() + "/tandrel";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool ok;
    };
    std::vector<Case> cases = {
        {"created when missing", [] {}, true},
        {"open to others", [&] { std::filesystem::create_directory(ours); ::chmod(ours.c_str(), 0755); }, false},
        {"a symlink", [&] { std::filesystem::create_directory_symlink("/tmp", ours); }, false},
        {"a file", [&] { std::ofstream(ours) << "x"; }, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case starts without the directory. remove_all does not follow a symbolic link, so
        // after the case that points to /tmp just the link goes.
        std::filesystem::remove_all(ours);
        tc.prepare();
        auto r = servicedir::runtimeDirectory(ServiceScope::perUser);
        EXPECT_EQ(r.ok(), tc.ok) << (r.ok() ? r.value() : r.error().description());
        if (r.ok()) {
            EXPECT_EQ(r.value(), ours);
        }
    }
    // A service name becomes a file name in the runtime directory, so an empty one, a slash, a
    // leading dot or a space is refused.
    for (const char* bad : {"", "../x", ".hidden", "a/b", "name with space"}) {
        EXPECT_FALSE(servicedir::socketPath(bad, ServiceScope::perUser).ok()) << bad;
    }
    ::setenv(servicedir::kSystemRuntimeDirVariable, (dir.path() + "/system").c_str(), 1);
    EXPECT_EQ(servicedir::socketPath("x.y", ServiceScope::privileged).value(), dir.path() + "/system/x.y");
    ::unsetenv(servicedir::kSystemRuntimeDirVariable);
}

TEST(ServiceDirectoryTest, SecondInstanceOfAServiceIsRefused) {
    test::RuntimeDir dir;
    std::string name = test::uniqueServiceName("twice");
    auto first = WispListener::service(name, ServiceScope::perUser, nullptr);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(WispListener::service(name, ServiceScope::perUser, nullptr).ok());
    // A cancelled listener still holds the instance: its process may still write what the
    // service guards. Only a listener that is gone lets another instance in.
    first.value()->cancel();
    EXPECT_FALSE(WispListener::service(name, ServiceScope::perUser, nullptr).ok());
    std::weak_ptr<WispListener> gone = first.value();
    // Gives up the test's reference. The listener may be kept a little longer by work on another
    // thread, hence the wait for the weak pointer to expire.
    first = Result<std::shared_ptr<WispListener>>(nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return gone.expired(); }));
    EXPECT_TRUE(WispListener::service(name, ServiceScope::perUser, nullptr).ok());
}

TEST(TransactionTest, CleanExitWaitsForTheLastTransactionOrTheDeadline) {
    struct Case {
        const char* what;
        bool release;
        const char* logText;
    };
    for (auto tc : {Case{"released", true, "No transaction outstanding"},
                    Case{"deadline", false, "still outstanding at the deadline: test.held"}}) {
        SCOPED_TRACE(tc.what);
        LogCapture capture;
        test::Promise<int> exited;
        transactions::resetForTesting();
        // Replaces the process exit, which would otherwise end the whole test run.
        transactions::setExitFunctionForTesting([&](int status) { exited.set(status); });
        auto t = std::make_unique<Transaction>("test.held");
        // Moving hands the transaction over: destroying the emptied original must not lower the
        // count, which stays 1.
        Transaction moved = std::move(*t);
        t.reset();
        EXPECT_EQ(transactions::count(), 1u);
        transactions::requestCleanExit(tc.release ? 10s : 50ms);
        // Still held after 20 ms in both cases; the shorter limit is 50 ms.
        EXPECT_FALSE(exited.wait(20ms));
        if (tc.release) {
            // Takes the transaction into this block, and so ends it at the closing brace.
            Transaction drop = std::move(moved);
        }
        auto status = exited.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(capture.count(tc.logText), 1u);
        // The exit function refers to exited, which ends with this round of the loop.
        transactions::setExitFunctionForTesting(nullptr);
    }
    transactions::resetForTesting();
}

TEST(EntitlementsTest, AllowListCountsOnlyWhenRootOwnedAndClosed) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to own the allow-list";
    test::RuntimeDir dir;
    std::string list = dir.path() + "/entitlements";
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator; the size passed above left room for this one.
    exe[n] = 0;
    // One program path and one entitlement to a line. The last line names another program, so its
    // entitlement must not show up for this process.
    std::ofstream(list) << "# test\n" << exe << " com.example.granted\n/other/program com.example.other\n";
    ::setenv(SenderEntitlements::kAllowListVariable, list.c_str(), 1);
    // Mode 0666 lets others write the list, so the same entry that counts under 0644 grants
    // nothing.
    for (auto [mode, granted] : {std::pair{0644, true}, std::pair{0666, false}}) {
        ::chmod(list.c_str(), static_cast<mode_t>(mode));
        auto e = SenderEntitlements::forProcess(getpid());
        EXPECT_EQ(e.executable(), exe);
        ASSERT_TRUE(e.value("com.example.granted").ok());
        // A missing grant is an ok Result holding nullopt, not an error and not false.
        EXPECT_EQ(e.value("com.example.granted").value(), granted ? std::optional<bool>(true) : std::nullopt) << std::oct << mode;
        EXPECT_EQ(e.value("com.example.other").value(), std::nullopt);
    }
    ::unsetenv(SenderEntitlements::kAllowListVariable);
}

// An allow-list that is there but cannot be read is a failure that says why, and grants
// nothing; one that is not there grants nothing without a failure.
TEST(EntitlementsTest, AnAllowListThatCannotBeReadIsAFailureThatSaysWhy) {
    test::RuntimeDir dir;
    const std::string list = dir.path() + "/entitlements";
    ::setenv(SenderEntitlements::kAllowListVariable, list.c_str(), 1);
    const struct {
        const char* what;
        std::function<void()> make;
        std::string reason;  // empty: no failure
        bool needsRoot;
    } cases[] = {
        {"missing", [] {}, "", false},
        {"a folder", [&] { ::mkdir(list.c_str(), 0755); }, "is not a regular file", false},
        // Opened as it is, it would wait for a writer.
        {"a FIFO", [&] { ::mkfifo(list.c_str(), 0644); }, "is not a regular file", false},
        {"a symbolic link", [&] { ::symlink("/proc/self/exe", list.c_str()); }, "is a symbolic link", false},
        {"too large",
         [&] {
             // 256 * 1024 + 1 = 262145 bytes, one more than the limit named in the message.
             std::ofstream(list) << std::string(256 * 1024 + 1, '#');
             ::chmod(list.c_str(), 0644);
         },
         "is larger than 262144 bytes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !test::isRoot()) continue;
        c.make();
        const auto value = SenderEntitlements::forProcess(getpid()).value("com.example.granted");
        if (c.reason.empty()) {
            ASSERT_TRUE(value.ok()) << value.error().description();
            EXPECT_EQ(value.value(), std::nullopt);
        } else {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error().description(), "The entitlement allow-list " + list + " " + c.reason);
        }
        // Clears the path for the next case; for the symbolic link this removes the link, not its
        // target.
        std::filesystem::remove_all(list);
    }
    ::unsetenv(SenderEntitlements::kAllowListVariable);
}

}  // namespace

TEST(IpcMessageDescriptionTest, NamesKindTypeIdsAndAShortValue) {
    struct Case {
        IpcMessage message;
        std::string text;
    } cases[] = {
        {{IpcMessageKind::request, 7, 0, "CreateWritableCorlithLocationRequest", IpcValue::object(), {}},
         "<request CreateWritableCorlithLocationRequest id=7 {}>"},
        {{IpcMessageKind::reply, 0, 7, "R", IpcValue{{"a", 1}}, {}}, R"(<reply R re=7 {"a":1}>)"},
        {{IpcMessageKind::event, 0, 0, "E", IpcValue("bad \xff text"), {}}, "<event E \"bad \xEF\xBF\xBD text\">"},
    };
    // A request shows its own id, a reply the id it answers, and an event neither; the byte 0xFF,
    // not valid UTF-8, comes out as the replacement character.
    for (const auto& c : cases) EXPECT_EQ(describe(c.message), c.text);
    IpcValue manyItems = IpcValue::array();
    // 200000 items with 100 characters each, some 20 million in all, yet the description has to
    // stay short.
    for (int i = 0; i < 200000; ++i) manyItems.push_back(IpcValue{{"k", std::string(100, 'y')}});
    // Size can sit in a string, in the number of items or in a key, so each has its own value.
    for (IpcValue value : {IpcValue(std::string(5000, 'x')), manyItems, IpcValue{{std::string(5000, 'z'), 1}}}) {
        IpcMessage big{IpcMessageKind::event, 0, 0, "Big", std::move(value), {}};
        auto text = describe(big);
        EXPECT_LT(text.size(), 1100u);
        EXPECT_NE(text.find("...>"), std::string::npos);
    }
}
