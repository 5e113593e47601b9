/*
 * Watches the kernel's links, addresses and neighbours, and answers one-off questions about
 * routes, neighbours and link flags. One process-wide monitor keeps libnl caches up to date:
 * readiness of its socket is noticed on an I/O thread, the data is read on the monitor's queue,
 * and each resulting change is posted to the subscribers' own queues. The queries do not use that
 * monitor or its caches; each opens its own socket and runs on the calling thread, so it may block
 * there.
 */
#include "platform/net/Netlink.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/log/Logger.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

const Logger& netlinkLog() {
    static const Logger l(kLogSubsystem, "netlink");
    return l;
}

// Takes IPv4 and IPv6 addresses of exactly 4 or 16 bytes. The length check bounds the copy; null,
// other families and odd lengths give an absent value.
std::optional<NetlinkAddress> fromNlAddr(nl_addr* a) {
    if (!a) return std::nullopt;
    NetlinkAddress out;
    out.family = nl_addr_get_family(a);
    unsigned len = nl_addr_get_len(a);
    if (out.family == AF_INET && len == 4) std::memcpy(out.bytes.data(), nl_addr_get_binary_addr(a), 4);
    else if (out.family == AF_INET6 && len == 16) std::memcpy(out.bytes.data(), nl_addr_get_binary_addr(a), 16);
    else return std::nullopt;
    return out;
}

struct NlCacheMngrDeleter {
    void operator()(nl_cache_mngr* m) const { nl_cache_mngr_free(m); }
};

// The libnl manager is set up on the first subscriber's thread and afterwards read on queue_.
// lock_ guards the subscriber map and the id counter, which callers on other threads also reach.
class MonitorImpl {
public:
    static MonitorImpl& shared() {
        // Lives as long as the process: the I/O threads may still reach it during exit.
        static MonitorImpl* impl = std::make_unique<MonitorImpl>().release();
        return *impl;
    }

    MonitorImpl() : queue_(SerialQueue::create("com.quorvel.tandrel.netlink")), watch_(SerialQueue::ioContext()) {}

    std::uint64_t add(QueuePtr queue, NetlinkMonitor::Handler handler) {
        // The cache manager's socket joins the namespace of the thread that opens it: the
        // first subscriber's, like every other socket of the caller.
        std::call_once(started_, [this] { start(); });
        std::lock_guard<std::mutex> g(lock_);
        auto id = ++nextId_;
        // The handler is shared so that an event already queued keeps it alive after the
        // subscriber is removed.
        subscribers_[id] = Subscriber{std::move(queue), std::make_shared<NetlinkMonitor::Handler>(std::move(handler))};
        return id;
    }

    // Stops further events from being posted, but one posted earlier still runs its handler. A
    // handler must therefore not rely on objects that die together with its subscription.
    void remove(std::uint64_t id) {
        std::lock_guard<std::mutex> g(lock_);
        subscribers_.erase(id);
    }

private:
    struct Subscriber {
        QueuePtr queue;
        std::shared_ptr<NetlinkMonitor::Handler> handler;
    };

    // Runs once per process and is not retried. After a failure here subscribers are still
    // registered, but the kinds that could not be watched bring them no events.
    void start() {
        nl_cache_mngr* m = nullptr;
        int err = nl_cache_mngr_alloc(nullptr, NETLINK_ROUTE, 0, &m);
        if (err < 0) {
            netlinkLog().error("Unable to open netlink cache manager: %{public}s", nl_geterror(err));
            return;
        }
        mngr_.reset(m);
        for (const char* kind : {"route/link", "route/addr", "route/neigh"}) {
            nl_cache* cache = nullptr;
            // A kind that cannot be added is logged and the loop goes on, so the others are still
            // watched.
            err = nl_cache_mngr_add(m, kind, &MonitorImpl::changed, this, &cache);
            if (err < 0) netlinkLog().error("Unable to watch %{public}s: %{public}s", kind, nl_geterror(err));
        }
        // The stream descriptor closes the descriptor it owns, and so does libnl. A duplicate
        // gives each its own, and both refer to the same socket, so readiness shows on either.
        int fd = ::dup(nl_cache_mngr_get_fd(m));
        std::error_code ec;
        watch_.assign(fd, ec);
        // After a failed assign the descriptor still belongs to this function, which has to close
        // it.
        if (ec) {
            ::close(fd);
            netlinkLog().error("Unable to watch netlink socket: %{public}s", ec.message());
            return;
        }
        arm();
    }

