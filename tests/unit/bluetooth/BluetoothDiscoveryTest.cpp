/*
 * Drives a DeviceManager with adverts that a second station broadcasts through a folder both use,
 * and checks which adverts become control channels, which wait as unresolved, and how each goes
 * away. The fixture gives a test its own root folder, pairing store and station; start() writes
 * the settings and then creates the manager, so pairings can be saved before or after it.
 * Broadcasts take effect asynchronously, so tests poll for the outcome and read the manager's
 * state on its own queue. The other tests cover the datagram codec, radios that cannot work, and a
 * tunnel attempt placed directly in a chosen state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "TestSupport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/BluetoothControlChannel.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/ble/BLEMediumDatagram.hpp"
#include "platform/ble/BLEMediumStation.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"

// The device manager's Bluetooth LE discovery over the shared test medium, with devices played
// by medium stations of the test's own.

using namespace tandrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Does nothing when started, so that whatever device a test sees came over Bluetooth.
class NoBrowser final : public DeviceDiscoveryBrowser {
public:
    void start(QueuePtr) override {}
};

// A paired device's identity and the advert it broadcasts.
struct BLEDeviceFixture {
    // Generated anew for each fixture, so the advert of one does not match the pairing record of
    // another.
    std::shared_ptr<FXPairingIdentity> identity = FXPairingIdentity::generate();
    // The same in each fixture until a test changes it, so two devices in one test differ by
    // advertId and identity, not by address.
    Bytes address{0xc1, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::string advertId;

    // Builds the pairing that belongs to this identity. An empty udid leaves the UDID unset
    // instead of storing an empty one, which gives the replay test a pairing that has no UDID yet.
    FXPairedPeer record(const std::string& udid, const std::string& model) const {
        FXPairedPeer peer(identity->identifier);
        peer.publicKey = identity->publicKey;
        peer.altIRK = identity->altIRK;
        peer.model = model;
        peer.name = "Device " + udid;
        if (!udid.empty()) setUdid(peer, udid);
        return peer;
    }
    // The tag is computed over the address at the time of the call. A test that changes the
    // address must call this again to get a tag that fits.
    BLEMediumDatagram advert() const {
        BLEMediumDatagram d;
        d.kind = BLEMediumDatagram::Kind::nearbyInfo;
        d.advertId = advertId;
        d.authTag = authTag(*identity, address, kAuthTagTypeBluetoothAdvert).value();
        d.address = address;
        return d;
    }
};

class BluetoothDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDirectory("bluetooth");
        roots().push_back(root_);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        fs::create_directories(root_ / "store");
        fs::create_directories(root_ / "medium");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "store").value();
        // The test's end of the medium. start() points the manager's radio at the same folder, and
        // that is how a broadcast gets from one to the other.
        station_ = BLEMediumStation::open(root_ / "medium", queue_, [this](const BLEMediumDatagram& d, const std::string&) {
            std::lock_guard g(lock_);
            heard_.push_back(d);
        }).value();
    }
    void TearDown() override {
        // Lets the work already on the manager's queue finish before the manager is released. The
        // check is needed because a test may get here without having called start().
        if (manager_) manager_->queue()->sync([] {});
        manager_.reset();
        // The station is closed on the queue it was opened with, the same one broadcast() uses.
        queue_->sync([&] { station_->close(); });
        ::unsetenv("XDG_CONFIG_HOME");
        // Settings may keep writing where the process first found them, in an earlier root.
        for (const auto& r : roots()) fs::remove_all(r);
    }
    // Static, so the list grows with each SetUp in the process, and each tear-down removes the
    // folders of earlier tests again along with its own.
    static std::vector<fs::path>& roots() {
        static std::vector<fs::path> all;
        return all;
    }
    // Settings are written once, before the manager starts.
    void start(std::optional<std::string> types, std::shared_ptr<BluetoothLE> bluetooth = nullptr) {
        // The setting chooses which device types get a channel. As the tests expect it,
        // "quorvelWristel" admits the model Wristel3,1 but not Phone9,1, "all" admits even a
        // record without a model, and "All" with a capital admits none.
        Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().setWrappedValue(types);
        Defaults::hostAllowDnssdDeviceDiscovery().setWrappedValue(false);
        DeviceManager::Options options;
        options.makeDnssdBrowser = [](DnssdService) { return std::make_shared<NoBrowser>(); };
        // Without a radio from the test, the manager listens on the medium folder that station_
        // broadcasts into.
        options.bluetooth = bluetooth ? bluetooth : BluetoothLE::medium((root_ / "medium").string());
        manager_ = DeviceManager::create(root_, store_, options);
        manager_->start();
    }
    // Returns once the station has been told to broadcast, which does not mean the manager has
    // handled the advert. Callers have to wait for the effect.
    void broadcast(const BLEMediumDatagram& d) {
        queue_->sync([&] { station_->broadcast(d); });
    }
    // Runs f on the manager's queue and hands back its result, so a check falls between two steps
    // of the manager and not in the middle of one. Tests also call it with an empty body, to wait
    // for what was queued before.
    template <class F>
    auto onQueue(F f) {
        return manager_->queue()->syncResult(std::move(f));
    }
    bool hasChannel(const std::string& advertId) {
        return onQueue([&] { return manager_->bluetoothResolvedControlChannel(advertId) != nullptr; });
    }
    std::shared_ptr<DiscoveredDevice> device(const std::string& udid) {
        return onQueue([&] { return manager_->discoveredDevice(udid); });
    }
    // Looks among the adverts the manager keeps because no saved pairing matched them. One that
    // matched but was refused for its type is not among them.
    bool unresolved(const std::string& advertId) {
        auto ids = onQueue([&] { return manager_->bluetoothUnresolvedDeviceIdentifiers(); });
        return std::find(ids.begin(), ids.end(), advertId) != ids.end();
    }
    std::vector<BLEMediumDatagram> heard() {
        std::lock_guard g(lock_);
        return heard_;
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    // Serves the station alone. The manager has a queue of its own, so a sync on this one says
    // nothing about the manager's progress.
    QueuePtr queue_ = SerialQueue::create("test.bluetooth");
    std::shared_ptr<BLEMediumStation> station_;
    std::mutex lock_;
    std::vector<BLEMediumDatagram> heard_;
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

TEST(BLEMediumDatagramTest, RoundTripsAndRefusesMalformedInput) {
    BLEMediumDatagram d;
    d.kind = BLEMediumDatagram::Kind::nearbyAction;
    d.advertId = "A";
    d.actionType = 0x29;
    d.actionFlags = 1;
    d.targetData = Bytes{1, 2, 3};
    auto back = BLEMediumDatagram::decode(d.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), d);

    const Bytes good = d.encode();
    // Each row breaks one rule. The truncated row is the valid encoding above without its last
    // byte, so it differs from accepted input by that byte alone.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"bad magic", Bytes{'X', 'D', 'B', 'L', 'E', 1, 3}},
        {"unknown version", Bytes{'T', 'D', 'B', 'L', 'E', 2, 3}},
        {"unknown kind", Bytes{'T', 'D', 'B', 'L', 'E', 1, 9}},
        {"truncated entry", Bytes(good.begin(), good.end() - 1)},
        {"short address", Bytes{'T', 'D', 'B', 'L', 'E', 1, 1, 3, 0, 2, 1, 2}},
        {"repeated entry", Bytes{'T', 'D', 'B', 'L', 'E', 1, 1, 1, 0, 1, 'a', 1, 0, 1, 'b'}},
        {"too long", Bytes(BLEMediumDatagram::kMaxSize + 1, 0)},
    };
    // The row's name is printed with a failure, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_FALSE(BLEMediumDatagram::decode(c.bytes)) << c.what;
}

TEST_F(BluetoothDiscoveryTest, DefaultSettingAdmitsPairedWristDevicesOnlyAndALostAdvertTakesTheChannel) {
    // Created before start(), so that it also catches what the manager logs while it activates.
    LogCapture logs;
    BLEDeviceFixture wrist{.advertId = "WRIST"}, phone{.advertId = "PHONE"};
    ASSERT_TRUE(store_->save(wrist.record("W-1", "Wristel3,1")));
    ASSERT_TRUE(store_->save(phone.record("P-1", "Phone9,1")));
    start("quorvelWristel");
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Bluetooth discovery activated"); }));

    broadcast(wrist.advert());
    broadcast(phone.advert());
    ASSERT_TRUE(test::waitUntil([&] { return hasChannel("WRIST"); }));
    // Both resolve (the log keeps their names private); only the wrist device gets a channel.
    ASSERT_TRUE(test::waitUntil([&] { return logs.count("Bluetooth discovery resolved NearbyInfo") == 2; }));
    // This means something only after the wait for two resolved adverts: PHONE has been matched to
    // its pairing by now, so a missing channel is a refusal and not an advert still on its way.
    EXPECT_FALSE(hasChannel("PHONE"));
    EXPECT_FALSE(unresolved("PHONE")) << "a dropped advert is not remembered";
    auto object = device("W-1");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->controlChannels().size(), 1u);
    EXPECT_FALSE(object->controlChannels()[0]->physicallyConnected());
    // The advert carries no model, so this value has to come from the saved pairing record.
    EXPECT_EQ(object->controlChannels()[0]->peerInfo().model, "Wristel3,1");

    // Seen again: the channel follows the new advert, no second channel or device.
    auto channel = onQueue([&] { return manager_->bluetoothResolvedControlChannel("WRIST"); });
    // The new address also gives a new tag, since advert() computes it again. Only the advertId
    // and the identity stay the same, and they must be enough to find the existing channel.
    wrist.address[5] = 0x99;
    broadcast(wrist.advert());
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return channel->device().bluetoothAddress == wrist.address; }); }));
    // Compares pointers: the channel and the device must be the same objects, updated in place,
    // not equal replacements.
    EXPECT_EQ(onQueue([&] { return manager_->bluetoothResolvedControlChannel("WRIST"); }), channel);
    EXPECT_EQ(device("W-1"), object);

    // A lost report needs just the kind and the advertId. It carries no address or tag to match
    // against a pairing.
    BLEMediumDatagram lost;
    lost.kind = BLEMediumDatagram::Kind::nearbyInfoLost;
    lost.advertId = "WRIST";
    broadcast(lost);
    ASSERT_TRUE(test::waitUntil([&] { return !hasChannel("WRIST"); }));
    // Waits instead of checking once, as the device may go in a later step than its channel.
    EXPECT_TRUE(test::waitUntil([&] { return !device("W-1"); })) << "the device lost its only channel";
}

TEST_F(BluetoothDiscoveryTest, AnUnresolvedAdvertIsReplayedWhenItsPairingIsSavedAndReturnsOnUnpair) {
    BLEDeviceFixture known{.advertId = "KNOWN"}, other{.advertId = "OTHER"};
    start("all");
    broadcast(other.advert());
    broadcast(known.advert());
    ASSERT_TRUE(test::waitUntil([&] { return unresolved("KNOWN") && unresolved("OTHER"); }));

    // A pairing without a UDID replays nothing; with one, only its own advert.
    ASSERT_TRUE(store_->save(known.record("", "")));
    // The expected outcome is that nothing changes, so there is nothing to poll for. The empty
    // call gives the manager's queue time to work through what the save may have put on it.
    onQueue([] {});
    EXPECT_TRUE(unresolved("KNOWN"));
    ASSERT_TRUE(store_->save(known.record("K-1", "")));
    ASSERT_TRUE(test::waitUntil([&] { return hasChannel("KNOWN"); })) << "\"all\" admits a record without a model";
    // An advert is either waiting or has a channel: once the pairing admits it, it must leave the
    // unresolved list.
    EXPECT_FALSE(unresolved("KNOWN"));
    // OTHER was made with a different identity that is not in the store, so the saved pairing must
    // leave it waiting.
    EXPECT_TRUE(unresolved("OTHER"));
    ASSERT_TRUE(device("K-1"));

    // Unpair takes the channel down and the advert waits again for a pairing.
    ASSERT_TRUE(onQueue([&] { return manager_->unpair(std::string("K-1")).ok(); }));
    // Checked without a wait: the channel must be gone, and the advert back on the list, by the
    // next call on the manager's queue after unpair.
    EXPECT_FALSE(hasChannel("KNOWN"));
    EXPECT_TRUE(unresolved("KNOWN"));

    // A lost report clears the remembered advert too.
    BLEMediumDatagram lost;
    lost.kind = BLEMediumDatagram::Kind::nearbyInfoLost;
    // OTHER never had a channel, so this report can act only on the remembered advert.
    lost.advertId = "OTHER";
    broadcast(lost);
    ASSERT_TRUE(test::waitUntil([&] { return !unresolved("OTHER"); }));
}

TEST_F(BluetoothDiscoveryTest, SettingsThatAdmitNoTypeStillDiscover) {
    for (const char* types : {"All", ""}) {
        SCOPED_TRACE(types);
        // The framework has already run SetUp once. Each round discards that state and builds a
        // new root, store and station, so no pairing or channel carries over; the framework's own
        // TearDown then ends the last round.
        TearDown();
        SetUp();
        LogCapture logs;
        BLEDeviceFixture wrist{.advertId = "WRIST"};
        ASSERT_TRUE(store_->save(wrist.record("W-1", "Wristel3,1")));
        start(types);
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Bluetooth discovery activated"); }));
        broadcast(wrist.advert());
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Bluetooth discovery resolved NearbyInfo"); }));
        // The log line above shows that the advert arrived and matched its pairing, so it is the
        // setting that withholds the channel.
        EXPECT_FALSE(hasChannel("WRIST"));
    }
}

TEST_F(BluetoothDiscoveryTest, WithoutARadioDiscoveryFailsAndATunnelRequestIsUnimplemented) {
    LogCapture logs;
    start("quorvelWristel", BluetoothLE::unsupported());
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Bluetooth discovery activation failed: "); }));

    BLEDeviceFixture wrist;
    auto pairing = std::make_shared<FXPairedPeer>(wrist.record("W-1", "Wristel3,1"));
    // Built by hand, because a manager whose radio is unsupported discovers nothing that could
    // lead to a channel.
    auto channel = BluetoothControlChannel::create(pairing, "W-1", BLEDevice{}, store_, nullptr, manager_->queue(),
                                                   BluetoothLE::unsupported());
    std::optional<Result<StartTunnelResponse>> result;
    // The result is tested right after this call with no wait, so an answer that came later would
    // fail the test.
    onQueue([&] { channel->startTunnel({}, [&](Result<StartTunnelResponse> r) { result = std::move(r); }); });
    ASSERT_TRUE(result) << "answered before startTunnel returned";
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().description(), "Bluetooth-initiated connections are only supported in Corvix 12 and later.");
    // The text is specific to Bluetooth, but the code must stay that of the general unimplemented
    // error, so callers can test for it.
    EXPECT_EQ(result->error().code(), TandrelError::unimplemented().code());

    std::optional<Result<Bytes>> key;
    // Called outside the manager's queue, and the answer is again expected before the call
    // returns.
    channel->requestRemoteUnlockKey([&](Result<Bytes> r) { key = std::move(r); });
    ASSERT_TRUE(key && !key->ok());
    EXPECT_EQ(key->error().code(), 1005);
    EXPECT_EQ(key->error().description(), "Exchanging remote unlock keys is unsupported over Bluetooth.");
}

namespace {

// A radio whose advertiser fails to start, and which says when it was told to stop.
class FailingAdvertiser final : public BLEAdvertiser {
public:
    // activate() reports through this queue, so it has to be set first.
    void setDispatchQueue(QueuePtr queue) override { queue_ = std::move(queue); }
    void setNearbyActionType(std::uint8_t) override {}
    void setNearbyActionFlags(std::uint8_t) override {}
    void setNearbyActionTargetData(std::optional<Bytes>) override {}
    void setAdvertiseRate(std::int32_t) override {}
    void setLabel(std::string) override {}
    void activate(std::function<void(std::optional<Error>)> completion) override {
        // The error is delivered as a separate piece of work on the queue, not from inside
        // activate(). The completion is captured by value and so outlives this call.
        queue_->async([completion] { completion(Error("test.radio", 5, "radio busy")); });
    }
    void invalidate() override { ++invalidations; }

    QueuePtr queue_;
    // Atomic, because the test thread reads it while the code under test may count up on a queue.
    std::atomic<int> invalidations{0};
};

class FailingRadio final : public BluetoothLE {
public:
    // Discovery is that of the unsupported radio, so the advertiser is the one part of this radio
    // with behaviour of its own.
    std::shared_ptr<BLEDiscovery> makeDiscovery() override { return BluetoothLE::unsupported()->makeDiscovery(); }
    // Hands out the same advertiser each time, which lets the test count the invalidations on the
    // object the channel used.
    std::shared_ptr<BLEAdvertiser> makeAdvertiser() override { return advertiser; }
    std::shared_ptr<FailingAdvertiser> advertiser = std::make_shared<FailingAdvertiser>();
};

}  // namespace

TEST_F(BluetoothDiscoveryTest, AnAdvertiserThatFailsEndsTheTunnelRequestWithItsError) {
    auto radio = std::make_shared<FailingRadio>();
    start("quorvelWristel", radio);
    BLEDeviceFixture wrist;
    auto pairing = std::make_shared<FXPairedPeer>(wrist.record("W-1", "Wristel3,1"));
    auto channel = BluetoothControlChannel::create(pairing, "W-1", BLEDevice{"W", Bytes{1}, wrist.address}, store_,
                                                   FXNetLinkManager::create(manager_->queue()), manager_->queue(), radio);
    // The advertiser fails asynchronously, so the answer has to be waited for, unlike in the test
    // above. A Promise keeps the first value it is given.
    test::Promise<Result<StartTunnelResponse>> result;
    onQueue([&] { channel->startTunnel({}, [&](Result<StartTunnelResponse> r) { result.set(std::move(r)); }); });
    auto reply = result.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok());
    // The domain and text are those FailingAdvertiser made up, which shows that the radio's error
    // reaches the caller without being replaced.
    EXPECT_EQ(reply->error().domain(), "test.radio");
    EXPECT_EQ(reply->error().description(), "radio busy");
    // The answer may arrive before the attempt has finished cleaning up. The empty call waits for
    // that step, so the count below is final.
    onQueue([] {});
    EXPECT_EQ(radio->advertiser->invalidations, 1) << "the wake advert stops with the attempt";
}

namespace {

// A transport that never starts: enough for a connection that is only ever ended.
class IdleTransport final : public ControlChannelTransport {
public:
    std::string id() const override { return "idle"; }
    bool physicallyConnected() const override { return false; }
    std::optional<bool> networkAdvertActive() const override { return std::nullopt; }
    void start(QueuePtr, ControlChannelTransportEventHandler) override {}
    // Reports success at once on the caller's thread and ignores the queue it was given, so no
    // send stays pending.
    void send(ControlChannelMessageEnvelope, QueuePtr, ControlChannelSendCompletion completion) override {
        completion(std::nullopt);
    }
    void invalidate() override {}
    Result<NetworkHost> getHost() override { return Error("test", 1); }
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return nullptr; }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return false; }
    bool isPeerToPeer() const override { return false; }
};

}  // namespace

// An attempt ends once with the error that ended it: the tunnel request that the end of its
// connection fails is no second answer, and the browse time-out is a bare POSIX error.
TEST(BluetoothTunnelAttemptTest, AnAttemptAnswersOnceWithTheErrorThatEndedIt) {
    using Attempt = BluetoothTunnelInitiationAttempt;
    auto queue = SerialQueue::create("test.bluetooth.attempt");
    // A list and not a single slot, so that a second answer shows up as a second entry.
    std::vector<Result<StartTunnelResponse>> answers;
    auto record = [&answers](Result<StartTunnelResponse> r) { answers.push_back(std::move(r)); };

    auto connection = ControlChannelConnection::create(std::make_shared<IdleTransport>(), queue,
                                                       ControlChannelConnection::Options(ControlChannelConnection::Options::Host{true}),
                                                       0, nullptr);
    // The attempt starts directly in the state under test, with no advert or browse before it.
    auto awaiting = std::make_shared<Attempt>(queue, StartTunnelOptions{}, nullptr, std::make_shared<FXPairedPeer>("P"),
                                              Attempt::State::awaitingTunnelResponse{nullptr, connection, record});
    // What the pending tunnel request does when its connection ends.
    connection->setInvalidationHandler([awaiting] {
        // Feeds a different error into the attempt while it is already finishing. If it were
        // accepted, the list would hold two answers, or the first would lack the radio's domain.
        awaiting->tunnelListenerReplyReceived(Error(TandrelError::unknown("Connection was invalidated")));
    });
    queue->sync([&] { awaiting->finish(Error("test.radio", 7, "radio busy")); });
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error().domain(), "test.radio");
    // index() counts from zero, so 3 means the fourth alternative of the state.
    EXPECT_TRUE(queue->syncResult([&] { return awaiting->state().value.index(); }) == 3u) << "failed";

    // Both attempts answer through the same record callback, so the first one's answer has to go
    // before the count is checked again.
    answers.clear();
    auto browser = DnssdBrowser::create(DnssdService::default_, true, FXNetLinkManager::create(queue), nullptr,
                                        DnssdBrowser::Mode::onDemand);
    auto browsing = std::make_shared<Attempt>(queue, StartTunnelOptions{}, nullptr, std::make_shared<FXPairedPeer>("P"),
                                              Attempt::State::browsingForControlChannelEndpoint{nullptr, browser, record});
    // Calls the time-out handler directly, so the test does not sit through a real browse.
    queue->sync([&] { browsing->browseTimedOut(); });
    // Lets work that the time-out queued run before the count, so a late second answer would be
    // seen too.
    queue->sync([] {});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error().domain(), kPosixErrorDomain);
    EXPECT_EQ(answers[0].error().code(), ETIMEDOUT);
    EXPECT_TRUE(answers[0].error().userInfo().empty()) << "no description of its own";
}
