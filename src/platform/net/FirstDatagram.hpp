#pragma once

#include <sys/socket.h>

#include "platform/Bytes.hpp"
#include "platform/Handle.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// A UDP socket where a listener waits for its one peer, bound to local (port 0 picks a free
// one), that reports the address each datagram was sent to. -errno when it cannot be made.
[[nodiscard]] int openUdpListeningSocket(const sockaddr_storage& local);

// The first datagram a listening socket took, and the socket its sender is answered over.
//
// A socket bound to the wildcard address answers from whichever address the kernel prefers for
// the peer; on a link with several addresses (a link-local one of our own beside the kernel's)
// that need not be the one the peer sent to, and a peer rightly drops datagrams from an address
// it did not send to. So the conversation goes on over a socket bound where the peer reached us.
struct FirstDatagram {
    // Bound to the address and port the datagram was sent to; never connected.
    UniqueFd socket;
    sockaddr_storage peer{};
    Bytes data;

    // Reads the next datagram waiting on a socket from openUdpListeningSocket (EAGAIN when none
    // waits). The listening socket is left open for its owner to close; what else waits in it
    // is lost with it.
    [[nodiscard]] static Result<FirstDatagram> take(int listening);
};

}  // namespace tandrel
