#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "../ipc/IpcTestSupport.hpp"
#include "HeldConnections.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetListener.hpp"

// Accept loops when the process runs out of descriptors, and the caps on what one peer may
// hold. Each test runs in its own process: they lower this process's descriptor limit.

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

// Takes every free descriptor number up to a new, lower limit, so the next accept fails with
// EMFILE; giving them back lets it succeed again.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
        rlimit lower = saved_;
        lower.rlim_cur = static_cast<rlim_t>(highest + 8);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        takeTheRest();
    }
    ~DescriptorExhaustion() { release(); }
    // Also what another thread held for a moment while the table was filled.
    void takeTheRest() {
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.emplace_back(fd);
        }
    }
    void giveBackOne() { fillers_.pop_back(); }
    void release() {
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<UniqueFd> fillers_;
};

UniqueFd connectUnix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

UniqueFd connectTcp(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

// Whether the service has closed our end: readable with nothing to read.
bool closedByPeer(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

#ifdef LISTENER_UBSAN_SUPPRESSIONS
// The undefined-behaviour sanitizer checks a virtual call by probing the vtable through a new
// pipe; with every descriptor taken that probe fails and each such call is reported invalid.
// Those reports alone are suppressed, and in this program only.
extern "C" const char* __ubsan_default_options() { return "suppressions=" LISTENER_UBSAN_SUPPRESSIONS; }
#endif

// How many connections wait in a listening socket's backlog. A service binds its socket under a
// name of its own and then renames it, and the kernel knows it by the first.
std::size_t backlogOf(const std::string& path) {
    std::string out;
    if (FILE* ss = ::popen("ss -xlnH", "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, ss)) out += buffer;
        ::pclose(ss);
    }
    std::istringstream rows(out);
    for (std::string line; std::getline(rows, line);) {
        std::istringstream row(line);
        std::string kind, state, bound;
        std::size_t waiting = 0, most = 0;
        row >> kind >> state >> waiting >> most >> bound;
        if (bound == path || bound == path + "~") return waiting;
    }
    return SIZE_MAX;
}

// Keeps a queue busy with an item until released.
class BusyQueue {
public:
    explicit BusyQueue(const QueuePtr& queue) {
        queue->async([state = state_] {
            SerialQueue::BlockingScope blocking;
            std::unique_lock<std::mutex> g(state->lock);
            state->cv.wait(g, [&] { return !state->busy; });
        });
    }
    ~BusyQueue() { release(); }
    void release() {
        {
            std::lock_guard<std::mutex> g(state_->lock);
            state_->busy = false;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        bool busy = true;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Long enough for an accept loop that spins to write thousands of lines.
void letTheLoopRun() { ::usleep(300 * 1000); }

// Tries before a test that fills the descriptor table gives up: descriptors that another thread
// held while it was filled (the pool's look at its threads keeps /proc files open for a while)
// may come free meanwhile and let a connection in, which ends the episode as it should.
constexpr int kExhaustionTries = 20;

// Starts a listener with the descriptor table full and lets its accept loop run. False when a
// descriptor came free meanwhile and let a connection in; else checks that the episode was logged
// once and that no accept was reported failed (`failedLine`).
bool backsOffOutOfDescriptors(LogCapture& logs, const std::function<void()>& start, const char* failedLine) {
    DescriptorExhaustion exhaustion;
    start();
    if (!test::waitUntil([&] { return logs.contains("cannot accept connections"); })) {
        ADD_FAILURE() << "the listener never ran out of descriptors";
        return true;
    }
    letTheLoopRun();
    if (logs.contains("accepting connections again")) return false;
    EXPECT_EQ(logs.count("cannot accept connections"), 1u);
    EXPECT_EQ(logs.count(failedLine), 0u);
    return true;
}

TEST(ListenerLimits, ServiceListenerBacksOffWhenOutOfDescriptorsAndLogsOncePerEpisode) {
    auto runtime = test::makeTempDirectory("listener-limits");
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    struct Peers {
        std::mutex lock;
        std::vector<std::shared_ptr<WispConnection>> accepted;
        std::size_t count() {
            std::lock_guard<std::mutex> g(lock);
            return accepted.size();
        }
    };
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, kExhaustionTries) << "a descriptor came free at each try";
        const std::string name = test::uniqueServiceName("exhaustion");
        auto queue = SerialQueue::create("test.listener");
        auto listener = WispListener::service(name, ServiceScope::perUser, queue);
        ASSERT_TRUE(listener.ok()) << listener.error().description();
        auto peers = std::make_shared<Peers>();
        listener.value()->setPeerConnectionHandler([peers](Result<std::shared_ptr<WispConnection>> peer) {
            std::lock_guard<std::mutex> g(peers->lock);
            if (peer) peers->accepted.push_back(peer.value());
        });
        auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 4; ++i) clients.push_back(connectUnix(path));

        LogCapture logs;
        const bool cameFree = !backsOffOutOfDescriptors(logs, [&] { listener.value()->activate(); }, "accept failed");
        if (!cameFree) {
            ASSERT_TRUE(test::waitUntil([&] { return peers->count() == clients.size(); }, std::chrono::seconds(20)));
            EXPECT_TRUE(logs.contains("accepting connections again"));
        }
        listener.value()->cancel();
        if (!cameFree) break;
    }
    fs::remove_all(runtime);
}

// Accepted connections of one listener, with the listener.
struct NetServer {
    QueuePtr queue = SerialQueue::create("test.netlistener");
    std::shared_ptr<NetListener> listener = NetListener::create(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 0}, NetParameters{}).value();
    std::mutex lock;
    std::vector<std::shared_ptr<NetConnection>> accepted;

    void start() {
        listener->start(queue, [this](std::shared_ptr<NetConnection> c) {
            std::lock_guard<std::mutex> g(lock);
            accepted.push_back(std::move(c));
        });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return accepted.size();
    }
    ~NetServer() { listener->cancel(); }
};

TEST(ListenerLimits, NetworkListenerBacksOffWhenOutOfDescriptors) {
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, kExhaustionTries) << "a descriptor came free at each try";
        NetServer server;
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 4; ++i) clients.push_back(connectTcp(server.listener->port()));
        LogCapture logs;
        if (!backsOffOutOfDescriptors(logs, [&] { server.start(); }, "Accept failed")) continue;
        ASSERT_TRUE(test::waitUntil([&] { return server.count() == clients.size(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(logs.contains("accepting connections again"));
        break;
    }
}

TEST(ListenerLimits, NetworkListenerCapsConnectionsPerAddress) {
    NetServer server;
    LogCapture logs;
    server.start();
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(connectTcp(server.listener->port()));
    // One address holds at most its share; the rest are closed at once.
    ASSERT_TRUE(test::waitUntil([&] {
        std::size_t closed = 0;
        for (auto& c : clients) closed += closedByPeer(c.get());
        return closed == clients.size() - 32;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(server.count(), 32u);
    EXPECT_EQ(logs.count("Too many connections"), 1u) << "one line for the episode";

    // A held connection that ends makes room for the next.
    {
        std::lock_guard<std::mutex> g(server.lock);
        server.accepted.front()->cancel();
    }
    auto next = connectTcp(server.listener->port());
    ASSERT_TRUE(test::waitUntil([&] { return server.count() == 33u; }));
}

}  // namespace

namespace {

struct Reaped {
    pid_t pid;
    ~Reaped() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

// One careless program of the user holds at most its share of the per-user socket: the
// user's other programs still get in, and the refusals are one line however they interleave
// with accepted connections.
TEST(ListenerLimits, ServiceListenerGivesEachProcessAShareAndLogsOncePerEpisode) {
    test::RuntimeDir dir;
    auto queue = SerialQueue::create("test.listener");
    const std::string name = test::uniqueServiceName("share");
    auto listener = WispListener::service(name, ServiceScope::perUser, queue);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    std::mutex lock;
    std::map<pid_t, std::vector<std::shared_ptr<WispConnection>>> peers;
    listener.value()->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>> peer) {
        std::lock_guard<std::mutex> g(lock);
        if (peer) peers[peer.value()->pid()].push_back(peer.value());
    });
    auto accepted = [&](pid_t pid) {
        std::lock_guard<std::mutex> g(lock);
        return peers.count(pid) ? peers[pid].size() : 0u;
    };
    LogCapture logs;
    listener.value()->activate();
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();

    // This process is the careless program.
    const pid_t careless = ::getpid();
    std::vector<UniqueFd> mine;
    for (int i = 0; i < 600; ++i) mine.push_back(connectUnix(path));
    ASSERT_TRUE(test::waitUntil([&] { return accepted(careless) == 64; }, std::chrono::seconds(30)));

    // Other programs of the user come and go while the careless one keeps trying: each of
    // theirs gets in, each more of its own is refused.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    for (int round = 0; round < 20; ++round) {
        mine.push_back(connectUnix(path));
        Reaped other{test::holdConnections(path, 20, report[1])};
        int held = 0;
        ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
        ASSERT_EQ(held, 20);
        ASSERT_TRUE(test::waitUntil([&] { return accepted(other.pid) == 20; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(accepted(careless), 64u);
    ::close(report[0]);
    ::close(report[1]);
    EXPECT_EQ(logs.count("too many connections"), 1u) << "one line for the episode";
    listener.value()->cancel();
}

// Another uid's connections to a per-user socket are refused; however many it makes, one line.
TEST(ListenerLimits, ServiceListenerRefusesAnotherUidWithOneLine) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to run a process under another uid";
    test::RuntimeDir dir;
    const std::string name = test::uniqueServiceName("otheruid");
    auto listener = WispListener::service(name, ServiceScope::perUser, nullptr).value();
    listener->setPeerConnectionHandler([](Result<std::shared_ptr<WispConnection>>) {});
    LogCapture logs;
    listener->activate();
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
    ::chmod(path.c_str(), 0666);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(fs::path(path).parent_path().c_str(), 0755);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int refused = 0;
        for (int i = 0; i < 2000; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                char byte;
                if (::recv(fd, &byte, 1, 0) == 0) ++refused;
            }
            ::close(fd);
        }
        ::_exit(refused == 2000 ? 0 : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(logs.count("of uid 65534"), 1u);
}

namespace {

// A process that holds `count` connections to each path, or reports how many it got short.
pid_t holdEach(const std::vector<std::string>& paths, int count, int report) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int held = 0;
    for (const auto& path : paths) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++held;
        }
    }
    (void)!::write(report, &held, sizeof held);
    for (;;) ::pause();
}

// Counts the peers each listener hands over, and keeps them, unread.
struct Keeper {
    std::mutex lock;
    std::vector<std::shared_ptr<WispConnection>> peers;
    void attach(const std::shared_ptr<WispListener>& listener) {
        listener->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            std::lock_guard<std::mutex> g(lock);
            if (peer) peers.push_back(peer.value());
        });
        listener->activate();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return peers.size();
    }
    std::size_t of(pid_t pid) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<std::size_t>(
            std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return p->pid() == pid; }));
    }
};

}  // namespace

