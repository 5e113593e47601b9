#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "HostChannel.hpp"
#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "TestSupport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/settings/Defaults.hpp"

// The device manager with its real DNS-SD browsers and pairing store, and tandrel-devsim
// advertising from a peer namespace: adverts become control channels, devices and endpoints.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = 60s;
constexpr const char* kUdid = "SIM-UDID-DEVICES-1";

// A client connection that keeps every ServiceEvent it receives.
struct EventLog {
    std::mutex lock;
    std::vector<ServiceEvent> events;
    bool closed = false;

    void attach(WispConnection& connection, const std::shared_ptr<EventLog>& self) {
        std::weak_ptr<EventLog> weak = self;
        connection.setEventHandler([weak](Result<IpcMessage> event) {
            auto log = weak.lock();
            if (!log) return;
            std::lock_guard g(log->lock);
            if (!event) {
                log->closed = true;
                return;
            }
            try {
                log->events.push_back(decodeFromIpc<ServiceEvent>(event.value()));
            } catch (const Error&) {
            }
        });
    }
    // The deviceFound events received so far.
    std::vector<DeviceInfo> found() {
        std::lock_guard g(lock);
        std::vector<DeviceInfo> infos;
        for (const auto& e : events)
            if (auto f = e.as<ServiceEvent::deviceFound>()) infos.push_back(f->_0.deviceInfo);
        return infos;
    }
    std::optional<DeviceInfo> waitForFound(std::size_t count, const std::function<bool(const DeviceInfo&)>& match) {
        std::optional<DeviceInfo> hit;
        waitUntil([&] {
            auto infos = found();
            if (infos.size() < count || !match(infos[count - 1])) return false;
            hit = infos[count - 1];
            return true;
        }, kDeadline);
        return hit;
    }
};

bool isAvailable(const DeviceInfo& info) { return std::holds_alternative<ConnectionState::available>(info.connectionState.value); }

class DeviceDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and avahi-daemon";
        root_ = makeTempDirectory("devices-netns");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        fs::create_directories(root_ / "host");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
        local_ = uniqueName("vdv");
        ASSERT_TRUE(startAvahiPeers(local_, peer_, hostAvahi_, peerAvahi_));
        listener_ = WispListener::anonymous(queue_).value();
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            std::lock_guard g(peersLock_);
            if (peer) peers_.push_back(peer.value());
        });
        listener_->activate();
    }
    void TearDown() override {
        if (manager_) manager_->queue()->sync([&] { manager_->shutdown(); });
        if (manager_) manager_->queue()->sync([] {});
        manager_.reset();
        device_.reset();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        if (!root_.empty()) fs::remove_all(root_);
    }

    void startDevice() {
        std::vector<std::string> argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / "device").string(), "--listen",
                                 "::", "--name", "Sim Phone", "--model", "SimPhone9,1", "--udid", kUdid, "--pinless",
                                 "--share-sensitive-info", "--exit-with-parent", "--advertise"});
        device_ = std::make_unique<ChildProcess>(argv, true);
        ASSERT_TRUE(device_->waitFor("IDENTITY ", kDeadline));
        auto port = device_->waitFor("LISTENING ", kDeadline);
        ASSERT_TRUE(port);
        port_ = static_cast<std::uint16_t>(std::stoi(*port));
        ASSERT_TRUE(device_->waitFor("ADVERT _tandrel._tcp established", kDeadline));
    }
    void command(const std::string& line) {
        ASSERT_TRUE(device_->writeLine(line));
        ASSERT_TRUE(device_->waitFor("OK", kDeadline));
    }
    void startManager() {
        manager_ = DeviceManager::create(root_, store_);
        manager_->start();
    }
    template <class F>
    auto onQueue(F f) {
        return manager_->queue()->syncResult(std::move(f));
    }

    // A subscribed browse registration, seen from its client.
    std::shared_ptr<EventLog> browse() {
        auto log = std::make_shared<EventLog>();
        std::size_t known;
        {
            std::lock_guard g(peersLock_);
            known = peers_.size();
        }
        browser_ = SystemWispConnection::connect(listener_->endpoint(), queue_);
        log->attach(*browser_, log);
        browser_->activate();
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard g(peersLock_);
            return peers_.size() > known;
        }));
        std::shared_ptr<WispConnection> peer;
        {
            std::lock_guard g(peersLock_);
            peer = peers_.back();
        }
        peer->activate();
        manager_->browse(BrowseRequest{}, peer, [] {});
        return log;
    }

    // Pairs this host's store with the simulator by its consent-free pairing, on a channel
    // of the test's own.
    void pair() {
        sim::HostChannel channel(NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), port_}, false, store_, "Test Host");
        ASSERT_TRUE(channel.waitForSetup());
        channel.initiatePairing();
        for (;;) {
            auto outcome = channel.nextOutcome(kDeadline);
            ASSERT_TRUE(outcome);
            if (outcome->as<controlchannel::PairingOutcome::success>()) break;
            ASSERT_FALSE(outcome->as<controlchannel::PairingOutcome::failure>()) << "pairing failed";
        }
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::string local_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> device_;
    std::uint16_t port_ = 0;
    QueuePtr queue_ = SerialQueue::create("devices-netns-test");
    std::shared_ptr<WispListener> listener_;
    std::mutex peersLock_;
    std::vector<std::shared_ptr<WispConnection>> peers_;
    std::shared_ptr<WispConnection> browser_;
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

