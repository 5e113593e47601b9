#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

class SerialQueue;
using QueuePtr = std::shared_ptr<SerialQueue>;

// A scheduled piece of work that can be cancelled until it starts.
class DispatchTimer {
public:
    virtual ~DispatchTimer() = default;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};
using TimerPtr = std::shared_ptr<DispatchTimer>;

// Work items run one at a time, in order, on a process-wide thread pool (DispatchPool). A queue
// may target another queue: its items then run inside the target's, so the target's order and
// exclusion cover them too.
//
// Waking another thread costs more than most items, so a queue that becomes ready while a pool
// thread runs an item (or an I/O completion) is held for that thread to run once the item ends.
// Held work never waits long for it: a wait inside a BlockingScope hands it to the pool at once,
// and any other wait or long computation hands it over after a tick (about a millisecond).
//
// What the pool promises, and holds by construction:
// - Sockets and timers are always served. One thread at a time waits on the reactor and runs its
//   completions; it is handed on, never dropped: a pool thread that stops serving it (to wait, to
//   leave, or after running queue items for a tick) passes it to an idle pool thread, else to a
//   thread that serves nothing else. Completion handlers must therefore never block: they read
//   what is there and queue work.
// - No pool thread of the library may block waiting for work that needs a pool thread: sync() on
//   an idle queue runs the work on the calling thread, and any other wait of a pool thread (sync()
//   on a busy queue, a reply, a condition) goes inside a BlockingScope. While fewer threads run
//   than the pool's size (the CPUs the process may use when the pool begins, by its affinity
//   mask and a cgroup's CPU quota; at least 4), a wait that begins lends the pool one
//   more at once.
// - Ready work that has waited about 10 ms gets a thread while fewer of the pool's threads
//   compute than its size, whatever the others are blocked on, marked or not (a client's item
//   waiting on a lock, a condition variable or a future): a new lent thread, and while the oldest
//   ready work still waits, twice as many at each look that follows (a few ms apart), up to the
//   pool's size minus the threads that compute or are still starting. A lent thread stays about
//   a second once nothing is ready, so work that follows while the items stay blocked gets it at
//   once. At the ceiling or while the system refuses threads, once the work has waited about
//   100 ms, a wait on a WakeFlag inside a BlockingScope (sync() and IPC replies wait so) runs it
//   nested instead. That wait also runs ready work at once when fewer threads run than the
//   pool's size and more work is ready than the threads that run come back for. It looks at its
//   event and its deadline between items and stops taking work once either has come; an item
//   already running nested is not interrupted, so the wait ends late by what is left of it.
// - A thread computes, by the kernel's account, when it is runnable or in uninterruptible sleep
//   (a page fault, a disk read), or asleep but ran or waited to run for half the time since the
//   pool last looked at it (a lock held a moment by another; a spin computes). The pool reads it
//   from /proc, two small files for each thread that runs an item, only while work has waited
//   10 ms, and every 10 ms while it still waits: first the threads that computed at its last
//   look, and no more once it has found the pool's size computing, so a look costs the same
//   however many items block. A thread is judged at its first read by its state.
//   Where /proc cannot tell (not mounted, or another pid namespace's), a thread computes when
//   its CPU clock ran a thirty-second of the time since it was last judged, over 50 ms at least,
//   and counts as computing until it has been watched that long. Then one in uninterruptible
//   sleep counts as blocked and gets a thread lent past it; one that computes on a core shared
//   with more than about 30 other runnable threads counts as blocked too, so more items may
//   compute at once than the pool's size; and blocked items get their threads about 50 ms
//   apart, a few at a time, not within 10 ms.
// - Ready work behind as many computing items as the pool's size gets no thread of its own: it
//   waits for one of the threads to end its slice, not for their queues to empty. A thread runs
//   its queue (and the queues its items make ready, after it) for a slice of 2 ms of its CPU
//   time (and at least that by the clock) while other work is ready, and without end while none
//   is; then, at the end of the item running, it hands its queue back to the pool, however many
//   items it still has, holds no queue for itself, and takes the ready queue that has used least
//   time of the pool's threads. A queue that rested starts up to 20 ms of use ahead of queues
//   that keep computing, so work on a fresh queue waits about one slice or one item, whichever
//   is longer, not one per busy queue. But work that has waited a second takes every other
//   turn, in the order it became ready, whatever it used: on an overloaded pool (every ready
//   queue waiting that long) half the turns go by arrival. A queue's own items still run in
//   order.
// - A lent thread still there from earlier waits takes ready work only when none of the pool's
//   own threads is idle, so for about a second after items that blocked, work that computes may
//   run on more threads than the pool's size.
// - The pool never has more threads than its size, kMaxLentThreads lent ones and the watcher.
//   While the system refuses threads, it tries again less and less often (at least every
//   quarter second). An idle pool wakes for nothing: no thread runs until work is ready or a
//   timer or socket is due, but for a lent thread that is not yet spare, which looks once a
//   second whether it may leave.
// What can still wait for ever:
// - At the ceiling or while the system refuses threads, when no pool thread waits on a WakeFlag
//   in a BlockingScope (past 64 nested waits on one thread, a wait runs nothing either): ready
//   work waits until one of the threads ends its wait.
// - Work behind as many items as the pool's size that do not end while they compute: a spin that
//   waits for that work, an uninterruptible sleep, a wait that keeps its thread busy half the
//   time. It waits as long as they last.
// - Work run nested in a wait that waits for what the waiting item does after its wait, or for
//   a lock the item holds: the item cannot go on before the work returns, so neither ends.
// - A sync() onto a queue whose item waits further down the same thread, or onto one whose
//   holder waits (through any chain of syncs) for such a queue, stops the process instead; but
//   a sync that closes such a cycle from the other thread, onto the queue of an item suspended
//   further down another one, is not stopped: it waits for ever.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    using Work = std::function<void()>;

    // The ceiling on threads lent beyond the pool's size.
    static constexpr unsigned kMaxLentThreads = 512;

    // Put at the top of an I/O completion handler of the pool: queues made ready inside it run
    // on this thread once it ends, in the order they became ready, rather than on another
    // (unless the handler runs long enough for the pool to take them over).
    class CompletionScope {
    public:
        CompletionScope();
        ~CompletionScope();
        CompletionScope(const CompletionScope&) = delete;
        CompletionScope& operator=(const CompletionScope&) = delete;

    private:
        bool owner_;
    };
    // Hands queues the calling thread meant to run later to the pool, before it blocks.
    static void flushDeferred();

    // Around a wait of the calling thread for work of other threads. It first hands the reactor
    // and deferred queues on; on a pool thread, the wait then counts as one, and lends the pool a
    // thread that ends once idle again after the wait, while it may. A WakeFlag waited for inside
    // runs ready work when no thread can be lent (see above); to that work the waiting item's
    // queues are not current, as on any other thread.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;

    private:
        bool counted_ = false;
    };

    static QueuePtr create(std::string label, QueuePtr target = nullptr);
    ~SerialQueue();

    const std::string& label() const { return label_; }
    const QueuePtr& target() const { return target_; }

    void async(Work work);
    // Runs work on this queue after the delay unless cancelled first.
    TimerPtr after(std::chrono::nanoseconds delay, Work work);
    // Repeats work every interval, the first time after firstDelay, until cancelled.
    TimerPtr every(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval, Work work);
    // Runs work on this queue and waits: on the calling thread when the queue (without a
    // target) is idle, else on the queue inside a BlockingScope. Either way the work sees the
    // caller's queues as current too (their holder is suspended until it returns). A sync that
    // could never return stops the process instead: onto the caller's own hierarchy, onto a
    // queue whose holder waits (through any chain of syncs) for a queue the caller holds, or onto
    // one an item holds that waits further down the calling thread (see BlockingScope).
    void sync(Work work);
    template <class F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> r;
            sync([&] { r.emplace(f()); });
            return std::move(*r);
        }
    }

    // True while running on this queue or on a queue whose target chain leads to it.
    bool isCurrent() const;

    // The recorded hierarchy: set by childQueue, or written directly.
    QueuePtr parentQueue() const;
    void setParentQueue(QueuePtr parent);
    QueuePtr childQueue(std::string label, int qos = 0, int attributes = 0, int autoreleaseFrequency = 0);
    // Checks against the root of the recorded hierarchy; stops the process when off it.
    void assertOnQueueHierarchy() const;

    // The process-wide I/O context that the pool runs; sockets and timers use it.
    static asio::io_context& ioContext();
    // Queue that runs on the calling thread now (innermost), or null.
    static SerialQueue* current();
    // How often the pool's watcher has woken from a sleep: tests show with it that an idle pool
    // sleeps.
    static std::uint64_t watcherWakeups();
    // Threads the pool has beyond its size now: tests wait for those earlier work left to go.
    static unsigned lentThreads();
    // The pool's size: the CPUs the process could use when the pool began, at least 4.
    static unsigned poolSize();

private:
    SerialQueue(std::string label, QueuePtr target);
    void schedule();
    void drain();
    bool hasPendingItems() const;
    // Claims an idle queue without a target for the calling thread; false when busy.
    bool claimIdle();
    void releaseClaim();
    // Which queue the thread holding this one waits for in a sync, with the wait's number.
    std::pair<const SerialQueue*, std::uint64_t> waitRecord() const;
    void setWaitRecord(const SerialQueue* waitingFor, std::uint64_t wait);
    void clearWaitRecord(std::uint64_t wait);
    // True when the thread holding this queue waits, through any chain of syncs, for a queue
    // running on the calling thread.
    bool holderWaitsForThisThread() const;

    friend class DispatchAccess;

    std::string label_;
    QueuePtr target_;
    mutable std::mutex lock_;
    std::deque<Work> items_;
    bool scheduled_ = false;
    QueuePtr parent_;
    const SerialQueue* waitingFor_ = nullptr;
    std::uint64_t wait_ = 0;
    // The pool's count of the time this queue has used (see DispatchAccess::turn).
    std::int64_t turnUsed_ = 0;
};

}  // namespace tandrel
