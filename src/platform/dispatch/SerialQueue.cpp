#include "platform/dispatch/SerialQueue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/NoDestructor.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

class DispatchAccess {
public:
    static void drain(SerialQueue& q) { q.drain(); }
};

namespace {

const Logger& dispatchLog() {
    static const Logger l(kLogSubsystem, "dispatch");
    return l;
}

// The queues running on this thread, innermost first, as a chain through the frames of their
// drains. The dispatch path's thread-local state is plain pointers, reached straight from the
// thread pointer: no lookup call, and no guard for construction on each access (the library is
// loaded with its program, so its static TLS block is there from the start).
struct RunningQueue {
    const SerialQueue* queue;
    const RunningQueue* outer;
    // Held by a thread suspended in sync() for the work running here, not by this thread.
    bool lent = false;
};
[[gnu::tls_model("initial-exec")]] thread_local const RunningQueue* tlsRunning = nullptr;

// The queues of items that wait further down this thread while it runs ready work (see
// DispatchPool::helpWhileWaiting), innermost first: hidden from tlsRunning, still held.
struct SuspendedQueues {
    const RunningQueue* running;
    const SuspendedQueues* outer;
};
[[gnu::tls_model("initial-exec")]] thread_local const SuspendedQueues* tlsSuspended = nullptr;
// How many of those are nested on this thread, and whether it is counted as waiting.
[[gnu::tls_model("initial-exec")]] thread_local int tlsSuspendedDepth = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool tlsCountedWaiting = false;

bool heldBelow(const SerialQueue* q) {
    for (const SuspendedQueues* s = tlsSuspended; s; s = s->outer)
        for (const RunningQueue* r = s->running; r; r = r->outer)
            if (r->queue == q) return true;
    return false;
}

template <class F>
bool anyRunning(F&& f) {
    for (const RunningQueue* r = tlsRunning; r; r = r->outer)
        if (f(r->queue)) return true;
    return false;
}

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
[[gnu::tls_model("initial-exec")]] thread_local DeferredSlot* tlsSlot = nullptr;
// True while an owning CompletionScope is open on this thread.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsInScope = false;
// The watcher's: it runs no queue item, so what its completions make ready goes to the pool.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsServesReactorOnly = false;

// How long the reactor may go unserved while its leader runs queue items, before the leader
// hands it on; also how long a thread may hold deferred queues while busy.
constexpr auto kWatchTick = std::chrono::milliseconds(1);

// How long ready work may wait before the pool looks at what its threads do: where fewer of them
// compute than the pool's size (the others blocked where the pool cannot see it, on a client's
// lock, condition variable or future), it gets a thread, a new one while it may start one, else
// a helping wait. This bounds what such blocking costs ready work.
constexpr auto kStarveAfter = std::chrono::milliseconds(10);
// While work still waits after a look that lent threads, the next comes soon: each look lends
// twice as many, up to the cores left idle, which threads still starting take their share of.
constexpr auto kStarveAgain = std::chrono::milliseconds(2);
// A lent thread with nothing ready stays this long before it leaves, so that a client whose items
// stay blocked pays no new thread for each piece of work that follows.
constexpr auto kLentLinger = std::chrono::seconds(1);
// Running it nested holds the waiting item until it ends: helpers take starved work only once it
// has gone this long untaken, which a thread merely slow to be scheduled seldom reaches.
constexpr auto kHelpAfter = std::chrono::milliseconds(100);
// Looks at starved work back off to this while neither a thread nor a helper can be had.
constexpr auto kMaxStarveCheck = std::chrono::milliseconds(256);

// Waits nested on one thread that run ready work (see DispatchPool::helpWhileWaiting); a
// deeper wait just blocks, which bounds the thread's stack.
constexpr int kMaxHelpDepth = 64;

// The wait that runs the innermost nested drain on this thread: its drains stop between items
// once its event or deadline has come, so that it waits at most for the item then running.
struct HelpingWait {
    const WakeFlag* flag;
    const std::chrono::steady_clock::time_point* deadline;
    bool over() const { return flag->isSet() || (deadline && std::chrono::steady_clock::now() >= *deadline); }
};
[[gnu::tls_model("initial-exec")]] thread_local const HelpingWait* tlsHelping = nullptr;

// What a look saw of a pool thread: the time it had run or waited to run, in nanoseconds.
struct ThreadSample {
    pid_t tid;
    std::uint64_t busy;
    std::chrono::steady_clock::time_point at;
};

// Reads a small file of /proc/self/task; false when it cannot.
bool readTaskFile(int dir, pid_t tid, const char* name, char (&text)[96]) {
    char path[40];
    std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(tid), name);
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// How many of these threads compute, by the kernel's account: runnable now (running or
// preempted) or in the kernel's own uninterruptible waits (a page fault, memory reclaim: under
// load these outlast looks), or, asleep now, ran or waited to run for at least half the time
// since the last look (a thread that computes may block a moment on a lock). A thread blocked on
// anything at all does neither. One asleep and first seen counts as computing; whether any thread was first seen, to be
// judged at a look soon after, is `unknown`. One that cannot be read (no /proc) counts as blocked.
// `seen` holds the samples from one look to the next.
unsigned threadsComputing(const std::vector<pid_t>& tids, std::vector<ThreadSample>& seen, bool& unknown) {
    std::vector<ThreadSample> now;
    now.reserve(tids.size());
    unknown = false;
    unsigned computing = 0;
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    char text[96];
    for (const pid_t tid : tids) {
        const auto before = std::find_if(seen.begin(), seen.end(), [&](const ThreadSample& s) { return s.tid == tid; });
        if (readTaskFile(dir, tid, "schedstat", text)) {
            char* end = nullptr;
            const std::uint64_t ran = std::strtoull(text, &end, 10);
            now.push_back({tid, ran + std::strtoull(end, nullptr, 10), std::chrono::steady_clock::now()});
            if (before == seen.end()) unknown = true;
        }
        // "tid (name) S ...": the name is at most 15 bytes.
        if (!readTaskFile(dir, tid, "stat", text)) continue;
        const char* state = std::strrchr(text, ')');
        if (state && state[1] == ' ' && (state[2] == 'R' || state[2] == 'D')) {
            ++computing;
            continue;
        }
        if (now.empty() || now.back().tid != tid) continue;
        const ThreadSample& sample = now.back();
        if (before == seen.end() ||
            2 * (sample.busy - before->busy) >= static_cast<std::uint64_t>(std::chrono::nanoseconds(sample.at - before->at).count())) {
            ++computing;
        }
    }
    ::close(dir);
    seen = std::move(now);
    return computing;
}

// Drains a ready queue on a thread whose item waits, as a pool thread would: the queues that
// item holds are not current there (they stay held, see heldBelow), nothing made ready is held
// for this thread, and a wait of the work counts on its own.
void drainNested(SerialQueue& q, const HelpingWait& wait) {
    const SuspendedQueues suspended{tlsRunning, tlsSuspended};
    tlsSuspended = &suspended;
    tlsRunning = nullptr;
    ++tlsSuspendedDepth;
    const bool inScope = std::exchange(tlsInScope, false);
    const HelpingWait* outerWait = std::exchange(tlsHelping, &wait);
    tlsCountedWaiting = false;
    DispatchAccess::drain(q);
    tlsCountedWaiting = true;
    tlsHelping = outerWait;
    tlsInScope = inScope;
    --tlsSuspendedDepth;
    tlsRunning = suspended.running;
    tlsSuspended = suspended.outer;
}

// The pool: its size in threads (the number of cores, at least 4), lent threads, and the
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
// - The watcher sleeps until something needs it: a deadline of the reactor while it leads, a
//   tick while a leader runs items or a thread holds queues, a refused thread's retry, or ready
//   work to time. An idle pool makes no wake-up.
class DispatchPool {
public:
    asio::io_context context;

