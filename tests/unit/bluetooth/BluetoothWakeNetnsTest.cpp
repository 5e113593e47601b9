#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include "HostChannel.hpp"
#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "TestSupport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/crypto/Random.hpp"
#include "shared/settings/Defaults.hpp"

// Simulated wrist devices on the shared Bluetooth LE medium, reachable over a veth pair from a
// peer namespace: the device manager finds them by their nearby-info adverts, and a tunnel
// request wakes one, which publishes its on-demand advert and answers over a control channel.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = 60s;

struct SimulatedWatch {
    std::unique_ptr<ChildProcess> process;
    std::string identity;
    std::string advertId;
    std::uint16_t port = 0;
};

class BluetoothWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and avahi-daemon";
        root_ = makeTempDirectory("bluetooth-netns");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        fs::create_directories(root_ / "host");
        fs::create_directories(root_ / "medium");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
        ASSERT_TRUE(startAvahiPeers(uniqueName("vbt"), peer_, hostAvahi_, peerAvahi_));
    }
    void TearDown() override {
        if (manager_) manager_->queue()->sync([] {});
        manager_.reset();
        watches_.clear();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        if (!root_.empty()) fs::remove_all(root_);
    }

    SimulatedWatch& startWatch(const std::string& udid, bool ignoreWake) {
        std::vector<std::string> argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / udid).string(), "--listen", "::",
                                 "--name", "Sim Watch", "--model", "Wristel3,1", "--udid", udid, "--pinless",
                                 "--exit-with-parent", "--ble-medium", (root_ / "medium").string()});
        if (ignoreWake) argv.push_back("--ble-ignore-wake");
        SimulatedWatch watch;
        watch.process = std::make_unique<ChildProcess>(argv);
        auto identity = watch.process->waitFor("IDENTITY ", kDeadline);
        auto port = watch.process->waitFor("LISTENING ", kDeadline);
        auto advert = watch.process->waitFor("BLE-ADVERT ", kDeadline);
        EXPECT_TRUE(identity && port && advert);
        if (identity && port && advert) {
            watch.identity = *identity;
            watch.port = static_cast<std::uint16_t>(std::stoi(*port));
            watch.advertId = advert->substr(0, advert->find(' '));
        }
        watches_.push_back(std::move(watch));
        return watches_.back();
    }

    // Pairs over the network, then records what the daemon would have learned of the device.
    void pair(const SimulatedWatch& watch, const std::string& udid) {
        {
            sim::HostChannel channel(NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), watch.port}, false, store_, "Test Host");
            ASSERT_TRUE(channel.pairWithoutPin(kDeadline));
        }
        auto record = store_->fetchPeer(FXPairedPeer(watch.identity));
        ASSERT_TRUE(record && record.value());
        FXPairedPeer updated = *record.value();
        setUdid(updated, udid);
        updated.model = "Wristel3,1";
        ASSERT_TRUE(store_->save(updated));
    }

    std::shared_ptr<BluetoothControlChannel> channel(const SimulatedWatch& watch) {
        std::shared_ptr<BluetoothControlChannel> found;
        waitUntil([&] {
            found = manager_->queue()->syncResult([&] { return manager_->bluetoothResolvedControlChannel(watch.advertId); });
            return found != nullptr;
        }, kDeadline);
        return found;
    }

    std::optional<Result<StartTunnelResponse>> startTunnel(const std::shared_ptr<BluetoothControlChannel>& channel) {
        Promise<Result<StartTunnelResponse>> result;
        StartTunnelOptions options;
        options.tcpOptions.presharedKey = randomBytes(32);
        manager_->queue()->sync([&] {
            channel->startTunnel(options, [&](Result<StartTunnelResponse> r) { result.set(std::move(r)); });
        });
        return result.wait(kDeadline);
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::deque<SimulatedWatch> watches_;  // references stay valid
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

// One test: the process's DNS-SD client stays with the first avahi-daemon it reached.
TEST_F(BluetoothWakeTest, APairedWatchIsFoundAndWokenForATunnelAndOneThatIgnoresTheWakeTimesOut) {
    LogCapture logs;
    auto& awake = startWatch("SIM-WATCH-1", false);
    auto& asleep = startWatch("SIM-WATCH-2", true);

    // Only Bluetooth LE discovery: the watches' adverts wait for their pairings.
    Defaults::hostAllowDnssdDeviceDiscovery().setWrappedValue(false);
    DeviceManager::Options options;
    options.bluetooth = BluetoothLE::medium((root_ / "medium").string());
    manager_ = DeviceManager::create(root_, store_, options);
    manager_->start();
    ASSERT_TRUE(waitUntil([&] { return logs.count("Bluetooth discovery found NearbyInfo (id=") >= 2; }, kDeadline));

    pair(awake, "SIM-WATCH-1");
    pair(asleep, "SIM-WATCH-2");
    auto awakeChannel = channel(awake);
    auto asleepChannel = channel(asleep);
    ASSERT_TRUE(awakeChannel && asleepChannel) << "the saved pairings did not resolve the remembered adverts";
    auto device = manager_->queue()->syncResult([&] { return manager_->discoveredDevice("SIM-WATCH-1"); });
    ASSERT_TRUE(device) << "the watch is a paired device";
    EXPECT_TRUE(device->authenticationState().isAuthenticated());

    // The wake advert reaches the watch, which publishes its on-demand advert and answers.
    auto reply = startTunnel(awakeChannel);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok()) << reply->error().description();
    EXPECT_NE(reply->value().port, 0);
    EXPECT_TRUE(awake.process->waitFor("BLE-WAKE", kDeadline));
    EXPECT_TRUE(awake.process->waitFor("LISTENER ", kDeadline));
    EXPECT_TRUE(awake.process->waitFor("INVALIDATED ", kDeadline)) << "the on-demand channel is closed again";
    EXPECT_TRUE(logs.contains("\" to \"Completed\""));

    // A watch that hears the wake but never answers: the browse times out.
    auto timedOut = startTunnel(asleepChannel);
    ASSERT_TRUE(timedOut);
    ASSERT_FALSE(timedOut->ok());
    EXPECT_EQ(timedOut->error().domain(), kPosixErrorDomain);
    EXPECT_EQ(timedOut->error().code(), ETIMEDOUT);
    EXPECT_TRUE(asleep.process->waitFor("BLE-WAKE ignored", kDeadline));
    EXPECT_TRUE(logs.contains("Received timeout for browsing for on-demand dnssd advert. Cancelling tunnel bringup attempt"));
}
