#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

// Whether a path can still carry packets: its interface is up and running and its local
// address is still there. Tells its handler each time that changes, on the queue given.
class PathViabilityMonitor {
public:
    using Handler = std::function<void(bool viable)>;

    // Nothing is watched when the path names no interface. The state is read once at once, so a
    // change between connecting and watching is not missed.
    static std::unique_ptr<PathViabilityMonitor> watch(QueuePtr queue, const NetPath& path, Handler handler);
    ~PathViabilityMonitor();
    PathViabilityMonitor(const PathViabilityMonitor&) = delete;
    PathViabilityMonitor& operator=(const PathViabilityMonitor&) = delete;

private:
    struct Watch;
    explicit PathViabilityMonitor(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    // Shared with the subscription's handler, which may run once after this object is gone.
    std::shared_ptr<Watch> watch_;
    std::unique_ptr<NetlinkMonitor::Subscription> subscription_;
};

}  // namespace tandrel