// One test: the process's DNS-SD client stays with the first avahi-daemon it reached.
TEST_F(DeviceDiscoveryTest, AnUnpairedAdvertWaitsThenTheSavedPairingMakesADeviceWhoseEndpointServesAndReconnects) {
    LogCapture logs;
    startDevice();
    startManager();
    auto browsing = browse();

    // No pairing yet: the advert is remembered, and nothing connects.
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().size(); }) == 1; },
                          kDeadline));
    EXPECT_EQ(onQueue([&] { return manager_->processingControlChannelConnectionCount(); }), 0u);
    EXPECT_TRUE(browsing->found().empty());

    // Below the host's minimum version: ignored with both numbers, and not remembered.
    command("txt ver=1");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Ignoring dnssd advert of type default device which has lower wire protocol version (1) than is required "); },
                          kDeadline));
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().empty(); }); }, kDeadline));
    // Without a version the advert is never refused.
    command("txt ver");
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().size(); }) == 1; },
                          kDeadline));

    // Saving the pairing replays the advert: pair-verify, a device, and deviceFound.
    pair();
    auto found = browsing->waitForFound(1, [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i); });
    ASSERT_TRUE(found) << "no device was found";
    EXPECT_TRUE(found->authState.isAuthenticated());
    EXPECT_TRUE(found->endpoint.isValid());
    EXPECT_TRUE(logs.contains("Resolved unauth dnssd advert to new pairing for udid"));
    EXPECT_TRUE(onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().empty(); }));

    // The record on disk carries the device's hardware identifiers.
    auto reopened = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
    auto record = reopened->pairedPeer(kUdid);
    ASSERT_TRUE(record);
    EXPECT_EQ(udid(*record), kUdid);

    // A client of the device: a stale check-in gets the state first, then its reply.
    auto deviceEvents = std::make_shared<EventLog>();
    auto client = SystemWispConnection::connect(found->endpoint, queue_);
    deviceEvents->attach(*client, deviceEvents);
    client->activate();
    Promise<Result<EmptyResponse>> checkedIn;
    send<EmptyResponse>(*client, DeviceCheckInRequest(ConnectionState::unavailable{}, AuthenticationState::unauthenticated{}, std::nullopt),
                        nullptr, std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { checkedIn.set(r); }));
    auto reply = checkedIn.wait(kDeadline);
    ASSERT_TRUE(reply && reply->ok());
    ASSERT_EQ(deviceEvents->found().size(), 1u) << "the state arrives before the reply";
    EXPECT_EQ(deviceEvents->found()[0].udid, kUdid);

    // The simulator drops its channel: the client hears the device go, the manager replaces
    // the channel on the same advert, and a new device object is announced.
    command("drop");
    auto gone = deviceEvents->waitForFound(2, [](const DeviceInfo& i) { return !isAvailable(i); });
    ASSERT_TRUE(gone) << "the client did not hear the device become unavailable";
    EXPECT_GT(gone->monotonicIdentifier, deviceEvents->found()[0].monotonicIdentifier);
    auto back = browsing->waitForFound(2, [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i); });
    ASSERT_TRUE(back) << "the device did not come back";
    for (const char* line : {"Control channel connection was invalidated: ", "Decrementing max reconnect attempt count for ",
                             "Attempting to reconnect invalidated control channel ",
                             "Successfuly created new control channel "})
        EXPECT_TRUE(logs.contains(line)) << line;
    client->cancel();

    // Unpair through the device's endpoint: the record goes, the device hears the notice, and
    // the channel stays on its connection as an unpaired one.
    auto owner = SystemWispConnection::connect(back->endpoint, queue_);
    owner->setEventHandler([](Result<IpcMessage>) {});
    owner->activate();
    Promise<Result<DeviceInfo>> unpaired;
    send<DeviceInfo>(*owner, UnpairRequest{}, nullptr,
                     std::function<void(Result<DeviceInfo>)>([&](Result<DeviceInfo> r) { unpaired.set(r); }));
    auto info = unpaired.wait(kDeadline);
    ASSERT_TRUE(info && info->ok()) << (info ? info->error().description() : "no reply");
    EXPECT_FALSE(info->value().authState.isAuthenticated());
    EXPECT_TRUE(isAvailable(info->value()));
    EXPECT_FALSE(store_->pairedPeer(kUdid));
    for (;;) {
        auto state = device_->waitFor("STATE #", kDeadline);
        ASSERT_TRUE(state) << "the device did not hear the unpair notice";
        if (state->size() > 16 && state->substr(state->size() - 16) == " unauthenticated") break;
    }
    EXPECT_TRUE(logs.contains(": Handling request to unpair device"));
    owner->cancel();

    // The record is gone: the daemon-level request for the same UDID fails and changes nothing.
    Promise<std::optional<Error>> again;
    manager_->unpair(kUdid, [&](std::optional<Error> e) { again.set(e); });
    auto refused = again.wait(kDeadline);
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((*refused)->code(), 1000);
    EXPECT_TRUE(logs.contains("Unable to unpair device as no pairing exists matching requested UDID"));
    EXPECT_TRUE(onQueue([&] { return manager_->discoveredDevice(kUdid) != nullptr; }));
}
