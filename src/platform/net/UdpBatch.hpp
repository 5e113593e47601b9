#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel {

// Batched datagram I/O on a connected UDP socket. Sends hand the kernel runs of equal-length
// datagrams as one segmented send (UDP GSO) and receives take coalesced runs (UDP GRO), so a
// batch crosses the network stack a few times instead of once per datagram. Where the kernel
// or the device cannot, it falls back to one datagram per message on its own.
class UdpBatch {
public:
    // Receive buffers large enough for one coalesced run each.
    static constexpr std::size_t slotSize = 65536;

    struct Datagram {
        std::uint8_t* data;
        std::size_t length;
    };

    // Asks the kernel for coalesced receives; harmless where it cannot.
    static void enableCoalescing(int fd);

    explicit UdpBatch(std::size_t receiveSlots);

    // Sends datagrams in order; stops at the first that cannot go. Returns how many went, or
    // -errno when the first could not; an error after some went is left for the next call.
    long send(int fd, const iovec* datagrams, std::size_t count);

    // One non-blocking receive: the datagrams that came, split at the segment size, from the
    // peer only when from is given (an unconnected socket may hold others). -errno on failure.
    long receive(int fd, const sockaddr_storage* from);
    const std::vector<Datagram>& received() const { return received_; }

private:
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };

    bool segmenting_ = true;
    std::vector<std::uint8_t> storage_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> senders_;
    std::vector<Control> control_;
    std::size_t slots_;
    std::vector<Datagram> received_;
};

// An error a connected UDP socket reports for an ICMP message about an earlier datagram: every
// unreachable code, a parameter problem, fragmentation needed or packet too big. Anyone on the
// path can forge one: once the peer is authenticated it decides nothing, and the protocol's own
// timeouts tell whether the path is gone. EMSGSIZE may also be a send's own; the send that
// returned it as a report goes again.
inline bool isReportedPathError(int e) {
    switch (e) {
        case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN: case ENONET: case ENOPROTOOPT:
        case EPROTO: case EACCES: case EOPNOTSUPP: case EMSGSIZE: return true;
        default: return false;
    }
}

// Datagrams of a tunnel leave whole (IPv4's don't-fragment bit; IPv6 never fragments on the way)
// and are sized from the link, never from a path MTU the kernel learned from ICMP, which anyone
// on the link can forge: sends take the outgoing interface's MTU, and IPv6 reports of a smaller
// path are not even taken. An IPv6 socket is set for IPv4 too (mapped addresses).
bool ignoreReportedPathMtu(int fd, int family);

// The MTU of the interface a connected socket sends through to its peer, as the kernel routes
// it (a link-local end names its own); 1280 (the least any IPv6 link carries) when it cannot tell.
int linkMtu(int fd, const sockaddr_storage& peer);

// The IP and UDP headers of a datagram to the peer: 28 bytes for IPv4 (a mapped address too),
// 48 for IPv6.
std::size_t ipUdpHeaderLength(const sockaddr_storage& peer);

}  // namespace tandrel
