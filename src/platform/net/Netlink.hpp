#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <vector>

#include "platform/Bytes.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

// An IPv4 or IPv6 address as the kernel's tables hold it (no port, no scope).
struct NetlinkAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const NetlinkAddress&) const = default;
    static std::optional<NetlinkAddress> fromSocketAddress(const sockaddr_storage& sa);
    std::string text() const;
};

struct NetlinkLinkEvent {
    std::uint32_t index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_* including IFF_LOWER_UP
    bool removed = false;
    // Up, and able to carry packets.
    bool isOperational() const;
};

struct NetlinkAddressEvent {
    std::uint32_t index = 0;
    NetlinkAddress address;
    bool removed = false;
};

struct NetlinkNeighbourEvent {
    std::uint32_t index = 0;
    NetlinkAddress address;
    int state = 0;  // NUD_*
    bool removed = false;
};

using NetlinkEvent = std::variant<NetlinkLinkEvent, NetlinkAddressEvent, NetlinkNeighbourEvent>;

// Where the kernel would send packets for a destination now.
struct NetlinkRoute {
    std::uint32_t outputInterface = 0;
    std::optional<NetlinkAddress> gateway;
};

// Why a request to the kernel's tables failed: the step and its errno.
struct NetlinkQueryError {
    enum class Step { open, request, answer } step = Step::open;
    int error = 0;
};

template <class T> using NetlinkQueryResult = std::variant<T, NetlinkQueryError>;

// Asks the routing table, optionally restricted to one output interface. No route is the
// kernel's error for the request (ENETUNREACH, EHOSTUNREACH...). Blocks for at most a second
// (the kernel answers at once).
NetlinkQueryResult<NetlinkRoute> netlinkRouteQuery(const NetlinkAddress& destination, std::uint32_t outputInterface = 0);

// The same, absent on every failure.
std::optional<NetlinkRoute> netlinkRouteLookup(const NetlinkAddress& destination, std::uint32_t outputInterface = 0);

// One entry of the kernel's neighbour table that holds a link-layer address.
struct NetlinkNeighbour {
    std::uint32_t index = 0;
    NetlinkAddress address;
    Bytes linkLayerAddress;
    int state = 0;  // NUD_*
};

// The neighbour entries of one family (AF_INET, AF_INET6) in the kernel's order; entries
// without a usable link-layer address (incomplete, failed) are left out.
NetlinkQueryResult<std::vector<NetlinkNeighbour>> netlinkNeighbours(int family);

// Flags of an interface now, read from the kernel; absent when it does not exist.
std::optional<unsigned> netlinkLinkFlags(std::uint32_t index);

// Link, address and neighbour changes of this network namespace, read through libnl-route
// caches on one queue of its own and handed to every subscriber on the subscriber's queue.
class NetlinkMonitor {
public:
    using Handler = std::function<void(const NetlinkEvent&)>;

    // Unsubscribes when destroyed; a handler already posted may still run once.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class NetlinkMonitor;
        explicit Subscription(std::uint64_t id) : id_(id) {}
        std::uint64_t id_;
    };

    // Handlers run on queue, in the order the kernel reported the changes.
    static std::unique_ptr<Subscription> subscribe(QueuePtr queue, Handler handler);

private:
    NetlinkMonitor() = delete;
};

}  // namespace tandrel
