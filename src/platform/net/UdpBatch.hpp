#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Handle.hpp"

namespace tandrel {

// Batched datagram I/O on a UDP socket that talks to one peer. Sends hand the kernel runs of
// equal-length datagrams as one segmented send (UDP GSO) and receives take coalesced runs (UDP
// GRO), so a batch crosses the network stack a few times instead of once per datagram. Where the
// kernel or the device cannot, it falls back to one datagram per message on its own.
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

    // Sends datagrams in order, to the given address unless the socket is connected; stops at
    // the first that cannot go. Returns how many went, or -errno when the first could not; an
    // error after some went is left for the next call.
    long send(int fd, const iovec* datagrams, std::size_t count, const sockaddr_storage* to = nullptr);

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

// A UDP socket for one peer that is never connected: the kernel hands a connected socket every
// ICMP error quoting its addresses and ports, which anyone on the path can forge, in place of its
// next send or receive; an unconnected one hears none. It is bound to the address (and port, when
// given) the kernel would send to the peer from, on the interface when one is named. Its sends
// name the peer and its receives keep the peer's datagrams only. -errno when it cannot be made.
int openPeerSocket(const sockaddr_storage& peer, const std::string& interface = {});

// A UDP socket of the family in the same network namespace as the other socket, which need not be
// the calling thread's.
UniqueFd openSocketBeside(int other, int family);

// Whether the kernel would route a send of the socket to the peer now, from the socket's address
// and device: 0, or why not (isNoRouteSend for a way that is gone).
int routeToPeer(int fd, const sockaddr_storage& peer);

// The length of a socket address of the family.
socklen_t socketAddressLength(const sockaddr_storage& address);
// Whether two addresses of one family name the same host, and the same port of it.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b);
bool sameHostAndPort(const sockaddr_storage& a, const sockaddr_storage& b);

// An error of a send that says the host has no way to the peer for now: no route, the link or
// the local address gone.
inline bool isNoRouteSend(int e) {
    switch (e) {
        case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN: case EHOSTDOWN: case ENONET: case EADDRNOTAVAIL: return true;
        default: return false;
    }
}

// An error of a send that the host itself refused: what was sent is lost, as on a path that lost
// it. A filter's refusal (EPERM, EACCES: a rate limit refuses one send and passes the next) and
// EINVAL say nothing of the way to the peer; only no route does (isNoRouteSend).
inline bool isRefusedSend(int e) { return isNoRouteSend(e) || e == EPERM || e == EACCES || e == EINVAL; }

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