// The socket file of a named service is there only once it accepts: a client that polls for
// the path and connects at once is never refused.
TEST(ListenerLimits, ServiceSocketAppearsOnlyOnceItAccepts) {
    test::RuntimeDir dir;
    const std::string name = test::uniqueServiceName("appears");
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The client tries only while a round is open (round >= 0), until it is in.
    std::atomic<int> round{-1}, connected{-1}, refused{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        while (!done) {
            const int r = round;
            if (r < 0 || connected == r) continue;
            UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) connected = r;
            else if (errno == ECONNREFUSED) ++refused;
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            thread.join();
        }
    } join{done, client};
    constexpr int kRounds = 300;
    for (int r = 0; r < kRounds; ++r) {
        round = r;
        auto listener = WispListener::service(name, ServiceScope::perUser, nullptr);
        ASSERT_TRUE(listener.ok()) << listener.error().description();
        ASSERT_TRUE(test::waitUntil([&] { return connected == r; }, std::chrono::seconds(10)));
        round = -1;
        listener.value()->cancel();
    }
    EXPECT_EQ(refused, 0) << "connections refused by a socket file that did not accept yet";
}

// A connection the client has closed is gone even while its end waits unread: one process
// that connects and closes again and again is never refused.
TEST(ListenerLimits, ClosedConnectionsWaitingToBeReadDoNotCountAgainstTheProcess) {
    test::RuntimeDir dir;
    const std::string name = test::uniqueServiceName("closed");
    auto listener = WispListener::service(name, ServiceScope::perUser, nullptr);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    Keeper keeper;
    LogCapture logs;
    keeper.attach(listener.value());
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
    constexpr int kConnections = 300;
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(connectUnix(path)) << i;
    ASSERT_TRUE(test::waitUntil([&] { return keeper.count() == kConnections; }, std::chrono::seconds(30)))
        << keeper.count() << " handed over";
    EXPECT_EQ(logs.count("too many connections"), 0u);
    listener.value()->cancel();
}

