/*
 * Holds a device's state as a codable value, along with the bit set of its wireless paths and the
 * extra record for pairable devices. Most of the snapshot is plain public data, but the pairable
 * info is private because a public flag depends on it. Changes to the info go through the two
 * setters, which keep that flag in step. Decoding is the exception, as it takes the flag from the
 * message.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/WispEndpoint.hpp"
#include "shared/clientmessages/ConnectionStates.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"
#include "shared/controlchannel/TransportProtocolType.hpp"
#include "platform/Data.hpp"

namespace tandrel {

// The wireless paths over which a device is reachable. Unknown bits are kept.
struct WirelessConnectivity {
    // Marks the type as coded by its bare rawValue, so it has no encode or decode of its own.
    static constexpr bool codedAsRawValue = true;
    std::int64_t rawValue = 0;

    // Each path is one bit, so values combine with bitwise or: 1 | 2 gives 3, the value of all().
    static constexpr std::int64_t localNetworkBit = 1;
    static constexpr std::int64_t bluetoothBit = 2;
    static WirelessConnectivity localNetwork() { return {localNetworkBit}; }
    static WirelessConnectivity bluetooth() { return {bluetoothBit}; }
    static WirelessConnectivity all() { return {localNetworkBit | bluetoothBit}; }

    bool isEmpty() const { return rawValue == 0; }
    // True when every bit of `o` is set here, not just one of them: 1 contains 3 is false, since 1
    // & 3 is 1. An empty `o` is contained in any value.
    bool contains(WirelessConnectivity o) const { return (rawValue & o.rawValue) == o.rawValue; }
    WirelessConnectivity unionWith(WirelessConnectivity o) const { return {rawValue | o.rawValue}; }
    WirelessConnectivity intersection(WirelessConnectivity o) const { return {rawValue & o.rawValue}; }
    // Keeps the bits set in exactly one of the two: 3 ^ 1 gives 2.
    WirelessConnectivity symmetricDifference(WirelessConnectivity o) const { return {rawValue ^ o.rawValue}; }
    // Clears just the bits of `o`, so an unknown bit survives: 5 without 1 leaves 4.
    WirelessConnectivity subtracting(WirelessConnectivity o) const { return {rawValue & ~o.rawValue}; }
    void insert(WirelessConnectivity o) { rawValue |= o.rawValue; }
    void remove(WirelessConnectivity o) { rawValue &= ~o.rawValue; }
    bool operator==(const WirelessConnectivity&) const = default;
};

// Extra data of a device known only from a pairable advert.
struct WirelesslyPairableDeviceInfo {
    // May be empty while the info itself exists; the device still counts as pairable then, since
    // the flag depends on the presence of the info.
    std::optional<std::string> resolvedUDID;

    void encode(Encoder& e) const {
        // Comes first because the line after it writes nothing when the UDID is missing.
        e.encodeEmptyObject();
        e.encodeIfPresent("resolvedUDID", resolvedUDID);
    }
    static WirelesslyPairableDeviceInfo decode(const Decoder& d) {
        return {d.decodeIfPresent<std::string>("resolvedUDID")};
    }
};

// The daemon's snapshot of one device as clients see it, with the endpoint of the device's
// own listener through which a client does everything else with the device.
class DeviceInfo : public Response {
public:
    static constexpr std::string_view recordType = "DeviceInfo";

    DeviceInfo(std::string name, std::optional<std::string> model, std::optional<std::uint64_t> silmark, std::string udid,
               std::optional<Bytes> deviceKVSData, ConnectionState connectionState,
               std::optional<WirelessConnectivity> wirelessConnectivity,
               std::optional<TransportProtocolType> transportProtocolType, bool networkAdvertActive,
               AuthenticationState authState, std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo,
               std::optional<IPv6Address> tunnelDeviceAddress, std::optional<Bytes> remoteUnlockHostKey,
               std::optional<WirelesslyPairableDeviceInfo> wirelesslyPairableDeviceInfo,
               ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion, std::uint64_t monotonicIdentifier,
               WispEndpoint endpoint);

    std::string name;
    std::optional<std::string> model;
    ConnectionState connectionState;
    // An empty optional is not the same as a present value with no bits set: the first leaves the
    // key out, the second is written as 0.
    std::optional<WirelessConnectivity> wirelessConnectivity;
    std::optional<TransportProtocolType> transportProtocolType;
    bool networkAdvertActive = false;
    AuthenticationState authState;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo;
    std::optional<std::uint64_t> silmark;
    std::string udid;
    std::optional<Bytes> deviceKVSData;
    std::optional<IPv6Address> tunnelDeviceAddress;
    std::optional<Bytes> remoteUnlockHostKey;
    // Derived from the private info by the constructor and the setters. It is public and can be
    // assigned directly, but the next setter call overwrites such a value.
    bool isWirelesslyPairableDevice = false;
    ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion;  // null when unknown
    std::uint64_t monotonicIdentifier = 0;
    WispEndpoint endpoint;

    // Returns a const reference into this object, so it must not outlive the snapshot, and a later
    // setter call changes what it shows.
    const std::optional<WirelesslyPairableDeviceInfo>& wirelesslyPairableDeviceInfo() const {
        return wirelesslyPairableDeviceInfo_;
    }
    // Every assignment, whole or in part, also sets isWirelesslyPairableDevice.
    void setWirelesslyPairableDeviceInfo(std::optional<WirelesslyPairableDeviceInfo> info);
    // Has an effect on the UDID only if pairable info is already present; to add info, use the
    // setter above.
    void setResolvedUDID(std::optional<std::string> udid);

    void encode(Encoder& e) const;
    static DeviceInfo decode(const Decoder& d);

private:
    // Private so that code outside the class cannot replace the info without the flag being
    // updated.
    std::optional<WirelesslyPairableDeviceInfo> wirelesslyPairableDeviceInfo_;
};

}  // namespace tandrel
