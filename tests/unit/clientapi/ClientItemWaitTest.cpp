#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AssertingEndpoint.hpp"
#include "FakeDaemon.hpp"
#include "TestSupport.hpp"
#include "clientapi/ConnectableDevice.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Answer = std::shared_ptr<test::Promise<bool>>;

// A client's item asks the device for something and waits for the completion, which it gets
// on another queue, before it returns: the library's work goes on meanwhile.
class ClientItemWaits : public ::testing::TestWithParam<int> {
protected:
    test::PinnedToCores pinned_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Pinned, ClientItemWaits, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Cores"; });

TEST_P(ClientItemWaits, ForTheCompletionOfWhatItAsked) {
    test::AssertingEndpoint fake;
    auto created = ConnectableDevice::create(test::authenticatedInfo(fake.endpoint, 1));
    ASSERT_TRUE(created.ok());
    auto device = created.value();
    ASSERT_TRUE(test::waitUntil([&] { return fake.endpoint.peerCount() > 0; }));
    auto client = SerialQueue::create("client");
    auto completions = SerialQueue::create("completions");
    struct Case {
        const char* name;
        std::function<void(Answer)> ask;
    };
    const Case cases[] = {
        {"connect", [&](Answer a) { device->connect(completions, ConnectableDevice::Completion([a](std::optional<Error> e) { a->set(!e); })); }},
        {"disconnect", [&](Answer a) { device->disconnect(completions, [a](Result<void> r) { a->set(r.ok()); }); }},
        {"registerForStateChanges", [&](Answer a) { device->registerForStateChanges(completions, [a](ConnectableDeviceStateDictionary) { a->set(true); }); }},
    };
    for (const Case& c : cases) {
        auto answered = std::make_shared<test::Promise<bool>>();
        auto result = std::make_shared<test::Promise<bool>>();
        client->async([&c, answered, result] {
            c.ask(answered);
            result->set(answered->wait(10s).value_or(false));
        });
        // The item ends within its own bound: `c` outlives it.
        EXPECT_EQ(result->wait(20s), std::optional<bool>(true)) << c.name;
    }
}

}  // namespace
}  // namespace tandrel