    DispatchPool() : size_(std::max(4u, std::thread::hardware_concurrency())) {
        // Writes to a closed socket or pipe must fail with EPIPE, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        workers_ = size_;
        for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { work(std::nullopt); });
        // It leads until a pool thread falls idle.
        threads_.emplace_back([this] { watch(); });
    }

    static bool onPoolThread() { return tlsPoolWorker; }

    // The calling pool thread begins to wait for other threads: while fewer than the pool's size
    // would still run, one more is lent, up to the ceiling and while the system gives threads.
    void blockingBegin() {
        bool lend = false, logCeiling = false, retryLater = false, inSpell = false;
        unsigned blocked;
        {
            std::unique_lock<std::mutex> g(lock_);
            blocked = ++blocked_;
            tlsWorker->waiting = true;
            if (runningLocked() < size_) {
                if (workers_ >= ceiling_) {
                    logCeiling = !std::exchange(ceilingLogged_, true);
                } else if (mayStartLocked()) {
                    ++workers_;
                    ++starting_;
                    lend = true;
                    inSpell = refused_;
                } else {
                    retryLater = true;
                }
            }
            if (!lend) wakeForReadyLocked(g);
        }
        // Once per episode: the flag clears when no thread waits any more.
        if (logCeiling) dispatchLog().fault("%u pool threads wait at once: at the ceiling of %u lent threads, waits on a WakeFlag run ready work themselves", blocked, kMaxLent);
        // The watcher tries again once the refusal's back-off has passed.
        if (retryLater) watchNeeded();
        if (!lend) return;
        const std::error_code failed = startLent();
        if (!failed) {
            if (inSpell) endRefusals();
            return;
        }
        bool first;
        {
            std::unique_lock<std::mutex> g(lock_);
            --workers_;
            --starting_;
            first = refusedLocked();
            wakeForReadyLocked(g);
        }
        if (first) logRefusal(failed, blocked);
        watchNeeded();
    }

    void blockingEnd() {
        std::lock_guard<std::mutex> g(lock_);
        tlsWorker->waiting = false;
        if (--blocked_ == 0) ceilingLogged_ = false;
    }

    // Drains a root queue that has items and nobody draining it.
    void submitQueue(QueuePtr q) {
        std::unique_lock<std::mutex> g(lock_);
        ready_.push_back({std::move(q), std::chrono::steady_clock::now()});
        wakeForReadyLocked(g);
    }

    // A thread began holding deferred queues, the leader runs queue items, or a thread is owed:
    // the watcher keeps an eye on them.
    void watchNeeded() {
        busySignals_.fetch_add(1);
        if (!watcherParked_.load()) return;
        std::lock_guard<std::mutex> g(lock_);
        if (watcherParked_) wakeWatcherLocked();
    }

    std::uint64_t watcherWakeups() const { return watcherWakeups_.load(std::memory_order_relaxed); }

    unsigned lentThreads() {
        std::lock_guard<std::mutex> g(lock_);
        return workers_ - size_;
    }