// While the service has yet to take the peers it was handed, the listener accepts no more: a
// request on an established connection waits behind at most one batch of newcomers (32),
// however many the backlog holds, and not behind all the process's share of them (64).
TEST(ListenerLimits, ARequestOnAnEstablishedConnectionWaitsBehindOneBatchOfNewPeersAtMost) {
    test::RuntimeDir dir;
    const std::string name = test::uniqueServiceName("turns");
    auto queue = SerialQueue::create("test.turns");
    auto listener = WispListener::service(name, ServiceScope::perUser, queue);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    // On the queue: what the service took, in order.
    std::vector<std::shared_ptr<WispConnection>> peers;
    std::vector<std::string> order;
    std::atomic<std::size_t> taken{0};
    listener.value()->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>> peer) {
        if (!peer) return;
        peer.value()->setTargetQueue(queue);
        peer.value()->setEventHandler([&](Result<IpcMessage> m) {
            if (m) order.push_back("request");
        });
        peer.value()->activate();
        peers.push_back(peer.value());
        order.push_back("peer");
        ++taken;
    });
    listener.value()->activate();
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
    UniqueFd established = connectUnix(path);
    ASSERT_TRUE(test::waitUntil([&] { return taken == 1; }));
    auto server = queue->syncResult([&] { return peers.front(); });

    BusyQueue busy(queue);
    std::vector<UniqueFd> newcomers;
    for (int i = 0; i < 100; ++i) newcomers.push_back(connectUnix(path));
    letTheLoopRun();
    IpcMessage request;
    request.kind = IpcMessageKind::request;
    request.id = 1;
    request.value = IpcValue::object();
    const auto packet = ipcwire::fragment(ipcwire::encode(request).value()).front();
    ASSERT_EQ(::send(established.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    // Read, waiting for the queue.
    ASSERT_TRUE(test::waitUntil([&] { return !server->idleSince(); }));
    busy.release();

    ASSERT_TRUE(test::waitUntil([&] { return taken == 64; }, std::chrono::seconds(30))) << taken << " taken";
    queue->sync([&] {
        auto at = std::find(order.begin(), order.end(), "request");
        ASSERT_NE(at, order.end());
        EXPECT_LE(at - order.begin() - 1, 32) << "newcomers taken before the request";
    });
    listener.value()->cancel();
    queue->sync([&] {
        for (auto& p : peers) p->cancel();
        peers.clear();
    });
}

// All the per-user listeners of a process share one table sized by its descriptors: with the
// 1,024 a session hands down, programs of the user that each try for far more than their share
// of every service leave what another program needs.
TEST(ListenerLimits, ProgramsWithinTheirSharesOfEveryListenerLeaveRoomForAnother) {
    rlimit limit{1024, 1024};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    test::RuntimeDir dir;
    std::vector<std::shared_ptr<WispListener>> listeners;
    std::vector<std::string> paths;
    Keeper keeper;
    LogCapture logs;
    for (int i = 0; i < 4; ++i) {
        const std::string name = test::uniqueServiceName("shares");
        auto listener = WispListener::service(name, ServiceScope::perUser, nullptr);
        ASSERT_TRUE(listener.ok()) << listener.error().description();
        listeners.push_back(listener.value());
        paths.push_back(servicedir::socketPath(name, ServiceScope::perUser).value());
        keeper.attach(listener.value());
    }
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    auto start = [&](int count) {
        std::unique_ptr<Reaped> program(new Reaped{holdEach(paths, count, report[1])});
        int held = 0;
        EXPECT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
        return program;
    };
    std::vector<std::unique_ptr<Reaped>> programs;
    for (int i = 0; i < 6; ++i) programs.push_back(start(100));
    ASSERT_TRUE(test::waitUntil([&] { return keeper.count() >= 6 * 64; }, std::chrono::seconds(30))) << keeper.count();

    auto third = start(1);
    EXPECT_TRUE(test::waitUntil([&] { return keeper.of(third->pid) > 0; }, std::chrono::seconds(30)))
        << "another program of the user is answered";
    for (auto& p : programs) EXPECT_EQ(keeper.of(p->pid), 64u) << "one share across every listener";
    EXPECT_EQ(logs.count("cannot accept connections"), 0u) << "the process never ran out of descriptors";
    ::close(report[0]);
    ::close(report[1]);
    for (auto& l : listeners) l->cancel();
}

// A privileged service in a runtime directory of its own, every peer it accepts kept.
struct PrivilegedService {
    explicit PrivilegedService(const std::string& prefix) {
        ::setenv(servicedir::kSystemRuntimeDirVariable, dir.path().c_str(), 1);
        const std::string name = test::uniqueServiceName(prefix);
        auto made = WispListener::service(name, ServiceScope::privileged, nullptr);
        if (!made) return;
        listener = made.value();
        keeper.attach(listener);
        path = servicedir::socketPath(name, ServiceScope::privileged).value();
    }
    ~PrivilegedService() {
        if (listener) listener->cancel();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
    }
    test::RuntimeDir dir;
    std::shared_ptr<WispListener> listener;
    Keeper keeper;
    std::string path;
};

// Anyone may reach a privileged service, so other uids' newcomers cannot make root's wait: while
// the service is busy the listener goes on accepting, each uid with a few newcomers waiting at most
// (those of one that connects and closes at once are closed beyond that), and hands them on a uid
// at a time in turn. Root's newcomer, last in a backlog of 100, is among the first two batches.
TEST(ListenerLimits, APrivilegedServiceHandsOnANewcomerAheadOfOtherUidsBacklog) {
    test::RuntimeDir dir;
    ::setenv(servicedir::kSystemRuntimeDirVariable, dir.path().c_str(), 1);
    const std::string name = test::uniqueServiceName("newcomers");
    auto queue = SerialQueue::create("test.newcomers");
    auto made = WispListener::service(name, ServiceScope::privileged, queue);
    const auto path = servicedir::socketPath(name, ServiceScope::privileged).value();
    ::unsetenv(servicedir::kSystemRuntimeDirVariable);
    ASSERT_TRUE(made.ok()) << made.error().description();
    auto listener = made.value();
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(fs::path(path).parent_path().c_str(), 0755);
    std::vector<std::shared_ptr<WispConnection>> peers;  // in the order handed on, on the queue
    std::atomic<std::size_t> taken{0};
    listener->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>> peer) {
        if (!peer) return;
        peers.push_back(peer.value());
        ++taken;
    });
    LogCapture logs;
    listener->activate();

    BusyQueue busy(queue);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Reaped>> holders;
    for (uid_t uid = 60001; uid <= 60006; ++uid) {
        holders.emplace_back(new Reaped{test::holdConnections(path, 16, report[1], uid)});
        int held = 0;
        ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
        ASSERT_EQ(held, 16);
    }
    // One that connects and closes, again and again.
    pid_t churn = ::fork();
    if (churn == 0) {
        if (::setresgid(60010, 60010, 60010) != 0 || ::setresuid(60010, 60010, 60010) != 0) ::_exit(10);
        for (int i = 0; i < 100; ++i) connectUnix(path);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(churn, &status, 0), churn);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    UniqueFd root = connectUnix(path);
    ASSERT_TRUE(root);
    // Accepted while the service is still busy: the backlog empties.
    EXPECT_TRUE(test::waitUntil([&] { return backlogOf(path) == 0; }, std::chrono::seconds(30))) << backlogOf(path);
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains("new connections waiting for the service"); }));
    busy.release();

    const auto rootsAt = [&] {
        return queue->syncResult([&] {
            auto at = std::find_if(peers.begin(), peers.end(), [](const auto& p) { return p->pid() == ::getpid(); });
            return at == peers.end() ? -1 : int(at - peers.begin());
        });
    };
    ASSERT_TRUE(test::waitUntil([&] { return rootsAt() >= 0; }, std::chrono::seconds(30))) << taken << " taken";
    EXPECT_LT(rootsAt(), 64) << "newcomers handed on before root's";
    queue->sync([&] {
        const auto churned = std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return p->pid() == churn; });
        EXPECT_LE(churned, 16 + 32) << "waiting at most, besides a batch";
    });
    EXPECT_EQ(logs.count("new connections waiting for the service"), 1u);
    listener->cancel();
    queue->sync([&] { peers.clear(); });
    ::close(report[0]);
    ::close(report[1]);
}

