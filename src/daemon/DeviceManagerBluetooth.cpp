// The device manager's Bluetooth LE discovery: paired devices found by their nearby-info
// advert get a channel that wakes them when a tunnel is requested.

#include <cerrno>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/Data.hpp"
#include "platform/ble/BluetoothLE.hpp"
#include "platform/deviceprops/DeviceModel.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {

namespace {

// Gate on which paired peers may get a Bluetooth channel, read from the host default on each call.
// With no value set nobody is admitted, "all" admits every peer, and "quorvelWristel" admits a
// peer only if its stored model is non-empty and maps to the wrist-worn kind. Any other string
// admits nobody, so a misspelt setting turns the channels off.
bool admittedByType(const FXPairedPeer& peer) {
    const auto types = Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().wrappedValue();
    if (!types) return false;
    if (*types == "all") return true;
    if (*types == "quorvelWristel") return !peer.model.empty() && deviceModelKind(peer.model) == DeviceModelKind::wristWorn;
    return false;
}

}  // namespace

// Flags, queue and both handlers are set before activate, so no event can arrive while one of them
// is still unset. The found and lost methods assert this same queue, which is what lets them use
// the maps without a lock.
void DeviceManager::activateBluetoothDiscovery() {
    // Weakly: the manager owns the discovery, and a cycle through it would never be freed.
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    bluetoothDiscovery_->setDiscoveryFlags(BLEDiscovery::kNearbyInfoFlag);
    bluetoothDiscovery_->setDispatchQueue(deviceManagementQueue_);
    bluetoothDiscovery_->setDeviceFoundHandler([weak](const BLEDevice& device) {
        if (auto self = weak.lock()) self->bluetoothDeviceFound(device);
    });
    bluetoothDiscovery_->setDeviceLostHandler([weak](const BLEDevice& device) {
        if (auto self = weak.lock()) self->bluetoothDeviceLost(device);
    });
    bluetoothDiscovery_->activate([weak](std::optional<Error> error) {
        if (auto self = weak.lock()) self->bluetoothDiscoveryActivated(error);
    });
}

// Only reports the outcome: after a failure nothing here tries to activate again.
void DeviceManager::bluetoothDiscoveryActivated(const std::optional<Error>& error) {
    if (error) {
        // A host without Bluetooth LE is an ordinary host: said once, at the default level.
        if (error->domain() == kBluetoothErrorDomain && error->code() == ENOTSUP)
            daemonLog().log("Bluetooth discovery activation failed: %s", error->description());
        else
            daemonLog().error("Bluetooth discovery activation failed: %s", error->description());
        return;
    }
    daemonLog().log("Bluetooth discovery activated");
}

// Sorts a device three ways: one that no pairing explains is remembered, one that already has a
// channel gets its fresh advert, and any other admitted peer gets a new channel.
// replayUnresolvedBluetoothDevices calls it too, with a remembered device.
void DeviceManager::bluetoothDeviceFound(const BLEDevice& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // All three fields are dereferenced below without another check.
    if (!device.identifier || !device.nearbyAuthTag || !device.bluetoothAddress) {
        daemonLog().log("Bluetooth discovery ignoring NearbyInfo which is missing required fields");
        return;
    }
    const std::string& identifier = *device.identifier;
    daemonLog().info("Bluetooth discovery found NearbyInfo (id=%s, authTag=<%s>, address=%s)", identifier,
               hexEncodedString(*device.nearbyAuthTag, HexStringEncodingOptions::authTag),
               hexEncodedString(*device.bluetoothAddress, HexStringEncodingOptions::bluetoothAddress));
    auto peer = pairingManager_->resolve(*device.nearbyAuthTag, *device.bluetoothAddress, kAuthTagTypeBluetoothAdvert);
    // A pairing that resolves but carries no UDID is treated like no pairing, since devices are
    // looked up by UDID.
    const auto udid = peer ? tandrel::udid(*peer) : std::nullopt;
    if (!udid) {
        // Replaces an older entry, so that a later pairing is verified against the latest tag and
        // address heard under this identifier.
        bluetoothUnresolvedDevices_.insert_or_assign(identifier, device);
        return;
    }
    daemonLog().info("Bluetooth discovery resolved NearbyInfo %s to identity for known device with UDID %s, model %s", identifier,
               *udid, peer->model.empty() ? std::string("<unknown>") : peer->model);
    if (!admittedByType(*peer)) return;

    // The map is keyed by the Bluetooth identifier, not the UDID, so a repeated advert refreshes
    // its own channel instead of making a second one.
    if (auto existing = bluetoothResolvedControlChannels_.find(identifier); existing != bluetoothResolvedControlChannels_.end()) {
        daemonLog().info("Bluetooth discovery updating existing control channel for NearbyInfo %s with new auth tag", identifier);
        existing->second->setDevice(device);
        return;
    }
    auto channel = BluetoothControlChannel::create(peer, *udid, device, pairingManager_, netLinkManager_, deviceManagementQueue_,
                                                   bluetooth_);
    // The device may already be known through another channel, such as TCP; it then gains this one
    // rather than being created twice.
    if (auto existing = discoveredDevice(*udid)) {
        daemonLog().info("Bluetooth discovery adding new control channel to existing device with udid %s", *udid);
        auto added = existing->addAuthenticatedControlChannel(channel);
        if (!added) {
            daemonLog().error("Bluetooth discovery failed to add control channel: %s", added.error().description());
            // Leaves before the map is written, so the next advert from this identifier tries
            // again with a new channel.
            return;
        }
    } else {
        daemonLog().info("Bluetooth discovery creating new device and control channel with udid %s", *udid);
        addDiscoveredDevice(DiscoveredDevice::create(channel, DiscoveredDevice::State::available{{channel}}, channel->pairing(),
                                                     pairingManager_, deviceManagementQueue_, velkorPairingBootstrapper()));
    }
    // Recorded only once a device has taken the channel.
    bluetoothResolvedControlChannels_[identifier] = channel;
}

