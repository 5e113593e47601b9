#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tandrel