    // The calling thread is about to wait: if it leads, the reactor goes on at once.
    void handOffLeadership() {
        if (tlsLeaderTerm == 0) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (leaderTerm_.load(std::memory_order_relaxed) == tlsLeaderTerm) passReactorLocked();
        }
        tlsLeaderTerm = 0;
    }

    // The calling thread is about to run queue items: if it leads, the watcher hands the reactor
    // on should they last a tick.
    void leaderRunsItems() {
        const std::uint64_t term = tlsLeaderTerm;
        if (term == 0 || busy_.load(std::memory_order_relaxed) == term) return;
        busy_.store(term, std::memory_order_relaxed);
        busyStretches_.fetch_add(1, std::memory_order_relaxed);
        watchNeeded();
    }

    // A wait on `flag` inside a counted BlockingScope. While work is ready and fewer threads run
    // than the pool's size (none could be lent), or work starves with no thread to be had, runs
    // it here, nested, between looks at the flag; asleep, it is woken for such work by a nudge.
    // True when the flag was set.
    bool helpWhileWaiting(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline) {
        Helper me{&flag};
        const HelpingWait wait{&flag, deadline};
        std::unique_lock<std::mutex> g(lock_);
        helpers_.push_back(&me);
        for (;;) {
            // Between queues too, or ready work would keep it past its deadline.
            if (wait.over()) break;
            if (mayHelpLocked()) {
                QueuePtr q = std::move(ready_.front().queue);
                ready_.pop_front();
                if (ready_.empty()) starving_ = false;
                --blocked_;
                tlsWorker->waiting = false;
                // Not nudged again while it runs: more work goes to another helper.
                me.nudged = true;
                if (mayHelpLocked()) nudgeHelperLocked();
                g.unlock();
                drainNested(*q, wait);
                q = nullptr;
                g.lock();
                ++blocked_;
                tlsWorker->waiting = true;
                me.nudged = false;
                continue;
            }
            g.unlock();
            const WakeFlag::Woken woken = flag.waitOrNudge(deadline);
            g.lock();
            me.nudged = false;
            if (woken == WakeFlag::Woken::timedOut) break;
        }
        std::erase(helpers_, &me);
        // A nudge it no longer answers, or work still ready: another thread comes for it.
        wakeForReadyLocked(g);
        return flag.isSet();
    }

    DeferredSlot& slot() {
        if (!tlsSlot) tlsSlot = registerSlot();
        return *tlsSlot;
    }

