#include "platform/net/UdpBatch.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/net/Netlink.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kMessagesPerCall = 64;
// The kernel takes at most 64 segments per send, and all of them in one 64 KiB IP packet.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

}  // namespace

void UdpBatch::enableCoalescing(int fd) {
    int on = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

UdpBatch::UdpBatch(std::size_t receiveSlots) : slots_(receiveSlots) {}

long UdpBatch::send(int fd, const iovec* datagrams, std::size_t count, const sockaddr_storage* to) {
    const socklen_t toLength = to ? socketAddressLength(*to) : 0;
    mmsghdr messages[kMessagesPerCall];
    alignas(cmsghdr) char control[kMessagesPerCall][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t perMessage[kMessagesPerCall];
    std::size_t sent = 0;
    // Set when the first run was refused segmented: it goes again one datagram per message.
    bool plain = false;
    while (sent < count) {
        std::size_t n = 0;
        for (std::size_t i = sent; i < count && n < kMessagesPerCall; ++n) {
            // A run is datagrams of one length. A router forwards a segmented run whole or drops
            // it whole: a shorter datagram joined to larger ones would die with them on a path
            // too narrow for them, which it could cross alone.
            std::size_t run = 1, bytes = datagrams[i].iov_len;
            const std::size_t segment = datagrams[i].iov_len;
            while (segmenting_ && !plain && i + run < count && run < kMaxSegments &&
                   datagrams[i + run].iov_len == segment && bytes + segment <= kMaxSegmentedBytes) {
                bytes += segment;
                ++run;
            }
            messages[n] = {};
            messages[n].msg_hdr.msg_iov = const_cast<iovec*>(datagrams + i);
            messages[n].msg_hdr.msg_iovlen = run;
            if (to) {
                messages[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(to);
                messages[n].msg_hdr.msg_namelen = toLength;
            }
            if (run > 1) {
                messages[n].msg_hdr.msg_control = control[n];
                messages[n].msg_hdr.msg_controllen = sizeof control[n];
                cmsghdr* c = CMSG_FIRSTHDR(&messages[n].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto size = static_cast<std::uint16_t>(segment);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            perMessage[n] = run;
            i += run;
        }
        int done = ::sendmmsg(fd, messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (perMessage[0] > 1 && (e == EIO || e == EINVAL)) {
                // EIO: the device cannot segment at all; EINVAL: not this run (a segment
                // larger than the path takes, which a plain send reports as EMSGSIZE).
                if (e == EIO) segmenting_ = false;
                plain = true;
                continue;
            }
            return sent ? static_cast<long>(sent) : -e;
        }
        plain = false;
        for (int k = 0; k < done; ++k) sent += perMessage[k];
        if (static_cast<std::size_t>(done) < n) break;
    }
    return static_cast<long>(sent);
}

long UdpBatch::receive(int fd, const sockaddr_storage* from) {
    received_.clear();
    if (storage_.empty()) {
        storage_.resize(slots_ * slotSize);
        messages_.resize(slots_);
        vectors_.resize(slots_);
        senders_.resize(slots_);
        control_.resize(slots_);
    }
    auto& messages = messages_;
    for (std::size_t i = 0; i < slots_; ++i) {
        vectors_[i] = {storage_.data() + i * slotSize, slotSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors_[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control_[i].bytes;
        messages[i].msg_hdr.msg_controllen = sizeof control_[i].bytes;
        if (from) {
            messages[i].msg_hdr.msg_name = &senders_[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders_[i];
        }
    }
    int n;
    do n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (int i = 0; i < n; ++i) {
        const auto& h = messages[i].msg_hdr;
        // Empty and cut-off datagrams are nobody's; neither are those of other senders.
        if (messages[i].msg_len == 0 || (h.msg_flags & MSG_TRUNC) || (from && !sameHostAndPort(senders_[i], *from))) continue;
        std::size_t segment = messages[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            }
        std::uint8_t* base = storage_.data() + static_cast<std::size_t>(i) * slotSize;
        for (std::size_t offset = 0; offset < messages[i].msg_len; offset += segment)
            received_.push_back({base + offset, std::min<std::size_t>(segment, messages[i].msg_len - offset)});
    }
    return static_cast<long>(received_.size());
}

socklen_t socketAddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

bool sameHostAndPort(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (!sameHost(a, b)) return false;
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_port == reinterpret_cast<const sockaddr_in&>(b).sin_port;
    return reinterpret_cast<const sockaddr_in6&>(a).sin6_port == reinterpret_cast<const sockaddr_in6&>(b).sin6_port;
}

int openPeerSocket(const sockaddr_storage& peer, const std::string& interface) {
    const socklen_t length = socketAddressLength(peer);
    auto open = [&]() -> UniqueFd {
        UniqueFd fd(::socket(peer.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd && !interface.empty() &&
            ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size() + 1)) != 0)
            return UniqueFd();
        return fd;
    };
    // A connected socket of its own says which address the kernel sends from; the real one is
    // bound there and never connected.
    UniqueFd probe = open();
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&peer), length) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return -errno;
    if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
    else reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
    UniqueFd fd = open();
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), localLength) != 0) return -errno;
    return fd.release();
}

// A process may open a socket in another namespace, as tests do. Asking which one takes
// CAP_NET_ADMIN; without it the socket is made where the thread is.
UniqueFd openSocketBeside(int other, int family) {
    const int type = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    UniqueFd theirs(::ioctl(other, SIOCGSKNS));
    struct stat a {}, b {};
    if (!theirs || ::fstat(theirs.get(), &a) != 0 || ::stat("/proc/thread-self/ns/net", &b) != 0 ||
        (a.st_dev == b.st_dev && a.st_ino == b.st_ino))
        return UniqueFd(::socket(family, type, 0));
    // On a thread of its own: a queue's thread never changes namespace.
    UniqueFd fd;
    int error = EAGAIN;
    try {
        std::thread([&] {
            if (::setns(theirs.get(), CLONE_NEWNET) == 0) fd.reset(::socket(family, type, 0));
            error = fd ? 0 : errno;
        }).join();
    } catch (const std::system_error&) {
    }
    errno = error;
    return fd;
}

int routeToPeer(int fd, const sockaddr_storage& peer) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char device[IFNAMSIZ + 1] = {};
    socklen_t deviceLength = sizeof device - 1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &deviceLength) != 0)
        return errno;
    if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
    else reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
    // Connecting asks the kernel for a route from where the socket sends; nothing is sent.
    UniqueFd probe = openSocketBeside(fd, local.ss_family);
    if (!probe || (device[0] && ::setsockopt(probe.get(), SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device) + 1)) != 0) ||
        ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&peer), socketAddressLength(peer)) != 0)
        return errno;
    return 0;
}

