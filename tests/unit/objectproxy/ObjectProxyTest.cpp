#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "TestSupport.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/IpcMessage.hpp"
#include "platform/ipc/ObjectProxy.hpp"
#include "platform/ipc/SeqPacket.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Answers "echo" with its arguments and "child" with a new exported object.
struct Echo : ExportedObject {
    std::weak_ptr<Echo>* lastChild = nullptr;
    std::optional<ObjectReply> handleCall(const ObjectCall& call) override {
        if (call.method == "echo") return ObjectReply{call.args, {}};
        if (call.method == "child") {
            auto child = std::make_shared<Echo>();
            if (lastChild) *lastChild = child;
            return ObjectReply{Value::array({call.connection->exportObject(child)}), {}};
        }
        return std::nullopt;
    }
};

struct Pair {
    QueuePtr queue = SerialQueue::create("test.objectproxy");
    std::shared_ptr<WispListener> listener = WispListener::anonymous(queue).get();
    std::weak_ptr<Echo> lastChild;
    std::shared_ptr<ObjectProxyService> service = std::make_shared<ObjectProxyService>(
        [](const PeerCredentials&) { return true; },
        [this] {
            auto root = std::make_shared<Echo>();
            root->lastChild = &lastChild;
            return root;
        });
    std::shared_ptr<ObjectProxyConnection> client;

    Pair() {
        service->listen(listener);
        client = ObjectProxyConnection::create(SystemWispConnection::connect(listener->endpoint(), queue));
        client->activate();
    }
};

TEST(ObjectProxy, CallsObjectsAndTheirLifetime) {
    Pair p;
    auto root = p.client->rootProxy();
    auto echoed = root->call("echo", {1, "two", bytesValue({3})});
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed.value().values, Value::array({1, "two", bytesValue({3})}));

    auto unknown = root->call("nothing", Value::array(), {}, 10s);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().description().find("no method nothing"), std::string::npos);

    auto child = p.client->proxyFor(root->call("child").value().at(0));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->call("echo", {7}).ok());
    auto id = child->id();
    // Dropping the proxy releases the object in the service; its id answers no more.
    child.reset();
    EXPECT_TRUE(test::waitUntil([&] { return p.lastChild.expired(); }));
    auto gone = p.client->call(id, "echo", Value::array(), {}, 10s);
    ASSERT_FALSE(gone.ok());
    EXPECT_NE(gone.error().description().find("no object"), std::string::npos);
    // What is not a reference gives no proxy.
    EXPECT_FALSE(p.client->proxyFor(Value{{"$obj", "1"}}));
    EXPECT_FALSE(p.client->proxyFor(Value{{"$obj", 0}}));
}

// Once its owner lets it go, a service answers no new call, whatever its handlers were doing at
// that moment. Many releases on one CPU, where a handler still running at the release is likeliest.
TEST(ObjectProxy, CallsFailWhenTheServiceGoes) {
    test::PinnedToCores pinned(1);
    int answered = 0;
    for (int i = 0; i < 500; ++i) {
        Pair p;
        auto root = p.client->rootProxy();
        ASSERT_TRUE(root->call("echo").ok());
        p.service.reset();
        auto r = root->call("echo", Value::array(), {}, 10s);
        if (r.ok()) {
            ++answered;
            continue;
        }
        EXPECT_EQ(r.error().domain(), kIpcErrorDomain);
    }
    EXPECT_EQ(answered, 0) << "of 500 released services";
}

std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

// "block" holds its thread until the gate opens.
struct Gate : ExportedObject {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    void release() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        changed.notify_all();
    }
    std::optional<ObjectReply> handleCall(const ObjectCall& call) override {
        if (call.method == "echo") return ObjectReply{call.args, {}};
        if (call.method != "block") return std::nullopt;
        std::unique_lock<std::mutex> g(lock);
        ++running;
        changed.notify_all();
        changed.wait(g, [&] { return open; });
        --running;
        changed.notify_all();
        return ObjectReply{};
    }
};

