/*
 * Finds the MAC address on the way to a socket address, finds the interface on which a MAC address
 * is known, and passes on wake requests. The first lookup turns the sockaddr into a netlink
 * address, asks for its route, then searches the neighbour table for the next hop on the route's
 * interface; the second scans the IPv6 neighbours alone. A step that fails ends the call with a
 * sentinel, and the detail goes to the log if there is one.
 */
#include "shared/net/HostNetworkHelpers.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "platform/net/Netlink.hpp"
#include "platform/net/WakeOnLAN.hpp"

namespace tandrel {

namespace {

const Logger& defaultLog() {
    static const Logger l(kLogSubsystem, "default");
    return l;
}

void logQueryError(const Logger& log, const NetlinkQueryError& e) {
    using Step = NetlinkQueryError::Step;
    // All three formats must take the error number and then its text, because one call passes
    // both.
    const char* format = e.step == Step::open      ? "Failed to create socket to routing table: %d (%s)"
                         : e.step == Step::request ? "Failed to query routing table: %d (%s)"
                                                   : "Failed to get response from routing table: %d (%s)";
    log.error(format, e.error, std::strerror(e.error));
}

// The destination and the link an IPv6 scope id names; the length is checked against the
// family since Linux socket addresses carry no length of their own.
std::optional<std::pair<NetlinkAddress, std::uint32_t>> destinationOf(const sockaddr* address, socklen_t length, int& error) {
    // Set first so that each length check can simply return; the value means nothing when a
    // destination comes back.
    error = EINVAL;
    if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
    NetlinkAddress out;
    out.family = address->sa_family;
    if (address->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
        sockaddr_in in{};
        // Copied rather than cast, so the caller's buffer need not be aligned for sockaddr_in.
        std::memcpy(&in, address, sizeof in);
        std::memcpy(out.bytes.data(), &in.sin_addr, 4);
        return std::pair{out, 0u};
    }
    if (address->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
        return std::pair{out, static_cast<std::uint32_t>(in6.sin6_scope_id)};
    }
    error = EAFNOSUPPORT;
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> macAddressFromSockAddr(const sockaddr* address, socklen_t length, const Logger* log) {
    const Logger& out = log ? *log : defaultLog();
    int error = 0;
    auto destination = destinationOf(address, length, error);
    if (!destination) {
        // No query has been made yet; an unusable address is logged as a failed request with
        // EINVAL or EAFNOSUPPORT.
        logQueryError(out, NetlinkQueryError{NetlinkQueryError::Step::request, error});
        return std::nullopt;
    }
    auto routeResult = netlinkRouteQuery(destination->first, destination->second);
    if (auto* e = std::get_if<NetlinkQueryError>(&routeResult)) {
        logQueryError(out, *e);
        return std::nullopt;
    }
    const auto& route = std::get<NetlinkRoute>(routeResult);
    // A route without a gateway is on-link, so the destination is its own next hop; otherwise the
    // result is the gateway's MAC address, not the destination's.
    NetlinkAddress nextHop = route.gateway.value_or(destination->first);
    auto neighbours = netlinkNeighbours(nextHop.family);
    if (auto* e = std::get_if<NetlinkQueryError>(&neighbours)) {
        logQueryError(out, *e);
        return std::nullopt;
    }
    for (const auto& n : std::get<std::vector<NetlinkNeighbour>>(neighbours)) {
        // The interface must match too: IPv6 link-local addresses are unique only per link, so one
        // address can stand for different hosts on two interfaces.
        if (n.index == route.outputInterface && n.address == nextHop) return n.linkLayerAddress;
    }
    out.error("No MAC address available.");
    return std::nullopt;
}

std::int64_t networkInterfaceIndexFromMACAddress(ByteView mac, const Logger* log) {
    if (mac.size() > 12) {
        if (log) log->error("Malformed MAC address data.");
        return -1;
    }
    auto neighbours = netlinkNeighbours(AF_INET6);
    if (auto* e = std::get_if<NetlinkQueryError>(&neighbours)) {
        if (log) {
            if (e->step == NetlinkQueryError::Step::open) log->error("sysctl(PF_ROUTE estimate) failed.");
            else if (e->error == ENOMEM) log->error("Failed to allocate memory.");
            else log->error("sysctl(PF_ROUTE, NET_RT_FLAGS) failed.");
        }
        return -1;
    }
    for (const auto& n : std::get<std::vector<NetlinkNeighbour>>(neighbours)) {
        // The comparison covers the length as well, and the first match wins if the MAC address is
        // a neighbour on several interfaces.
        if (std::ranges::equal(n.linkLayerAddress, mac)) return static_cast<std::int64_t>(n.index);
    }
    if (log) log->info("No matching MAC address found.");
    return -1;
}

std::int32_t wakeOnLAN(ByteView mac, std::uint32_t interfaceIndex, const Logger* log) {
    const Logger& out = log ? *log : defaultLog();
    // Must come before first<6>(), which requires at least six bytes.
    if (mac.size() != 6) {
        out.error("Unexpected length for MAC address (%lu)", mac.size());
        return EINVAL;
    }
    if (int r = sendWakeOnLANPacket(mac.first<6>(), interfaceIndex); r != 0) {
        out.error("Failed to wake via Answerd: DNS error %d", r);
        return EIO;
    }
    return 0;
}

}  // namespace tandrel
