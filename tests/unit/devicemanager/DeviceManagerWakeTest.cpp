/*
 * Checks how DeviceManager answers wake requests: refused at once, answered when the device turns
 * up, or failed when it does not turn up in time. A test builds a token naming a UDID, a MAC
 * address and an interface index, passes it to wake() and collects the answers in a shared Replies
 * object, where a surplus answer would show in the count. The arrival of a device is played by
 * adding one on the manager's queue. The number of discovery callbacks held by the manager tells
 * whether a request is still waiting or has left something behind. Without root the fixture skips
 * the tests, as the packets need a veth interface.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "Netns.hpp"
#include "FakeChannel.hpp"
#include "TestSupport.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/Data.hpp"
#include "shared/errors/TandrelError.hpp"

// Waking devices through the device manager, in a namespace of the test's own where the
// wake-on-LAN packets go out on a veth pair; devices stand in with channels that carry no
// connection.

using namespace tandrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An upper bound for slow machines, not an expected duration; the waits end as soon as their
// condition holds.
constexpr auto kDeadline = 60s;
// The messages checked below carry private arguments; before the first log line.
const bool kShowPrivate = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;
const Bytes kMac{0x02, 0x00, 0x5e, 0x00, 0x00, 0x99};

using test::FakeChannel;

// Every reply one wake request got.
struct Replies {
    std::mutex lock;
    // An absent error means the wake succeeded. Answers are appended, so a second one cannot hide
    // behind the first.
    std::vector<std::optional<Error>> received;

    std::size_t count() {
        std::lock_guard g(lock);
        return received.size();
    }
    std::optional<Error> first() {
        std::lock_guard g(lock);
        // at() throws when nothing has arrived, so callers wait for a count of one before asking.
        return received.at(0);
    }
};

class DeviceManagerWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kShowPrivate);
        // The skip leaves SetUp here with link_ and dir_ still empty; TearDown runs all the same
        // and tests both before cleaning up.
        if (!test::isRoot()) GTEST_SKIP() << "needs root for a namespace and a veth pair";
        link_ = test::uniqueName("tdw");
        // Both ends are brought up because a veth interface has no carrier while its peer is down.
        ASSERT_TRUE(test::sh("ip link add " + link_ + " type veth peer name " + link_ + "p && ip link set " + link_ +
                             " up && ip link set " + link_ + "p up"));
        linkIndex_ = ::if_nametoindex(link_.c_str());
        // if_nametoindex returns 0 when it finds no such interface.
        ASSERT_NE(linkIndex_, 0u);
        dir_ = test::makeTempDirectory("devicemanager-wake");
        store_ = FileBasedPairingDataStorageProvider::create(dir_).value();
        // The tests do not call start(), so the devices they work with are those they add by hand.
        manager_ = DeviceManager::create(dir_, store_);
    }
    void TearDown() override {
        manager_.reset();
        // Deleting one end of a veth pair removes the other with it.
        if (!link_.empty()) test::sh("ip link del " + link_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    DeviceWakeupToken token(const std::string& udid, std::int64_t index, Bytes mac = kMac) const {
        DeviceWakeupToken t;
        t.targetUDID = udid;
        t.targetMACAddress = std::move(mac);
        t.networkInterfaceIndex = index;
        return t;
    }
    // The callback holds its own reference to the replies, so an answer arriving after the caller
    // has let go still has a place to be written.
    std::shared_ptr<Replies> wake(DeviceWakeupToken t, std::uint64_t timeout) {
        auto replies = std::make_shared<Replies>();
        manager_->wake(std::move(t), timeout, [replies](std::optional<Error> e) {
            std::lock_guard g(replies->lock);
            replies->received.push_back(std::move(e));
        });
        return replies;
    }
    std::shared_ptr<DiscoveredDevice> device(const std::string& udid) {
        auto channel = std::make_shared<FakeChannel>(udid);
        return DiscoveredDevice::create(channel, DiscoveredDevice::State::availableUnauthenticated{{channel}}, nullptr, store_,
                                        manager_->queue(), nullptr);
    }
    template <class F>
    auto onQueue(F f) {
        return manager_->queue()->syncResult(std::move(f));
    }
    // Read on the manager's queue, which also means that work queued there earlier has finished
    // before the number is taken.
    std::size_t callbacks() {
        return onQueue([&] { return manager_->deviceDiscoveryCallbackCount(); });
    }

    std::string link_;
    unsigned linkIndex_ = 0;
    fs::path dir_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

TEST_F(DeviceManagerWakeTest, RefusedWakesAnswerAtOnceWithTheirError) {
    struct Case {
        const char* name;
        std::int64_t index;
        Bytes mac;
        std::uint64_t timeout;
        std::int64_t code;
        std::string message;
        bool capped;
    };
    // The timeouts sit around the cap: 61 and 0xFFFFFFFF are logged as capped, 60 is exactly at
    // the limit and 1 is below it, so neither is. The index 1 << 32 would become 0 if cut to 32
    // bits, so it has to be refused before it is narrowed. The short MAC has 5 bytes where an
    // address has 6, and uses the real interface so that the address alone is at fault.
    const std::vector<Case> cases{
        {"negative index", -1, kMac, 61, 1023, "Invalid network interface index.", true},
        {"index past 32 bits", std::int64_t{1} << 32, kMac, 60, 1023, "Invalid network interface index.", false},
        {"no such interface", 999999, kMac, 0xFFFFFFFF, 1024, "Failed to send wake on LAN packet: 5 (Input/output error)", true},
        {"short MAC", static_cast<std::int64_t>(linkIndex_), Bytes(5, 1), 1, 1024,
         "Failed to send wake on LAN packet: 22 (Invalid argument)", false},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the counts below do not include messages of the case
        // before.
        LogCapture logs;
        auto replies = wake(token("UDID-R", c.index, c.mac), c.timeout);
        ASSERT_TRUE(test::waitUntil([&] { return replies->count() == 1; }, kDeadline)) << c.name;
        auto error = replies->first();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        EXPECT_EQ(error->description(), c.message) << c.name;
        EXPECT_EQ(logs.count("Capping wake timeout at 60"), c.capped ? 1u : 0u) << c.name;
        EXPECT_TRUE(logs.contains("Failed to wake device: " + c.message)) << c.name;
        // A refused request must not stay registered, or a device added later would answer it a
        // second time.
        EXPECT_EQ(callbacks(), 0u) << c.name;
    }
}

// Two requests wait for the same device; its addition answers each once, after the insertion,
// and nothing of either request stays behind.
TEST_F(DeviceManagerWakeTest, AWakeOnLANWaitsForTheDeviceAndAnswersOnce) {
    LogCapture logs;
    auto first = wake(token("UDID-W", linkIndex_), 60);
    auto second = wake(token("UDID-W", linkIndex_), 60);
    // Requests for the same UDID are not merged: each keeps its own callback and sends its own
    // packet.
    EXPECT_EQ(callbacks(), 2u);
    EXPECT_EQ(first->count() + second->count(), 0u);
    EXPECT_EQ(logs.count("Sending wake-on-LAN to MAC 02:00:5e:00:00:99 on network intf " + std::to_string(linkIndex_)), 2u);

    auto woken = device("UDID-W");
    // The count is checked in the same block as the insertion, so an answer given from within
    // addDiscoveredDevice would be caught here.
    onQueue([&] {
        manager_->addDiscoveredDevice(woken);
        EXPECT_EQ(first->count() + second->count(), 0u) << "no reply inside the insertion";
    });
    ASSERT_TRUE(test::waitUntil([&] { return first->count() == 1 && second->count() == 1; }, kDeadline));
    EXPECT_FALSE(first->first());
    EXPECT_FALSE(second->first());
    EXPECT_EQ(callbacks(), 0u) << "answered requests leave no callback";
    EXPECT_EQ(logs.count("wake device: UDID-W"), 2u);

    // A later addition answers nobody again.
    onQueue([&] { manager_->addDiscoveredDevice(device("UDID-W")); });
    // An empty block on the serial queue: it returns after whatever the addition queued there, so
    // a surplus answer from that work would already be counted.
    onQueue([] {});
    EXPECT_EQ(first->count(), 1u);
    EXPECT_EQ(second->count(), 1u);

    // A device in the table without a live connection: the packet goes out, the answer comes
    // without waiting.
    auto known = wake(token("UDID-W", linkIndex_), 60);
    ASSERT_TRUE(test::waitUntil([&] { return known->count() == 1; }, kDeadline));
    EXPECT_FALSE(known->first());
    EXPECT_EQ(callbacks(), 0u);
}

TEST_F(DeviceManagerWakeTest, ADeviceNotSeenInTimeIsNotFoundAndALateOneChangesNothing) {
    // With a timeout of 0 the request fails without the test having to sit through a real wait.
    auto replies = wake(token("UDID-T", linkIndex_), 0);
    ASSERT_TRUE(test::waitUntil([&] { return replies->count() == 1; }, kDeadline));
    ASSERT_TRUE(replies->first());
    EXPECT_EQ(replies->first()->code(), 1000);
    EXPECT_EQ(replies->first()->description(), "Failed to discover device, may not have woken up.");
    EXPECT_EQ(callbacks(), 0u);
    onQueue([&] { manager_->addDiscoveredDevice(device("UDID-T")); });
    onQueue([] {});
    // The request was dropped when it timed out, so the late device finds nothing to answer.
    EXPECT_EQ(replies->count(), 1u);
}

// Without a network channel there is neither a token nor a channel to wake the device over.
TEST_F(DeviceManagerWakeTest, ADeviceWithoutNetworkChannelsGivesNoTokenAndNoPing) {
    auto d = device("UDID-N");
    onQueue([&] {
        // Filled by reference and read right after the call, so the failure has to be delivered
        // before createWakeupToken returns.
        std::optional<Result<CreateWakeupTokenResult>> result;
        d->createWakeupToken({}, nullptr, [&](Result<CreateWakeupTokenResult> r) { result = std::move(r); });
        ASSERT_TRUE(result && !result->ok());
        EXPECT_EQ(result->error().code(), TandrelError::notConnectedOverNetwork().code());
        EXPECT_EQ(result->error().description(),
                  "Cannot produce wakeup token because the device is not connected over the network.");
        EXPECT_FALSE(d->macAddress());
        EXPECT_FALSE(d->hostInterface());
        EXPECT_FALSE(d->wakeCapableControlChannels());
        EXPECT_FALSE(d->wake());
    });
}
