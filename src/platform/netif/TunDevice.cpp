/*
 * Creates and configures a Linux TUN interface through /dev/net/tun and route netlink, then reads
 * and writes its packets. create opens the device, sets address, MTU and queue length, and last
 * brings the link up and waits until the kernel accepts packets for the addresses. With the
 * offload header on, readBatch cuts large TCP packets into segments and writeBatch joins segments
 * into large writes, both through the TCP coalescing functions. Between calls, readBatch keeps the
 * layout of the last large packet and a guess whether the next one comes alone.
 */
#include "platform/netif/TunDevice.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netlink/addr.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/inet6.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/netif/TcpCoalescing.hpp"

namespace tandrel {

namespace {

// This and the next three structs release their libnl object when the scope ends, so the early
// returns below need no cleanup. An allocation can fail, which leaves the pointer null for the
// caller to test.
struct NlSocket {
    nl_sock* sock = nl_socket_alloc();
    ~NlSocket() {
        if (sock) nl_socket_free(sock);
    }
};
struct NlLink {
    rtnl_link* link = nullptr;
    ~NlLink() {
        if (link) rtnl_link_put(link);
    }
};
struct NlAddr {
    rtnl_addr* addr = rtnl_addr_alloc();
    ~NlAddr() {
        if (addr) rtnl_addr_put(addr);
    }
};
struct NlAddress {
    nl_addr* a = nullptr;
    ~NlAddress() {
        if (a) nl_addr_put(a);
    }
};

// The kernel's virtio-net header (its own header cannot be included from C++), in host order.
struct VirtioNetHeader {
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;
    std::uint16_t gsoSize;
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
};
// The kernel puts exactly this many bytes before each packet when IFF_VNET_HDR is set, so padding
// here would shift all packet data.
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::size_t kIPv6TcpMinimum = 60;

// Netlink failures all carry the code EIO; which step failed and why is told by the text alone.
Error netlinkError(const char* step, int rc) {
    return Error(kPosixErrorDomain, EIO, std::string(step) + ": " + nl_geterror(rc));
}

int openRouteQuery() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // The timeout keeps a query whose answer never comes from blocking its caller for more than a
    // second. The caller owns the descriptor, which is negative on failure.
    timeval timeout{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::optional<Error> changeLinkOf(unsigned index, const std::function<void(rtnl_link*)>& set) {
    NlSocket sk;
    if (!sk.sock) return posixError(ENOMEM);
    if (int rc = nl_connect(sk.sock, NETLINK_ROUTE); rc < 0) return netlinkError("netlink connect", rc);
    NlLink current;
    if (int rc = rtnl_link_get_kernel(sk.sock, static_cast<int>(index), nullptr, &current.link); rc < 0)
        return netlinkError("link lookup", rc);
    // The change starts from an empty link object, so that just the attributes set by the callback
    // are asked for and the rest of the link stays as it is.
    NlLink change;
    change.link = rtnl_link_alloc();
    set(change.link);
    if (int rc = rtnl_link_change(sk.sock, current.link, change.link, 0); rc < 0) return netlinkError("link change", rc);
    return std::nullopt;
}

// Whether the kernel takes a packet for address that arrives on the interface as its own: asks
// it for the route such a packet would take, which is local only once the address's local route
// is in. Until then the packet matches the prefix route and is dropped as not ours.
bool acceptsPacketsFor(int nl, unsigned index, const std::array<std::uint8_t, 16>& address) {
    // attributes has room for exactly the two added below, 16 bytes of address and 4 of interface
    // index. A further attribute needs a larger array.
    struct {
        nlmsghdr header;
        rtmsg route;
        alignas(NLMSG_ALIGNTO) std::uint8_t attributes[RTA_SPACE(16) + RTA_SPACE(4)];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = AF_INET6;
    request.route.rtm_dst_len = 128;
    // Writes at the aligned end of the message and then advances nlmsg_len, which thus serves as
    // both write position and final size.
    auto add = [&](unsigned short type, const void* data, std::size_t n) {
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        std::memcpy(RTA_DATA(a), data, n);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(n);
    };
    const std::uint32_t iif = index;
    add(RTA_DST, address.data(), address.size());
    // With an input interface given, the kernel looks the route up as for a packet arriving there,
    // not for one it would send itself.
    add(RTA_IIF, &iif, sizeof iif);
    if (::send(nl, &request, request.header.nlmsg_len, 0) < 0) return false;
    alignas(nlmsghdr) std::uint8_t reply[4096];
    ssize_t n = ::recv(nl, reply, sizeof reply, 0);
    if (n < ssize_t(NLMSG_LENGTH(sizeof(rtmsg)))) return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    // An error answer has another message type and so counts as not accepted, like a failed send
    // or a timeout.
    return h->nlmsg_type == RTM_NEWROUTE && static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
}

// Waits, bounded, until the kernel takes packets for every address, woken by its address and
// route events; the first address it does not take by then.
const std::array<std::uint8_t, 16>* waitUntilAccepting(int events, unsigned index,
                                                       const std::vector<std::array<std::uint8_t, 16>>& addresses,
                                                       std::chrono::milliseconds bound) {
    if (addresses.empty()) return nullptr;
    UniqueFd query(openRouteQuery());
    // Without a query socket nothing can be confirmed, so the first address is reported as not
    // accepted.
    if (query.get() < 0) return &addresses.front();
    // One deadline covers all addresses together; the bound does not start anew for each.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& address : addresses) {
        // The kernel is asked before the clock is read, so even a bound of zero gives an address
        // one chance.
        while (!acceptsPacketsFor(query.get(), index, address)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return &address;
            // An event wakes the wait; the short cap covers a change that sent none.
            pollfd p{events, POLLIN, 0};
            if (events >= 0 && ::poll(&p, 1, int(std::min<std::int64_t>(left.count(), 20))) > 0) {
                std::uint8_t drain[8192];
                // Empties the socket so that the next poll waits for something new. The contents
                // do not matter, since the route query above decides.
                while (::recv(events, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
            } else if (events < 0) {
                ::usleep(1000);
            }
        }
    }
    return nullptr;
}

std::string addressText(const std::array<std::uint8_t, 16>& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

Error notTakingError(const std::string& name, const std::string& address, std::chrono::milliseconds bound) {
    return Error(kPosixErrorDomain, ETIMEDOUT,
                 name + ": the kernel did not take packets for " + address + " within " + std::to_string(bound.count()) +
                     " ms of the link coming up");
}

}  // namespace

std::optional<Error> TunLink::setUp() const {
    return changeLinkOf(index, [](rtnl_link* link) { rtnl_link_set_flags(link, IFF_UP); });
}

// Asks once without waiting. A link without addresses has nothing to wait for and counts as ready;
// a query that cannot be made counts as not ready.
bool TunLink::takesPackets() const {
    if (addresses.empty()) return true;
    UniqueFd query(openRouteQuery());
    if (query.get() < 0) return false;
    for (const auto& address : addresses)
        if (!acceptsPacketsFor(query.get(), index, address)) return false;
    return true;
}

Error TunLink::notTakingPacketsError(std::chrono::milliseconds bound) const {
    std::string missing;
    // Asks again to find the first address still refused. The bound goes into the text and is not
    // waited for here.
    UniqueFd query(openRouteQuery());
    for (const auto& address : addresses)
        if (query.get() < 0 || !acceptsPacketsFor(query.get(), index, address)) {
            missing = addressText(address);
            break;
        }
    return notTakingError(name, missing, bound);
}

std::optional<unsigned> prefixLengthOfNetmask(const std::array<std::uint8_t, 16>& netmask) {
    unsigned ones = 0;
    // Once a zero bit is seen, a later one makes the mask invalid: a byte 0xFD (11111101) yields
    // no length. Eight bytes of 0xFF followed by zeros give 64.
    bool zeroSeen = false;
    for (auto byte : netmask)
        for (int bit = 7; bit >= 0; --bit) {
            bool one = (byte >> bit) & 1;
            if (one && zeroSeen) return std::nullopt;
            if (one) ++ones;
            else zeroSeen = true;
        }
    return ones;
}

Result<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& namePattern, bool offloadHeader) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return posixError(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloadHeader ? IFF_VNET_HDR : 0);
    // The structure is zeroed and one byte is left over, so the name stays terminated; a longer
    // pattern is cut to 15 characters.
    std::strncpy(ifr.ifr_name, namePattern.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return posixError(e);
    }
    // The kernel then hands over TCP segmentation-offload packets, which are cut up here, and
    // its queue of pending packets holds that many more bytes. Without it, reads stay whole.
    if (offloadHeader) ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO6);
    // The device owns the descriptor from here on, so the returns below close it. The kernel has
    // written the real name into ifr_name, for example tun0 for tun%d. Index and MTU are
    // provisional until the link lookup below.
    std::unique_ptr<TunDevice> device(new TunDevice(fd, ifr.ifr_name, 0, 1500, offloadHeader));

    NlSocket sk;
    if (!sk.sock) return posixError(ENOMEM);
    if (int rc = nl_connect(sk.sock, NETLINK_ROUTE); rc < 0) return netlinkError("netlink connect", rc);
    NlLink current;
    if (int rc = rtnl_link_get_kernel(sk.sock, 0, device->name_.c_str(), &current.link); rc < 0)
        return netlinkError("link lookup", rc);
    device->index_ = static_cast<unsigned>(rtnl_link_get_ifindex(current.link));
    device->mtu_ = rtnl_link_get_mtu(current.link);

    // Address generation off and multicast off before the link comes up, so that it never
    // sends solicitations or reports of its own into the tunnel.
    NlLink change;
    change.link = rtnl_link_alloc();
    rtnl_link_unset_flags(change.link, IFF_MULTICAST);
    rtnl_link_inet6_set_addr_gen_mode(change.link, rtnl_link_inet6_str2addrgenmode("none"));
    if (int rc = rtnl_link_change(sk.sock, current.link, change.link, 0); rc < 0) return netlinkError("link change", rc);
    return device;
}

std::optional<Error> TunDevice::bringUp(std::chrono::milliseconds bound) {
    if (fd_ < 0) return posixError(EBADF);
    // Subscribed before the link comes up, so no event of its addresses is missed.
    UniqueFd events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    // The events merely shorten the wait. Without the socket, waitUntilAccepting falls back to
    // asking at short intervals.
    if (events.get() >= 0) {
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
        if (::bind(events.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) events.reset();
    }
    if (auto e = link().setUp()) return e;
    // The kernel finishes setting an address up after the link comes up: a packet written before
    // then is dropped as not ours, so the interface is handed out once packets for it are taken.
    if (const auto* missing = waitUntilAccepting(events.get(), index_, addresses_, bound))
        return notTakingError(name_, addressText(*missing), bound);
    return std::nullopt;
}

std::optional<Error> TunDevice::changeLink(const std::function<void(rtnl_link*)>& set) {
    if (fd_ < 0) return posixError(EBADF);
    return changeLinkOf(index_, set);
}

std::optional<Error> TunDevice::addAddress(const std::array<std::uint8_t, 16>& address, unsigned prefixLength) {
    if (fd_ < 0) return posixError(EBADF);
    NlSocket sk;
    if (!sk.sock) return posixError(ENOMEM);
    if (int rc = nl_connect(sk.sock, NETLINK_ROUTE); rc < 0) return netlinkError("netlink connect", rc);
    NlAddr addr;
    NlAddress local;
    local.a = nl_addr_build(AF_INET6, address.data(), address.size());
    if (!addr.addr || !local.a) return posixError(ENOMEM);
    nl_addr_set_prefixlen(local.a, static_cast<int>(prefixLength));
    rtnl_addr_set_ifindex(addr.addr, static_cast<int>(index_));
    rtnl_addr_set_family(addr.addr, AF_INET6);
    if (int rc = rtnl_addr_set_local(addr.addr, local.a); rc < 0) return netlinkError("address", rc);
    rtnl_addr_set_prefixlen(addr.addr, static_cast<int>(prefixLength));
    // Without duplicate address detection the address does not stay tentative, a state in which
    // the kernel would not yet use it.
    rtnl_addr_set_flags(addr.addr, IFA_F_NODAD);
    if (int rc = rtnl_addr_add(sk.sock, addr.addr, 0); rc < 0) return netlinkError("address add", rc);
    // Recorded only after the kernel took it, since bringUp waits for each address in this list
    // and would time out on one that was refused.
    addresses_.push_back(address);
    return std::nullopt;
}

std::optional<Error> TunDevice::setMTU(std::uint32_t mtu) {
    auto e = changeLink([mtu](rtnl_link* link) { rtnl_link_set_mtu(link, mtu); });
    // The cached value follows the kernel's only on success, because readBatch sizes its reads by
    // it when there is no offload header.
    if (!e) mtu_ = mtu;
    return e;
}

std::optional<Error> TunDevice::setTxQueueLength(std::uint32_t length) {
    return changeLink([length](rtnl_link* link) { rtnl_link_set_txqlen(link, length); });
}

Result<std::unique_ptr<TunDevice>> TunDevice::create(const TunConfiguration& c) {
    auto device = open(c.namePattern, c.offloadHeader);
    if (!device.ok()) return device;
    // An error return here or below destroys the device, which closes its descriptor.
    if (auto e = device.value()->addAddress(c.address, c.prefixLength)) return *e;
    if (auto e = device.value()->setMTU(c.mtu)) return *e;
    if (c.txQueueLength)
        if (auto e = device.value()->setTxQueueLength(*c.txQueueLength)) return *e;
    // Comes last, as it waits just for the addresses added before it.
    if (auto e = device.value()->bringUp()) return *e;
    return device;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
    // Leaving -1 behind makes a second close harmless and lets the other methods answer EBADF
    // instead of using a number that may belong to another file by then.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Hands the device to a serial queue of its own, so the caller does not wait for the close. Null
// is ignored.
void TunDevice::closeSoon(std::unique_ptr<TunDevice> device) {
    static const NoDestructor<QueuePtr> closer(SerialQueue::create("com.tandrel.tundevice.close"));
    if (device) (*closer)->async([device = std::shared_ptr<TunDevice>(std::move(device))] { device->close(); });
}

Result<std::vector<TunPacketSlice>> TunDevice::readBatch(Bytes& buffer, std::size_t capacity, std::size_t maxPackets) {
    std::vector<TunPacketSlice> slices;
    readDrained_ = false;
    if (fd_ < 0) return posixError(EBADF);
    // Each read must have room for a whole packet, or the kernel truncates it.
    const std::size_t room = offloadHeader_ ? kMaxSegmentedRoom : std::max<std::size_t>(mtu_, 1280);
    std::vector<std::size_t> segments;
    bool sawLargeTcp = false;
    // The buffer grows but never shrinks, and slices hold offsets into it rather than pointers.
    if (buffer.size() < capacity) buffer.resize(capacity);
    std::size_t used = 0;
    // If the last call emptied the queue with at most one packet, this one stops after its first
    // packet and spares the read that would probably find nothing. readDrained_ then stays false,
    // so the following call tries a full batch again.
    const bool alone = expectAlone_;
    // The packet limit is tested between reads, not between segments, so the pieces of one large
    // packet can take the count past maxPackets.
    while (slices.size() < maxPackets && capacity - used >= room && !(alone && !slices.empty())) {
        std::uint8_t* at = buffer.data() + used;
        const std::size_t space = capacity - used;
        VirtioNetHeader header{};
        std::array<iovec, kMaxSpreadChunks + 1> iov;
        std::size_t count = 0, first = space;
        iov[count++] = {&header, sizeof header};
        if (spreadSegment_ > 0) {
            // A large TCP packet like the last lands with room for a header before each segment
            // but the first, so cutting it moves no payload. The chunks cover the largest packet.
            first = spreadHeader_ + spreadSegment_;
            iov[count++] = {at, first};
            for (std::size_t next = first; count < iov.size() && next + spreadHeader_ < space;) {
                // The last chunk is shortened to what is left of the buffer.
                std::size_t chunk = std::min(spreadSegment_, space - next - spreadHeader_);
                iov[count++] = {at + next + spreadHeader_, chunk};
                next += spreadHeader_ + chunk;
            }
        } else {
            iov[count++] = {at, space};
        }
        ssize_t n = offloadHeader_ ? ::readv(fd_, iov.data(), static_cast<int>(count)) : ::read(fd_, at, space);
        if (n < 0) {
            // An interrupted read took no packet, so the loop simply tries again.
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                readDrained_ = true;
                break;
            }
            // An error after packets have been read is not reported with them; the batch is
            // returned first.
            if (slices.empty()) return posixError(errno);
            break;
        }
        if (n == 0) break;
        std::size_t length = static_cast<std::size_t>(n);
        if (offloadHeader_) {
            if (length < sizeof header) continue;
            length -= sizeof header;
            // A packet that fits the first chunk lies in one piece whatever the layout, and needs
            // no gathering.
            const bool spread = length > first;
            if (header.gsoType == kGsoTcpV6) {
                sawLargeTcp = true;
                segments.clear();
                // Zero for a packet too short to have both headers; the cut below then refuses it.
                const std::size_t end = length >= kIPv6TcpMinimum ? tcpHeaderEnd(ByteView(at, length)) : 0;
                bool cut;
                // The gaps are in the right places only if this packet has the very header length
                // and segment size the read was laid out for.
                if (spread && end == spreadHeader_ && header.gsoSize == spreadSegment_) {
                    cut = tcpSegmentSpread(at, end, length - end, spreadSegment_, segments);
                } else {
                    // Otherwise the chunks are first closed up into one contiguous packet, which
                    // is then cut the usual way.
                    if (spread) gatherSpread(at, length);
                    cut = tcpSegmentInPlace(at, length, space, header.gsoSize, segments);
                }
                // A packet that cannot be cut is dropped like one the interface could not queue.
                if (!cut) continue;
                // Remembers this shape for the next read. It must come after gatherSpread, which
                // still needs the layout this packet was read with.
                if (header.gsoSize >= kMinSpreadSegment && end <= kMaxSpreadHeader) {
                    spreadHeader_ = end;
                    spreadSegment_ = header.gsoSize;
                }
                for (auto size : segments) {
                    // The segments lie back to back, since all but the last fill the whole stride,
                    // so adding up the sizes gives the offsets.
                    slices.push_back({used, size});
                    used += size;
                }
                continue;
            }
            if (spread) gatherSpread(at, length);
            // Other segmentation types cannot be cut here and were not enabled in open, so such a
            // packet is dropped.
            if (header.gsoType != kGsoNone) continue;
            if (header.flags & kNeedsChecksum) {
                std::size_t start = header.checksumStart, field = start + header.checksumOffset;
                if (field + 2 > length) continue;
                // The field already holds the pseudo-header sum, so summing from start to the end
                // of the packet and complementing completes it. For TCP over IPv6, start is 40 and
                // the field is at 56.
                std::uint16_t sum = ~foldOnesComplementSum(onesComplementSum(ByteView(at + start, length - start)));
                // As the kernel writes it: a zero UDP checksum tells an IPv6 receiver there is
                // none, and it drops the datagram.
                if (sum == 0) sum = 0xFFFF;
                std::memcpy(at + field, &sum, 2);
            }
        }
        slices.push_back({used, length});
        used += length;
    }
    // A batch of small packets only: the large flow the layout was for has paused, and a read
    // spread over dozens of chunks costs every small packet that comes meanwhile.
    if (!sawLargeTcp && !slices.empty()) spreadSegment_ = 0;
    expectAlone_ = readDrained_ && slices.size() <= 1;
    return slices;
}

void TunDevice::gatherSpread(std::uint8_t* at, std::size_t length) const {
    // In the 60 and 1440 layout, a 3060-byte packet keeps its first 1500 bytes; 1440 bytes then
    // move from 1560 to 1500 and the last 120 from 3060 to 2940. Each chunk moves down, so going
    // forwards overwrites nothing still needed.
    const std::size_t stride = spreadHeader_ + spreadSegment_;
    for (std::size_t k = 1, done = stride; done < length; ++k) {
        std::size_t n = std::min(spreadSegment_, length - done);
        std::memmove(at + done, at + k * stride + spreadHeader_, n);
        done += n;
    }
}

std::optional<Error> TunDevice::write(ByteView packet) {
    if (fd_ < 0) return posixError(EBADF);
    // All zeros means no segmentation and no checksum to finish, so the packet must already carry
    // its full checksum.
    VirtioNetHeader header{};
    iovec iov[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    while (true) {
        ssize_t n = offloadHeader_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet.data(), packet.size());
        // The interface takes a packet whole or not at all, so there is no partial write to
        // continue.
        if (n >= 0) return std::nullopt;
        if (errno == EINTR) continue;
        return posixError(errno);
    }
}

// Stops at the first error it cannot work around: the packets before it have been sent, the rest
// have not.
std::optional<Error> TunDevice::writeBatch(std::span<const ByteView> packets) {
    for (std::size_t i = 0; i < packets.size();) {
        std::size_t run = offloadHeader_ && coalesce_ ? tcpCoalescableRun(packets, i) : 1;
        if (run == 1) {
            if (auto e = write(packets[i])) return e;
            ++i;
            continue;
        }
        if (auto e = writeCoalesced(packets.subspan(i, run))) {
            if (e->code() != EINVAL) return e;
            // EINVAL is taken to mean that the kernel refuses merged writes. i has not advanced,
            // so the same packets go out again one by one, and later batches do not try to merge.
            coalesce_ = false;
            continue;
        }
        i += run;
    }
    return std::nullopt;
}

std::optional<Error> TunDevice::writeCoalesced(std::span<const ByteView> run) {
    if (fd_ < 0) return posixError(EBADF);
    const std::size_t end = tcpHeaderEnd(run.front());
    // The largest case: 40 bytes of IPv6 header and a TCP header of 15 words.
    std::uint8_t headers[40 + 60];
    tcpCoalescedHeader(run, headers);
    VirtioNetHeader header{};
    header.flags = kNeedsChecksum;
    header.gsoType = kGsoTcpV6;
    header.headerLength = static_cast<std::uint16_t>(end);
    // The first packet sets the segment size; tcpCoalescableRun made sure that only the last may
    // be shorter. The kernel cuts the payload at the same places again.
    header.gsoSize = static_cast<std::uint16_t>(run.front().size() - end);
    // The checksum covers everything from the TCP header at 40 on, and its field lies 16 bytes
    // into that header.
    header.checksumStart = 40;
    header.checksumOffset = 16;
    // The payloads go from where they lie; only the merged headers are new.
    std::array<iovec, kMaxCoalescedRun + 2> iov;
    // The array has room for a full run of 64 payloads plus the two header entries. A longer run
    // must not be passed in.
    std::size_t count = 0;
    iov[count++] = {&header, sizeof header};
    iov[count++] = {headers, end};
    for (const auto& p : run) iov[count++] = {const_cast<std::uint8_t*>(p.data() + end), p.size() - end};
    while (true) {
        ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(count));
        if (n >= 0) return std::nullopt;
        if (errno == EINTR) continue;
        return posixError(errno);
    }
}

}  // namespace tandrel
