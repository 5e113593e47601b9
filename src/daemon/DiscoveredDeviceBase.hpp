#pragma once

#include <functional>
#include <optional>
#include <string>

#include "discovery/DiscoveredDnssdAdvert.hpp"
#include "shared/clientmessages/ConnectionStates.hpp"
#include "shared/clientmessages/DeviceInfo.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"

namespace tandrel {

// A device the daemon knows, as the registry and browse registrations see it. All members
// are used on the device-management queue.
class DiscoveredDeviceBase {
public:
    virtual ~DiscoveredDeviceBase() = default;

    // Identifier text for log messages ("device-3").
    virtual const std::string& id() const = 0;
    virtual std::string description() const = 0;
    virtual ConnectionState connectionState() const = 0;
    // A fresh snapshot, carrying a new endpoint of the device's own IPC listener.
    virtual DeviceInfo makeDeviceInfo() = 0;
    // Sends the current DeviceInfo as deviceFound to every client connection of the device.
    virtual void publishStateChanges() = 0;
    // Cancels every client connection the device holds; nothing else changes.
    virtual void invalidateAllPeers() = 0;
};

// A device reached over one or more control channels (or found over Bluetooth LE).
class DiscoveredDevice : public DiscoveredDeviceBase {
public:
    // Fixed at creation; its udid keys the device in the registry.
    virtual const PeerDeviceInfo& peerInfo() const = 0;
    // Called when the device's state has just become unavailable, and for no other state.
    virtual void setDeviceBecameUnavailableHandler(std::function<void()> handler) = 0;
    // Takes a channel's id text; a device left without a channel becomes unavailable.
    virtual void removeControlChannel(const std::string& channelId) = 0;
    // The pairing record is gone: cancels the tunnel and the usage assertions.
    virtual void unpair() = 0;
};

// A device seen only as a manual-pairing advert.
class DiscoveredWirelesslyPairableDevice : public DiscoveredDeviceBase {
public:
    // The advert identifier that made the device, as upper-case UUID text.
    virtual const std::string& fakeUDID() const = 0;
    // Replaces the advert, keeping the state; none makes the device unavailable.
    virtual void updateAdvert(std::optional<DiscoveredDnssdAdvert> advert) = 0;
};

}  // namespace tandrel