private:
    static constexpr unsigned kMaxLent = SerialQueue::kMaxLentThreads;
    static constexpr std::chrono::milliseconds kFirstRetry{1}, kMaxRetry{256};
    // The leader's term when the watcher leads; a pool thread's terms start at 1.
    static constexpr std::uint64_t kWatcherLeads = 0;

    struct Worker {
        WakeFlag woken;
        std::uint64_t term = 0;  // of the reactor, given while it slept; 0 when woken for work
        pid_t tid = 0;
        bool lent = false;
        std::chrono::steady_clock::time_point born;  // a lent one's: when it was lent
        bool waiting = false;  // counted as waiting in a BlockingScope; under the lock
    };
    struct Ready {
        QueuePtr queue;
        std::chrono::steady_clock::time_point since;
    };
    struct Helper {
        WakeFlag* flag;
        bool nudged = false;
    };

    unsigned runningLocked() const { return workers_ - blocked_; }

    // Ready work beyond what the threads that run come back for (idle ones at once, the leader
    // and busy ones once their item ends), while fewer run than the pool's size; or work that
    // starves while no thread can be had: what helpers may take. Nested work holds the waiting
    // item until it ends, so it is the last resort.
    bool mayHelpLocked() const {
        if (!idle_.empty() || ready_.empty()) return false;
        if (starving_) return true;
        const unsigned running = runningLocked();
        return ready_.size() > running && running < size_;
    }

    // The error of a thread the system refused to start, or none.
    std::error_code startLent() {
        try {
            std::thread([this, born = std::chrono::steady_clock::now()] { work(born); }).detach();
            return {};
        } catch (const std::system_error& e) {
            return e.code();
        }
    }

    // The idle thread of the pool's own that fell idle last, whose stack and caches are the
    // warmest; a lent one only when none is: it may leave, and work that computes stays on the
    // pool's size of threads while they are there for it.
    Worker* takeIdleLocked() {
        auto own = std::find_if(idle_.rbegin(), idle_.rend(), [](const Worker* w) { return !w->lent; });
        if (own == idle_.rend()) own = idle_.rbegin();
        Worker* w = *own;
        idle_.erase(std::next(own).base());
        return w;
    }

    // Hands the reactor on, never to nobody: to an idle thread (takeIdleLocked), else to the
    // watcher.
    void passReactorLocked() {
        busy_.store(0, std::memory_order_relaxed);
        if (!idle_.empty()) {
            Worker* w = takeIdleLocked();
            w->term = ++terms_;
            leaderTerm_.store(w->term, std::memory_order_relaxed);
            w->woken.set();
            return;
        }
        leaderTerm_.store(kWatcherLeads, std::memory_order_relaxed);
        wakeWatcherLocked();
    }

    // The watcher sleeps in the reactor while it leads, else on its condition variable.
    void wakeWatcherLocked() {
        watcherParked_ = false;
        if (watcherInReactor_) {
            asio::post(context, [] {});
        } else {
            watcher_.notify_one();
        }
    }

    // Ready work waited a while, and fewer threads compute than the pool's size: the others
    // block where the pool cannot see it. Lends up to `wanted` threads, else, once `mayHelp`, lets
    // helping waits take it. False when neither could be had.
    bool relieveStarvationLocked(std::size_t wanted, bool mayHelp, bool& started, std::optional<std::error_code>& firstRefusal) {
        std::size_t lent = 0;
        while (lent < wanted && workers_ < ceiling_ && mayStartLocked()) {
            // Under the lock: the new thread looks at nothing before it has it.
            if (const std::error_code failed = startLent()) {
                if (refusedLocked()) firstRefusal = failed;
                break;
            }
            ++workers_;
            ++starting_;
            ++lent;
        }
        started = lent > 0;
        if (started) return true;
        if (!mayHelp) return false;
        starving_ = true;
        const bool anyHelper = std::any_of(helpers_.begin(), helpers_.end(), [](const Helper* h) { return !h->nudged; });
        nudgeHelperLocked();
        return anyHelper;
    }

    // A thread comes for ready work no thread comes for yet: an idle one (takeIdleLocked);
    // else, while fewer threads run than the pool's size, a waiting thread that helps. A pool
    // leader waiting on the reactor is brought out for it too: it may be the only thread that
    // could run it; and the watcher times it, should none come. Returns unlocked.
    void wakeForReadyLocked(std::unique_lock<std::mutex>& g) {
        if (ready_.size() <= coming_) {
            g.unlock();
            return;
        }
        if (!idle_.empty()) {
            Worker* w = takeIdleLocked();
            ++coming_;
            g.unlock();
            w->woken.set();
            return;
        }
        if (mayHelpLocked()) nudgeHelperLocked();
        // The watcher times work that may starve: woken unless it will look in time anyway.
        if (watcherParked_.load(std::memory_order_relaxed) && !watcherTimesReady_) wakeWatcherLocked();
        const std::uint64_t leader = leaderTerm_.load(std::memory_order_relaxed);
        const bool bringOut = leader != kWatcherLeads && busy_.load(std::memory_order_relaxed) != leader;
        g.unlock();
        if (bringOut) asio::post(context, [] {});
    }

    // The helper that waits longest (the shallowest, most often) runs the next ready work.
    void nudgeHelperLocked() {
        for (Helper* h : helpers_) {
            if (h->nudged) continue;
            h->nudged = true;
            h->flag->nudge();
            return;
        }
    }

    // A refusal starts a spell that lasts until a thread starts again. Tries back off while it
    // lasts (doubling up to a cap), so that a process the system keeps refusing stays idle, and
    // it is logged once when it begins and once, with its count, when it ends.
    bool mayStartLocked() const { return !refused_ || std::chrono::steady_clock::now() >= retryAt_; }
    // True for the spell's first refusal.
    bool refusedLocked() {
        ++refusals_;
        const bool first = !std::exchange(refused_, true);
        retryDelay_ = first ? kFirstRetry : std::min(2 * retryDelay_, kMaxRetry);
        retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
        return first;
    }
    void logRefusal(const std::error_code& failed, unsigned blocked) {
        dispatchLog().error("Cannot start a pool thread for a wait: %{public}s; %u threads wait, and the pool tries again, less and less often, while fewer than %u run", failed.message(), blocked, size_);
    }
    void endRefusals() {
        std::uint64_t refused;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!refused_) return;
            refused_ = false;
            refused = std::exchange(refusals_, 0);
        }
        dispatchLog().log("A pool thread started again, after %llu refused", static_cast<unsigned long long>(refused));
    }

    // While a refused thread is owed to waits, tries again once the back-off has passed; true
    // while one is still owed, with `retryAt` the time of the next try. Started under the lock,
    // so that no wait counts on a thread that then fails to start: the new one waits for the
    // lock before it looks at anything.
    bool retryRefusedLend(std::chrono::steady_clock::time_point& retryAt) {
        bool started = false, failed = false, owed = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!refused_) return false;
            const auto owes = [&] { return blocked_ > 0 && runningLocked() < size_ && workers_ < ceiling_; };
            if (mayStartLocked()) {
                while (owes()) {
                    if (startLent()) {
                        // Within the spell: already logged.
                        refusedLocked();
                        failed = true;
                        break;
                    }
                    ++workers_;
                    ++starting_;
                    started = true;
                }
            }
            owed = owes();
            retryAt = retryAt_;
        }
        // The spell lasts while the last try failed.
        if (started && !failed) endRefusals();
        return owed;
    }

    // The calling thread's slot, known to the watcher until the thread ends.
    DeferredSlot* registerSlot() {
        struct Registration {
            DispatchPool* pool;
            DeferredSlot slot;
            ~Registration() {
                {
                    std::lock_guard<std::mutex> g(pool->slotsLock_);
                    std::erase(pool->slots_, &slot);
                }
                tlsSlot = nullptr;
                for (auto& q : slot.queues) pool->submitQueue(std::move(q));
            }
        };
        static thread_local Registration registration{this, {}};
        std::lock_guard<std::mutex> g(slotsLock_);
        slots_.push_back(&registration.slot);
        return &registration.slot;
    }

    // A lent thread is given the time it was lent.
    void work(std::optional<std::chrono::steady_clock::time_point> born) {
        using Clock = std::chrono::steady_clock;
        const bool lent = born.has_value();
        tlsPoolWorker = true;
        // Lives as long as the thread: a waker may still be inside set() when the wait ends.
        Worker me;
        me.tid = static_cast<pid_t>(::syscall(SYS_gettid));
        me.lent = lent;
        if (lent) me.born = *born;
        tlsWorker = &me;
        std::unique_lock<std::mutex> g(lock_);
        if (lent) --starting_;
        all_.push_back(&me);
        // When a lent thread last ran anything.
        Clock::time_point active = Clock::now();
        for (;;) {
            const bool leads = me.term != kWatcherLeads && me.term == leaderTerm_.load(std::memory_order_relaxed);
            if (!leads) me.term = 0;
            // Back from what it ran: serving the reactor again.
            else if (busy_.load(std::memory_order_relaxed) == me.term) busy_.store(0, std::memory_order_relaxed);
            if (!ready_.empty()) {
                QueuePtr q = std::move(ready_.front().queue);
                ready_.pop_front();
                starving_ = false;
                g.unlock();
                tlsLeaderTerm = me.term;
                leaderRunsItems();
                {
                    SerialQueue::CompletionScope scope;
                    DispatchAccess::drain(*q);
                }
                tlsLeaderTerm = 0;
                q = nullptr;
                if (lent) active = Clock::now();
                g.lock();
                continue;
            }
            // A lent thread goes once the pool has its size running without it, and it has had
            // nothing to run for a while.
            const bool leave = lent && runningLocked() > size_ && Clock::now() - active >= kLentLinger;
            if (leads && !leave) {
                g.unlock();
                tlsLeaderTerm = me.term;
                if (!lent) {
                    context.run_one();
                } else if (context.run_one_for(kLentLinger) > 0) {
                    active = Clock::now();
                }
                tlsLeaderTerm = 0;
                g.lock();
                continue;
            }
            if (leads) passReactorLocked();
            if (leave) {
                std::erase(all_, &me);
                --workers_;
                return;
            }
            me.woken.reset();
            idle_.push_back(&me);
            // The watcher's completions each cost a wake: it hands the reactor to this thread. It
            // alone waits there, so the handler posted reaches it.
            const bool reclaim = leaderTerm_.load(std::memory_order_relaxed) == kWatcherLeads && idle_.size() == 1;
            g.unlock();
            if (reclaim) asio::post(context, [] {});
            if (!lent) {
                me.woken.wait();
            } else if (!me.woken.waitFor(kLentLinger)) {
                // A lent thread looks again whether it may leave.
                g.lock();
                if (auto it = std::find(idle_.begin(), idle_.end(), &me); it != idle_.end()) {
                    idle_.erase(it);
                    continue;
                }
                // Taken from the idle ones just now: its waker sets the flag after.
                g.unlock();
                me.woken.wait();
            }
            g.lock();
            if (me.term == 0) --coming_;
        }
    }

    // Hands to the pool the queues each thread has held since the last tick without taking
    // any out: its item blocks or computes. True while some thread still holds queues.
    bool takeOverHeldQueues() {
        std::vector<QueuePtr> stalled;
        bool holding = false;
        {
            std::lock_guard<std::mutex> sg(slotsLock_);
            for (DeferredSlot* slot : slots_) {
                std::lock_guard<std::mutex> g(slot->lock);
                if (slot->queues.empty()) {
                    slot->seenHeld = false;
                } else if (slot->seenHeld && slot->seenTaken == slot->taken) {
                    for (auto& q : slot->queues) stalled.push_back(std::move(q));
                    slot->queues.clear();
                    slot->seenHeld = false;
                } else {
                    slot->seenHeld = true;
                    slot->seenTaken = slot->taken;
                    holding = true;
                }
            }
        }
        for (auto& q : stalled) submitQueue(std::move(q));
        return holding;
    }

    // Serves the reactor while it leads; hands it back to an idle pool thread; at each tick while
    // a leader runs queue items or a thread holds queues, takes the reactor from a leader that
    // ran items all the tick and hands queues a busy thread held all the tick to the pool; tries
    // a refused thread again when its back-off has passed; and gives a thread to ready work that
    // no pool thread took for kStarveAfter. Sleeps until one of these is due.
    void watch() {
        using Clock = std::chrono::steady_clock;
        constexpr auto never = Clock::time_point::max();
        tlsServesReactorOnly = true;
        std::uint64_t seenBusy = 0, seenStretches = 0, seenSignals = 0;
        bool ticking = false, retryOwed = false;
        Clock::time_point tick = never, retryAt = never, starveCheck = never;
        // Looks in a row that found work waiting, and the pool threads read at one.
        unsigned streak = 0;
        std::vector<pid_t> tids;
        std::vector<ThreadSample> samples;
        Clock::time_point lastRead;
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            const bool leads = leaderTerm_.load(std::memory_order_relaxed) == kWatcherLeads;
            if (leads && !idle_.empty()) {
                passReactorLocked();
                continue;
            }
            auto now = Clock::now();
            if (busySignals_.load() != seenSignals) {
                seenSignals = busySignals_.load();
                if (!ticking) tick = now + kWatchTick;
                ticking = true;
            }
            if (ready_.empty()) {
                starveCheck = never;
                streak = 0;
                starving_ = false;
                samples.clear();
            } else if (const Clock::time_point oldest = ready_.front().since; now - oldest < kStarveAfter) {
                // The work that waited has been served.
                starveCheck = oldest + kStarveAfter;
                streak = 0;
            } else if (starveCheck == never || now >= starveCheck) {
                Clock::duration next = kStarveAfter;
                const std::size_t onTheirWay = coming_ + starting_;
                if (idle_.empty() && ready_.size() > onTheirWay) {
                    const bool mayHelp = now - oldest >= kHelpAfter;
                    const bool mayLend = workers_ < ceiling_ && mayStartLocked();
                    const bool helper = mayHelp && std::any_of(helpers_.begin(), helpers_.end(), [](const Helper* h) { return !h->nudged; });
                    std::size_t room = 0;
                    bool unknown = false;
                    if (mayLend || helper) {
                        // Which threads compute: read outside the lock, then judged on what holds
                        // once it is taken again.
                        tids.clear();
                        for (const Worker* w : all_) {
                            if (w->waiting || std::find(idle_.begin(), idle_.end(), w) != idle_.end()) continue;
                            tids.push_back(w->tid);
                            // Lent since the last read: the kernel's account of it starts at zero.
                            if (w->lent && w->born > lastRead) samples.push_back({w->tid, 0, w->born});
                        }
                        lastRead = now;
                        g.unlock();
                        const unsigned computing = threadsComputing(tids, samples, unknown);
                        g.lock();
                        now = Clock::now();
                        if (ready_.empty() || now - ready_.front().since < kStarveAfter) continue;
                        // Threads not yet running work() (own ones at start too) are on their way.
                        const std::size_t unstarted = workers_ - all_.size();
                        room = size_ > computing + unstarted ? size_ - computing - unstarted : 0;
                    }
                    bool started = false, relieved = false;
                    std::optional<std::error_code> refusal;
                    if (room > 0) {
                        const std::size_t unserved = ready_.size() > coming_ + starting_ ? ready_.size() - coming_ - starting_ : 0;
                        const std::size_t wanted = std::min({room, unserved, std::size_t{1} << std::min(streak, 9u)});
                        relieved = relieveStarvationLocked(wanted, mayHelp, started, refusal);
                    }
                    const unsigned blocked = blocked_;
                    if (unknown) {
                        // Threads first seen (lent ones just started, most often) are judged at
                        // the next look: counted as computing until then, they would halve what
                        // each look lends.
                        next = kWatchTick;
                    } else if (started) {
                        next = kStarveAgain;
                    } else if (!relieved && (room > 0 || !(mayLend || helper))) {
                        // Nothing to be had: looks again when helpers may take it, then less and
                        // less often. (Threads that all compute are looked at again as usual.)
                        next = mayHelp ? std::min<Clock::duration>(kMaxStarveCheck, kStarveAfter * (1u << std::min(streak, 5u)))
                                       : oldest + kHelpAfter - now;
                    }
                    ++streak;
                    if (refusal || started) {
                        g.unlock();
                        if (refusal) logRefusal(*refusal, blocked);
                        if (started) endRefusals();
                        g.lock();
                        now = Clock::now();
                    }
                }
                starveCheck = now + next;
            }
            if ((ticking && now >= tick) || (retryOwed && now >= retryAt)) {
                const bool tickDue = ticking && now >= tick;
                g.unlock();
                retryOwed = retryRefusedLend(retryAt);
                const bool holding = tickDue ? takeOverHeldQueues() : true;
                g.lock();
                if (tickDue) {
                    const std::uint64_t busy = busy_.load(std::memory_order_relaxed);
                    const std::uint64_t stretches = busyStretches_.load(std::memory_order_relaxed);
                    bool busyLeader = busy != kWatcherLeads && busy == leaderTerm_.load(std::memory_order_relaxed);
                    if (busyLeader && busy == seenBusy && stretches == seenStretches) {
                        passReactorLocked();
                        busyLeader = false;
                    }
                    seenBusy = busy;
                    seenStretches = stretches;
                    ticking = busyLeader || holding;
                    tick = Clock::now() + kWatchTick;
                }
                continue;
            }
            // Asleep until the next of these. Unless it ticks anyway, a thread that begins holding
            // queues or running items, or ready work it does not time yet, wakes it: while it
            // ticks, those cost their threads no wake.
            const Clock::time_point until = std::min({ticking ? tick : never, retryOwed ? retryAt : never, starveCheck});
            watcherParked_ = !ticking;
            watcherTimesReady_ = starveCheck != never;
            if (!ticking && busySignals_.load() != seenSignals) {
                watcherParked_ = false;
                continue;
            }
            if (leads) {
                watcherInReactor_ = true;
                g.unlock();
                if (until == never) {
                    context.run_one();
                } else {
                    context.run_one_until(until);
                }
                g.lock();
                watcherInReactor_ = false;
                // A pool thread took the reactor meanwhile: what this ran may have been the call
                // that would bring it out for ready work, so it is made again.
                if (leaderTerm_.load(std::memory_order_relaxed) != kWatcherLeads) {
                    wakeForReadyLocked(g);
                    g.lock();
                }
            } else if (until == never) {
                watcher_.wait(g);
            } else {
                watcher_.wait_until(g, until);
            }
            watcherParked_ = false;
            watcherWakeups_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // The leadership term this thread holds, or 0.
    [[gnu::tls_model("initial-exec")]] static thread_local std::uint64_t tlsLeaderTerm;
    [[gnu::tls_model("initial-exec")]] static thread_local bool tlsPoolWorker;
    [[gnu::tls_model("initial-exec")]] static thread_local Worker* tlsWorker;

    const unsigned size_;
    const unsigned ceiling_ = size_ + kMaxLent;  // threads at most

    std::mutex lock_;
    std::condition_variable watcher_;
    std::deque<Ready> ready_;  // oldest first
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

[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t DispatchPool::tlsLeaderTerm = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool DispatchPool::tlsPoolWorker = false;
[[gnu::tls_model("initial-exec")]] thread_local DispatchPool::Worker* DispatchPool::tlsWorker = nullptr;

// The pool runs until the process ends: joining it from exit() would race with the
// destruction of everything its work items can reach.
DispatchPool& runtime() {
    static NoDestructor<DispatchPool> r;
    return *r;
}

constexpr int kDrainBatch = 64;
// Drains a thread runs one after another before it leaves the rest to the pool, so that two
// queues feeding each other cannot hold it for ever.
constexpr int kMaxInlineDrains = 256;

class TimerImpl : public DispatchTimer, public std::enable_shared_from_this<TimerImpl> {
public:
    TimerImpl(std::weak_ptr<SerialQueue> q, SerialQueue::Work w, std::chrono::nanoseconds interval)
        : timer_(SerialQueue::ioContext()), queue_(std::move(q)), work_(std::move(w)), interval_(interval) {}

    void arm(std::chrono::nanoseconds delay) {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return;
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec) return;
            self->fire();
        });
    }

    void cancel() override {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
        timer_.cancel();
    }
    bool isCancelled() const override {
        std::lock_guard<std::mutex> g(lock_);
        return cancelled_;
    }

