#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/Netlink.hpp"

namespace tandrel {

// One peer address whose reachability the network-link manager follows.
class FXNetLinkEndpoint {
public:
    enum State : int { unknown = 0, reachable = 1, uncertain = 2, unreachable = 3 };
    using StateChangedHandler = std::function<void(int state)>;

    static std::shared_ptr<FXNetLinkEndpoint> create() { return std::make_shared<FXNetLinkEndpoint>(); }

    void setIPAddress(const sockaddr_in& address);
    void setAddress(const sockaddr_in6& address);
    std::optional<sockaddr_storage> address() const;

    int state() const;
    // Called on the manager's queue after every change of state.
    void setStateChangedHandler(StateChangedHandler handler);
    std::string description() const;

private:
    friend class FXNetLinkManager;
    void setState(int state);

    mutable std::mutex lock_;
    std::optional<sockaddr_storage> address_;
    int state_ = unknown;
    StateChangedHandler handler_;
};

// Follows the link and the neighbour entry behind each added endpoint (libnl-route link and
// neighbour caches) and marks an endpoint unreachable when its link goes down or its
// neighbour entry fails.
class FXNetLinkManager : public std::enable_shared_from_this<FXNetLinkManager> {
public:
    // Runs on a queue of its own unless one is given.
    static std::shared_ptr<FXNetLinkManager> create(QueuePtr queue = nullptr);

    const QueuePtr& queue() const { return queue_; }
    void addEndpoint(std::shared_ptr<FXNetLinkEndpoint> endpoint);
    void removeEndpoint(const std::shared_ptr<FXNetLinkEndpoint>& endpoint);
    std::size_t endpointCount() const;

private:
    explicit FXNetLinkManager(QueuePtr queue) : queue_(std::move(queue)) {}

    struct Watch {
        std::shared_ptr<FXNetLinkEndpoint> endpoint;
        std::uint32_t interfaceIndex = 0;
        std::optional<NetlinkAddress> neighbour;
        bool linkUp = true;
        int neighbourState = 0;
    };
    void track(Watch& w);
    void onEvent(const NetlinkEvent& event);
    static void evaluate(Watch& w);

    QueuePtr queue_;
    mutable std::mutex lock_;  // guards the count readers see; the table itself is queue-only
    std::map<const FXNetLinkEndpoint*, Watch> watches_;
    std::size_t count_ = 0;
    std::unique_ptr<NetlinkMonitor::Subscription> subscription_;
};

}  // namespace tandrel