bool ignoreReportedPathMtu(int fd, int family) {
    // IPv4 keeps the don't-fragment bit (which the interface mode would drop) and ignores the
    // learned path MTU; IPv6 takes no packet-too-big at all.
    int v4 = IP_PMTUDISC_PROBE, v6 = IPV6_PMTUDISC_INTERFACE;
    if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4) != 0) return false;
    return family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) == 0;
}

namespace {

// A v4-mapped IPv6 address as the IPv4 address it stands for; others as they are.
sockaddr_storage unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return out;
}

}  // namespace

std::size_t ipUdpHeaderLength(const sockaddr_storage& peer) { return unmapped(peer).ss_family == AF_INET ? 28 : 48; }

int linkMtu(int fd, const sockaddr_storage& peer) {
    constexpr int kMinimum = 1280;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return kMinimum;
    ifreq request{};
    // A link-local end names its interface; any other is routed, and the kernel says where to.
    if (local.ss_family == AF_INET6) request.ifr_ifindex = int(reinterpret_cast<const sockaddr_in6&>(local).sin6_scope_id);
    if (!request.ifr_ifindex && peer.ss_family == AF_INET6)
        request.ifr_ifindex = int(reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id);
    if (!request.ifr_ifindex)
        if (auto address = NetlinkAddress::fromSocketAddress(unmapped(peer)))
            if (auto route = netlinkRouteLookup(*address)) request.ifr_ifindex = int(route->outputInterface);
    // The name and the MTU are asked through the socket, in its namespace.
    if (!request.ifr_ifindex || ::ioctl(fd, SIOCGIFNAME, &request) != 0 || ::ioctl(fd, SIOCGIFMTU, &request) != 0 ||
        request.ifr_mtu <= 0)
        return kMinimum;
    return request.ifr_mtu;
}

}  // namespace tandrel