private:
    void fire() {
        SerialQueue::CompletionScope scope;
        auto q = queue_.lock();
        if (!q) return;
        q->async([self = shared_from_this()] {
            if (self->isCancelled()) return;
            // A one-shot timer drops its work once run so captured objects go.
            if (self->interval_.count() <= 0) {
                auto w = std::move(self->work_);
                {
                    std::lock_guard<std::mutex> g(self->lock_);
                    self->cancelled_ = true;
                }
                w();
                return;
            }
            self->work_();
            self->arm(self->interval_);
        });
    }

    mutable std::mutex lock_;
    asio::steady_timer timer_;
    std::weak_ptr<SerialQueue> queue_;
    SerialQueue::Work work_;
    std::chrono::nanoseconds interval_;
    bool cancelled_ = false;
};

}  // namespace

asio::io_context& SerialQueue::ioContext() { return runtime().context; }

std::uint64_t SerialQueue::watcherWakeups() { return runtime().watcherWakeups(); }

unsigned SerialQueue::lentThreads() { return runtime().lentThreads(); }

bool waitHelpingThePool(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline, bool& setInTime) {
    if (!tlsCountedWaiting || tlsSuspendedDepth >= kMaxHelpDepth) return false;
    setInTime = runtime().helpWhileWaiting(flag, deadline);
    return true;
}

