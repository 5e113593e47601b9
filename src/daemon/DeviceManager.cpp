/*
 * Keeps the registry of discovered devices and streams it to browse clients, with one serial queue
 * in place of locks. Client calls such as browse, unpair and shutdown hop onto that queue, and the
 * methods doing the work assert they are on it. After create, start must run once: it builds the
 * browsers, starts the discovery sources the settings allow and arms the prewarming timer. Found
 * devices enter one of two maps and are announced to the subscribed registrations. Clients wanting
 * just the current list wait in a second set until the timer fires.
 */
#include "daemon/DeviceManager.hpp"

#include <algorithm>

#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/VuvaroRivezoEndpoint.hpp"
#include "daemon/ControlChannelReconnectionPolicy.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {

namespace {

// The real browser behind the manager's view of one.
class DnssdDiscoveryBrowser final : public DeviceDiscoveryBrowser {
public:
    explicit DnssdDiscoveryBrowser(std::shared_ptr<DnssdBrowser> browser) : browser_(std::move(browser)) {}
    void start(QueuePtr queue) override { browser_->start(std::move(queue)); }

private:
    std::shared_ptr<DnssdBrowser> browser_;
};

bool isUnavailable(const ConnectionState& state) {
    return std::holds_alternative<ConnectionState::unavailable>(state.value);
}

}  // namespace

// The object has to be owned by a shared_ptr from the outset, because start, browse and shutdown
// call shared_from_this, which throws without such an owner. For the same reason the constructor
// leaves browsers and handlers to start.
std::shared_ptr<DeviceManager> DeviceManager::create(std::filesystem::path dataDirectory,
                                                     std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                     Options options) {
    return std::make_shared<DeviceManager>(Private(), std::move(dataDirectory), std::move(pairingManager),
                                           std::move(options));
}

// One device-management library for the bootstrap and the automation-record check.
static DeviceManager::Options deviceManagerOptionsWithDefaults(DeviceManager::Options options) {
    // Must come before the validator default, which is built from options.velkor; in the other
    // order a caller who supplied neither would get a validator made from a null library.
    if (!options.velkor) options.velkor = Velkor::current();
    if (!options.validateAutomationRecord)
        options.validateAutomationRecord = velkorAutomationRecordValidator(options.velkor);
    return options;
}

// Members are initialised in the order the header declares them, and three depend on that:
// netLinkManager_ takes the queue, bluetooth_ reads the defaulted options_, and
// bluetoothDiscovery_ is made from bluetooth_. Keep this in mind when moving a field.
DeviceManager::DeviceManager(Private, std::filesystem::path dataDirectory,
                             std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, Options options)
    : deviceManagementQueue_(SerialQueue::create("com.quorvel.feldric.devicemanager")),
      dataDirectory_(std::move(dataDirectory)),
      pairingManager_(std::move(pairingManager)),
      options_(deviceManagerOptionsWithDefaults(std::move(options))),
      netLinkManager_(FXNetLinkManager::create(deviceManagementQueue_)),
      bluetooth_(options_.bluetooth ? options_.bluetooth : BluetoothLE::current()),
      bluetoothDiscovery_(bluetooth_->makeDiscovery()) {}

DeviceManager::~DeviceManager() {
    // Both timers can still be null here: this one is first set at the end of startOnQueue, so a
    // manager that was never started has none.
    if (prewarmingTimer_) prewarmingTimer_->cancel();
    if (vuvaroRivezoBrowserRestart_) vuvaroRivezoBrowserRestart_->cancel();
}

void DeviceManager::start() {
    // The body runs on the queue the browsers report on, so nothing they report can race it.
    auto self = shared_from_this();
    deviceManagementQueue_->sync([self] { self->startOnQueue(); });
}