// A connection to an anonymous endpoint whose socket a child process made and introduced, so
// that the service sees the child's pid while this process speaks over it. The child lives
// until the object goes.
class ConnectionOfAnotherProcess {
public:
    explicit ConnectionOfAnotherProcess(const WispEndpoint& endpoint) {
        IpcMessage hello;
        hello.kind = IpcMessageKind::hello;
        const Bytes packet = ipcwire::fragment(ipcwire::encode(hello).value()).front();
        int back[2], hold[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, back) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        const int listener = endpoint.fd()->get();
        pid_ = ::fork();
        if (pid_ == 0) {
            // System calls only: the parent's other threads did not come along.
            ::close(hold[1]);
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(1);
            auto hi = seqpacket::send(listener, packet, std::span<const int>(&sv[1], 1), true);
            std::uint8_t one = 1;
            auto handed = seqpacket::send(back[1], ByteView(&one, 1), std::span<const int>(&sv[0], 1), false);
            if (!hi.ok() || !hi.value() || !handed.ok() || !handed.value()) ::_exit(1);
            ::close(sv[0]);
            ::close(sv[1]);
            char c;
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(back[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        UniqueFd from(back[0]);
        pollfd p{from.get(), POLLIN, 0};
        if (pid_ < 0 || ::poll(&p, 1, 10000) != 1) return;
        auto received = seqpacket::receive(from.get(), 16, 1);
        if (!received.ok() || !received.value() || received.value()->fds.size() != 1) return;
        auto ours = std::move(received.value()->fds[0]);
        connection = ObjectProxyConnection::create(
            WispConnection::fromSocket(std::move(ours), seqpacket::peerCredentials(listener), "another-process"));
        connection->activate();
    }
    ~ConnectionOfAnotherProcess() {
        if (connection) connection->cancel();
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ConnectionOfAnotherProcess(const ConnectionOfAnotherProcess&) = delete;
    ConnectionOfAnotherProcess& operator=(const ConnectionOfAnotherProcess&) = delete;

    std::shared_ptr<ObjectProxyConnection> connection;

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// One process floods over several connections: together they get one process's share of the
// threads, are refused beyond its outstanding calls, and another process is still served.
TEST(ObjectProxy, OneProcessFloodingOverManyConnectionsGetsOneShare) {
    auto queue = SerialQueue::create("test.objectproxy.flood");
    auto listener = WispListener::anonymous(queue).get();
    auto gate = std::make_shared<Gate>();
    auto service = std::make_shared<ObjectProxyService>([](const PeerCredentials&) { return true; },
                                                        [gate] { return gate; });
    service->listen(listener);
    // However the test ends, the blocked calls end before the service is destroyed.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->release(); }
    } opener{gate};
    auto connect = [&] {
        auto c = ObjectProxyConnection::create(SystemWispConnection::connect(listener->endpoint(), queue));
        c->activate();
        return c;
    };
    std::vector<std::shared_ptr<ObjectProxyConnection>> flooders;
    for (std::size_t i = 0; i < ConcurrentCallRunner::kDefaultRunningPerClient; ++i) flooders.push_back(connect());
    ConnectionOfAnotherProcess other(listener->endpoint());
    ASSERT_TRUE(other.connection);
    ASSERT_TRUE(other.connection->rootProxy()->call("echo", Value::array(), {}, 10s).ok());
    const auto before = threadCount();

    // Each connection alone could fill the process's share.
    for (auto& flooder : flooders)
        for (int i = 0; i < 75; ++i) ASSERT_TRUE(flooder->rootProxy()->callWithoutReply("block").ok());
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(gate->lock);
        return gate->running >= int(ConcurrentCallRunner::kDefaultRunningPerClient);
    }));
    auto root = flooders.front()->rootProxy();
    auto refused = root->call("echo", Value::array(), {}, 10s);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description().find("Too many calls outstanding"), std::string::npos);
    EXPECT_LE(threadCount(), before + ConcurrentCallRunner::kDefaultThreads);
    // Another process is served while the first one's calls wait.
    auto echoed = other.connection->rootProxy()->call("echo", {5}, {}, 10s);
    ASSERT_TRUE(echoed.ok()) << echoed.error().description();
    EXPECT_EQ(echoed.value().values, Value::array({5}));
    {
        std::lock_guard<std::mutex> g(gate->lock);
        EXPECT_EQ(gate->running, int(ConcurrentCallRunner::kDefaultRunningPerClient))
            << "the process's share, whatever its number of connections";
    }
    gate->release();
    // Once its calls have run, the client is served again.
    EXPECT_TRUE(test::waitUntil([&] { return root->call("echo", Value::array(), {}, 10s).ok(); }));
}

}  // namespace
}  // namespace tandrel
