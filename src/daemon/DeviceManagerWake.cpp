/*
 * Wakes a sleeping device and reports back once. The request moves onto the device management
 * queue, where a device that is already discovered and has wake-capable control channels is pinged
 * and the answer follows at once. Otherwise a wake-on-LAN packet goes out, and a shared
 * WakeRequest waits for either a discovery callback for that UDID or a timer. The callback table
 * is read and changed on that queue, and the discovery side runs its entries through
 * runDeviceDiscoveryCallbacks().
 */
#include <cstring>

#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/Data.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/net/HostNetworkHelpers.hpp"

namespace tandrel {

// One wake that went out as wake-on-LAN. Whichever of rediscovery and time-out comes first
// answers; answering also drops the callback and the timer, so neither keeps the client's
// reply (and with it its connection) alive afterwards.
struct DeviceManager::WakeRequest {
    bool completed = false;
    WakeCompletion completion;
    std::string udid;
    std::optional<std::uint64_t> callbackId;
    TimerPtr timeout;

    // The flag is set before anything else, so a timer that fires late or a second rediscovery
    // finds it true and does nothing. A null manager means the DeviceManager is already destroyed
    // and its callback table with it, so there is nothing to unregister, but the client still gets
    // its answer.
    void completeOnce(DeviceManager* manager, std::optional<Error> result) {
        if (completed) return;
        completed = true;
        if (manager && callbackId) manager->removeDeviceDiscoveryCallback(udid, *callbackId);
        if (timeout) timeout->cancel();
        timeout.reset();
        auto done = std::move(completion);
        completion = nullptr;
        done(std::move(result));
    }
};

void DeviceManager::wake(DeviceWakeupToken token, std::uint64_t timeoutSeconds, std::function<void(std::optional<Error>)> reply) {
    if (timeoutSeconds > kMaxWakeTimeoutSeconds) {
        timeoutSeconds = kMaxWakeTimeoutSeconds;
        daemonLog().debug("Capping wake timeout at %lu", static_cast<unsigned long>(kMaxWakeTimeoutSeconds));
    }
    auto udid = token.targetUDID;
    WakeCompletion wrapped = [udid, reply = std::move(reply)](std::optional<Error> error) {
        if (error) daemonLog().error("Failed to wake device: %s", error->description());
        else daemonLog().debug("wake device: %s", udid);
        reply(std::move(error));
    };
    // A strong reference keeps the manager alive until the queued block has run; the longer waits
    // in wakeOnLAN() hold it only weakly.
    auto self = shared_from_this();
    deviceManagementQueue_->async([self, token = std::move(token), timeoutSeconds, wrapped = std::move(wrapped)]() mutable {
        self->wakeOnQueue(token, timeoutSeconds, std::move(wrapped));
    });
}

void DeviceManager::wakeOnQueue(const DeviceWakeupToken& token, std::uint64_t timeoutSeconds, WakeCompletion completion) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto device = discoveredDevice(token.targetUDID);
    // The ping path answers straight away and ignores the timeout. A discovered device without
    // wake-capable channels falls through to wake-on-LAN.
    if (device && device->wakeCapableControlChannels()) return pingToWake(*device, completion);
    wakeOnLAN(token, timeoutSeconds, std::move(completion));
}

void DeviceManager::pingToWake(DiscoveredDevice& device, const WakeCompletion& completion) {
    daemonLog().debug("Pinging discovered device to wake it.");
    if (device.wake()) return completion(std::nullopt);
    completion(describedAs(TandrelError::wakeOnControlChannelFailed(), "Failed to wake the device."));
}

