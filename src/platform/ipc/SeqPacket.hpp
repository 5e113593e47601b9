#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

// Process identity as the kernel vouches for it (SO_PEERCRED or SCM_CREDENTIALS).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Supplementary groups, taken from the socket with the rest (SO_PEERGROUPS); empty where
    // the kernel gave none.
    std::vector<gid_t> groups;
    bool operator==(const PeerCredentials&) const = default;
};

// One datagram of an AF_UNIX SOCK_SEQPACKET socket with what came beside it.
struct SeqPacket {
    Bytes data;
    std::vector<UniqueFd> fds;
    std::optional<PeerCredentials> credentials;
};

namespace seqpacket {

// Every call is non-blocking per call (MSG_DONTWAIT): descriptors that a peer handed over
// share their file status flags with the peer, so O_NONBLOCK is never set on them.

// Sends one datagram. Ok(true) when sent, Ok(false) when the socket buffer is full.
Result<bool> send(int fd, ByteView data, std::span<const int> fds, bool withCredentials);

// Receives one datagram of at most maxSize bytes and maxFds descriptors. Absent when nothing
// is waiting. A closed peer is connectionInterrupted; a datagram or descriptor list that did
// not fit is protocolError (its descriptors are closed).
Result<std::optional<SeqPacket>> receive(int fd, std::size_t maxSize, std::size_t maxFds);
// The same into a caller's scratch buffer that outlives the call (a datagram of scratch.size()
// bytes or more did not fit), so that a receive clears and allocates nothing beyond its bytes.
Result<std::optional<SeqPacket>> receive(int fd, std::span<std::uint8_t> scratch, std::size_t maxFds);

// Receives up to scratch.size() / capacity datagrams of at most capacity - 1 bytes each in one
// system call, appending them to out. Ok(true) when fewer were waiting, so the socket is
// drained. An error ends the connection after the datagrams already appended.
Result<bool> receiveMany(int fd, std::span<std::uint8_t> scratch, std::size_t capacity, std::size_t maxFds,
                         std::vector<SeqPacket>& out);

bool isUnixSeqPacketSocket(int fd);
std::optional<PeerCredentials> peerCredentials(int fd);
PeerCredentials ownCredentials();

Result<std::pair<UniqueFd, UniqueFd>> socketPair();
// Passing credentials needs the receiving end to ask for them.
void enableCredentialPassing(int fd);

}  // namespace seqpacket
}  // namespace tandrel
