/*
 * Builds, updates and codes the device snapshot. The constructor and both setters pass the
 * pairable info through one function, which derives isWirelesslyPairableDevice from it. Encoding
 * writes the flag and the info under separate keys, and decoding restores the flag as it was sent,
 * even where it differs from what the info implies. Optional values are left out when empty.
 */
#include "shared/clientmessages/DeviceInfo.hpp"

#include "shared/util/AddressCoding.hpp"

namespace tandrel {

// The parameter order differs from the member order: silmark and udid come third and fourth here
// but are declared after untrustedBCYDeviceInfo. The initialiser list follows the declarations,
// since members are initialised in that order whatever the list says.
DeviceInfo::DeviceInfo(std::string name_, std::optional<std::string> model_, std::optional<std::uint64_t> silmark_,
                       std::string udid_, std::optional<Bytes> deviceKVSData_, ConnectionState connectionState_,
                       std::optional<WirelessConnectivity> wirelessConnectivity_,
                       std::optional<TransportProtocolType> transportProtocolType_, bool networkAdvertActive_,
                       AuthenticationState authState_, std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo_,
                       std::optional<IPv6Address> tunnelDeviceAddress_, std::optional<Bytes> remoteUnlockHostKey_,
                       std::optional<WirelesslyPairableDeviceInfo> wirelesslyPairableDeviceInfo,
                       ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion_,
                       std::uint64_t monotonicIdentifier_, WispEndpoint endpoint_)
    : name(std::move(name_)), model(std::move(model_)), connectionState(std::move(connectionState_)),
      wirelessConnectivity(wirelessConnectivity_), transportProtocolType(transportProtocolType_),
      networkAdvertActive(networkAdvertActive_), authState(std::move(authState_)),
      untrustedBCYDeviceInfo(std::move(untrustedBCYDeviceInfo_)), silmark(silmark_), udid(std::move(udid_)),
      deviceKVSData(std::move(deviceKVSData_)), tunnelDeviceAddress(std::move(tunnelDeviceAddress_)),
      remoteUnlockHostKey(std::move(remoteUnlockHostKey_)), wireProtocolVersion(std::move(wireProtocolVersion_)),
      monotonicIdentifier(monotonicIdentifier_), endpoint(std::move(endpoint_)) {
    // Set in the body and not in the initialiser list, so that the flag is derived from the info
    // as on later changes.
    setWirelesslyPairableDeviceInfo(std::move(wirelesslyPairableDeviceInfo));
}

void DeviceInfo::setWirelesslyPairableDeviceInfo(std::optional<WirelesslyPairableDeviceInfo> info) {
    wirelesslyPairableDeviceInfo_ = std::move(info);
    // Asks the stored member, not the parameter, which has been moved from and would still report
    // a value.
    isWirelesslyPairableDevice = wirelesslyPairableDeviceInfo_.has_value();
}

// Changes a copy of the info and stores it again through the setter. If there is no info, the
// given UDID is dropped and none is created. The flag is recomputed even then: a decoded snapshot
// with the flag true but no info has it false after this call.
void DeviceInfo::setResolvedUDID(std::optional<std::string> udid_) {
    auto info = wirelesslyPairableDeviceInfo_;
    if (info) info->resolvedUDID = std::move(udid_);
    setWirelesslyPairableDeviceInfo(std::move(info));
}

void DeviceInfo::encode(Encoder& e) const {
    e.encode("name", name);
    e.encodeIfPresent("model", model);
    e.encode("connectionState", connectionState);
    e.encodeIfPresent("wirelessConnectivity", wirelessConnectivity);
    e.encodeIfPresent("transportProtocolType", transportProtocolType);
    e.encode("networkAdvertActive", networkAdvertActive);
    e.encode("authState", authState);
    e.encodeIfPresent("untrustedBCYDeviceInfo", untrustedBCYDeviceInfo);
    e.encodeIfPresent("silmark", silmark);
    e.encode("udid", udid);
    e.encodeIfPresent("deviceKVSData", deviceKVSData);
    e.encodeIfPresent("tunnelDeviceAddress", tunnelDeviceAddress);
    e.encodeIfPresent("remoteUnlockHostKey", remoteUnlockHostKey);
    // Written on its own although it normally follows from the info, because decode requires this
    // key.
    e.encode("isWirelesslyPairableDevice", isWirelesslyPairableDevice);
    e.encodeIfPresent("wirelesslyPairableDeviceInfo", wirelesslyPairableDeviceInfo_);
    // The version is a pointer and not an optional, so null is tested here and the key left out;
    // decode maps the missing key back to null.
    if (wireProtocolVersion) e.encode("wireProtocolVersion", wireProtocolVersion);
    e.encode("monotonicIdentifier", monotonicIdentifier);
    e.encode("endpoint", endpoint);
}

DeviceInfo DeviceInfo::decode(const Decoder& d) {
    // Fields are read into locals in the order encode writes them. The constructor takes them in
    // another order, and its arguments would be evaluated in no fixed order.
    auto name = d.decode<std::string>("name");
    auto model = d.decodeIfPresent<std::string>("model");
    auto connectionState = d.decode<ConnectionState>("connectionState");
    auto wireless = d.decodeIfPresent<WirelessConnectivity>("wirelessConnectivity");
    auto transport = d.decodeIfPresent<TransportProtocolType>("transportProtocolType");
    auto advert = d.decode<bool>("networkAdvertActive");
    auto authState = d.decode<AuthenticationState>("authState");
    auto untrusted = d.decodeIfPresent<BCYDeviceInfo>("untrustedBCYDeviceInfo");
    auto silmark = d.decodeIfPresent<std::uint64_t>("silmark");
    // Required, unlike resolvedUDID inside the pairable info, which may be missing.
    auto udid = d.decode<std::string>("udid");
    auto kvs = d.decodeIfPresent<Bytes>("deviceKVSData");
    auto address = d.decodeIfPresent<IPv6Address>("tunnelDeviceAddress");
    auto hostKey = d.decodeIfPresent<Bytes>("remoteUnlockHostKey");
    auto pairable = d.decode<bool>("isWirelesslyPairableDevice");
    auto pairableInfo = d.decodeIfPresent<WirelesslyPairableDeviceInfo>("wirelesslyPairableDeviceInfo");
    auto version = d.decodeIfPresent<ControlChannelConnectionWireProtocolVersion::Ptr>("wireProtocolVersion");
    auto monotonic = d.decode<std::uint64_t>("monotonicIdentifier");
    auto endpoint = d.decode<WispEndpoint>("endpoint");
    // Neighbouring parameters can share a type, as deviceKVSData and remoteUnlockHostKey do with
    // optional bytes, so check positions against the declaration when adding one.
    DeviceInfo info(std::move(name), std::move(model), silmark, std::move(udid), std::move(kvs), std::move(connectionState),
                    wireless, transport, advert, std::move(authState), std::move(untrusted), std::move(address),
                    std::move(hostKey), std::move(pairableInfo),
                    version ? *version : nullptr,
                    monotonic, std::move(endpoint));
    // Must follow the construction, which has just derived the flag: with true coded and no info,
    // the constructor leaves false and this line restores true.
    info.isWirelesslyPairableDevice = pairable;  // as coded, not aligned with the info
    return info;
}

}  // namespace tandrel