void DeviceManager::startOnQueue() {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // A second run would replace both browsers and the prewarming timer while the first ones may
    // still be reporting.
    if (started_) TANDREL_BUG(daemonLog(), "DeviceManager started twice");
    started_ = true;
    // Both browsers are made whatever the settings say; the discovery setting further down decides
    // just whether they are started.
    networkPairingDnssdBrowser_ = makeDnssdBrowser(DnssdService::pairSetup);
    networkControlChannelDnssdBrowser_ = makeDnssdBrowser(DnssdService::default_);

    // Set before the browser can start, so the field holds a real time from the manager's clock
    // instead of the default epoch value.
    vuvaroRivezoBrowserLastStarted_ = now();
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    // Installed ahead of the discovery sources, so a pairing stored while they run gets replayed
    // against what was found earlier. The handler hops to the queue, since replayDiscoveries
    // belongs there, and carries its own copy of the pairing. Weak references in both lambdas keep
    // the pairing store and the queued work from extending the manager's life.
    pairingManager_->setPairingAddedHandler([weak](const FXPairedPeer& pairing) {
        auto self = weak.lock();
        if (!self) return;
        self->deviceManagementQueue_->async([weak, pairing] {
            if (auto manager = weak.lock()) manager->replayDiscoveries(pairing);
        });
    });

    if (Defaults::hostAllowBCYDeviceDiscovery().wrappedValue()) {
        daemonLog().log("Enabling BCY discovery based on configured defaults");
        startVuvaroRivezoBrowser();
    } else {
        daemonLog().log("Not enabling BCY discovery based on configured defaults");
    }
    if (Defaults::hostAllowDnssdDeviceDiscovery().wrappedValue()) {
        daemonLog().log("Enabling dnssd discovery based on configured defaults");
        networkPairingDnssdBrowser_->start(deviceManagementQueue_);
        networkControlChannelDnssdBrowser_->start(deviceManagementQueue_);
    } else {
        daemonLog().log("Not enabling dnssd discovery based on configured defaults");
    }

    if (Defaults::hostUsePortcullForPairSetup().wrappedValue()) velkorPairingBootstrapper()->start();

    const auto bluetoothTypes = Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().wrappedValue();
    // An unset value and the word "none" both leave Bluetooth discovery off; other text turns it
    // on, and the types it names are not examined here.
    if (bluetoothTypes && *bluetoothTypes != "none") activateBluetoothDiscovery();

    // A delay beyond the range would keep current-devices-only browsers waiting for good.
    auto delay = std::chrono::seconds(std::clamp<std::int64_t>(Defaults::hostDeviceDiscoveryPrewarmingDelay().wrappedValue(),
                                                               0, kMaxPrewarmingDelay.count()));
    auto self = shared_from_this();
    prewarmingTimer_ = deviceManagementQueue_->after(delay, [self] { self->prewarmingCompleted(); });
}

std::shared_ptr<DeviceDiscoveryBrowser> DeviceManager::makeDnssdBrowser(DnssdService service) {
    // A browser from the supplied factory is returned as it is, with no results handler attached,
    // so dnssdResultsChanged is wired up for the default browsers alone.
    if (options_.makeDnssdBrowser) return options_.makeDnssdBrowser(service);
    auto browser = DnssdBrowser::create(service, false, netLinkManager_, pairingManager_, DnssdBrowser::Mode::passive);
    // The manager lives as long as the process: its browsers' handlers hold it.
    auto self = shared_from_this();
    // The service type is captured because both browsers report to the same method, which needs it
    // to tell a pair-setup result from a control-channel one.
    browser->setResultsChangedHandler(
        [self, service](const DnssdBrowser::Change& change) { self->dnssdResultsChanged(service, change); });
    return std::make_shared<DnssdDiscoveryBrowser>(std::move(browser));
}

void DeviceManager::shutdown() {
    auto self = shared_from_this();
    deviceManagementQueue_->async([self] { self->shutdownOnQueue(); });
}

void DeviceManager::shutdownOnQueue() {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // The registrations move into locals before the first cancel, so nothing that cancelling sets
    // off can alter the sets being looped over. A moved-from set has unspecified contents, hence
    // the explicit clear calls.
    auto subscribed = std::move(browserRegistrations_);
    auto waiting = std::move(pendingBrowserRegistrationsWaitingForPrewarming_);
    browserRegistrations_.clear();
    pendingBrowserRegistrationsWaitingForPrewarming_.clear();
    for (const auto& registration : subscribed) registration->cancel();
    for (const auto& registration : waiting) registration->cancel();
    for (const auto& device : allDiscoveredDevices()) device->invalidateAllPeers();
}

// Stores the device under its UDID, replacing an earlier object with the same UDID, and finishes
// wiring its handlers before anyone is told about it. The handlers hold the manager weakly; a
// strong reference would form a cycle through discoveredDevices_.
void DeviceManager::addDiscoveredDevice(std::shared_ptr<DiscoveredDevice> device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    const std::string udid = device->peerInfo().udid;
    discoveredDevices_[udid] = device;
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    device->setPairingElsewhereFinder(pairingElsewhereFinder());
    // Used for comparison and never dereferenced. If object A is replaced by B under the same UDID
    // and A then reports itself unavailable, removeLostDevice finds B, sees that it is not A and
    // leaves the entry alone.
    const DiscoveredDevice* identity = device.get();
    device->setDeviceBecameUnavailableHandler([weak, udid, identity] {
        if (auto self = weak.lock()) self->removeLostDevice(udid, identity);
    });
    device->setUnpairHandler([weak](const std::string& udid) -> Result<void> {
        auto self = weak.lock();
        if (!self) return Error(TandrelError::deviceNotFound());
        // Picks the one-argument overload, which does its work at once and asserts the queue, so
        // the device has to call this handler on the device-management queue.
        return self->unpair(udid);
    });
    // Runs after the map entry exists, so a callback that looks the device up by UDID finds it.
    runDeviceDiscoveryCallbacks(udid);
    // Registrations still waiting for prewarming are left out on purpose: they get the full list
    // later and would otherwise see this device twice.
    for (const auto& registration : browserRegistrations_) registration->sendDeviceFound(*device);
}

