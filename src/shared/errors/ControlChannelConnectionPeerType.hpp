#pragma once

#include <optional>
#include <string_view>

#include "platform/coding/Coding.hpp"

namespace tandrel {

// Which side of a control channel sent a message; coded as its raw text.
enum class ControlChannelConnectionPeerType { host, device };

std::string_view rawValue(ControlChannelConnectionPeerType type);
// Exactly "host" or "device"; any other text gives nothing.
std::optional<ControlChannelConnectionPeerType> peerTypeFromRawValue(std::string_view text);

template <>
struct Coding<ControlChannelConnectionPeerType> {
    static void encode(Encoder& e, ControlChannelConnectionPeerType v);
    static ControlChannelConnectionPeerType decode(const Decoder& d);
};

}  // namespace tandrel