QueuePtr SerialQueue::create(std::string label, QueuePtr target) {
    return QueuePtr(new SerialQueue(std::move(label), std::move(target)));
}

SerialQueue::SerialQueue(std::string label, QueuePtr target)
    : label_(std::move(label)), target_(std::move(target)) {
    runtime();
}

SerialQueue::~SerialQueue() = default;

void SerialQueue::async(Work work) {
    bool needSchedule = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(std::move(work));
        if (!scheduled_) {
            scheduled_ = true;
            needSchedule = true;
        }
    }
    if (needSchedule) schedule();
}

namespace {

// Takes out and drains, in order of readiness, the queues held for this thread: a drain may
// add more, or hand all that waits to the pool and then add more. Rarely more than one.
void runHeld(DeferredSlot& slot) {
    for (int n = 0; n < kMaxInlineDrains; ++n) {
        QueuePtr q;
        {
            std::lock_guard<std::mutex> g(slot.lock);
            if (slot.queues.empty()) return;
            q = std::move(slot.queues.front());
            slot.queues.erase(slot.queues.begin());
            ++slot.taken;
        }
        runtime().leaderRunsItems();
        DispatchAccess::drain(*q);
    }
}

void handHeldToPool(DeferredSlot& slot) {
    std::vector<QueuePtr> held;
    {
        std::lock_guard<std::mutex> g(slot.lock);
        held.swap(slot.queues);
    }
    for (auto& q : held) runtime().submitQueue(std::move(q));
}

// Numbers the waits of sync(), so that a record read twice is known to be the same wait.
std::atomic<std::uint64_t> syncWaits{0};

}  // namespace