// A privileged service's refusals say which share is full: one program's, or the whole uid's.
TEST(ListenerLimits, PrivilegedServiceRefusesAProcessAndAWholeUidWithDistinctLines) {
    LogCapture logs;
    PrivilegedService service("privileged");
    ASSERT_TRUE(service.listener);
    auto& keeper = service.keeper;
    const auto& path = service.path;
    std::vector<UniqueFd> mine;
    for (int i = 0; i < 20; ++i) mine.push_back(connectUnix(path));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("too many connections from pid"); }));
    // The refusal can be logged before the admitted peers have all reached the handler.
    ASSERT_TRUE(test::waitUntil([&] { return keeper.count() >= 16u; })) << keeper.count();
    EXPECT_EQ(keeper.count(), 16u);

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    Reaped other{holdEach({path}, 5, report[1])};
    int held = 0;
    ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("holds its whole share of connections"); }));
    EXPECT_EQ(keeper.count(), 16u);
    EXPECT_EQ(logs.count("too many connections from pid"), 1u);
    EXPECT_EQ(logs.count("holds its whole share of connections"), 1u);
    ::close(report[0]);
    ::close(report[1]);
}

// Admissions on several threads at once, as listeners that share a table make them: the place
// is taken in the same step as the decision, so however they interleave a process never holds
// more than its share.
TEST(ListenerLimits, ConcurrentAdmissionsNeverTakeAProcessPastItsShare) {
    constexpr int kShare = 2, kThreads = 8, kRounds = 5000;
    ConnectionCaps caps({1024, 1024, kShare});
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            auto slot = caps.admit("1000", "42");
            if (!slot) continue;
            most = std::max(most.load(), ++inside);
            auto alive = std::make_shared<std::atomic<bool>>(true);
            slot.hold({[alive] { return alive->load(); }});
            std::this_thread::yield();
            --inside;
            *alive = false;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), kShare);
}

