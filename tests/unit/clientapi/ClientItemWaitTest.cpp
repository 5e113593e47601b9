#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AssertingEndpoint.hpp"
#include "FakeDaemon.hpp"
#include "TestSupport.hpp"
#include "clientapi/ConnectableDevice.hpp"
#include "tandrel/TDTypes.hpp"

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

// Through the public queues alone: as many items as the library has threads (the number of
// cores, at least 4), and three times that, each wait on a future for a completion that runs on
// another queue, as a client serving one device per queue does. Every wait gets its completion.
TEST_P(ClientItemWaits, OnAFutureForACompletionOnAnotherQueue) {
    const int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    for (int items : {threads, 3 * threads}) {
        struct Tally {
            std::atomic<int> answered{0}, ended{0};
        };
        auto tally = std::make_shared<Tally>();
        std::vector<TDQueue> devices;
        for (int i = 0; i < items; ++i) devices.emplace_back("device");
        for (const TDQueue& device : devices) {
            device.async([tally] {
                auto reply = std::make_shared<std::promise<void>>();
                auto replied = reply->get_future();
                TDQueue("completion").async([reply] { reply->set_value(); });
                if (replied.wait_for(10s) == std::future_status::ready) tally->answered.fetch_add(1);
                tally->ended.fetch_add(1);
            });
        }
        ASSERT_TRUE(test::waitUntil([&] { return tally->ended.load() == items; }, 60s)) << tally->ended.load() << " of " << items << " items ended";
        EXPECT_EQ(tally->answered.load(), items) << items << " items: the others' waits timed out";
    }
}

}  // namespace
}  // namespace tandrel