// Undoes bluetoothDeviceFound: the identifier leaves both maps, and its channel, if there is one,
// leaves the device that holds it.
void DeviceManager::bluetoothDeviceLost(const BLEDevice& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (!device.identifier) return;
    bluetoothUnresolvedDevices_.erase(*device.identifier);
    auto it = bluetoothResolvedControlChannels_.find(*device.identifier);
    if (it == bluetoothResolvedControlChannels_.end()) return;
    // Moved out before the erase, which destroys the map entry; the local pointer keeps the
    // channel alive for the steps below.
    auto channel = std::move(it->second);
    bluetoothResolvedControlChannels_.erase(it);
    const std::string udid = channel->peerInfo().udid;
    auto owner = discoveredDevice(udid);
    if (!owner) return;
    daemonLog().info("Bluetooth discovery removing control channel for device with udid %s", udid);
    owner->removeControlChannel(channel->id());
}

// Returns copies of the first match, so the caller can erase the map entry and still use the
// result.
std::optional<std::pair<std::string, BLEDevice>> DeviceManager::unresolvedBluetoothDevicesMatching(const FXPairedPeer& pairing) const {
    for (const auto& [identifier, device] : bluetoothUnresolvedDevices_) {
        // A remembered device that no longer carries both counts as not matching.
        if (!device.nearbyAuthTag || !device.bluetoothAddress) continue;
        if (verify(pairing, *device.nearbyAuthTag, *device.bluetoothAddress, kAuthTagTypeBluetoothAdvert))
            return std::make_pair(identifier, device);
    }
    return std::nullopt;
}

void DeviceManager::replayUnresolvedBluetoothDevices(const FXPairedPeer& forNewPairing) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    const auto udid = tandrel::udid(forNewPairing);
    if (!udid) return;
    daemonLog().info("Re-playing discovery of unresolved Bluetooth devices as new pairing for device with udid %s has been added", *udid);
    auto match = unresolvedBluetoothDevicesMatching(forNewPairing);
    if (!match) return;
    daemonLog().info("Resolved previous Bluetoth device to new pairing for udid %s", *udid);
    // Erased before the device is found again: if it still does not resolve, bluetoothDeviceFound
    // stores it anew, and a later erase would throw that entry away.
    bluetoothUnresolvedDevices_.erase(match->first);
    bluetoothDeviceFound(match->second);
}

// Moves the channels of a removed pairing back to the unresolved devices, where
// replayUnresolvedBluetoothDevices can pick them up for a new pairing.
void DeviceManager::removeBluetoothControlChannels(const FXPairedPeer& removed, const std::string& udid,
                                                   const std::shared_ptr<DiscoveredDevice>& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // The loop walks a copy because it erases from the member map. The copy also keeps each
    // identifier and channel alive after its entry is gone.
    const auto channels = bluetoothResolvedControlChannels_;
    for (const auto& [identifier, channel] : channels) {
        if (channel->pairing()->identifier != removed.identifier) continue;
        bluetoothResolvedControlChannels_.erase(identifier);
        bluetoothUnresolvedDevices_.insert_or_assign(identifier, channel->device());
        daemonLog().info("Removing Bluetooth control channel connection %{public}s for removed pairing with udid: %s", channel->id(), udid);
        // Without a device only the maps change.
        if (device) device->removeControlChannel(channel->id());
    }
}

std::vector<std::string> DeviceManager::bluetoothUnresolvedDeviceIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& entry : bluetoothUnresolvedDevices_) identifiers.push_back(entry.first);
    return identifiers;
}

std::shared_ptr<BluetoothControlChannel> DeviceManager::bluetoothResolvedControlChannel(const std::string& identifier) const {
    auto it = bluetoothResolvedControlChannels_.find(identifier);
    return it == bluetoothResolvedControlChannels_.end() ? nullptr : it->second;
}

}  // namespace tandrel
