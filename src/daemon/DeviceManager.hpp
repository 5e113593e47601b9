#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/BluetoothControlChannel.hpp"
#include "daemon/BrowseRegistration.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/DiscoveredWirelesslyPairableDevice.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/VelkorPairingBootstrapManager.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "controlchannel/RemoteWispControlChannelTransport.hpp"
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

namespace tandrel {

// What the manager needs of a DNS-SD browser of one service type: it reports on the queue it
// is started on.
class DeviceDiscoveryBrowser {
public:
    virtual ~DeviceDiscoveryBrowser() = default;
    virtual void start(QueuePtr queue) = 0;
};

// The daemon's registry of the devices it knows and the owner of its discovery sources. One
// per process; every field is used on the device-management queue.
class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
public:
    // Makes the browser of one service type (passive, no peer-to-peer interfaces).
    using DnssdBrowserFactory = std::function<std::shared_ptr<DeviceDiscoveryBrowser>(DnssdService)>;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // Tests browse with stand-ins; by default the real DNS-SD browsers.
        DnssdBrowserFactory makeDnssdBrowser;
        // Where attached devices come from; the process's backend by default.
        std::shared_ptr<RemoteServiceDiscovery> remoteServiceDiscovery;
        // The check of this host's automation record; by default the device-management
        // library's (that of `velkor`).
        AutomationRecordValidator validateAutomationRecord;
        // The monotonic clock of the reconnection decisions; steady_clock by default.
        Clock now;
        // Bluetooth LE discovery and advertising; the process's backend by default.
        std::shared_ptr<BluetoothLE> bluetooth;
        // The device-management library of the pairing bootstrap; the process's by default.
        std::shared_ptr<Velkor> velkor;
    };

    // Adverts that resolve to no pairing come from the network: only this many are kept,
    // the oldest dropped first.
    static constexpr std::size_t kMaxUnauthDnssdAdverts = 256;
    static constexpr std::chrono::seconds kVuvaroRivezoBrowserRestartThrottle{5};

    // The prewarming delay setting is clamped to this range.
    static constexpr std::chrono::seconds kMaxPrewarmingDelay{60};

    static std::shared_ptr<DeviceManager> create(std::filesystem::path dataDirectory,
                                                 std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                 Options options = {});
    ~DeviceManager();

    // Once, before clients are served. Its work runs on the device-management queue; this
    // returns when it is done.
    void start();
    // Schedules the end of every browse registration and of every device's client connections.
    void shutdown();

    // From the client queue: the reply runs once, when the registration ends.
    void browse(BrowseRequest request, std::shared_ptr<WispConnection> connection, std::function<void()> reply);

    // From the client queue: the reply runs once, on the device-management queue.
    void unpair(std::string udid, std::function<void(std::optional<Error>)> reply);
    // On the device-management queue: deletes the stored pairing first, then tells the device.
    Result<void> unpair(const std::string& udid);

    // The longest a wake waits for the device to be seen again.
    static constexpr std::uint64_t kMaxWakeTimeoutSeconds = 60;

    // From the client queue: the reply runs once, on the device-management queue. By ping over
    // a live channel, else by wake-on-LAN and a wait of at most the (capped) time-out for the
    // device to be added again.
    void wake(DeviceWakeupToken token, std::uint64_t timeoutSeconds, std::function<void(std::optional<Error>)> reply);

    // On the device-management queue.
    void addDiscoveredDevice(std::shared_ptr<DiscoveredDevice> device);
    void addWirelessPairingDevice(std::shared_ptr<DiscoveredWirelesslyPairableDevice> device);
    DiscoveredDeviceBase::PairingElsewhereFinder pairingElsewhereFinder();
    // Only that object, when one is named.
    void removeLostDevice(const std::string& udid, const DiscoveredDevice* identity = nullptr);
    std::vector<std::shared_ptr<DiscoveredDeviceBase>> allDiscoveredDevices() const;
    // Another object of the device `asking` stands for (they share a name) that is pairing it.
    std::shared_ptr<DiscoveredDeviceBase> pairingElsewhere(const DiscoveredDeviceBase& asking) const;

    const QueuePtr& queue() const { return deviceManagementQueue_; }

    // Control-channel supervision, on the device-management queue. The connection was made
    // with this queue, host options that attempt pair-verify and the pairing store.
    void startControlChannelConnection(std::shared_ptr<ControlChannelConnection> connection,
                                       std::optional<std::string> udid);
    void controlChannelInvalidated(const std::shared_ptr<ControlChannelConnection>& connection,
                                   const std::optional<std::string>& udid);
    void dnssdResultsChanged(DnssdService service, const DnssdBrowser::Change& change);
    void dnssdAdvertAdded(const DiscoveredDnssdAdvert& advert, const std::shared_ptr<FXPairedPeer>& resolvedPairing);
    void dnssdAdvertLost(const DiscoveredDnssdAdvert& advert, const std::shared_ptr<FXPairedPeer>& resolvedPairing);
    void replayUnauthAdverts(const FXPairedPeer& forNewPairing);
    void vuvaroRivezoFound(const std::shared_ptr<VuvaroRivezo>& device);
    void vuvaroRivezoDisconnected(const std::shared_ptr<VuvaroRivezo>& device);
    // Bluetooth LE discovery of paired devices, on the device-management queue.
    void bluetoothDiscoveryActivated(const std::optional<Error>& error);
    void bluetoothDeviceFound(const BLEDevice& device);
    void bluetoothDeviceLost(const BLEDevice& device);
    void replayUnresolvedBluetoothDevices(const FXPairedPeer& forNewPairing);
    std::optional<std::pair<std::string, BLEDevice>> unresolvedBluetoothDevicesMatching(const FXPairedPeer& pairing) const;
    std::vector<std::string> bluetoothUnresolvedDeviceIdentifiers() const;
    std::shared_ptr<BluetoothControlChannel> bluetoothResolvedControlChannel(const std::string& identifier) const;
    // Made on first use, whatever the settings.
    std::shared_ptr<VelkorPairingBootstrapManager> velkorPairingBootstrapper();

    void updatePairingRecordHardwareIdentifiers(FXPairedPeer pairing, const std::string& udid,
                                                std::optional<std::uint64_t> silmark);

    // What tests look at, on the device-management queue.
    std::size_t processingControlChannelConnectionCount() const { return processingControlChannelConnections_.size(); }
    std::shared_ptr<NetworkConnectionControlChannelTransport> tcpTransport(const std::string& udid) const;
    std::size_t remoteWispTransportCount() const { return remoteWispControlChannelTransports_.size(); }
    std::vector<std::string> unauthDnssdAdvertIdentifiers() const;
    std::shared_ptr<DiscoveredDevice> discoveredDevice(const std::string& udid) const;
    std::size_t deviceDiscoveryCallbackCount() const;

    struct Private {};
    DeviceManager(Private, std::filesystem::path dataDirectory,
                  std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, Options options);