SerialQueue::CompletionScope::CompletionScope() : owner_(!tlsInScope && !tlsServesReactorOnly) {
    if (owner_) tlsInScope = true;
}

SerialQueue::CompletionScope::~CompletionScope() {
    if (!owner_) return;
    if (DeferredSlot* slot = tlsSlot) {
        runHeld(*slot);
        handHeldToPool(*slot);
    }
    tlsInScope = false;
}

void SerialQueue::flushDeferred() {
    if (tlsSlot) handHeldToPool(*tlsSlot);
    runtime().handOffLeadership();
}

bool SerialQueue::hasPendingItems() const {
    std::lock_guard<std::mutex> g(lock_);
    return !items_.empty();
}

void SerialQueue::schedule() {
    // The pending drain keeps the queue alive until its items have run.
    auto self = shared_from_this();
    if (target_) {
        target_->async([self] { self->drain(); });
        return;
    }
    // Run here next only when this thread has nothing else queued: otherwise another thread
    // gets it at once.
    if (tlsInScope && !anyRunning([](const SerialQueue* q) { return q->hasPendingItems(); })) {
        DeferredSlot& slot = runtime().slot();
        bool first;
        {
            std::lock_guard<std::mutex> g(slot.lock);
            first = slot.queues.empty();
            slot.queues.push_back(std::move(self));
        }
        if (first) runtime().watchNeeded();
        return;
    }
    runtime().submitQueue(std::move(self));
}

void SerialQueue::drain() {
    RunningQueue running{this, tlsRunning};
    tlsRunning = &running;
    for (int n = 0; n < kDrainBatch; ++n) {
        if (n > 0 && tlsHelping && tlsHelping->over()) break;
        Work w;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (items_.empty()) break;
            w = std::move(items_.front());
            items_.pop_front();
        }
        w();
    }
    tlsRunning = running.outer;
    releaseClaim();
}

TimerPtr SerialQueue::after(std::chrono::nanoseconds delay, Work work) {
    auto t = std::make_shared<TimerImpl>(weak_from_this(), std::move(work), std::chrono::nanoseconds(0));
    t->arm(std::max(delay, std::chrono::nanoseconds(0)));
    return t;
}

TimerPtr SerialQueue::every(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval, Work work) {
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    auto t = std::make_shared<TimerImpl>(weak_from_this(), std::move(work), interval);
    t->arm(std::max(firstDelay, std::chrono::nanoseconds(0)));
    return t;
}

bool SerialQueue::isCurrent() const {
    return anyRunning([this](const SerialQueue* q) { return q == this; });
}

SerialQueue* SerialQueue::current() {
    return tlsRunning ? const_cast<SerialQueue*>(tlsRunning->queue) : nullptr;
}

SerialQueue::BlockingScope::BlockingScope() {
    auto& pool = runtime();
    pool.handOffLeadership();
    if (tlsSlot) handHeldToPool(*tlsSlot);
    // A scope inside a scope of the same wait counts nothing more.
    if (!DispatchPool::onPoolThread() || tlsCountedWaiting) return;
    pool.blockingBegin();
    counted_ = true;
    tlsCountedWaiting = true;
}