void DeviceManager::addWirelessPairingDevice(std::shared_ptr<DiscoveredWirelesslyPairableDevice> device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // These devices are keyed by their fake UDID in a map of their own, so a lookup through
    // discoveredDevice does not find them.
    discoveredWirelessPairingDevices_[device->fakeUDID()] = device;
    device->setPairingElsewhereFinder(pairingElsewhereFinder());
    for (const auto& registration : browserRegistrations_) registration->sendDeviceFound(*device);
}

void DeviceManager::removeLostDevice(const std::string& udid, const DiscoveredDevice* identity) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto it = discoveredDevices_.find(udid);
    // A newer device object of the same UDID stays.
    if (it == discoveredDevices_.end() || (identity && it->second.get() != identity)) return;
    // Taking the pointer out first keeps the object alive past the erase; the log line still needs
    // it, and the call may have come from the device's own handler.
    auto device = std::move(it->second);
    discoveredDevices_.erase(it);
    daemonLog().info("Removing lost device %{public}s", device->description());
}

DiscoveredDeviceBase::PairingElsewhereFinder DeviceManager::pairingElsewhereFinder() {
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    return [weak](const DiscoveredDeviceBase& asking) -> std::shared_ptr<DiscoveredDeviceBase> {
        auto self = weak.lock();
        // Once the manager is gone the answer is the same as when no other object is pairing:
        // null.
        return self ? self->pairingElsewhere(asking) : nullptr;
    };
}

// Looks for a second registry object of the same physical device, for example a wireless-pairing
// entry named {a, b} beside a device named {b}. One shared name is enough. The asking object is
// skipped by address, and objects not currently pairing are passed over, so the result is the
// first match or null.
std::shared_ptr<DiscoveredDeviceBase> DeviceManager::pairingElsewhere(const DiscoveredDeviceBase& asking) const {
    deviceManagementQueue_->assertOnQueueHierarchy();
    const auto names = asking.physicalDeviceNames();
    for (const auto& other : allDiscoveredDevices()) {
        if (other.get() == &asking || !other->pairingUnderWay()) continue;
        for (const auto& name : other->physicalDeviceNames())
            if (std::find(names.begin(), names.end(), name) != names.end()) return other;
    }
    return nullptr;
}

std::shared_ptr<DiscoveredDevice> DeviceManager::discoveredDevice(const std::string& udid) const {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto it = discoveredDevices_.find(udid);
    return it == discoveredDevices_.end() ? nullptr : it->second;
}

// Returns a snapshot that shares ownership, so callers can loop over it while the maps change.
// UDID-keyed devices come first, then the wireless-pairing ones, each group in key order; a
// physical device known in both maps appears twice.
std::vector<std::shared_ptr<DiscoveredDeviceBase>> DeviceManager::allDiscoveredDevices() const {
    deviceManagementQueue_->assertOnQueueHierarchy();
    std::vector<std::shared_ptr<DiscoveredDeviceBase>> all;
    for (const auto& entry : discoveredDevices_) all.push_back(entry.second);
    for (const auto& entry : discoveredWirelessPairingDevices_) all.push_back(entry.second);
    return all;
}

// --- browse registrations ----------------------------------------------------------------------

void DeviceManager::browse(BrowseRequest request, std::shared_ptr<WispConnection> connection, std::function<void()> reply) {
    // Bound to the connection while the request is being handled: an event the connection
    // reads after it (the client's end, a second request) goes to the registration, never to
    // the handler that delivered the request.
    auto registration = std::make_shared<BrowseRegistration>(connection, std::move(reply));
    auto self = shared_from_this();
    deviceManagementQueue_->async([self, request, registration] { self->registerBrowser(request, registration); });
    // After the work above: the events queued behind it find the registration in its set.
    connection->setTargetQueue(deviceManagementQueue_);
    std::weak_ptr<DeviceManager> weakSelf = weak_from_this();
    std::weak_ptr<BrowseRegistration> weakRegistration = registration;
    // The handler refers to the registration weakly, so the queued work and afterwards one of the
    // two sets decide how long it lives. An event that arrives after the registration is gone is
    // dropped.
    connection->setEventHandler([weakSelf, weakRegistration](Result<IpcMessage> event) {
        auto manager = weakSelf.lock();
        auto owner = weakRegistration.lock();
        if (manager && owner) manager->browserConnectionEvent(event, owner);
    });
}

