/*
 * Drives a VelkorPairingBootstrapManager in two ways: through the simulated library with real
 * tandrel-devsim processes behind Unix sockets, and through a library stub whose notifications the
 * test delivers itself. The fixture owns the pairing store, the watch processes, the manager and
 * the serial queue the manager is given. Tests look at manager state on that queue, and drain
 * interactionQueue before queue_ so that work the first hands to the second is finished too.
 * Outcomes are read from the manager's counters, the store and captured log lines.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/VelkorPairingBootstrapManager.hpp"
#include "platform/log/Logger.hpp"

// The device-library pairing bootstrap with the library's simulator: a phone, its wrist-worn
// companions and the watches' portcull services played by tandrel-devsim over Unix sockets.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Upper bound for a single wait, not a delay; a test with several waits can use it several times
// over.
constexpr auto kDeadline = 60s;

// A library whose notifications the test delivers by hand.
class ManualVelkor final : public Velkor {
public:
    std::int32_t notificationSubscribeWithOptions(NotificationCallback callback, int, int, const Value&,
                                                  QXDeviceNotificationRef* handle) override {
        std::lock_guard g(lock);
        *handle = ++next;
        calls.push_back("subscribe " + std::to_string(*handle));
        callbacks[*handle] = std::move(callback);
        return 0;
    }
    // Only records the call. The callback stays in the map, so whatever it holds lives on until a
    // test clears callbacks.
    std::int32_t notificationUnsubscribe(QXDeviceNotificationRef handle) override {
        std::lock_guard g(lock);
        calls.push_back("unsubscribe " + std::to_string(handle));
        return 0;
    }
    // Status -5 has a text and other statuses have none, which gives tests both shapes of error.
    std::optional<std::string> errorString(std::int32_t status) override {
        if (status == -5) return "Simulated failure";
        return std::nullopt;
    }
    // The callback is copied out under the lock and run outside it, because a callback that
    // subscribes or unsubscribes takes the same non-recursive mutex. The handle must be one that
    // was already given out.
    void deliver(QXDeviceNotificationRef handle, const QXDeviceNotificationInfo* info) {
        NotificationCallback callback;
        {
            std::lock_guard g(lock);
            callback = callbacks[handle];
        }
        callback(info);
    }
    // Returns a copy, so a test can compare it while another thread still appends.
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return calls;
    }

    std::mutex lock;
    // Last handle given out. It is raised before use, so the first is 1, and numbers are not
    // reused: a renewal after 1 and 2 gets 3.
    QXDeviceNotificationRef next = 0;
    std::map<QXDeviceNotificationRef, NotificationCallback> callbacks;
    std::vector<std::string> calls;
};

class VelkorBootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempDirectory("velkor");
        fs::create_directories(root_ / "host");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
    }
    // A test may never start a manager, hence the check. Otherwise both queues are drained while
    // everything still exists; then the manager goes, then the watch processes, and last the
    // folder that holds their stores and sockets.
    void TearDown() override {
        if (manager_) {
            manager_->interactionQueue()->sync([] {});
            queue_->sync([] {});
        }
        manager_.reset();
        watches_.clear();
        fs::remove_all(root_);
    }

    // A watch whose portcull service is a simulator process; returns its identity.
    std::string startWatch(const std::string& name, bool pinless) {
        // The name doubles as UDID, store folder and socket file name, so it has to be unique
        // within a test.
        std::vector<std::string> argv{buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / name).string(), "--listen",
                                      "127.0.0.1", "--model", "Wristel3,1", "--udid", name, "--exit-with-parent",
                                      "--portcull-socket", (root_ / (name + ".sock")).string()};
        if (pinless) argv.push_back("--pinless");
        watches_.push_back(std::make_unique<ChildProcess>(argv));
        auto identity = watches_.back()->waitFor("IDENTITY ", kDeadline);
        // A missing identity skips the second wait. This is EXPECT because gtest's ASSERT macros
        // need a function returning void; on failure the caller gets an empty string or an
        // identity with a recorded failure.
        EXPECT_TRUE(identity && watches_.back()->waitFor("LISTENING ", kDeadline));
        return identity.value_or("");
    }
    // Describes the watch to the simulated library. The extra entries are merged in last, for
    // instance a sessionStatus of -5 that makes one step fail.
    Value watchScript(const std::string& name, Value extra = Value::object()) {
        Value entry{{"udid", name}, {"attach", "proxied"}, {"companion", "PHONE-1"}, {"portcull", (root_ / (name + ".sock")).string()}};
        entry.update(extra);
        return entry;
    }
    // Replaces an earlier manager but hands the new one the same store and queue, so pairings
    // saved before remain visible to it.
    void startManager(std::shared_ptr<Velkor> velkor) {
        manager_ = std::make_shared<VelkorPairingBootstrapManager>(store_, queue_, std::move(velkor));
        manager_->start();
    }
    // Runs f on the manager's queue and returns its result, so state is read between the manager's
    // steps there and not beside them.
    template <class F>
    auto onQueue(F f) {
        return queue_->syncResult(std::move(f));
    }
    // A lookup that fails counts as not paired, the same as one that finds no peer.
    bool paired(const std::string& identity) {
        auto peer = store_->fetchPeer(FXPairedPeer(identity));
        return peer.ok() && peer.value() != nullptr;
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    QueuePtr queue_ = SerialQueue::create("test.velkor.devicemanagement");
    std::deque<std::unique_ptr<ChildProcess>> watches_;
    // Null until startManager.
    std::shared_ptr<VelkorPairingBootstrapManager> manager_;
};

}  // namespace

TEST_F(VelkorBootstrapTest, ThePhonesWatchesArePairedWhenAskedWithoutAPinAndOneThatWantsAPinIsClosed) {
    LogCapture logs;
    const auto pinless = startWatch("WATCH-PINLESS", true);
    const auto pinned = startWatch("WATCH-PIN", false);
    // The first session of the pinless watch needs the library's own pairing first.
    Value script{{"devices",
                  {Value{{"udid", "PHONE-1"}, {"attach", "direct"}}, watchScript("WATCH-PINLESS", {{"sessionStatus", -5}}),
                   watchScript("WATCH-PIN"), Value{{"udid", "LONELY-WATCH"}, {"attach", "proxied"}}}}};
    auto velkor = Velkor::simulated(script);
    startManager(velkor);

    // Nothing is tried before a client asks on the phone; the watch without a companion is
    // not remembered.
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }) == 2; }, kDeadline));
    // Four are attached: the phone, its two watches and LONELY-WATCH, which counts here although
    // it waits for no phone.
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->attachedDeviceCount(); }) == 4; }, kDeadline));
    EXPECT_EQ(onQueue([&] { return manager_->directDeviceCount(); }), 1u);
    EXPECT_FALSE(logs.contains("Attempting to bootstrap pairing"));

    onQueue([&] { manager_->startAutoPairing("PHONE-1"); });
    // The waiting watches are taken off the list as soon as they are tried, before either attempt
    // is known to have ended.
    EXPECT_EQ(onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }), 0u);
    // The two attempts may finish in either order; each wait searches all that was captured so
    // far.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Attempt to bootstrap pairing through Velkor connection completed with result success"); },
                          kDeadline));
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Attempt to bootstrap pairing through Velkor connection completed with result challenge"); },
                          kDeadline));
    // Only the pinless watch was scripted with a failing session, so the library's own pairing
    // runs once and not for the other watch.
    EXPECT_EQ(logs.count("Trying pair with device through portcull UDID"), 1u);
    EXPECT_TRUE(paired(pinless));
    EXPECT_FALSE(paired(pinned)) << "no PIN prompt reaches anyone; the channel is closed";
    // The result can be logged before its channel is gone, so the count is waited for.
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->bootstrapChannelCount(); }) == 0; }, kDeadline));

    // A fresh manager over the same library tries again: the pinless watch verifies its pairing.
    manager_->interactionQueue()->sync([] {});
    startManager(velkor);
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }) == 2; }, kDeadline));
    onQueue([&] { manager_->startAutoPairing("PHONE-1"); });
    // The peer saved in the first round is still in the shared store, which is why this attempt
    // ends in a verification and not a new pairing.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Velkor control channel finished set up and determined that pairing already exists"); },
                          kDeadline));
}

TEST_F(VelkorBootstrapTest, AFailedLibraryStepEndsTheAttemptWithoutAChannel) {
    LogCapture logs;
    // No watch process is started: the service step itself returns -5, so nothing has to listen on
    // the socket.
    Value script{{"devices", {watchScript("WATCH-1", {{"serviceStatus", -5}})}}, {"errors", {{"-5", "Simulated failure"}}}};
    startManager(Velkor::simulated(script));
    // There is no need to wait for the watch to attach first. If it is already waiting it is tried
    // now; if it comes later, its phone is observed and it is tried on arrival.
    onQueue([&] { manager_->startAutoPairing("PHONE-1"); });
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Failed to boostrap pairing with device"); }, kDeadline));
    manager_->interactionQueue()->sync([] {});
    EXPECT_EQ(onQueue([&] { return manager_->bootstrapChannelCount(); }), 0u);
}

TEST_F(VelkorBootstrapTest, LibraryStatusesBecomeTandrelErrors) {
    ManualVelkor library;
    // The code is 1015 with or without a text, and the raw status is kept under QXDError. Without
    // a text, as for 7, that entry is the only user info.
    auto withText = velkorStatusError(library, -5);
    EXPECT_EQ(withText.code(), 1015);
    EXPECT_EQ(withText.description(), "Simulated failure");
    EXPECT_EQ(withText.userInfoValue("QXDError"), PlistValue(-5));
    auto without = velkorStatusError(library, 7);
    EXPECT_EQ(without.code(), 1015);
    EXPECT_EQ(without.userInfo(), (Error::UserInfo{{"QXDError", PlistValue(7)}}));
}

TEST_F(VelkorBootstrapTest, AStoppedSubscriptionIsUnsubscribedThenRenewedAndBadNotificationsAreDropped) {
    LogCapture logs;
    auto library = std::make_shared<ManualVelkor>();
    startManager(library);
    // Checked without a wait, so both subscriptions have to be made before start() returns. Handle
    // 1 is the direct one and 2 the proxied one.
    ASSERT_EQ(library->seen(), (std::vector<std::string>{"subscribe 1", "subscribe 2"}));

    library->deliver(1, nullptr);
    EXPECT_TRUE(logs.contains("QXDeviceNotificationCallback invoked with NULL context"));

    QXDeviceNotificationInfo stopped{nullptr, kQXDeviceActionNotificationsStopped, 2};
    library->deliver(2, &stopped);
    // Two calls from the start plus two from the restart make four; asserting the size also keeps
    // the indexes 2 and 3 below in range.
    ASSERT_TRUE(waitUntil([&] { return library->seen().size() == 4; }, kDeadline));
    EXPECT_EQ(library->seen()[2], "unsubscribe 2") << "the old registration goes first";
    EXPECT_EQ(library->seen()[3], "subscribe 3");
    EXPECT_TRUE(logs.contains("Velkor device notifications stopped for proxiedWristeles. Restarting"));

    // Attach without a device, and an unknown kind: only the handling line.
    QXDeviceNotificationInfo empty{nullptr, kQXDeviceActionAttached, 1};
    QXDeviceNotificationInfo unknown{nullptr, 9, 1};
    library->deliver(1, &empty);
    library->deliver(1, &unknown);
    // One drain is enough here, since the read through onQueue lines up behind anything already
    // handed to queue_.
    manager_->interactionQueue()->sync([] {});
    EXPECT_EQ(onQueue([&] { return manager_->attachedDeviceCount(); }), 0u);
    // The registrations keep the manager; a library that ends frees it.
    std::lock_guard g(library->lock);
    // Breaks the cycle in which the manager holds the library and the library's callbacks hold the
    // manager. The fixture still has its reference, so the manager is not destroyed under this
    // lock but in TearDown.
    library->callbacks.clear();
}

namespace {

// A device whose every step fails, with an optional companion.
class StubDevice final : public QXDevice {
public:
    StubDevice(std::string udid, std::shared_ptr<QXDevice> companion) : udid_(std::move(udid)), companion_(std::move(companion)) {}
    // The same status ManualVelkor has a text for.
    std::int32_t connect() override { return -5; }
    std::int32_t startSession() override { return -5; }
    std::int32_t pairWithCallback() override { return -5; }
    std::int32_t secureStartService(const std::string&, std::shared_ptr<QXDServiceConnection>&) override { return -5; }
    std::optional<std::string> copyDeviceIdentifier() override { return udid_; }
    std::shared_ptr<QXDevice> copyPairedCompanion() override { return companion_; }

private:
    std::string udid_;
    // Null for a phone. For a watch it is the phone under whose UDID the watch is counted as
    // waiting.
    std::shared_ptr<QXDevice> companion_;
};

}  // namespace

TEST_F(VelkorBootstrapTest, AttachAndDetachKeepOneEntryPerDeviceAndOnlyProxiedDevicesOfObservedPhonesAreTried) {
    LogCapture logs;
    auto library = std::make_shared<ManualVelkor>();
    startManager(library);
    auto phone = std::make_shared<StubDevice>("PHONE-1", nullptr);
    auto watch = std::make_shared<StubDevice>("WATCH-1", phone);
    // Delivers one notification and drains both queues in the order work passes through them, so
    // the next line can check the result without waiting.
    auto notify = [&](QXDeviceNotificationRef subscription, QXDeviceRef device, std::uint32_t kind) {
        QXDeviceNotificationInfo info{std::move(device), kind, subscription};
        library->deliver(subscription, &info);
        manager_->interactionQueue()->sync([] {});
        queue_->sync([] {});
    };
    // Subscription 1 is the direct one, 2 the proxied one.
    notify(1, phone, kQXDeviceActionAttached);
    notify(2, watch, kQXDeviceActionAttached);
    // The repeated attach must not add an entry: one watch stays waiting, and phone plus watch
    // make two attached.
    notify(2, watch, kQXDeviceActionAttached);
    EXPECT_EQ(onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }), 1u);
    EXPECT_EQ(onQueue([&] { return manager_->attachedDeviceCount(); }), 2u);
    notify(2, watch, kQXDeviceActionDetached);
    EXPECT_EQ(onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }), 0u);

    // Observed: a watch that attaches is tried at once; the phone itself never is.
    onQueue([&] { manager_->startAutoPairing("PHONE-1"); });
    EXPECT_TRUE(onQueue([&] { return manager_->isObserving("PHONE-1"); }));
    // Attaching the observed phone again starts nothing, because only proxied devices are tried.
    notify(1, phone, kQXDeviceActionAttached);
    EXPECT_FALSE(logs.contains("Attempting to bootstrap pairing"));
    notify(2, watch, kQXDeviceActionAttached);
    EXPECT_EQ(onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }), 0u);
    // Work that queue_ passed back to interactionQueue may come after the drain inside notify, so
    // it is drained again before the log lines are counted.
    manager_->interactionQueue()->sync([] {});
    // Exactly one attempt: the earlier attaches happened before the phone was observed, and the
    // detach removed what they left waiting.
    EXPECT_EQ(logs.count("Attempting to bootstrap pairing using Velkor for device with UDID"), 1u);
    EXPECT_EQ(logs.count("Failed to boostrap pairing with device"), 1u);

    onQueue([&] { manager_->stopAutoPairing("PHONE-1"); });
    notify(2, watch, kQXDeviceActionAttached);
    // With observing stopped, a watch that attaches goes back to waiting and is not tried.
    EXPECT_EQ(onQueue([&] { return manager_->waitingWristelCount("PHONE-1"); }), 1u);
    // Frees the manager from the library's callbacks, as at the end of the stopped subscription
    // test.
    std::lock_guard g(library->lock);
    library->callbacks.clear();
}
