#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding/Coding.hpp"

namespace tandrel {

// The tunnel transports a host may ask a device's listener for; coded as the bare text.
enum class TransportProtocolType { udp, quic, tcp };

std::string_view rawValue(TransportProtocolType type);
// Exact, case-sensitive; any other text gives nothing.
std::optional<TransportProtocolType> transportProtocolTypeFromRawValue(std::string_view text);

template <>
struct Coding<TransportProtocolType> {
    static void encode(Encoder& e, TransportProtocolType v);
    static TransportProtocolType decode(const Decoder& d);
};

// A host process on whose behalf a tunnel is requested.
struct PeerConnectionInfo {
    std::int32_t owningPID = 0;
    std::string owningProcessName;

    // The name with the id in brackets: builder[812].
    std::string description() const;

    void encode(Encoder& e) const;
    static PeerConnectionInfo decode(const Decoder& d);
};

}  // namespace tandrel
