#pragma once

#include <cstdint>

#include "platform/coding/Coding.hpp"
#include "platform/Data.hpp"

namespace tandrel {

// One tunnel side's address plan; carried inside the handshake response.
struct TunnelInterfaceParameters {
    IPv6Address address;
    IPv6Address netmask;
    std::uint16_t mtu = 0;

    void encode(Encoder& e) const;
    static TunnelInterfaceParameters decode(const Decoder& d);
    bool operator==(const TunnelInterfaceParameters&) const = default;
};

}  // namespace tandrel
