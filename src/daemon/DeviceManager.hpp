#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/BrowseRegistration.hpp"
#include "daemon/DiscoveredDeviceBase.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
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

    struct Options {
        // Tests browse with stand-ins; by default the real DNS-SD browsers.
        DnssdBrowserFactory makeDnssdBrowser;
    };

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

    // On the device-management queue.
    void addDiscoveredDevice(std::shared_ptr<DiscoveredDevice> device);
    void addWirelessPairingDevice(std::shared_ptr<DiscoveredWirelesslyPairableDevice> device);
    void removeLostDevice(const std::string& udid);
    std::vector<std::shared_ptr<DiscoveredDeviceBase>> allDiscoveredDevices() const;

    const QueuePtr& queue() const { return deviceManagementQueue_; }

    struct Private {};
    DeviceManager(Private, std::filesystem::path dataDirectory,
                  std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, Options options);

private:
    void startOnQueue();
    void shutdownOnQueue();
    void registerBrowser(const BrowseRequest& request, std::shared_ptr<WispConnection> connection,
                         std::function<void()> reply);
    void browserConnectionEvent(const Result<IpcMessage>& event, const std::shared_ptr<BrowseRegistration>& registration);
    void prewarmingCompleted();
    void sendCurrentDevices(BrowseRegistration& registration);
    std::shared_ptr<DeviceDiscoveryBrowser> makeDnssdBrowser(DnssdService service);
    void dnssdResultsChanged(DnssdService service, const DnssdBrowser::Change& change);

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
};

}  // namespace tandrel