    // One wait covers one wakeup. It is armed again only after the queue has read the data; arming
    // earlier would fire again for the same unread bytes. Capturing a bare this is fine because
    // the monitor is never destroyed.
    void arm() {
        watch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
            if (ec) return;
            queue_->async([this] {
                // Reads what is pending and calls changed() from within this call, so changed()
                // runs on queue_.
                int err = nl_cache_mngr_data_ready(mngr_.get());
                if (err < 0) netlinkLog().error("Netlink read failed: %{public}s", nl_geterror(err));
                arm();
            });
        });
    }

    // libnl's C callback: data is the this pointer given when the cache was added. The type string
    // decides which cast of obj is valid, so the comparison must come before the cast. New and
    // modified objects both arrive with removed false.
    static void changed(nl_cache*, nl_object* obj, int action, void* data) {
        auto* self = static_cast<MonitorImpl*>(data);
        const char* type = nl_object_get_type(obj);
        bool removed = action == NL_ACT_DEL;
        if (std::strcmp(type, "route/link") == 0) {
            auto* link = reinterpret_cast<rtnl_link*>(obj);
            NetlinkLinkEvent e;
            e.index = static_cast<std::uint32_t>(rtnl_link_get_ifindex(link));
            if (const char* n = rtnl_link_get_name(link)) e.name = n;
            e.flags = rtnl_link_get_flags(link);
            e.removed = removed;
            self->dispatch(e);
        } else if (std::strcmp(type, "route/addr") == 0) {
            auto* addr = reinterpret_cast<rtnl_addr*>(obj);
            auto a = fromNlAddr(rtnl_addr_get_local(addr));
            if (!a) return;
            self->dispatch(NetlinkAddressEvent{static_cast<std::uint32_t>(rtnl_addr_get_ifindex(addr)), *a, removed});
        } else if (std::strcmp(type, "route/neigh") == 0) {
            auto* neigh = reinterpret_cast<rtnl_neigh*>(obj);
            auto a = fromNlAddr(rtnl_neigh_get_dst(neigh));
            if (!a) return;
            self->dispatch(NetlinkNeighbourEvent{static_cast<std::uint32_t>(rtnl_neigh_get_ifindex(neigh)), *a,
                                                 rtnl_neigh_get_state(neigh), removed});
        }
    }

    // The lock covers only the posting. Each closure copies the event and shares the handler, so
    // it needs nothing from the map when it runs.
    void dispatch(const NetlinkEvent& event) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, s] : subscribers_) {
            s.queue->async([handler = s.handler, event] { (*handler)(event); });
        }
    }

    QueuePtr queue_;
    asio::posix::stream_descriptor watch_;
    std::unique_ptr<nl_cache_mngr, NlCacheMngrDeleter> mngr_;
    std::mutex lock_;
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::uint64_t nextId_ = 0;
    std::once_flag started_;
};

}  // namespace

// Keeps the family and the address bytes; the port and an IPv6 scope are dropped, so link-local
// addresses on different interfaces can come out equal.
std::optional<NetlinkAddress> NetlinkAddress::fromSocketAddress(const sockaddr_storage& sa) {
    NetlinkAddress out;
    out.family = sa.ss_family;
    if (sa.ss_family == AF_INET) {
        std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
    } else if (sa.ss_family == AF_INET6) {
        std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return out;
}

std::string NetlinkAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // For a family inet_ntop does not know, the zeroed buffer stays untouched and the text is
    // empty.
    inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
}

