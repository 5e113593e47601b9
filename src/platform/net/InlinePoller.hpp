#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

// Waits for descriptors on a thread of its own and runs what became ready on that same thread,
// as work of one serial queue: a packet path that wakes for each batch then costs one thread
// switch per wake instead of several hand-offs through the pool.
//
// One poller per queue, shared by everything that waits on that queue's behalf. The thread
// ends with the last holder.
class InlinePoller {
public:
    using Handler = std::function<void()>;

    static std::shared_ptr<InlinePoller> forQueue(const QueuePtr& queue);
    ~InlinePoller();
    InlinePoller(const InlinePoller&) = delete;
    InlinePoller& operator=(const InlinePoller&) = delete;

    // Runs handler once on the queue when fd is readable (or writable), or has failed or hung
    // up. One wait per direction and descriptor; a second replaces the first. False when the
    // descriptor cannot be watched.
    bool waitReadable(int fd, Handler handler);
    bool waitWritable(int fd, Handler handler);
    // From now on fd is watched edge-triggered, registered once: a wait then costs no system
    // call, and readiness that came while nothing waited runs the next wait at once. The caller
    // must wait in a direction only after the descriptor answered EAGAIN in it. Without
    // writes, writability is not watched: a descriptor that is always writable would otherwise
    // wake the poller for nothing whenever it becomes readable.
    bool watchEdges(int fd, bool writes = true);
    // For a descriptor watched by edges: false while no event reported so far told of an end
    // from the peer, a hang-up or an error. An end that comes later raises an edge of its own,
    // so a read that came back short needs no second read to find out. True otherwise.
    bool reportedEnd(int fd) const;
    // Drops the descriptor's waits without running them; call before closing it.
    void forget(int fd);

    struct Shared;

private:
    explicit InlinePoller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel
