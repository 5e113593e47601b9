/*
 * Converts the peer type to and from its text form, which is also its coded form, so a value
 * encoded here decodes to the same value.
 */
#include "shared/errors/ControlChannelConnectionPeerType.hpp"

namespace tandrel {

std::string_view rawValue(ControlChannelConnectionPeerType type) {
    return type == ControlChannelConnectionPeerType::host ? "host" : "device";
}

std::optional<ControlChannelConnectionPeerType> peerTypeFromRawValue(std::string_view text) {
    if (text == "host") return ControlChannelConnectionPeerType::host;
    if (text == "device") return ControlChannelConnectionPeerType::device;
    return std::nullopt;
}

void Coding<ControlChannelConnectionPeerType>::encode(Encoder& e, ControlChannelConnectionPeerType v) {
    e.encode(std::string(rawValue(v)));
}

ControlChannelConnectionPeerType Coding<ControlChannelConnectionPeerType>::decode(const Decoder& d) {
    auto text = d.decode<std::string>();
    auto type = peerTypeFromRawValue(text);
    // Matching is exact, so "Host" is refused too. The dereference below needs fail not to return.
    if (!type) d.fail(DecodingError::Kind::dataCorrupted, "Cannot initialize PeerType from invalid String value " + text);
    return *type;
}

}  // namespace tandrel