bool NetlinkLinkEvent::isOperational() const {
    // IFF_UP says the interface was enabled, IFF_RUNNING that it is able to carry traffic; an
    // enabled port with no cable has the first without the second.
    return !removed && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// Sends one RTM_GETROUTE and reads one reply. The step in an error tells where it stopped: open
// for the socket, request when the query was refused or no usable route exists, answer when the
// reply was missing or malformed.
NetlinkQueryResult<NetlinkRoute> netlinkRouteQuery(const NetlinkAddress& destination, std::uint32_t outputInterface) {
    using Step = NetlinkQueryError::Step;
    if (destination.family != AF_INET && destination.family != AF_INET6) return NetlinkQueryError{Step::request, EAFNOSUPPORT};
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return NetlinkQueryError{Step::open, errno};
    // Bounds the wait for the reply to one second; after that recv() fails with EAGAIN, reported
    // as an answer error.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        rtmsg route;
        // Room for both attributes at their largest: an IPv6 destination takes 4 + 16 bytes and
        // the interface 4 + 4, 28 in all.
        char attributes[64];
    } request{};
    std::size_t addrLen = destination.family == AF_INET ? 4 : 16;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(destination.family);
    // The prefix length is in bits, 32 or 128, which asks about one host address.
    request.route.rtm_dst_len = static_cast<unsigned char>(addrLen * 8);
    // Appends at the aligned end of the message and grows nlmsg_len to match. For IPv4 the length
    // starts at 16 + 12 = 28, becomes 36 with the destination and 44 with the interface. rta_len
    // leaves out the padding while nlmsg_len includes it. The array is not checked here, so a
    // further attribute must fit in it.
    auto addAttribute = [&](unsigned short type, const void* data, std::size_t len) {
        auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(rta), data, len);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    };
    addAttribute(RTA_DST, destination.bytes.data(), addrLen);
    // Index 0 means no preference and leaves the choice of interface to the kernel.
    if (outputInterface != 0) addAttribute(RTA_OIF, &outputInterface, sizeof outputInterface);

    sockaddr_nl kernel{};
    // The port id stays 0, which addresses the kernel itself.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return NetlinkQueryError{Step::request, errno};

    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return NetlinkQueryError{Step::answer, errno};
    // The kernel answers with one message: the route, or an error when there is none.
    auto length = static_cast<std::size_t>(n);
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    // The received length is tested first, so the header is read only when it arrived whole. A
    // message claiming more than was received is rejected too, which keeps the later parsing
    // inside the buffer.
    if (length < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length)
        return NetlinkQueryError{Step::answer, EBADMSG};
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return NetlinkQueryError{Step::answer, EBADMSG};
        // The kernel sends a negated errno, so -101 becomes 101 (ENETUNREACH). Zero would be an
        // acknowledgement, which carries no route and is reported as EHOSTUNREACH.
        int error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        return NetlinkQueryError{Step::request, error > 0 ? error : EHOSTUNREACH};
    }
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return NetlinkQueryError{Step::answer, EBADMSG};
    auto* rtm = static_cast<rtmsg*>(NLMSG_DATA(h));
    // The kernel can answer with a route that does not deliver to one host, such as a blackhole or
    // multicast route; those count as unreachable.
    if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_LOCAL) return NetlinkQueryError{Step::request, EHOSTUNREACH};
    NetlinkRoute route;
    int attrLen = static_cast<int>(RTM_PAYLOAD(h));
    // RTA_OK checks that the attribute fits in what is left, and RTA_NEXT lowers attrLen by its
    // aligned size, so the walk ends at the message's end.
    for (auto* rta = RTM_RTA(rtm); RTA_OK(rta, attrLen); rta = RTA_NEXT(rta, attrLen)) {
        if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(std::uint32_t)) {
            std::memcpy(&route.outputInterface, RTA_DATA(rta), sizeof(std::uint32_t));
        } else if (rta->rta_type == RTA_GATEWAY && RTA_PAYLOAD(rta) == addrLen) {
            // Reached only when the gateway has the destination's address length, so the copy fits
            // and the family holds. With no such attribute the gateway stays absent, as for a
            // directly attached destination.
            NetlinkAddress gw;
            gw.family = destination.family;
            std::memcpy(gw.bytes.data(), RTA_DATA(rta), addrLen);
            route.gateway = gw;
        }
    }
    if (route.outputInterface == 0) return NetlinkQueryError{Step::request, EHOSTUNREACH};
    return route;
}

// For callers that need just the route; the failed step and its errno are dropped.
std::optional<NetlinkRoute> netlinkRouteLookup(const NetlinkAddress& destination, std::uint32_t outputInterface) {
    auto result = netlinkRouteQuery(destination, outputInterface);
    if (auto* route = std::get_if<NetlinkRoute>(&result)) return *route;
    return std::nullopt;
}

