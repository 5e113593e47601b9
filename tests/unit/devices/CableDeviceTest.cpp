/*
 * Covers two things around cable-attached devices: a device coming and going, and the upkeep of
 * hardware identifiers in a pairing record. For the first, a helper process plays the device on a
 * loopback port; the manager finds it through simulated discovery, registers it as unpaired, and
 * drops it when the helper is signalled. For the second, no device is involved: the test calls the
 * manager's update method directly and reads the record back from disk. Both use a temporary store
 * and touch the manager's state on its own queue.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"
#include "shared/settings/Defaults.hpp"

// A cable-attached device in its own process, reached over the simulated remote IPC, and the
// pairing record's hardware identifiers.

using namespace tandrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The identifier under which the helper's device is expected in the manager's registry.
constexpr const char* kHelperUdid = "00008301-000A1C2E3F40802E";

class CableDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDirectory("cable-device");
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        fs::create_directories(dir_ / "store");
        store_ = FileBasedPairingDataStorageProvider::create(dir_ / "store").value();
    }
    void TearDown() override {
        // Released before the directory it was created on is deleted.
        manager_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(dir_);
    }
    template <class F>
    auto onQueue(F f) {
        return manager_->queue()->syncResult(std::move(f));
    }

    fs::path dir_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

TEST_F(CableDeviceTest, AnAttachedDeviceGetsAChannelAndLeavesWhenUnplugged) {
    LogCapture logs;
    test::ChildProcess helper({REMOTE_DEVICE_HELPER, "2", "channel", TEST_DEVICE_PROPERTIES});
    auto ready = helper.waitFor("ready ");
    ASSERT_TRUE(ready);
    // The text after "ready " carries the port and then the process id, so "40123 812" gives port
    // 40123 and pid 812. The port is where discovery connects, the pid is what gets the unplug
    // signal.
    std::istringstream in(*ready);
    int port = 0, pid = 0;
    in >> port >> pid;

    DeviceManager::Options options;
    options.remoteServiceDiscovery = std::make_shared<SimulatedRemoteServiceDiscovery>(
        std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}}, 50ms);
    // No browser is made and DNS-SD discovery is switched off before start(), so the device can
    // reach the registry only through the simulated remote discovery.
    options.makeDnssdBrowser = [](DnssdService) -> std::shared_ptr<DeviceDiscoveryBrowser> { return nullptr; };
    Defaults::hostAllowDnssdDeviceDiscovery().setWrappedValue(false);
    manager_ = DeviceManager::create(dir_, store_, options);
    manager_->start();

    // Not paired: the channel settles unauthenticated and makes an unpaired device.
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return manager_->discoveredDevice(kHelperUdid) != nullptr; }); },
                                30s));
    onQueue([&] {
        auto device = manager_->discoveredDevice(kHelperUdid);
        EXPECT_EQ(device->connectionState(), ConnectionState(ConnectionState::available{true}));
        // The device is available, yet without wireless connectivity, as its one channel runs over
        // the cable.
        EXPECT_FALSE(device->state().wirelessConnectivity());
        auto info = device->makeDeviceInfo();
        EXPECT_FALSE(info.authState.isAuthenticated());
        // An unpaired device is described by its untrusted information, which must be present
        // while the authentication state says not authenticated.
        ASSERT_TRUE(info.untrustedBCYDeviceInfo);
        EXPECT_EQ(manager_->remoteWispTransportCount(), 1u);
    });

    // Unplugged: the transport is ended, and the device leaves the registry.
    ::kill(pid, SIGUSR2);
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return manager_->discoveredDevice(kHelperUdid) == nullptr; }); },
                                30s));
    // The link may report its end before the device reports the unplug; either way the channel
    // is gone and no replacement stays.
    // A replacement made before the unplug was reported ends once the unplug reaches it.
    EXPECT_TRUE(logs.contains("Control channel connection was invalidated: remotewisp-"));
    // Polled and not checked once, since the device can leave the registry before the last
    // transport has ended.
    EXPECT_TRUE(test::waitUntil([&] { return onQueue([&] { return manager_->remoteWispTransportCount(); }) == 0u; },
                                30s));
}

TEST_F(CableDeviceTest, HardwareIdentifiersAreWrittenOnlyWhenTheyChange) {
    LogCapture logs;
    manager_ = DeviceManager::create(dir_, store_);
    FXPairedPeer record("6E1D2C3B-4A59-4687-9A1B-2C3D4E5F6A7B");
    record.publicKey = Bytes(32, 7);
    record.altIRK = Bytes(16, 3);
    record.name = "Phone";
    ASSERT_TRUE(store_->save(record).ok());
    // Opens a new provider on the same directory at each call, so the values come from the files
    // and not from anything store_ keeps in memory.
    auto onDisk = [&] { return FileBasedPairingDataStorageProvider::create(dir_ / "store").value()->fetchPeer(record).value(); };

    // The record has no identifiers yet, so both values are new and it is saved.
    onQueue([&] { manager_->updatePairingRecordHardwareIdentifiers(record, "UDID-9", 77); });
    EXPECT_EQ(udid(*onDisk()), "UDID-9");
    EXPECT_EQ(silmark(*onDisk()), 77u);
    EXPECT_EQ(logs.count("Successfully updated existing pairing record"), 1u);

    // Read back so that it carries UDID-9 and 77. The local record still lacks them, and passing
    // it again would look like a change.
    auto current = *onDisk();
    onQueue([&] { manager_->updatePairingRecordHardwareIdentifiers(current, "UDID-9", 77); });
    // The one message is from the first call; the second call adds none because nothing differs.
    EXPECT_EQ(logs.count("Updating existing pairing record"), 1u) << "the same identifiers save nothing";

    // An absent chip identifier differs from the stored 77, so this call does write, while the
    // unchanged UDID stays as it was.
    onQueue([&] { manager_->updatePairingRecordHardwareIdentifiers(current, "UDID-9", std::nullopt); });
    EXPECT_EQ(udid(*onDisk()), "UDID-9");
    EXPECT_FALSE(silmark(*onDisk())) << "a device that reports no chip identifier removes it";
}
