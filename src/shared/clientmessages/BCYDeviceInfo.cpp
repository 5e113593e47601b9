/*
 * Hashes a device's name and identifier into one value, and codes them as a keyed record whose
 * "name" and "uuid" keys encode() and decode() must share.
 */
#include "shared/clientmessages/BCYDeviceInfo.hpp"

#include <functional>

namespace tandrel {

std::size_t BCYDeviceInfo::hash() const {
    std::size_t h = std::hash<std::string>()(name_);
    for (auto b : uuid_.bytes) h = h * 31 + b;
    return h;
}

void BCYDeviceInfo::encode(Encoder& e) const {
    e.encode("name", name_);
    e.encode("uuid", uuid_);
}

BCYDeviceInfo BCYDeviceInfo::decode(const Decoder& d) {
    auto name = d.decode<std::string>("name");
    auto uuid = d.decode<Uuid>("uuid");
    return BCYDeviceInfo(std::move(name), uuid);
}

}  // namespace tandrel