namespace {

// A connection as the table sees it.
struct FakeConnection {
    std::optional<ConnectionCaps::Clock::time_point> idleSince;
    bool unread = false;
    std::size_t leftUnread = 0;
    bool essential = false;
    std::optional<ConnectionCaps::Clock::time_point> partialSince;
    bool closed = false;
    ConnectionCaps::Watch watch() {
        return {[this] { return !closed; }, [this] { return closed; }, [this] { closed = true; },
                [this] { return idleSince; }, [this] { return unread; }, [this] { return leftUnread; },
                [this] { return essential; }, [this] { return partialSince; }};
    }
};

}  // namespace

// A full privileged table makes room for a connection within its uid's share by closing the one
// whose message has waited longest for its rest, once stalled, else the one whose peer has left
// the most of our answers unread, else the connection idle longest (one with something unread is
// not idle, one of a uid holding two fewer than the newcomer only once settled; a tie goes to the
// connection made first whoever its uid), else one whose message has only just begun, else the
// newest of a uid that holds at least two more than the newcomer; otherwise the newcomer is
// refused. A connection its peer cannot do without is never closed.
TEST(ListenerLimits, AFullTableMakesRoomFromSlowReadersThenIdleConnectionsThenTheLargestShare) {
    using namespace std::chrono_literals;
    using Verdict = ConnectionCaps::Verdict;
    const auto now = ConnectionCaps::Clock::now();
    const std::optional<ConnectionCaps::Clock::time_point> busy;
    struct Held {
        std::string uid;
        std::optional<ConnectionCaps::Clock::time_point> idleSince;
        bool unread = false;
        std::size_t leftUnread = 0;
        bool essential = false;
        std::optional<ConnectionCaps::Clock::time_point> partialSince = std::nullopt;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        std::string newcomer;
        int closed;  // the connection closed for the newcomer; -1: none
        Verdict verdict = Verdict::fits;
        std::size_t total = 3, perPeer = 2;
    };
    const Case cases[] = {
        {"nothing idle", {{"1", busy}, {"2", busy}, {"3", busy}}, "4", -1, Verdict::full},
        {"the one idle longest", {{"1", now - 1s}, {"2", busy}, {"3", now - 3s}}, "4", 2},
        {"something unread", {{"1", now - 1s}, {"2", busy}, {"3", now - 3s, true}}, "4", 0},
        {"unread everywhere", {{"1", now - 1s, true}, {"2", busy}, {"3", now - 3s, true}}, "4", -1, Verdict::full},
        {"a tie", {{"100000", now}, {"0", now}, {"1000", now}}, "5", 0},
        {"a newcomer within its share", {{"1", busy}, {"2", now - 2s}, {"3", now - 3s}}, "1", 2},
        {"a newcomer at its share", {{"1", busy}, {"1", busy}, {"3", now - 3s}}, "1", -1, Verdict::peerFull},
        {"the most answers left unread", {{"1", busy, false, 700}, {"2", busy, false, 2100}, {"3", busy}}, "4", 1},
        {"of equal unread, the first made", {{"1", busy}, {"2", busy, false, 700}, {"3", busy, false, 700}}, "4", 1},
        {"unread before idle", {{"1", now - 3s}, {"2", busy, false, 2100}, {"3", busy}}, "4", 1},
        {"the uid holding the most", {{"1", busy}, {"1", busy}, {"2", busy}}, "3", 1},
        {"not down to the newcomer's", {{"1", busy}, {"1", busy}, {"2", busy}}, "2", -1, Verdict::full},
        {"of uids holding the most, the newest", {{"1", busy}, {"2", busy}, {"2", busy}, {"1", busy}}, "3", 3,
         Verdict::fits, 4},
        {"just made, of a uid holding one fewer", {{"1", now}, {"2", busy}, {"2", busy}}, "2", 0, Verdict::fits, 3, 3},
        {"just made, of a uid holding two fewer", {{"1", now}, {"2", busy}, {"2", busy}, {"2", busy}}, "2", -1, Verdict::full, 4, 4},
        {"settled, of a uid holding two fewer", {{"1", now - 3s}, {"2", busy}, {"2", busy}, {"2", busy}}, "2", 0, Verdict::fits, 4, 4},
        {"stalled before unread and idle",
         {{"1", now - 3s}, {"2", busy, false, 2100}, {"3", busy, false, 0, false, now - 2s}}, "4", 2},
        {"of stalled, the one begun first",
         {{"1", busy, false, 0, false, now - 2s}, {"2", busy, false, 0, false, now - 5s}, {"3", busy}}, "4", 1},
        {"just begun, after idle", {{"1", busy, false, 0, false, now}, {"2", now - 1s}, {"3", busy}}, "4", 1},
        {"just begun, before the largest share", {{"1", busy}, {"1", busy}, {"2", busy, false, 0, false, now}}, "3", 2},
        {"essential: not for the largest share", {{"1", busy, false, 0, true}, {"1", busy, false, 0, true}, {"2", busy}}, "3", -1,
         Verdict::full},
        {"essential: of the largest share, the newest that can go",
         {{"1", busy}, {"1", busy}, {"1", busy, false, 0, true}}, "2", 1, Verdict::fits, 3, 3},
        {"essential: not for unread, idle or half-sent",
         {{"1", now - 3s, false, 2100, true, now - 3s}, {"2", busy}, {"3", busy}}, "4", -1, Verdict::full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionCaps caps({c.total, c.perPeer, 2, true});
        std::vector<FakeConnection> connections(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            connections[i].idleSince = c.held[i].idleSince;
            connections[i].unread = c.held[i].unread;
            connections[i].leftUnread = c.held[i].leftUnread;
            connections[i].essential = c.held[i].essential;
            connections[i].partialSince = c.held[i].partialSince;
            auto slot = caps.admit(c.held[i].uid, "pid " + std::to_string(i));
            ASSERT_TRUE(slot);
            slot.hold(connections[i].watch());
        }
        auto slot = caps.admit(c.newcomer, "newcomer");
        EXPECT_EQ(slot.verdict(), c.verdict);
        for (std::size_t i = 0; i < connections.size(); ++i) EXPECT_EQ(connections[i].closed, static_cast<int>(i) == c.closed) << i;
    }
}

// Connections just made have had no time to leave answers unread: asked before those asked a
// while ago, a batch of them would hide the slow readers, and a newcomer (root's, say) would be
// refused while peers that never read hold the table.
TEST(ListenerLimits, ConnectionsJustMadeDoNotHideTheSlowReadersFromARoomSweep) {
    constexpr std::size_t kTable = 48, kFresh = 16;
    ConnectionCaps caps({kTable, 2, 2, true});
    std::vector<FakeConnection> connections(kTable + kFresh);
    auto hold = [&](std::size_t i) {
        auto slot = caps.admit(std::to_string(i), "pid");
        if (slot) slot.hold(connections[i].watch());
        return slot.verdict();
    };
    for (std::size_t i = 0; i < kTable; ++i) ASSERT_EQ(hold(i), ConnectionCaps::Verdict::fits);
    // Each sweep asks a few, none of which has left anything unread yet.
    for (int sweep = 0; sweep < 3; ++sweep) EXPECT_EQ(caps.admit("newcomer", "pid").verdict(), ConnectionCaps::Verdict::full);
    for (std::size_t i = 0; i < kTable - kFresh; ++i) connections[i].leftUnread = 700;
    for (std::size_t i = kTable - kFresh; i < kTable; ++i) connections[i].closed = true;
    for (std::size_t i = kTable; i < kTable + kFresh; ++i) ASSERT_EQ(hold(i), ConnectionCaps::Verdict::fits);

    EXPECT_EQ(caps.admit("newcomer", "pid").verdict(), ConnectionCaps::Verdict::fits);
    EXPECT_TRUE(connections[0].closed);
    for (std::size_t i = kTable; i < kTable + kFresh; ++i) EXPECT_FALSE(connections[i].closed) << i;
}

// A uid whose stalled connection was closed for room makes no room itself when it comes back,
// so stalled peers cannot take turns closing each other; others still can.
TEST(ListenerLimits, AUidWhoseStalledConnectionWasClosedMakesNoRoomForAWhile) {
    using namespace std::chrono_literals;
    const auto now = ConnectionCaps::Clock::now();
    ConnectionCaps caps({2, 2, 2, true});
    std::vector<FakeConnection> connections(4);
    connections[0].partialSince = now - 3s;
    connections[1].partialSince = now - 2s;
    std::vector<std::function<void()>> ends;
    auto hold = [&](const std::string& uid, std::size_t i) {
        auto slot = caps.admit(uid, "pid " + std::to_string(i));
        if (slot) ends.push_back(slot.hold(connections[i].watch()));
        return slot.verdict();
    };
    ASSERT_EQ(hold("1", 0), ConnectionCaps::Verdict::fits);
    ASSERT_EQ(hold("2", 1), ConnectionCaps::Verdict::fits);
    EXPECT_EQ(hold("0", 2), ConnectionCaps::Verdict::fits);
    EXPECT_TRUE(connections[0].closed);
    EXPECT_EQ(hold("1", 3), ConnectionCaps::Verdict::full) << "uid 1 came back and closed uid 2's";
    EXPECT_FALSE(connections[1].closed);
    EXPECT_EQ(hold("3", 3), ConnectionCaps::Verdict::fits);
    EXPECT_TRUE(connections[1].closed);
}

namespace {

// A program that connects to `path` once and goes: at once, or once the service has closed its
// end. Only system calls after fork.
pid_t connectOnce(const std::string& path, bool waitForTheService) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    char byte;
    if (waitForTheService && ::recv(fd, &byte, 1, 0) != 0) ::_exit(2);
    ::_exit(0);
}

}  // namespace