SerialQueue::BlockingScope::~BlockingScope() {
    if (!counted_) return;
    tlsCountedWaiting = false;
    runtime().blockingEnd();
}

bool SerialQueue::claimIdle() {
    if (target_) return false;
    std::lock_guard<std::mutex> g(lock_);
    if (scheduled_ || !items_.empty()) return false;
    scheduled_ = true;
    return true;
}

void SerialQueue::releaseClaim() {
    bool again;
    {
        std::lock_guard<std::mutex> g(lock_);
        again = !items_.empty();
        scheduled_ = again;
    }
    if (again) schedule();
}

std::pair<const SerialQueue*, std::uint64_t> SerialQueue::waitRecord() const {
    std::lock_guard<std::mutex> g(lock_);
    return {waitingFor_, wait_};
}

void SerialQueue::setWaitRecord(const SerialQueue* waitingFor, std::uint64_t wait) {
    std::lock_guard<std::mutex> g(lock_);
    waitingFor_ = waitingFor;
    wait_ = wait;
}

void SerialQueue::clearWaitRecord(std::uint64_t wait) {
    std::lock_guard<std::mutex> g(lock_);
    if (wait_ == wait) waitingFor_ = nullptr;
}

bool SerialQueue::holderWaitsForThisThread() const {
    struct Link {
        const SerialQueue* at;
        const SerialQueue* next;
        std::uint64_t wait;
    };
    std::array<Link, 16> links;
    std::size_t n = 0;
    const SerialQueue* at = this;
    for (;;) {
        if (n == links.size()) return false;
        // A queue drained inside its target's items is held along with the target.
        Link link{nullptr, nullptr, 0};
        for (const SerialQueue* q = at; q && !link.next; q = q->target_.get()) {
            auto [next, wait] = q->waitRecord();
            link = {q, next, wait};
        }
        if (!link.next) return false;
        links[n++] = link;
        bool here = false;
        // Held by an item waiting further down this thread counts too: it cannot go on either.
        for (const SerialQueue* q = link.next; q && !here; q = q->target_.get()) here = q->isCurrent() || heldBelow(q);
        if (here) break;
        at = link.next;
    }
    // Each record read again, unchanged: every one of those waits went on at one moment.
    for (std::size_t i = 0; i < n; ++i) {
        if (links[i].at->waitRecord() != std::pair(links[i].next, links[i].wait)) return false;
    }
    return true;
}

void SerialQueue::sync(Work work) {
    // Waiting from any queue of the target chain would wait on ourselves.
    for (const SerialQueue* q = this; q; q = q->target_.get()) {
        if (q->isCurrent()) TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " from its own hierarchy would deadlock");
        if (heldBelow(q)) TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " would deadlock: an item of it waits further down this thread, for work that runs here since the pool has no thread to give");
    }
    // Idle: this thread holds the queue as a drain would, and nothing waits for the pool.
    if (claimIdle()) {
        RunningQueue running{this, tlsRunning};
        tlsRunning = &running;
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        tlsRunning = running.outer;
        releaseClaim();
        if (failure) std::rethrow_exception(failure);
        return;
    }
    // Busy: the queues this thread holds wait for this one, which others may look up to
    // find a cycle of waits before they join it.
    const std::uint64_t wait = syncWaits.fetch_add(1) + 1;
    std::vector<std::pair<SerialQueue*, bool>> callers;
    for (const RunningQueue* r = tlsRunning; r; r = r->outer) {
        auto* q = const_cast<SerialQueue*>(r->queue);
        callers.emplace_back(q, r->lent);
        if (!r->lent) q->setWaitRecord(this, wait);
    }
    if (!callers.empty() && holderWaitsForThisThread()) {
        TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " would deadlock: its holder waits for a queue this thread holds");
    }
    WakeFlag done;
    std::exception_ptr failure;
    async([&] {
        // The queues running here, then the caller's, lent for as long as the work runs.
        std::vector<RunningQueue> chain;
        for (const RunningQueue* r = tlsRunning; r; r = r->outer) chain.push_back({r->queue, nullptr, r->lent});
        for (const auto& caller : callers) chain.push_back({caller.first, nullptr, true});
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) chain[i].outer = &chain[i + 1];
        const RunningQueue* outer = tlsRunning;
        tlsRunning = &chain.front();
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        tlsRunning = outer;
        // Before the caller may go on: a record left behind would show a wait that ended.
        for (const auto& [q, lent] : callers) {
            if (!lent) q->clearWaitRecord(wait);
        }
        done.set();
    });
    BlockingScope blocking;
    done.wait();
    if (failure) std::rethrow_exception(failure);
}

QueuePtr SerialQueue::parentQueue() const {
    std::lock_guard<std::mutex> g(lock_);
    return parent_;
}

void SerialQueue::setParentQueue(QueuePtr parent) {
    std::lock_guard<std::mutex> g(lock_);
    parent_ = std::move(parent);
}

QueuePtr SerialQueue::childQueue(std::string label, int, int, int) {
    auto child = create(std::move(label), shared_from_this());
    child->setParentQueue(shared_from_this());
    return child;
}

void SerialQueue::assertOnQueueHierarchy() const {
    const SerialQueue* root = this;
    QueuePtr hold;
    while (auto p = root->parentQueue()) {
        hold = p;
        root = hold.get();
    }
    if (!root->isCurrent()) {
        TANDREL_BUG(dispatchLog(), "not on queue " + root->label_ + " (expected by " + label_ + ")");
    }
}

}  // namespace tandrel
