/*
 * Builds, writes and reads a device description. A locally built value gets its identifier from
 * the udid, while a decoded one takes whatever the record held, so the two paths fill the fields
 * separately.
 */
#include "shared/controlchannel/PeerDeviceInfo.hpp"

namespace tandrel {

// Members initialise in declaration order, so identifier copies the udid parameter before udid
// moves it away; declaring udid first would make identifier copy a moved-from string.
PeerDeviceInfo::PeerDeviceInfo(std::string name, std::string model, std::string udid,
                               std::optional<std::uint64_t> silmark, std::optional<Bytes> deviceKVSData,
                               std::optional<bool> deviceKVSIncludesSensitiveInfo)
    : identifier(udid), name(std::move(name)), model(std::move(model)), udid(std::move(udid)), silmark(silmark),
      deviceKVSData(std::move(deviceKVSData)), deviceKVSIncludesSensitiveInfo(deviceKVSIncludesSensitiveInfo) {}

void PeerDeviceInfo::encode(Encoder& e) const {
    e.encodeIfPresent("identifier", identifier);
    e.encode("name", name);
    e.encode("model", model);
    e.encode("udid", udid);
    e.encodeIfPresent("silmark", silmark);
    e.encodeIfPresent("deviceKVSData", deviceKVSData);
    e.encodeIfPresent("deviceKVSIncludesSensitiveInfo", deviceKVSIncludesSensitiveInfo);
}

PeerDeviceInfo PeerDeviceInfo::decode(const Decoder& d) {
    d.expectObject();
    // The public constructor would fill identifier, but a record without that key must come back
    // without it.
    PeerDeviceInfo info;
    info.identifier = d.decodeIfPresent<std::string>("identifier");
    info.name = d.decode<std::string>("name");
    info.model = d.decode<std::string>("model");
    info.udid = d.decode<std::string>("udid");
    info.silmark = d.decodeIfPresent<std::uint64_t>("silmark");
    info.deviceKVSData = d.decodeIfPresent<Bytes>("deviceKVSData");
    info.deviceKVSIncludesSensitiveInfo = d.decodeIfPresent<bool>("deviceKVSIncludesSensitiveInfo");
    return info;
}

}  // namespace tandrel
