#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "platform/Bytes.hpp"
#include "platform/Handle.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// A UDP socket where a listener waits for its one peer, bound to local (port 0 picks a free
// one), that reports the address each datagram was sent to. -errno when it cannot be made.
[[nodiscard]] int openUdpListeningSocket(const sockaddr_storage& local);

// Whether a datagram can open a handshake: what a listener commits to a peer for. Anyone can
// send either, so a listener still waits on when the handshake it opens fails.
//
// A QUIC Initial packet of a version we speak, of the size a client's first datagram must have.
[[nodiscard]] bool isQuicInitial(ByteView datagram);
// A datagram that begins with a DTLS record holding the first fragment of a ClientHello.
[[nodiscard]] bool isDtlsClientHello(ByteView datagram);

// The first datagram a listening socket took, and the socket its sender is answered over.
//
// A socket bound to the wildcard address answers from whichever address the kernel prefers for
// the peer; on a link with several addresses (a link-local one of our own beside the kernel's)
// that need not be the one the peer sent to, and a peer rightly drops datagrams from an address
// it did not send to. So the conversation goes on over a socket bound where the peer reached us.
//
// That socket is connected to the peer: the kernel gives it the peer's datagrams alone and the
// listening socket all others, so that the listener takes further peers while the first's
// handshake runs.
struct FirstDatagram {
    // Bound to the address and port the datagram was sent to, and connected to the peer.
    UniqueFd socket;
    sockaddr_storage peer{};
    // Where the datagram was sent: the listening socket's port, and its address or, when that
    // is the wildcard, the one the kernel said the datagram reached.
    sockaddr_storage local{};
    Bytes data;

    using Opens = bool (*)(ByteView datagram);
    // Whether a sender has a socket of its own already: what it sent before is dropped.
    using Known = std::function<bool(const sockaddr_storage& sender)>;

    // Reads the datagrams waiting on a socket from openUdpListeningSocket up to the first that
    // opens a handshake; the others are dropped and counted in skipped, and those of known
    // senders dropped uncounted. EAGAIN when none waits, or when a run of others ends the call
    // early (for the caller to wait again, so that a flood never holds its queue). No socket
    // is made for it yet: answerFrom does that.
    [[nodiscard]] static Result<FirstDatagram> receive(int listening, Opens opens, std::uint64_t& skipped, const Known& known = {});
    // Makes the socket its sender is answered over, beside the listening socket, which is left
    // open for its owner.
    [[nodiscard]] Result<void> answerFrom(int listening);
    // Both at once.
    [[nodiscard]] static Result<FirstDatagram> take(int listening, Opens opens, std::uint64_t& skipped, const Known& known = {});
};

// A taken socket, once its listener is gone, takes its peer's datagrams unconnected as the
// peer's own socket does: ICMP errors anyone can send about the pair are not reported to it.
void disconnectFromPeer(int fd);

}  // namespace tandrel
