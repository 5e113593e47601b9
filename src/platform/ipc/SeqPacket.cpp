/*
 * Sends and receives whole messages over Unix seqpacket sockets, with descriptors and sender
 * credentials travelling as control data beside the bytes. Neither direction blocks: a full or an
 * empty socket is reported as a value, not an error, so the caller can wait and try again. The
 * single receive is a batch of one built on receiveMany(), which does the unpacking and the limit
 * checks. The other functions check, create and configure sockets and tell who is at the other
 * end.
 */
#include "platform/ipc/SeqPacket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/IpcError.hpp"

#ifndef SO_PEERGROUPS
// Needed only where the headers lack the name. A kernel that does not know the option makes the
// call in peerCredentials() fail, which leaves the groups empty.
#define SO_PEERGROUPS 59
#endif

namespace tandrel::seqpacket {

namespace {

constexpr std::size_t kMaxFdsPerPacket = 32;

bool isDisconnect(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ECONNREFUSED; }

}  // namespace

// True means sent; false means the socket has no room now and nothing went out. A seqpacket
// message is sent whole or not at all, so there is no partial length to continue from.
Result<bool> send(int fd, ByteView data, std::span<const int> fds, bool withCredentials) {
    if (fds.size() > kMaxFdsPerPacket) return ipcError(IpcErrorCode::invalidInput, "Too many descriptors in one message.");
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerPacket) + CMSG_SPACE(sizeof(ucred))];
    std::memset(control, 0, sizeof(control));
    std::size_t used = 0;
    if (!fds.empty() || withCredentials) {
        msg.msg_control = control;
        // CMSG_NXTHDR needs the full buffer size to see that a second header fits. The length is
        // cut to the bytes really used before sending.
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (!fds.empty()) {
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            used += CMSG_SPACE(sizeof(int) * fds.size());
            c = CMSG_NXTHDR(&msg, c);
        }
        if (withCredentials) {
            ucred cred{getpid(), getuid(), getgid()};
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof(ucred));
            std::memcpy(CMSG_DATA(c), &cred, sizeof(cred));
            used += CMSG_SPACE(sizeof(ucred));
        }
        msg.msg_controllen = used;
    }
    for (;;) {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into EPIPE, which is then reported as an
        // interrupted connection.
        ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        int e = errno;
        if (isDisconnect(e)) return ipcError(IpcErrorCode::connectionInterrupted);
        return ipcError(IpcErrorCode::connectionInterrupted, std::string("sendmsg: ") + std::strerror(e));
    }
}

Result<std::optional<SeqPacket>> receive(int fd, std::size_t maxSize, std::size_t maxFds) {
    Bytes scratch(maxSize + 1);
    return receive(fd, scratch, maxFds);
}

// With the whole scratch as capacity there is room for one packet, so none beyond the returned one
// is taken off the socket. An empty optional means that nothing is waiting.
Result<std::optional<SeqPacket>> receive(int fd, std::span<std::uint8_t> scratch, std::size_t maxFds) {
    std::vector<SeqPacket> out;
    auto drained = receiveMany(fd, scratch, scratch.size(), maxFds, out);
    if (!out.empty()) return std::optional<SeqPacket>(std::move(out.front()));
    if (!drained.ok()) return drained.error();
    return std::optional<SeqPacket>();
}

// Returns true when the socket had no more to give and false when the batch was full: 16 received
// of 16 gives false, 5 of 16 gives true. Packets read before an error are already in out and stay
// valid, so look there even when this fails.
Result<bool> receiveMany(int fd, std::span<std::uint8_t> scratch, std::size_t capacity, std::size_t maxFds,
                         std::vector<SeqPacket>& out) {
    constexpr std::size_t kMaxBatch = 16;
    struct alignas(cmsghdr) Control {
        char bytes[CMSG_SPACE(sizeof(int) * kMaxFdsPerPacket) + CMSG_SPACE(sizeof(ucred))];
    };
    // Each packet gets its own slice of scratch: 64 KiB with a capacity of 16 KiB takes up to 4 at
    // a time. capacity must not be zero.
    const std::size_t count = std::min(kMaxBatch, scratch.size() / capacity);
    if (count == 0) return ipcError(IpcErrorCode::invalidInput, "No room to receive into.");
    iovec iov[kMaxBatch];
    mmsghdr msgs[kMaxBatch];
    Control control[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {scratch.data() + i * capacity, capacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = &control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(Control);
    }
    int received;
    for (;;) {
        // MSG_CMSG_CLOEXEC marks descriptors as they arrive, leaving no gap in which another
        // thread's fork and exec could inherit them.
        received = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (received >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return ipcError(IpcErrorCode::connectionInterrupted, std::string("recvmsg: ") + std::strerror(errno));
    }
    std::optional<Error> failure;
    for (int i = 0; i < received; ++i) {
        msghdr& msg = msgs[i].msg_hdr;
        SeqPacket packet;
        // Take ownership of every descriptor first so that nothing leaks on a refusal below.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_RIGHTS) {
                // cmsg_len includes the header. For three descriptors of 4 bytes, 12 bytes remain
                // after it, which gives 3.
                std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < n; ++k) {
                    int fdReceived;
                    std::memcpy(&fdReceived, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                    packet.fds.emplace_back(fdReceived);
                }
            } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                // This control message carries no groups, so they stay empty; peerCredentials()
                // asks the socket for them.
                packet.credentials = PeerCredentials{cred.pid, cred.uid, cred.gid, {}};
            }
        }
        if (failure) continue;  // only closing the descriptors of what follows an error
        const std::size_t n = msgs[i].msg_len;
        if (n == 0 && packet.fds.empty() && !(msg.msg_flags & MSG_TRUNC)) {
            // A zero-length datagram never comes from this layer; on a seqpacket socket a zero
            // read with nothing beside it is the peer closing.
            failure = ipcError(IpcErrorCode::connectionInterrupted);
        } else if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
            // Cut control data ends here too, since descriptors may then be missing from the
            // packet.
            failure = ipcError(IpcErrorCode::protocolError, "Oversized IPC packet.");
        } else if (packet.fds.size() > maxFds) {
            failure = ipcError(IpcErrorCode::protocolError, "Too many descriptors in one IPC packet.");
        } else {
            auto* bytes = static_cast<std::uint8_t*>(iov[i].iov_base);
            packet.data.assign(bytes, bytes + n);
            out.push_back(std::move(packet));
        }
    }
    if (failure) return *failure;
    return static_cast<std::size_t>(received) < count;
}

bool isUnixSeqPacketSocket(int fd) {
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
    len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
    PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
    // Both come from the credentials the socket holds since connect, so no later process
    // with the peer's pid can lend its groups.
    std::vector<gid_t> groups(64);
    while (true) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        // ERANGE comes with the size needed: for 100 groups, 400 bytes come back and the vector
        // grows from 64 to 100. Any other error, or a size that is no larger, ends the loop with
        // no groups, so an empty list can also mean unknown.
        if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) break;
        groups.resize(size / sizeof(gid_t));
    }
    return peer;
}

PeerCredentials ownCredentials() { return PeerCredentials{getpid(), getuid(), getgid(), {}}; }

Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return ipcError(IpcErrorCode::connectionInvalid, std::string("socketpair: ") + std::strerror(errno));
    }
    return std::make_pair(UniqueFd(sv[0]), UniqueFd(sv[1]));
}

// Belongs on the receiving socket: without it the kernel delivers no sender credentials for
// receiveMany() to pick up.
void enableCredentialPassing(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
}

}  // namespace tandrel::seqpacket