// A connection's place is given back as soon as it ends, whichever side ends it: programs that
// connect once and go, one after another, leave the table as it was.
TEST(ListenerLimits, AConnectionsPlaceIsFreedWhenItEnds) {
    test::RuntimeDir dir;
    const std::string name = test::uniqueServiceName("ends");
    auto listener = WispListener::service(name, ServiceScope::perUser, nullptr);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    enum class End { clientGoes, serviceCancels, serviceLetsGo };
    struct Service {
        std::atomic<End> end{End::clientGoes};
        std::mutex lock;
        std::set<std::shared_ptr<WispConnection>> open;
        std::atomic<int> handed{0};
        std::size_t openCount() {
            std::lock_guard<std::mutex> g(lock);
            return open.size();
        }
    };
    auto service = std::make_shared<Service>();
    listener.value()->setPeerConnectionHandler([service](Result<std::shared_ptr<WispConnection>> peer) {
        if (!peer) return;
        auto connection = peer.value();
        ++service->handed;
        if (service->end == End::serviceLetsGo) return;  // never activated, only dropped
        if (service->end == End::serviceCancels) return connection->cancel();
        {
            std::lock_guard<std::mutex> g(service->lock);
            service->open.insert(connection);
        }
        std::weak_ptr<Service> weakService = service;
        std::weak_ptr<WispConnection> weakConnection = connection;
        connection->setEventHandler([weakService, weakConnection](Result<IpcMessage> event) {
            auto s = weakService.lock();
            if (!s || event) return;
            std::lock_guard<std::mutex> g(s->lock);
            s->open.erase(weakConnection.lock());
        });
        connection->activate();
    });
    listener.value()->activate();
    const auto path = servicedir::socketPath(name, ServiceScope::perUser).value();
    const std::size_t before = listener.value()->connectionsCounted();

    constexpr int kPrograms = 100;
    struct Case {
        const char* what;
        End end;
    };
    for (const auto& c : {Case{"the client goes", End::clientGoes}, Case{"the service cancels", End::serviceCancels},
                          Case{"the service lets go", End::serviceLetsGo}}) {
        SCOPED_TRACE(c.what);
        service->end = c.end;
        service->handed = 0;
        for (int i = 0; i < kPrograms; ++i) {
            Reaped program{connectOnce(path, c.end != End::clientGoes)};
            int status = 0;
            ASSERT_EQ(::waitpid(program.pid, &status, 0), program.pid);
            program.pid = 0;
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i << ": " << status;
        }
        ASSERT_TRUE(test::waitUntil([&] { return service->handed == kPrograms && service->openCount() == 0; },
                                    std::chrono::seconds(30)));
        EXPECT_TRUE(test::waitUntil([&] { return listener.value()->connectionsCounted() == before; }, std::chrono::seconds(10)))
            << listener.value()->connectionsCounted() - before << " places of ended connections still taken";
    }
    listener.value()->cancel();
}