void DeviceManager::wakeOnLAN(const DeviceWakeupToken& token, std::uint64_t timeoutSeconds, WakeCompletion completion) {
    std::int64_t index = networkInterfaceIndexFromMACAddress(token.targetMACAddress, &daemonLog());
    // The interface found from the MAC address wins, and the index stored in the token is only the
    // fallback. The range check comes before the narrowing cast, which would otherwise turn
    // 4294967296 into interface 0.
    if (index < 0) index = token.networkInterfaceIndex;
    if (index < 0 || index > std::int64_t{UINT32_MAX})
        return completion(describedAs(TandrelError::invalidInput(), "Invalid network interface index."));
    const auto interfaceIndex = static_cast<std::uint32_t>(index);
    daemonLog().debug("Sending wake-on-LAN to MAC %s on network intf %u",
                hexEncodedString(token.targetMACAddress, HexStringEncodingOptions::macAddress), interfaceIndex);
    // The namespace qualifier is needed: inside this member the plain name would find the member
    // itself.
    if (std::int32_t r = tandrel::wakeOnLAN(token.targetMACAddress, interfaceIndex, &daemonLog()); r != 0) {
        return completion(describedAs(TandrelError::wakeOnLANFailed(), "Failed to send wake on LAN packet: " + std::to_string(r) +
                                                                             " (" + std::strerror(r) + ")"));
    }
    auto request = std::make_shared<WakeRequest>();
    request->completion = std::move(completion);
    request->udid = token.targetUDID;
    // A device that is already in the table may not be announced again, so waiting for a callback
    // could end in a false time-out. Neither callback nor timer exists yet, so completeOnce() has
    // nothing to undo.
    if (discoveredDevice(token.targetUDID)) return request->completeOnce(this, std::nullopt);

    std::weak_ptr<DeviceManager> weak = weak_from_this();
    // The callback sits in the manager's own table, so a strong manager reference here would be a
    // cycle.
    request->callbackId = addDeviceDiscoveryCallback(token.targetUDID, [weak, request] {
        auto self = weak.lock();
        if (!self) return;
        // Never inside the registry's insertion.
        self->deviceManagementQueue_->async([weak, request] {
            auto manager = weak.lock();
            request->completeOnce(manager.get(), std::nullopt);
        });
    });
    request->timeout = deviceManagementQueue_->after(std::chrono::seconds(timeoutSeconds), [weak, request] {
        auto manager = weak.lock();
        request->completeOnce(manager.get(), describedAs(TandrelError::deviceNotFound(),
                                                         "Failed to discover device, may not have woken up."));
    });
}

std::uint64_t DeviceManager::addDeviceDiscoveryCallback(const std::string& udid, std::function<void()> callback) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // One counter serves all UDIDs, so two wakes for the same device get different ids and each
    // can remove its own entry.
    auto id = nextDeviceDiscoveryCallbackId_++;
    deviceDiscoveryCallbacks_[udid].emplace(id, std::move(callback));
    return id;
}

void DeviceManager::removeDeviceDiscoveryCallback(const std::string& udid, std::uint64_t id) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto found = deviceDiscoveryCallbacks_.find(udid);
    if (found == deviceDiscoveryCallbacks_.end()) return;
    found->second.erase(id);
    // Dropping the emptied inner table keeps finished wakes from leaving a key behind for each
    // UDID.
    if (found->second.empty()) deviceDiscoveryCallbacks_.erase(found);
}

std::size_t DeviceManager::deviceDiscoveryCallbackCount() const {
    deviceManagementQueue_->assertOnQueueHierarchy();
    std::size_t count = 0;
    for (const auto& entry : deviceDiscoveryCallbacks_) count += entry.second.size();
    return count;
}

void DeviceManager::runDeviceDiscoveryCallbacks(const std::string& udid) {
    auto found = deviceDiscoveryCallbacks_.find(udid);
    if (found == deviceDiscoveryCallbacks_.end()) return;
    // A copy: a callback may change the table.
    auto callbacks = found->second;
    // An entry removed during this loop still runs from the copy, so callbacks must tolerate a
    // late call, as WakeRequest does with its flag.
    for (const auto& entry : callbacks) entry.second();
}

}  // namespace tandrel
