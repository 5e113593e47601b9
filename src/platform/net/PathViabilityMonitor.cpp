/*
 * Folds two facts, whether the interface runs and whether the local address is present, into one
 * viable flag and reports its changes. Kernel events and one direct read of the interface flags
 * write to a shared Watch, whose update() compares the result with what was last reported. The
 * Watch starts as viable, so a path that is fine from the outset causes no call.
 */
#include "platform/net/PathViabilityMonitor.hpp"

#include <net/if.h>

namespace tandrel {

struct PathViabilityMonitor::Watch {
    std::uint32_t index = 0;
    std::optional<NetlinkAddress> localAddress;
    bool linkOperational = true;
    bool localAddressPresent = true;
    bool viable = true;
    bool stopped = false;
    Handler handler;

    void update() {
        bool now = linkOperational && localAddressPresent;
        if (now == viable || stopped) return;
        viable = now;
        handler(now);
    }
};

std::unique_ptr<PathViabilityMonitor> PathViabilityMonitor::watch(QueuePtr queue, const NetPath& path, Handler handler) {
    auto w = std::make_shared<Watch>();
    w->handler = std::move(handler);
    std::unique_ptr<PathViabilityMonitor> monitor(new PathViabilityMonitor(w));
    if (!path.localEndpoint.interface()) return monitor;
    w->index = path.localEndpoint.interface()->index;
    if (auto ss = path.localEndpoint.socketAddress()) w->localAddress = NetlinkAddress::fromSocketAddress(*ss);
    std::weak_ptr<Watch> weak = w;
    monitor->subscription_ = NetlinkMonitor::subscribe(std::move(queue), [weak](const NetlinkEvent& event) {
        auto w = weak.lock();
        if (!w) return;
        if (auto link = std::get_if<NetlinkLinkEvent>(&event)) {
            if (link->index != w->index) return;
            w->linkOperational = link->isOperational();
        } else if (auto addr = std::get_if<NetlinkAddressEvent>(&event)) {
            if (addr->index != w->index || !w->localAddress || !(addr->address == *w->localAddress)) return;
            w->localAddressPresent = !addr->removed;
        } else {
            return;
        }
        w->update();
    });
    // Read after subscribing, so that a change in between still arrives as an event.
    auto flags = netlinkLinkFlags(w->index);
    w->linkOperational = flags && (*flags & IFF_UP) && (*flags & IFF_RUNNING);
    // A path already down is reported here, inside watch() itself rather than through the queue.
    w->update();
    return monitor;
}

PathViabilityMonitor::~PathViabilityMonitor() { watch_->stopped = true; }

}  // namespace tandrel