void DeviceManager::unpair(std::string udid, std::function<void(std::optional<Error>)> reply) {
    auto self = shared_from_this();
    deviceManagementQueue_->async([self, udid = std::move(udid), reply = std::move(reply)] {
        auto result = self->unpair(udid);
        reply(result ? std::nullopt : std::optional<Error>(result.error()));
    });
}

Result<void> DeviceManager::unpair(const std::string& udid) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto pairing = pairingManager_->pairedPeer(udid);
    if (!pairing) {
        daemonLog().error("Unable to unpair device as no pairing exists matching requested UDID");
        return Error(TandrelError::deviceNotFound());
    }
    // A failed removal returns before any channel or device is touched, so the stored pairing and
    // the live state do not drift apart.
    if (auto removed = pairingManager_->removePeer(*pairing); !removed) return removed.error();
    // The entry stays: the device leaves the registry only when it becomes unavailable.
    auto device = discoveredDevice(udid);
    removeBluetoothControlChannels(*pairing, udid, device);
    if (device) device->unpair();
    // The UDID is no key into this map, so each entry is matched through the pairing it resolved
    // to; entries with no resolved pairing are skipped.
    for (const auto& [identifier, pairable] : discoveredWirelessPairingDevices_) {
        const auto& resolved = pairable->resolvedPairing();
        if (resolved && resolved->identifier == pairing->identifier) pairable->pairingRemoved();
    }
    return {};
}

// Chooses between three cases. A continuing client gets the present list at once, even during
// prewarming, and stays subscribed. A current-devices-only client gets the list and is ended if
// prewarming is over, and otherwise waits in the pending set.
void DeviceManager::registerBrowser(const BrowseRequest& request, const std::shared_ptr<BrowseRegistration>& registration) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().info("Received client browse registration. Current devices only = %{bool}d", request.currentDevicesOnly);
    if (!request.currentDevicesOnly) {
        sendCurrentDevices(*registration);
        // Listing and subscribing happen in one queue item, so no device can be added between
        // them: none is missed, and none is announced twice.
        browserRegistrations_.insert(registration);
    } else if (prewarmingCompleted_) {
        sendCurrentDevices(*registration);
        registration->cancel();
    } else {
        daemonLog().info("Received browser request for current devices only but prewarming not complete");
        pendingBrowserRegistrationsWaitingForPrewarming_.insert(registration);
    }
}

void DeviceManager::browserConnectionEvent(const Result<IpcMessage>& event,
                                           const std::shared_ptr<BrowseRegistration>& registration) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // A registration already ended by the manager, say after its list was delivered, can still
    // have events queued; they need no further handling.
    if (registration->cancelled()) return;
    if (!event) {
        daemonLog().info("Browser client disconnected. Unregistering");
    } else {
        daemonLog().error("Unexpected message from browser client. Unregistering.");
    }
    // A disconnect and an unexpected message end the same way. The registration sits in at most
    // one set, and erasing from the other does nothing.
    registration->cancel();
    // A waiting registration leaves its set too, so prewarming never lists an ended one.
    browserRegistrations_.erase(registration);
    pendingBrowserRegistrationsWaitingForPrewarming_.erase(registration);
}

void DeviceManager::prewarmingCompleted() {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().log("Pre warming complete. Delivering current device list to pending clients");
    // Set in the same queue item that drains the waiting set, so a later current-devices-only
    // request is answered directly and cannot join a set nobody drains again.
    prewarmingCompleted_ = true;
    while (!pendingBrowserRegistrationsWaitingForPrewarming_.empty()) {
        // Copied before the erase, which would otherwise drop what may be the last reference.
        // Taking begin() afresh each round also keeps the loop valid if the set changes while a
        // client is being served.
        auto registration = *pendingBrowserRegistrationsWaitingForPrewarming_.begin();
        pendingBrowserRegistrationsWaitingForPrewarming_.erase(pendingBrowserRegistrationsWaitingForPrewarming_.begin());
        sendCurrentDevices(*registration);
        registration->cancel();
    }
}

void DeviceManager::sendCurrentDevices(BrowseRegistration& registration) {
    for (const auto& device : allDiscoveredDevices()) {
        if (isUnavailable(device->connectionState())) {
            daemonLog().debug("Not sending notification about existing discovered device to browser as it is currently unavailable: %s",
                        device->description());
            continue;
        }
        daemonLog().info("Sending notification about discovered device to browser registration");
        registration.sendDeviceFound(*device);
    }
    daemonLog().debug("Finished notifying client browser about current discovered device list");
    // Sent even when no device was listed, so the client can tell an empty list from one still on
    // its way.
    registration.sendAllCurrentDevicesListed();
}

}  // namespace tandrel
