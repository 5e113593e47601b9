#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "platform/Bytes.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

// Stateless lookups on the host's network tables and the wake-on-LAN request. Each logs its
// own failures on the caller's log and returns only a sentinel; they block for one kernel
// request and may be called from any thread.

// The link-layer address of the next hop towards an IPv4 or IPv6 address (an IPv6 scope id
// picks the link), from the routing and neighbour tables. Absent when the route or the
// neighbour entry is missing. No log: the default log.
[[nodiscard]] std::optional<Bytes> macAddressFromSockAddr(const sockaddr* address, socklen_t length,
                                                          const Logger* log = nullptr);

// The index of the interface on which mac (at most 12 bytes) is an IPv6 neighbour, or -1.
// Indexes are returned whole, whatever their size. No log: nothing is logged.
[[nodiscard]] std::int64_t networkInterfaceIndexFromMACAddress(ByteView mac, const Logger* log = nullptr);

// Sends the wake-on-LAN request for mac (exactly 6 bytes) on one interface, or on every one
// for index 0. 0, or EINVAL for a bad MAC, EIO when nothing could be sent. No log: the
// default log.
[[nodiscard]] std::int32_t wakeOnLAN(ByteView mac, std::uint32_t interfaceIndex, const Logger* log = nullptr);

}  // namespace tandrel