private:
    void startOnQueue();
    void shutdownOnQueue();
    void registerBrowser(const BrowseRequest& request, const std::shared_ptr<BrowseRegistration>& registration);
    void browserConnectionEvent(const Result<IpcMessage>& event, const std::shared_ptr<BrowseRegistration>& registration);
    void prewarmingCompleted();
    void sendCurrentDevices(BrowseRegistration& registration);
    std::shared_ptr<DeviceDiscoveryBrowser> makeDnssdBrowser(DnssdService service);
    std::chrono::steady_clock::time_point now() const;
    std::shared_ptr<ControlChannelConnection> makeHostConnection(std::shared_ptr<ControlChannelTransport> transport,
                                                                 std::int64_t maxReconnectionAttempts);
    void controlChannelSetupCompleted(const std::shared_ptr<ControlChannelConnection>& connection);
    void controlChannelDidFinishSetup(const std::shared_ptr<ControlChannelConnection>& connection);
    void handleUnauthenticatedControlChannel(const std::shared_ptr<UnauthenticatedControlChannelConnection>& channel);
    void automationPairingUpgradeCompleted(bool succeeded, const std::optional<Error>& error,
                                           const std::shared_ptr<UnauthenticatedControlChannelConnection>& channel);
    // Ends a connection the manager will not use; no replacement follows.
    void dropConnection(const std::shared_ptr<ControlChannelConnection>& connection, Error error);
    void removeStoredPairing(const std::optional<std::string>& udid);
    void replayDiscoveries(const FXPairedPeer& forNewPairing);
    void rememberUnauthAdvert(const DiscoveredDnssdAdvert& advert);
    void activateBluetoothDiscovery();
    // Takes down the Bluetooth LE channels of a removed pairing; their adverts wait for a new one.
    void removeBluetoothControlChannels(const FXPairedPeer& removed, const std::string& udid,
                                        const std::shared_ptr<DiscoveredDevice>& device);
    void startVuvaroRivezoBrowser();
    void handleVuvaroRivezoBrowserEvent(const VuvaroRivezoBrowserEvent& event);
    const std::vector<std::uint32_t>& allowedControlChannelDeviceTypes();

    struct WakeRequest;
    using WakeCompletion = std::function<void(std::optional<Error>)>;
    void wakeOnQueue(const DeviceWakeupToken& token, std::uint64_t timeoutSeconds, WakeCompletion completion);
    void pingToWake(DiscoveredDevice& device, const WakeCompletion& completion);
    void wakeOnLAN(const DeviceWakeupToken& token, std::uint64_t timeoutSeconds, WakeCompletion completion);
    // The id that removes the callback again.
    std::uint64_t addDeviceDiscoveryCallback(const std::string& udid, std::function<void()> callback);
    void removeDeviceDiscoveryCallback(const std::string& udid, std::uint64_t id);
    void runDeviceDiscoveryCallbacks(const std::string& udid);

    const QueuePtr deviceManagementQueue_;
    const std::filesystem::path dataDirectory_;
    const std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager_;
    const Options options_;
    const std::shared_ptr<FXNetLinkManager> netLinkManager_;

    // On deviceManagementQueue_.
    std::map<std::string, std::shared_ptr<DiscoveredDevice>> discoveredDevices_;
    std::map<std::string, std::shared_ptr<DiscoveredWirelesslyPairableDevice>> discoveredWirelessPairingDevices_;
    std::set<std::shared_ptr<BrowseRegistration>> browserRegistrations_;
    std::set<std::shared_ptr<BrowseRegistration>> pendingBrowserRegistrationsWaitingForPrewarming_;
    bool prewarmingCompleted_ = false;
    bool started_ = false;
    std::shared_ptr<DeviceDiscoveryBrowser> networkPairingDnssdBrowser_;
    std::shared_ptr<DeviceDiscoveryBrowser> networkControlChannelDnssdBrowser_;
    TimerPtr prewarmingTimer_;

    // Control channels, on deviceManagementQueue_.
    std::set<std::shared_ptr<ControlChannelConnection>> processingControlChannelConnections_;
    std::map<std::string, std::shared_ptr<NetworkConnectionControlChannelTransport>> tcpBasedControlChannelTransports_;
    std::map<std::shared_ptr<VuvaroRivezo>, std::shared_ptr<ControlChannelTransport>> remoteWispControlChannelTransports_;
    // By advert identifier, oldest first.
    std::list<std::pair<std::string, DiscoveredDnssdAdvert>> unauthDnssdControlChannelAdverts_;
    // Connections the manager ended itself: their invalidation cleans up but never reconnects.
    std::set<const ControlChannelConnection*> droppedConnections_;
    std::shared_ptr<VelkorPairingBootstrapManager> velkorPairingBootstrapper_;
    std::shared_ptr<VuvaroRivezoBrowser> vuvaroRivezoBrowser_;
    std::chrono::steady_clock::time_point vuvaroRivezoBrowserLastStarted_;
    TimerPtr vuvaroRivezoBrowserRestart_;
    std::optional<std::vector<std::uint32_t>> allowedControlChannelDeviceTypes_;
    // By UDID, in registration order; a wake's callback leaves when its request is answered.
    std::map<std::string, std::map<std::uint64_t, std::function<void()>>> deviceDiscoveryCallbacks_;
    std::uint64_t nextDeviceDiscoveryCallbackId_ = 0;

    // Bluetooth LE, on deviceManagementQueue_, keyed by the found device's identifier.
    const std::shared_ptr<BluetoothLE> bluetooth_;
    const std::shared_ptr<BLEDiscovery> bluetoothDiscovery_;
    std::map<std::string, BLEDevice> bluetoothUnresolvedDevices_;
    std::map<std::string, std::shared_ptr<BluetoothControlChannel>> bluetoothResolvedControlChannels_;
};

}  // namespace tandrel