namespace {

// libnl reports its own codes; callers log errno values.
int errnoOfNl(int nlError) {
    // Accepts a libnl code of either sign by making it negative first: 5 and -5 both match
    // NLE_NOMEM and give ENOMEM. Codes without a case become EIO.
    switch (-std::abs(nlError)) {
    case -NLE_NOMEM: return ENOMEM;
    case -NLE_AGAIN: return EAGAIN;
    case -NLE_INTR: return EINTR;
    case -NLE_PERM: return EPERM;
    case -NLE_NOACCESS: return EACCES;
    case -NLE_BAD_SOCK: return EBADF;
    case -NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
    case -NLE_MSG_TRUNC: return EMSGSIZE;
    case -NLE_BUSY: return EBUSY;
    default: return EIO;
    }
}

struct NlSockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct NlCacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};

}  // namespace

// Takes a snapshot of the kernel's neighbour table, keeping entries of exactly this family with a
// link-layer address. AF_UNSPEC is therefore no wildcard.
NetlinkQueryResult<std::vector<NetlinkNeighbour>> netlinkNeighbours(int family) {
    using Step = NetlinkQueryError::Step;
    std::unique_ptr<nl_sock, NlSockDeleter> sock(nl_socket_alloc());
    if (!sock) return NetlinkQueryError{Step::open, ENOMEM};
    // Cleared so that a value found after nl_connect() was set during that call and is not left
    // from earlier. When it is still 0, libnl's own code is translated instead.
    errno = 0;
    if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0)
        return NetlinkQueryError{Step::open, errno ? errno : errnoOfNl(err)};
    nl_cache* raw = nullptr;
    // libnl checks every message and attribute length while it fills the cache.
    if (int err = rtnl_neigh_alloc_cache(sock.get(), &raw); err < 0) return NetlinkQueryError{Step::answer, errnoOfNl(err)};
    std::unique_ptr<nl_cache, NlCacheDeleter> cache(raw);
    std::vector<NetlinkNeighbour> out;
    for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
        auto* neigh = reinterpret_cast<rtnl_neigh*>(obj);
        if (rtnl_neigh_get_family(neigh) != family) continue;
        int state = rtnl_neigh_get_state(neigh);
        // In these states address resolution has not finished or has failed, so there is no
        // link-layer address to rely on.
        if (state & (NUD_INCOMPLETE | NUD_FAILED)) continue;
        nl_addr* ll = rtnl_neigh_get_lladdr(neigh);
        auto dst = fromNlAddr(rtnl_neigh_get_dst(neigh));
        if (!ll || nl_addr_get_len(ll) == 0 || !dst) continue;
        auto* bytes = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(ll));
        // The bytes are copied because ll points into an object that is freed with the cache on
        // return.
        out.push_back(NetlinkNeighbour{static_cast<std::uint32_t>(rtnl_neigh_get_ifindex(neigh)), *dst,
                                       Bytes(bytes, bytes + nl_addr_get_len(ll)), state});
    }
    return out;
}

// The ioctl takes a name, so the index is translated first; an unknown index or a failed call
// gives an absent value. The datagram socket is just a handle for the ioctl and sends nothing.
std::optional<unsigned> netlinkLinkFlags(std::uint32_t index) {
    ifreq req{};
    if (!if_indextoname(index, req.ifr_name)) return std::nullopt;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &req) < 0) return std::nullopt;
    // ifr_flags is a signed short. Going through unsigned short stops sign extension: 0x8043 stays
    // 0x8043 instead of becoming 0xFFFF8043. Flags above bit 15 cannot appear here.
    return static_cast<unsigned short>(req.ifr_flags);
}

NetlinkMonitor::Subscription::~Subscription() { MonitorImpl::shared().remove(id_); }

// The subscription is live before this returns, so the handler may run on its queue before the
// caller has stored the result. Destroying the returned object unsubscribes.
std::unique_ptr<NetlinkMonitor::Subscription> NetlinkMonitor::subscribe(QueuePtr queue, Handler handler) {
    auto id = MonitorImpl::shared().add(std::move(queue), std::move(handler));
    return std::unique_ptr<Subscription>(new Subscription(id));
}

}  // namespace tandrel
