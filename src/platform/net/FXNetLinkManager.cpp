/*
 * Tells whether network endpoints can be reached by following kernel netlink events. Adding an
 * endpoint looks up its route to find the interface and the neighbour to watch, then link and
 * neighbour events update that watch. Each update is reduced to reachable, uncertain or
 * unreachable and passed to the endpoint, which notifies its handler on a change. The watches are
 * touched only on the manager's queue, while the endpoint count and the endpoints' own fields have
 * locks.
 */
#include "platform/net/FXNetLinkManager.hpp"

#include <net/if.h>

#include <linux/neighbour.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/log/Logger.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

namespace {

const Logger& linkLog() {
    static const Logger l(kLogSubsystem, "netlinkmanager");
    return l;
}

}  // namespace

// The address must be set before the endpoint is added, because track reads it once, when the
// watch is made.
void FXNetLinkEndpoint::setIPAddress(const sockaddr_in& address) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &address, sizeof address);
    std::lock_guard<std::mutex> g(lock_);
    address_ = ss;
}

void FXNetLinkEndpoint::setAddress(const sockaddr_in6& address) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &address, sizeof address);
    std::lock_guard<std::mutex> g(lock_);
    address_ = ss;
}

std::optional<sockaddr_storage> FXNetLinkEndpoint::address() const {
    std::lock_guard<std::mutex> g(lock_);
    return address_;
}

int FXNetLinkEndpoint::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

void FXNetLinkEndpoint::setStateChangedHandler(StateChangedHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

void FXNetLinkEndpoint::setState(int state) {
    StateChangedHandler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ == state) return;
        state_ = state;
        // The handler is copied and called after the lock is released, so it may call state() or
        // replace itself without deadlocking on the non-recursive mutex. Setting the same state
        // again notifies nobody.
        handler = handler_;
    }
    if (handler) handler(state);
}

std::string FXNetLinkEndpoint::description() const {
    auto a = address();
    if (!a) return "<no address>";
    auto e = NetEndpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
    return e ? e->hostPort()->host.description() : "<no address>";
}

std::shared_ptr<FXNetLinkManager> FXNetLinkManager::create(QueuePtr queue) {
    if (!queue) queue = SerialQueue::create("com.quorvel.tandrel.netlinkmanager");
    return std::shared_ptr<FXNetLinkManager>(new FXNetLinkManager(std::move(queue)));
}

std::size_t FXNetLinkManager::endpointCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return count_;
}

void FXNetLinkManager::addEndpoint(std::shared_ptr<FXNetLinkEndpoint> endpoint) {
    if (!endpoint) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counted at once on the caller's thread, so endpointCount() includes the endpoint before
        // the queued work has run.
        ++count_;
    }
    queue_->async([weak = weak_from_this(), endpoint] {
        auto self = weak.lock();
        if (!self) return;
        // The first endpoint starts the one subscription that all share. It is made before track
        // does its lookups, so a change that happens during them can still arrive as an event.
        if (!self->subscription_) {
            self->subscription_ = NetlinkMonitor::subscribe(self->queue_, [weak = self->weak_from_this()](const NetlinkEvent& e) {
                if (auto me = weak.lock()) me->onEvent(e);
            });
        }
        Watch w;
        w.endpoint = endpoint;
        self->track(w);
        // The raw pointer is a sound key because the watch owns the endpoint, so its address
        // cannot be reused while the entry exists.
        self->watches_[endpoint.get()] = std::move(w);
    });
}

void FXNetLinkManager::removeEndpoint(const std::shared_ptr<FXNetLinkEndpoint>& endpoint) {
    if (!endpoint) return;
    queue_->async([weak = weak_from_this(), key = endpoint.get()] {
        auto self = weak.lock();
        if (!self) return;
        // Removing an endpoint that is not watched, or removing it twice, leaves the count alone.
        if (self->watches_.erase(key) == 0) return;
        std::lock_guard<std::mutex> g(self->lock_);
        --self->count_;
    });
}

void FXNetLinkManager::track(Watch& w) {
    auto ss = w.endpoint->address();
    auto na = ss ? NetlinkAddress::fromSocketAddress(*ss) : std::nullopt;
    if (!na) {
        linkLog().error("Endpoint without an address: not monitored");
        return;
    }
    std::uint32_t scope = 0;
    // An IPv6 link-local address is ambiguous without its interface, so the scope goes into the
    // route lookup.
    if (ss->ss_family == AF_INET6) scope = reinterpret_cast<const sockaddr_in6&>(*ss).sin6_scope_id;
    w.neighbour = na;
    if (auto route = netlinkRouteLookup(*na, scope)) {
        w.interfaceIndex = route->outputInterface;
        // Behind a router the neighbour that matters is the router.
        if (route->gateway) w.neighbour = route->gateway;
    } else {
        // Without a route only the scope can name the interface. For IPv4 it is 0, so no flags are
        // read, the link counts as down and the endpoint starts as unreachable.
        w.interfaceIndex = scope;
    }
    auto flags = w.interfaceIndex ? netlinkLinkFlags(w.interfaceIndex) : std::nullopt;
    w.linkUp = flags && (*flags & IFF_UP) && (*flags & IFF_RUNNING);
    linkLog().info("Monitoring %s on interface %u", w.endpoint->description(), w.interfaceIndex);
    evaluate(w);
}

void FXNetLinkManager::onEvent(const NetlinkEvent& event) {
    // Handlers run inside this loop through evaluate; they may add or remove endpoints, since both
    // only queue their change to watches_.
    for (auto& [key, w] : watches_) {
        if (auto link = std::get_if<NetlinkLinkEvent>(&event)) {
            if (link->index != w.interfaceIndex) continue;
            w.linkUp = link->isOperational();
        } else if (auto n = std::get_if<NetlinkNeighbourEvent>(&event)) {
            if (!w.neighbour || !(n->address == *w.neighbour)) continue;
            // The same neighbour address, such as fe80::1, can exist on several links, so a known
            // interface must match too.
            if (w.interfaceIndex && n->index != w.interfaceIndex) continue;
            // A removed entry clears the state bits, which evaluate reads as reachable while the
            // link is up: no entry is not a failure.
            w.neighbourState = n->removed ? 0 : n->state;
        } else {
            continue;
        }
        evaluate(w);
    }
}

// The worst condition wins. A link that is down gives unreachable even with NUD_REACHABLE; with
// the link up, NUD_FAILED gives unreachable, NUD_STALE gives uncertain, and NUD_REACHABLE or 0
// gives reachable.
void FXNetLinkManager::evaluate(Watch& w) {
    int state;
    if (!w.linkUp || (w.neighbourState & NUD_FAILED)) state = FXNetLinkEndpoint::unreachable;
    else if (w.neighbourState & (NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_INCOMPLETE)) state = FXNetLinkEndpoint::uncertain;
    else state = FXNetLinkEndpoint::reachable;
    w.endpoint->setState(state);
}

}  // namespace tandrel
