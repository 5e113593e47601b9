#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "TestSupport.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/ObjectProxy.hpp"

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

TEST(ObjectProxy, CallsFailWhenTheServiceGoes) {
    Pair p;
    auto root = p.client->rootProxy();
    ASSERT_TRUE(root->call("echo").ok());
    p.service.reset();
    auto r = root->call("echo", Value::array(), {}, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().domain(), kIpcErrorDomain);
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

TEST(ObjectProxy, OneClientsFloodOfCallsUsesBoundedThreadsAndIsRefusedBeyondItsShare) {
    auto queue = SerialQueue::create("test.objectproxy.flood");
    auto listener = WispListener::anonymous(queue).get();
    auto gate = std::make_shared<Gate>();
    auto service = std::make_shared<ObjectProxyService>([](const PeerCredentials&) { return true; },
                                                        [gate] { return gate; });
    service->listen(listener);
    auto connect = [&] {
        auto c = ObjectProxyConnection::create(SystemWispConnection::connect(listener->endpoint(), queue));
        c->activate();
        return c;
    };
    auto flooder = connect();
    auto other = connect();
    ASSERT_TRUE(other->rootProxy()->call("echo").ok());
    const auto before = threadCount();

    auto root = flooder->rootProxy();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(root->callWithoutReply("block").ok());
    // The client's share of the pool fills up and stays there.
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(gate->lock);
        return gate->running == int(ConcurrentCallRunner::kDefaultRunningPerClient);
    }));
    auto refused = root->call("echo", Value::array(), {}, 10s);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description().find("Too many calls outstanding"), std::string::npos);
    EXPECT_LE(threadCount(), before + ConcurrentCallRunner::kDefaultThreads);
    // Another client is still served while the first one's calls wait.
    auto echoed = other->rootProxy()->call("echo", {5}, {}, 10s);
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed.value().values, Value::array({5}));
    {
        std::lock_guard<std::mutex> g(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
    // Once its calls have run, the client is served again.
    EXPECT_TRUE(test::waitUntil([&] { return root->call("echo", Value::array(), {}, 10s).ok(); }));
}

}  // namespace
}  // namespace tandrel
