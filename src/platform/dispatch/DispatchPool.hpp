#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WakeFlag.hpp"

namespace tandrel {

class Logger;
const Logger& dispatchLog();

class DispatchAccess {
public:
    static void drain(SerialQueue& q) { q.drain(); }
    // The time, in nanoseconds, the queue has used of pool threads, as the pool counts its turns:
    // the drainer's while it holds the queue, the pool's under its lock while the queue is ready.
    static std::int64_t& turn(SerialQueue& q) { return q.turnUsed_; }
};

// Queues made ready on a thread inside a CompletionScope, held for it to run when its current
// item or completion ends. The owner and the watcher (which takes over what is held too long)
// both reach it, so it has a lock, which only they ever contend for.
struct DeferredSlot {
    std::mutex lock;
    std::vector<QueuePtr> queues;
    std::uint64_t taken = 0;  // bumped by the owner at each queue it takes out
    // The watcher's: what it saw at its last tick.
    std::uint64_t seenTaken = 0;
    bool seenHeld = false;
};
[[gnu::tls_model("initial-exec")]] extern thread_local DeferredSlot* tlsSlot;
// The watcher's: it runs no queue item, so what its completions make ready goes to the pool.
[[gnu::tls_model("initial-exec")]] extern thread_local bool tlsServesReactorOnly;
inline std::int64_t monotonicNow(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t;
    ::clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// This thread's slice: the queues it runs one after another share it, so that a chain of queues
// feeding each other gives way as a single queue would. It is CPU time: on a core shared with
// other threads, a thread whose slice went by in the time the others ran would otherwise give
// way after a few items, and queues would take turns by who was preempted.
inline constexpr std::int64_t kSliceLength = std::chrono::nanoseconds(std::chrono::milliseconds(2)).count();
struct Slice {
    std::int64_t start = 0;  // CLOCK_MONOTONIC, nanoseconds; 0 before the thread's first drain
    std::int64_t lookAt = 0;  // when the CPU clock may first show the slice used
    std::int64_t cpu = -1;  // the thread's CPU time at the start, or -1 until read
    void open(std::int64_t now) { *this = {now, now + kSliceLength, -1}; }
    // Read once a second item is to run while other work is ready, so that queues of one item
    // (most) pay nothing for it; the time the first took counts as used.
    void readCpu();
};
[[gnu::tls_model("initial-exec")]] extern thread_local Slice tlsSlice;

// The wait that runs the innermost nested drain on this thread: its drains stop between items
// once its event or deadline has come, so that it waits at most for the item then running.
struct HelpingWait {
    const WakeFlag* flag;
    const std::chrono::steady_clock::time_point* deadline;
    bool over() const { return flag->isSet() || (deadline && std::chrono::steady_clock::now() >= *deadline); }
};

// Drains a ready queue on a thread whose item waits, as a pool thread would (SerialQueue.cpp).
void drainNested(SerialQueue& q, const HelpingWait& wait);

// The pool: its size in threads (the CPUs the process may use when it begins: its affinity mask
// and a cgroup's CPU quota; at least 4), lent threads, and the
// watcher. What it promises holds by these rules, each kept in one place:
//
// - The reactor (sockets and timers) is served by one thread at a time, the leader, and always
//   has one: leadership is only ever handed on, never dropped (passReactorLocked). A pool thread
//   leads while it has nothing else to do; when it stops to wait, to leave the pool, or after
//   running queue items for a tick, the reactor goes to the thread that fell idle last, else to
//   the watcher. The watcher runs no queue item and never waits on anything but the reactor and
//   its own wake-ups, so it can always take it; it hands it back as soon as a pool thread is
//   idle, as only a pool thread runs the work a completion makes ready without waking another.
//   While the watcher leads it is the only thread waiting in the reactor, so a handler posted
//   to the reactor reaches it: that is how it is woken there.
// - While fewer threads run than the pool's size (a running thread is one not counted as waiting
//   in a BlockingScope), a wait that begins lends one more, up to the ceiling.
// - Ready work gets a thread at once where the pool can see one: an idle thread, or, when none
//   can be started and there is more ready work than running threads, a thread waiting on a
//   WakeFlag in a BlockingScope, which runs it nested (helpWhileWaiting). Every change that can
//   leave ready work without one (work submitted, a wait begun, a helper leaving) looks again
//   (wakeForReadyLocked).
// - Whatever the running threads block on, ready work that has waited kStarveAfter gets a thread
//   while fewer pool threads compute (are runnable, by their state in the kernel) than the pool's
//   size: a new lent thread, more at each look while work still waits, which stays a while once
//   nothing is ready (kLentLinger); or, at the ceiling or while the system refuses threads, a
//   helping wait (relieveStarvationLocked). Threads that compute are left to it.
// - A thread runs its queues for a slice (kSliceLength) before it looks at other ready work:
//   once the slice is used and other work is ready, drains stop between items and give their
//   queue back (sliceOver), and ready queues take their turns by the time they have used
//   (takeReadyLocked), counted against the pool's clock.
// - The watcher sleeps until something needs it: a deadline of the reactor while it leads, a
//   tick while a leader runs items or a thread holds queues, a refused thread's retry, or ready
//   work to time. An idle pool makes no wake-up.
class DispatchPool {
public:
    asio::io_context context;

    DispatchPool();

    static bool onPoolThread() { return tlsPoolWorker; }

    // The calling pool thread begins to wait for other threads: while fewer than the pool's size
    // would still run, one more is lent, up to the ceiling and while the system gives threads.
    void blockingBegin();

    void blockingEnd();

    // True once the calling thread has used its slice and other work is ready: a thread that
    // ends an item gives its queue back to the pool rather than run more of it, and takes its
    // turn again behind work that has used less time. Read at every item's end: the coarse
    // clock costs a tenth of the precise one, and trails it, so a slice never ends early.
    static bool sliceOver() {
        return tlsSlice.start != 0 && othersReady_.load(std::memory_order_relaxed) &&
               monotonicNow(CLOCK_MONOTONIC_COARSE) >= tlsSlice.lookAt && sliceUsed();
    }
    static bool othersReady() { return othersReady_.load(std::memory_order_relaxed); }

    // By the thread's CPU clock, looked at again no sooner than the rest could be used.
    static bool sliceUsed();

    // The threads the pool keeps: the CPUs this process may use (its affinity, and a cgroup's
    // CPU quota), at least 4.
    unsigned size() const { return size_; }

    // Drains a root queue that has items and nobody draining it.
    void submitQueue(QueuePtr q);

    // A thread began holding deferred queues, the leader runs queue items, or a thread is owed:
    // the watcher keeps an eye on them.
    void watchNeeded();

    std::uint64_t watcherWakeups() const { return watcherWakeups_.load(std::memory_order_relaxed); }

    unsigned lentThreads();

    // The calling thread is about to wait: if it leads, the reactor goes on at once.
    void handOffLeadership();

    // The calling thread is about to run queue items: if it leads, the watcher hands the reactor
    // on should they last a tick.
    void leaderRunsItems();

    // A wait on `flag` inside a counted BlockingScope. While work is ready and fewer threads run
    // than the pool's size (none could be lent), or work starves with no thread to be had, runs
    // it here, nested, between looks at the flag; asleep, it is woken for such work by a nudge.
    // True when the flag was set.
    bool helpWhileWaiting(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline);

    DeferredSlot& slot();

    // How long a thread runs its queues before it gives way to other ready work: CPU time, and
    // at least as long by the clock (longer by up to a tick of the coarse clock); and how far
    // behind the queues that keep computing one that rested may start its turn.
    static constexpr std::int64_t kSlice = kSliceLength;
    static constexpr std::int64_t kTurnCredit = std::chrono::nanoseconds(std::chrono::milliseconds(20)).count();
    // Ready work that waited this long takes every other turn, in the order it became ready.
    // Peers give up on a connection whose messages go unread for a few seconds, so this stays
    // short even though on an overloaded pool (every queue waiting a second or more) half the
    // turns then go by arrival.
    static constexpr std::chrono::milliseconds kTurnWaitMost{1000};

private:
    static constexpr unsigned kMaxLent = SerialQueue::kMaxLentThreads;
    static constexpr std::chrono::milliseconds kFirstRetry{1}, kMaxRetry{256};
    // The leader's term when the watcher leads; a pool thread's terms start at 1.
    static constexpr std::uint64_t kWatcherLeads = 0;

    struct Worker {
        WakeFlag woken;
        std::uint64_t term = 0;  // of the reactor, given while it slept; 0 when woken for work
        pid_t tid = 0;
        clockid_t cpuClock{};
        bool hasClock = false;
        bool lent = false;
        std::chrono::steady_clock::time_point born;  // a lent one's: when it was lent
        bool waiting = false;  // counted as waiting in a BlockingScope; under the lock
        bool idle = false;  // in idle_; under the lock
    };
    struct Ready {
        QueuePtr queue;
        std::chrono::steady_clock::time_point since;
        std::int64_t turn;  // the queue's time used when it became ready
    };
    using ReadyMap = std::map<std::uint64_t, Ready>;
    struct Helper {
        WakeFlag* flag;
        bool nudged = false;
    };

    unsigned runningLocked() const { return workers_ - blocked_; }

    // The ready queue that has used least time (the oldest among equals); every other time, the
    // oldest, once it has waited kTurnWaitMost.
    QueuePtr takeReadyLocked();
    std::chrono::steady_clock::time_point oldestReadyLocked() const { return ready_.begin()->second.since; }

    // Ready work beyond what the threads that run come back for (idle ones at once, the leader
    // and busy ones once their item ends), while fewer run than the pool's size; or work that
    // starves while no thread can be had: what helpers may take. Nested work holds the waiting
    // item until it ends, so it is the last resort.
    bool mayHelpLocked() const;

    // The error of a thread the system refused to start, or none.
    std::error_code startLent();

    // The idle thread of the pool's own that fell idle last, whose stack and caches are the
    // warmest; a lent one only when none is: it may leave, and work that computes stays on the
    // pool's size of threads while they are there for it.
    Worker* takeIdleLocked();

    // Hands the reactor on, never to nobody: to an idle thread (takeIdleLocked), else to the
    // watcher.
    void passReactorLocked();

    // The watcher sleeps in the reactor while it leads, else on its condition variable.
    void wakeWatcherLocked();

    // Ready work waited a while, and fewer threads compute than the pool's size: the others
    // block where the pool cannot see it. Lends up to `wanted` threads, else, once `mayHelp`, lets
    // helping waits take it. False when neither could be had.
    bool relieveStarvationLocked(std::size_t wanted, bool mayHelp, bool& started, std::optional<std::error_code>& firstRefusal);

    // A thread comes for ready work no thread comes for yet: an idle one (takeIdleLocked);
    // else, while fewer threads run than the pool's size, a waiting thread that helps. A pool
    // leader waiting on the reactor is brought out for it too: it may be the only thread that
    // could run it; and the watcher times it, should none come. Returns unlocked.
    void wakeForReadyLocked(std::unique_lock<std::mutex>& g);

    // The helper that waits longest (the shallowest, most often) runs the next ready work.
    void nudgeHelperLocked();

    // A refusal starts a spell that lasts until a thread starts again. Tries back off while it
    // lasts (doubling up to a cap), so that a process the system keeps refusing stays idle, and
    // it is logged once when it begins and once, with its count, when it ends.
    bool mayStartLocked() const { return !refused_ || std::chrono::steady_clock::now() >= retryAt_; }
    // True for the spell's first refusal.
    bool refusedLocked();
    void logRefusal(const std::error_code& failed, unsigned blocked);
    void endRefusals();

    // While a refused thread is owed to waits, tries again once the back-off has passed; true
    // while one is still owed, with `retryAt` the time of the next try. Started under the lock,
    // so that no wait counts on a thread that then fails to start: the new one waits for the
    // lock before it looks at anything.
    bool retryRefusedLend(std::chrono::steady_clock::time_point& retryAt);

    // The calling thread's slot, known to the watcher until the thread ends.
    DeferredSlot* registerSlot();

    // A lent thread is given the time it was lent.
    void work(std::optional<std::chrono::steady_clock::time_point> born);

    // Hands to the pool the queues each thread has held since the last tick without taking
    // any out: its item blocks or computes. True while some thread still holds queues.
    bool takeOverHeldQueues();

    // Serves the reactor while it leads; hands it back to an idle pool thread; at each tick while
    // a leader runs queue items or a thread holds queues, takes the reactor from a leader that
    // ran items all the tick and hands queues a busy thread held all the tick to the pool; tries
    // a refused thread again when its back-off has passed; and gives a thread to ready work that
    // no pool thread took for kStarveAfter. Sleeps until one of these is due.
    void watch();

    // The leadership term this thread holds, or 0.
    [[gnu::tls_model("initial-exec")]] static thread_local std::uint64_t tlsLeaderTerm;
    [[gnu::tls_model("initial-exec")]] static thread_local bool tlsPoolWorker;
    [[gnu::tls_model("initial-exec")]] static thread_local Worker* tlsWorker;

    const unsigned size_;
    const unsigned ceiling_ = size_ + kMaxLent;  // threads at most

    std::mutex lock_;
    std::condition_variable watcher_;
    // The ready queues by arrival (oldest first), and by (time used, arrival): both kept as
    // queues come and go, so that taking one costs the log of how many wait.
    ReadyMap ready_;
    std::set<std::pair<std::int64_t, std::uint64_t>> byTurn_;
    std::uint64_t arrivals_ = 0;
    // Whether work that waited kTurnWaitMost took the last turn it and the least turn vied for.
    bool oldestsTurn_ = false;
    // The pool's clock of time used, in nanoseconds (see takeReadyLocked).
    std::int64_t clock_ = 0;
    // Whether any queue is ready: written under the lock, read by drains at each item's end.
    static inline std::atomic<bool> othersReady_{false};
    std::vector<Worker*> idle_;  // the threads asleep, last to sleep at the back
    std::size_t coming_ = 0;  // of those, woken for ready work and not back yet
    std::vector<Helper*> helpers_;  // waits that run ready work, longest waiting first
    // Who serves the reactor: a pool thread's term, or kWatcherLeads. Written under the lock.
    std::atomic<std::uint64_t> leaderTerm_{kWatcherLeads};
    std::uint64_t terms_ = 0;
    // The term of a leader running queue items, else 0; and how many such stretches began.
    std::atomic<std::uint64_t> busy_{0};
    std::atomic<std::uint64_t> busyStretches_{0};
    // The watcher sleeps and must be woken for what it does not time; it sleeps in the reactor;
    // it times ready work. Written under the lock.
    std::atomic<bool> watcherParked_{false};
    bool watcherInReactor_ = false;
    bool watcherTimesReady_ = false;
    std::atomic<std::uint64_t> watcherWakeups_{0};
    std::atomic<std::uint64_t> busySignals_{0};
    // Whether ready work starves with no thread to be had, so that helpers take it.
    bool starving_ = false;
    unsigned workers_ = 0;  // threads running work(), lent ones included
    unsigned starting_ = 0;  // of them, lent ones that have not yet looked for work
    std::vector<Worker*> all_;  // the threads running work()
    std::uint64_t threadsChanged_ = 0;  // counts changes to all_ and its threads' flags
    unsigned blocked_ = 0;  // of them, those counted as waiting in a BlockingScope
    bool ceilingLogged_ = false;
    // The spell of refusals: whether one lasts, how many threads it refused, and its back-off.
    bool refused_ = false;
    std::uint64_t refusals_ = 0;
    std::chrono::milliseconds retryDelay_{0};
    std::chrono::steady_clock::time_point retryAt_;
    std::mutex slotsLock_;
    std::vector<DeferredSlot*> slots_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{context.get_executor()};
    std::vector<std::thread> threads_;
};

// The pool runs until the process ends: joining it from exit() would race with the
// destruction of everything its work items can reach.
DispatchPool& dispatchPool();

}  // namespace tandrel
