/*
 * Builds a Wake-on-LAN packet for a MAC address and sends it over UDP, on one interface or, for
 * index 0, on those that are up and not loopback. Each interface is tried with an IPv4 and an IPv6
 * copy, each from a short-lived socket of its own. Results are 0 or an errno value; 0 means the
 * kernel took a copy, not that a machine woke.
 */
#include "platform/net/WakeOnLAN.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/Netlink.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

constexpr std::uint16_t kWakePort = 9;
// Six 0xff bytes, then the MAC 16 times: 6 + 96 = 102 bytes.
constexpr std::size_t kPacketSize = 6 + 16 * 6;

struct NameIndexDeleter {
    void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

// The socket is bound to the device so the copy leaves on that link and no other, whatever
// the routing table says about the destination.
int sendOn(const std::string& device, int family, const sockaddr* to, socklen_t toLength,
           const std::array<std::uint8_t, kPacketSize>& packet) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    int on = 1;
    // Linux refuses a send to a broadcast address with EACCES unless this is set; IPv6 has no
    // broadcast.
    if (family == AF_INET && ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return errno;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0)
        return errno;
    if (::sendto(fd.get(), packet.data(), packet.size(), 0, to, toLength) < 0) return errno;
    return 0;
}

// Both copies are tried; one that went out is enough.
int sendOnInterface(std::uint32_t index, const std::array<std::uint8_t, kPacketSize>& packet) {
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(index, name)) return errno;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(kWakePort);
    v4.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    int r4 = sendOn(name, AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, packet);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(kWakePort);
    // ff02::1, all nodes on the link; being link-local, it needs the scope id to say which link.
    v6.sin6_addr.s6_addr[0] = 0xff;
    v6.sin6_addr.s6_addr[1] = 0x02;
    v6.sin6_addr.s6_addr[15] = 0x01;
    v6.sin6_scope_id = index;
    int r6 = sendOn(name, AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, packet);
    return r4 == 0 || r6 == 0 ? 0 : r6;
}

std::vector<std::uint32_t> wakeableInterfaces() {
    std::vector<std::uint32_t> out;
    std::unique_ptr<struct if_nameindex, NameIndexDeleter> list(if_nameindex());
    if (!list) return out;
    // The list ends with an entry whose index is 0.
    for (auto* i = list.get(); i->if_index != 0; ++i) {
        // An interface whose flags cannot be read is skipped.
        auto flags = netlinkLinkFlags(i->if_index);
        if (flags && (*flags & IFF_UP) && !(*flags & IFF_LOOPBACK)) out.push_back(i->if_index);
    }
    return out;
}

}  // namespace

int sendWakeOnLANPacket(std::span<const std::uint8_t, 6> mac, std::uint32_t interfaceIndex) {
    std::array<std::uint8_t, kPacketSize> packet;
    std::fill_n(packet.begin(), 6, 0xff);
    // Copy 0 fills bytes 6 to 11, copy 15 bytes 96 to 101.
    for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * 6);

    if (interfaceIndex != 0) return sendOnInterface(interfaceIndex, packet);
    auto interfaces = wakeableInterfaces();
    // Also the result when the interfaces could not be listed.
    if (interfaces.empty()) return ENETDOWN;
    int last = 0;
    bool sent = false;
    for (auto index : interfaces) {
        last = sendOnInterface(index, packet);
        sent = sent || last == 0;
    }
    // One interface that worked outweighs failures on others; otherwise the last one's error is
    // returned.
    return sent ? 0 : last;
}

}  // namespace tandrel