// Out of descriptors, a privileged service still lets root in (a spare descriptor makes room
// for one) and closes another uid's new connection at once instead of leaving it waiting.
TEST(ListenerLimits, APrivilegedServiceOutOfDescriptorsLetsRootInAndClosesOthersAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, kExhaustionTries) << "a descriptor came free at each try";
        LogCapture logs;
        PrivilegedService service("reserve");
        ASSERT_TRUE(service.listener);
        ::chmod(service.dir.path().c_str(), 0755);
        auto& keeper = service.keeper;
        const auto& path = service.path;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Made beforehand: the test has no descriptor to spare either. The kernel records who
        // connects, not who made the socket.
        UniqueFd root(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        UniqueFd other(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        UniqueFd another(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        DescriptorExhaustion exhaustion;
        bool cameFree = false;
        for (int round = 0; round < 2 && !cameFree; ++round) {
            UniqueFd& connecting = round == 0 ? other : another;
            pid_t pid = ::fork();
            if (pid == 0) {
                if (::setuid(65534) != 0) ::_exit(2);
                ::_exit(::connect(connecting.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_TRUE(test::waitUntil([&] { return closedByPeer(connecting.get()) || keeper.count() > 0; }, std::chrono::seconds(30)))
                << round << ": another uid's connection is closed";
            cameFree = keeper.count() > 0;
        }
        if (cameFree) continue;
        ASSERT_EQ(::connect(root.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_TRUE(test::waitUntil([&] { return keeper.count() == 1; }, std::chrono::seconds(30))) << "root is let in";
        EXPECT_FALSE(closedByPeer(root.get()));
        EXPECT_EQ(logs.count("short of descriptors"), 1u);
        break;
    }
}

// Out of descriptors, the back-off grows while root's connection waits for one; once it gets
// in through the spare the back-off starts again from the shortest wait, or root's next
// connection would wait out one of up to a second.
TEST(ListenerLimits, AnAcceptThroughTheSpareRestartsTheBackOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is let in through the spare";
    PrivilegedService service("backoff");
    ASSERT_TRUE(service.listener);
    auto& listener = *service.listener;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", service.path.c_str());
    // Made beforehand: the test has no descriptor to spare either. A latecomer for each try: one
    // may get in through a spare made again with a descriptor that came free.
    UniqueFd first(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    std::vector<UniqueFd> latecomers;
    for (int i = 0; i < kExhaustionTries; ++i) latecomers.emplace_back(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    DescriptorExhaustion exhaustion;
    ASSERT_EQ(::connect(first.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(test::waitUntil([&] { return service.keeper.count() == 1; }, std::chrono::seconds(30)))
        << "the spare lets the first in";
    std::size_t in = 1;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, kExhaustionTries) << "a descriptor came free at each try";
        exhaustion.takeTheRest();
        ASSERT_EQ(::connect(latecomers[attempt].get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The spare is gone with the first: the second waits through a few rounds of back-off.
        ASSERT_TRUE(test::waitUntil(
            [&] { return listener.acceptBackoff() >= std::chrono::milliseconds(40) || service.keeper.count() > in; },
            std::chrono::seconds(30)))
            << listener.acceptBackoff().count() << " ms, " << service.keeper.count() << " in";
        if (service.keeper.count() == in) break;
        in = service.keeper.count();
    }

    // One descriptor back: the spare is made again, and given up for the second.
    exhaustion.giveBackOne();
    ASSERT_TRUE(test::waitUntil([&] { return service.keeper.count() == in + 1; }, std::chrono::seconds(30)));
    // Still short, the pass that let it in fails once more on its way out (accept wants a free
    // descriptor before it looks for a peer): at most the shortest wait, never one grown before.
    EXPECT_LE(listener.acceptBackoff(), std::chrono::milliseconds(10));
}
