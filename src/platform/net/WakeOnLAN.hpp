#pragma once

#include <cstdint>
#include <span>

namespace tandrel {

// Sends the wake-on-LAN magic packet (six 0xFF bytes, then the MAC sixteen times) to UDP port 9
// at the limited broadcast and all-nodes addresses of one interface, or of every interface that
// is up and not loopback when the index is 0. 0 when at least one copy went out, else the errno
// of the last failure.
int sendWakeOnLANPacket(std::span<const std::uint8_t, 6> mac, std::uint32_t interfaceIndex);

}  // namespace tandrel
