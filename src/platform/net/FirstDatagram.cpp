#include "platform/net/FirstDatagram.hpp"

#include <netinet/in.h>

#include <ngtcp2/ngtcp2.h>

#include <cerrno>
#include <cstring>

#include "platform/net/UdpBatch.hpp"

namespace tandrel {

namespace {

// Datagrams that open no handshake one receive() drops before it lets its caller wait again.
constexpr int kSkipsPerTake = 64;

std::uint32_t bigEndian(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool reportDestinations(int fd, int family, int on) {
    if (family == AF_INET6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

bool unspecified(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// The address the datagram was sent to, with the listening socket's port; false when the
// message does not say.
bool destination(msghdr& message, sockaddr_storage& local) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (local.ss_family == AF_INET6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            auto& a = reinterpret_cast<sockaddr_in6&>(local);
            a.sin6_addr = info.ipi6_addr;
            // The same link-local address may be on several links: the one it came in on.
            a.sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
            return true;
        }
        if (local.ss_family == AF_INET && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            reinterpret_cast<sockaddr_in&>(local).sin_addr = info.ipi_addr;
            return true;
        }
    }
    return false;
}

}  // namespace

bool isQuicInitial(ByteView datagram) {
    // ngtcp2 reads the header as its server would a new connection's: a long header of a
    // version it speaks, connection IDs of legal lengths, in a datagram of at least 1200 bytes.
    ngtcp2_pkt_hd header;
    return ngtcp2_accept(&header, datagram.data(), datagram.size()) == 0 && header.type == NGTCP2_PKT_INITIAL;
}

bool isDtlsClientHello(ByteView datagram) {
    // A record header (type, version, epoch, sequence number, length), a handshake header (type,
    // length, message sequence, fragment offset and length), then the client's version.
    constexpr std::size_t kRecord = 13, kHandshake = 12;
    const std::uint8_t* d = datagram.data();
    const std::size_t n = datagram.size();
    if (n < kRecord + kHandshake + 2) return false;
    const bool dtlsVersion = d[1] == 0xfe && (d[2] == 0xff || d[2] == 0xfd || d[2] == 0xfc);
    const std::size_t record = bigEndian(d + 11, 2);
    if (d[0] != 22 || !dtlsVersion || bigEndian(d + 3, 2) != 0 || record < kHandshake + 2 || record > n - kRecord) return false;
    const std::uint8_t* h = d + kRecord;
    const std::size_t message = bigEndian(h + 1, 3), offset = bigEndian(h + 6, 3), fragment = bigEndian(h + 9, 3);
    return h[0] == 1 && offset == 0 && fragment == record - kHandshake && fragment <= message && h[kHandshake] == 0xfe;
}

void disconnectFromPeer(int fd) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspecified, sizeof unspecified);
}

int openUdpListeningSocket(const sockaddr_storage& local) {
    UniqueFd fd(::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || !reportDestinations(fd.get(), local.ss_family, 1) ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), socketAddressLength(local)) != 0)
        return -errno;
    return fd.release();
}

Result<FirstDatagram> FirstDatagram::receive(int listening, Opens opens, std::uint64_t& skipped, const Known& known) {
    FirstDatagram first;
    first.data.resize(65536);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    for (int skips = 0;; ++skips) {
        if (skips == kSkipsPerTake) return posixError(EAGAIN);
        iovec vector{first.data.data(), first.data.size()};
        message = msghdr{};
        message.msg_name = &first.peer;
        message.msg_namelen = sizeof first.peer;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        do n = ::recvmsg(listening, &message, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0) return posixError(errno);
        // Sent before its sender's socket was connected: that socket has the rest.
        if (known && known(first.peer)) continue;
        if (!(message.msg_flags & MSG_TRUNC) && opens(ByteView(first.data.data(), std::size_t(n)))) {
            first.data.resize(std::size_t(n));
            first.data.shrink_to_fit();
            break;
        }
        ++skipped;
    }
    socklen_t length = sizeof first.local;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&first.local), &length) != 0) return posixError(errno);
    // Bound to one address, the listening socket answers from there already; when the kernel
    // did not say where the datagram went, the socket answers as the listening one would.
    if (unspecified(first.local)) (void)destination(message, first.local);
    return first;
}

Result<void> FirstDatagram::answerFrom(int listening) {
    UniqueFd fd = openSocketBeside(listening, local.ss_family);
    if (!fd) return posixError(errno);
    // Both sockets hold the port until the listening one closes; the connected one wins its
    // peer's datagrams. The listening socket allows it only now, after its bind: no socket
    // bound to "any free port" is ever given a port another of ours holds. Until the connect,
    // the new socket may take a datagram of another sender, which its connection drops and
    // that sender sends again.
    int on = 1;
    if (::setsockopt(listening, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), socketAddressLength(local)) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), socketAddressLength(peer)) != 0)
        return posixError(errno);
    socket = std::move(fd);
    return {};
}

Result<FirstDatagram> FirstDatagram::take(int listening, Opens opens, std::uint64_t& skipped, const Known& known) {
    auto first = receive(listening, opens, skipped, known);
    if (!first.ok()) return first;
    if (auto answered = first.value().answerFrom(listening); !answered.ok()) return answered.error();
    return first;
}

}  // namespace tandrel
