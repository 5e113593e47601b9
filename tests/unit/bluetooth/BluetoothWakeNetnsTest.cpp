/*
 * Drives a tunnel request from start to finish across several processes: a device manager inside
 * the test, halcyd, and two simulator children on the peer side of the network. SetUp prepares
 * directories, environment variables, the pairing store and avahi, and the test then has to start
 * the watches, see their adverts, pair them and resolve their channels in that order, because each
 * step uses what the one before produced. Work on the manager, its devices and its channels goes
 * through the manager's queue, while the test thread waits on promises, log counts and lines the
 * simulators print.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "platform/ipc/ServiceDirectory.hpp"
#include "shared/settings/Defaults.hpp"
// After the simulator's headers: it names a second kind of pairing outcome.
#include "../devices/AssertionClient.hpp"

// Simulated wrist devices on the shared Bluetooth LE medium, reachable over a veth pair from a
// peer namespace: the device manager finds them by their nearby-info adverts, and a tunnel
// request wakes one, which publishes its on-demand advert and answers over a control channel.
// A client's tunnel usage assertion takes that road to a real tunnel, with halcyd its own process.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Bounds each wait separately, not the whole test, so a run may last much longer than this before
// it fails.
constexpr auto kDeadline = 60s;

// Everything but the process is read from the simulator's output. If one of those lines does not
// come in time, the fields keep their empty and zero defaults.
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
        // Set only past the root check, so an empty root_ later tells TearDown that nothing was
        // created.
        root_ = makeTempDirectory("bluetooth-netns");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        fs::create_directories(root_ / "host");
        fs::create_directories(root_ / "medium");
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0755);
        ::setenv(servicedir::kSystemRuntimeDirVariable, (root_ / "run").c_str(), 1);
        // The same store object goes to the pairing channel and to the device manager, which is
        // how the manager learns of a pairing made in pair().
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
        ASSERT_TRUE(startAvahiPeers(uniqueName("vbt"), peer_, hostAvahi_, peerAvahi_));
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so each member may still be null
    // here.
    void TearDown() override {
        // The empty block waits its turn behind work already on the queue, so that work is done
        // before the manager is let go.
        if (manager_) manager_->queue()->sync([] {});
        manager_.reset();
        // The watches were launched through peerAvahi_'s prefix, so they go before that avahi and
        // before the peer network.
        watches_.clear();
        halcyd_.reset();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Returns a reference into watches_. The startup checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value; a watch that failed to start is still stored.
    SimulatedWatch& startWatch(const std::string& udid, bool ignoreWake) {
        // The prefix must come first in argv: it is the command that starts the simulator on the
        // peer's side, and the program with its own options follows it.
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
            // Keeps the text up to the first space: "ab12 rest" gives "ab12". Without a space,
            // find returns npos and substr keeps the whole text.
            watch.advertId = advert->substr(0, advert->find(' '));
        }
        watches_.push_back(std::move(watch));
        return watches_.back();
    }

    // Pairs over the network, then records what the daemon would have learned of the device.
    void pair(const SimulatedWatch& watch, const std::string& udid) {
        {
            // The inner scope destroys this channel before the stored record is read and rewritten
            // below.
            sim::HostChannel channel(NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), watch.port}, false, store_, "Test Host");
            ASSERT_TRUE(channel.pairWithoutPin(kDeadline));
        }
        auto record = store_->fetchPeer(FXPairedPeer(watch.identity));
        // Two things are checked: that the fetch succeeded, and that it found a record for this
        // identity.
        ASSERT_TRUE(record && record.value());
        // A copy is edited, and the change counts only once save() is called. The udid set here is
        // the key by which device() finds the watch later.
        FXPairedPeer updated = *record.value();
        setUdid(updated, udid);
        updated.model = "Wristel3,1";
        ASSERT_TRUE(store_->save(updated));
    }

    // Polls because the manager resolves a remembered advert some time after the pairing was
    // saved. Returns null once the deadline passes, so callers must check.
    std::shared_ptr<BluetoothControlChannel> channel(const SimulatedWatch& watch) {
        std::shared_ptr<BluetoothControlChannel> found;
        waitUntil([&] {
            found = manager_->queue()->syncResult([&] { return manager_->bluetoothResolvedControlChannel(watch.advertId); });
            return found != nullptr;
        }, kDeadline);
        return found;
    }

    // Returns without waiting, so a second request can be made while this one is pending. The
    // completion shares ownership of the promise and may therefore run after the caller has
    // stopped waiting.
    std::shared_ptr<Promise<Result<StartTunnelResponse>>> beginTunnel(const std::shared_ptr<BluetoothControlChannel>& channel) {
        auto result = std::make_shared<Promise<Result<StartTunnelResponse>>>();
        StartTunnelOptions options;
        options.tcpOptions.presharedKey = randomBytes(32);
        // sync returns only after the block has run, which is why options and channel can be
        // captured by reference.
        manager_->queue()->sync([&] {
            channel->startTunnel(options, [result](Result<StartTunnelResponse> r) { result->set(std::move(r)); });
        });
        return result;
    }
    // The result has two layers: nullopt means that no answer came before the deadline, while a
    // Result holding an error means that the request was answered with a failure.
    std::optional<Result<StartTunnelResponse>> startTunnel(const std::shared_ptr<BluetoothControlChannel>& channel) {
        return beginTunnel(channel)->wait(kDeadline);
    }

    std::shared_ptr<DiscoveredDevice> device(const std::string& udid) {
        return manager_->queue()->syncResult([&] { return manager_->discoveredDevice(udid); });
    }
    WispEndpoint endpoint(const std::shared_ptr<DiscoveredDevice>& device) {
        return manager_->queue()->syncResult([&] { return device->makeEndpoint(); });
    }
    std::string stateText(const std::shared_ptr<DiscoveredDevice>& device) {
        return manager_->queue()->syncResult([&] { return device->state().description(); });
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> halcyd_;
    std::deque<SimulatedWatch> watches_;  // references stay valid
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

// One test: the process's DNS-SD client stays with the first avahi-daemon it reached.
TEST_F(BluetoothWakeTest, APairedWatchIsFoundAndWokenForATunnelAndOneThatIgnoresTheWakeTimesOut) {
    // Created before anything starts, because later checks count log lines from the whole run.
    LogCapture logs;
    halcyd_ = std::make_unique<ChildProcess>(std::vector<std::string>{HALCYD_PROGRAM, "--exit-with-parent"});
    ASSERT_TRUE(halcyd_->waitFor("READY", kDeadline));
    auto& awake = startWatch("SIM-WATCH-1", false);
    auto& asleep = startWatch("SIM-WATCH-2", true);

    // Only Bluetooth LE discovery: the watches' adverts wait for their pairings.
    Defaults::hostAllowDnssdDeviceDiscovery().setWrappedValue(false);
    DeviceManager::Options options;
    options.bluetooth = BluetoothLE::medium((root_ / "medium").string());
    manager_ = DeviceManager::create(root_, store_, options);
    manager_->start();
    // One advert for each watch, both seen before any pairing exists, so the channels below must
    // come from adverts the manager remembered.
    ASSERT_TRUE(waitUntil([&] { return logs.count("Bluetooth discovery found NearbyInfo (id=") >= 2; }, kDeadline));

    pair(awake, "SIM-WATCH-1");
    pair(asleep, "SIM-WATCH-2");
    auto awakeChannel = channel(awake);
    auto asleepChannel = channel(asleep);
    ASSERT_TRUE(awakeChannel && asleepChannel) << "the saved pairings did not resolve the remembered adverts";
    auto awakeDevice = device("SIM-WATCH-1");
    auto asleepDevice = device("SIM-WATCH-2");
    ASSERT_TRUE(awakeDevice && asleepDevice) << "the watches are paired devices";
    EXPECT_TRUE(awakeDevice->authenticationState().isAuthenticated());

    // The wake advert reaches the watch, which publishes its on-demand advert and answers.
    auto reply = startTunnel(awakeChannel);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok()) << reply->error().description();
    EXPECT_NE(reply->value().port, 0);
    // The simulator's own output confirms the wake from the device's side, independently of the
    // reply the manager got.
    EXPECT_TRUE(awake.process->waitFor("BLE-WAKE", kDeadline));
    EXPECT_TRUE(awake.process->waitFor("LISTENER ", kDeadline));
    EXPECT_TRUE(awake.process->waitFor("INVALIDATED ", kDeadline)) << "the on-demand channel is closed again";
    EXPECT_TRUE(logs.contains("\" to \"Completed\""));

    // A client's assertion takes the same road, and the tunnel comes up through the woken watch.
    const auto wakes = logs.count("\" to \"Completed\"");
    Client client(endpoint(awakeDevice));
    auto answer = client.assertion(kDeadline);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error().description() << " in " << stateText(awakeDevice);
    // Addresses beginning with 0xFD are IPv6 unique local addresses, so this rules out a
    // link-local or global one.
    EXPECT_EQ(answer->value().info.tunnelIPAddress.bytes[0], 0xFD);
    EXPECT_TRUE(std::holds_alternative<ConnectionState::connected>(answer->value().newDeviceState.connectionState.value));
    // Exactly one more than before: if the direct request left the count at 1, it must now be 2.
    // No increase would mean that the assertion was met without a new wake.
    EXPECT_EQ(logs.count("\" to \"Completed\""), wakes + 1) << "the tunnel was asked for over a woken channel";
    EXPECT_TRUE(awake.process->waitFor("BLE-WAKE", kDeadline));
    EXPECT_TRUE(awake.process->waitFor("LISTENER ", kDeadline));
    // One echo request with up to ten seconds for its reply. Output is discarded, so only ping's
    // exit status decides.
    EXPECT_TRUE(sh("ping -6 -c 1 -W 10 " + answer->value().info.tunnelIPAddress.text() + " >/dev/null 2>&1"));
    EXPECT_TRUE(client.release(answer->value().assertionIdentifier));
    // rfind with position 0 can match only at the start, which makes this a prefix test:
    // "Available (x)" passes, "Not Available" does not.
    EXPECT_TRUE(waitUntil([&] { return stateText(awakeDevice).rfind("Available", 0) == 0; }, kDeadline))
        << stateText(awakeDevice);

    // A watch that hears the wake but never answers: the browse times out, for a direct request
    // and for an assertion alike. Both wait out the one time-out together.
    auto direct = beginTunnel(asleepChannel);
    Client waiting(endpoint(asleepDevice));
    auto refused = waiting.assertion(kDeadline);
    // The browse has to time out within kDeadline. If the test's own wait ran out first, there
    // would be no answer and this line would fail, not the ETIMEDOUT check.
    ASSERT_TRUE(refused);
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().domain(), kPosixErrorDomain);
    EXPECT_EQ(refused->error().code(), ETIMEDOUT);
    EXPECT_TRUE(waitUntil([&] { return stateText(asleepDevice).rfind("Available", 0) == 0; }, kDeadline))
        << "the device keeps its Bluetooth channel: " << stateText(asleepDevice);
    // The promise keeps its result, so it does not matter which of the two requests failed first.
    auto timedOut = direct->wait(kDeadline);
    ASSERT_TRUE(timedOut);
    ASSERT_FALSE(timedOut->ok());
    EXPECT_EQ(timedOut->error().domain(), kPosixErrorDomain);
    EXPECT_EQ(timedOut->error().code(), ETIMEDOUT);
    // Shows that the wake did arrive, so the time-out came from the watch's silence and not from a
    // lost advert.
    EXPECT_TRUE(asleep.process->waitFor("BLE-WAKE ignored", kDeadline));
    EXPECT_TRUE(logs.contains("Received timeout for browsing for on-demand dnssd advert. Cancelling tunnel bringup attempt"));
}
