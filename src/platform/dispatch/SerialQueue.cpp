#include "platform/dispatch/SerialQueue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The queues of items that wait further down this thread while it runs ready work for them
// (see BlockingScope), innermost first: hidden from tlsRunning, still held.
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
    // The root queues the owner made ready since its scope began, held or handed straight to
    // the pool, newest last: what a wait of its item may need run (see blockingBegin). Kept
    // apart from the held ones, which the watcher may take over meanwhile. Only compared with
    // queues that are ready, never followed.
    std::vector<const SerialQueue*> madeReady;
    // The watcher's: what it saw at its last tick.
    std::uint64_t seenTaken = 0;
    bool seenHeld = false;
};
[[gnu::tls_model("initial-exec")]] thread_local DeferredSlot* tlsSlot = nullptr;
// True while an owning CompletionScope is open on this thread.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsInScope = false;

// How long the reactor may go unwatched while its thread runs a handler, before another
// thread takes over the waiting; also how long a thread may hold deferred queues while busy.
constexpr auto kWatchTick = std::chrono::milliseconds(1);

// The pool. One thread at a time waits on the reactor and runs its completions (the leader);
// the others wait here for queues to drain. With every thread inside io_context::run, each I/O
// completion would wake a second thread to wait on the reactor while the first runs it.
class DispatchPool {
public:
    asio::io_context context;

    DispatchPool() : size_(std::max(4u, std::thread::hardware_concurrency())) {
        // Writes to a closed socket or pipe must fail with EPIPE, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        workers_ = size_;
        for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { work(false); });
        threads_.emplace_back([this] { watch(); });
    }

    static bool onPoolThread() { return tlsPoolWorker; }

    // A pool thread is about to wait for other threads: while fewer than the pool's size would
    // still run, one more is lent, up to the ceiling. Past it, or while the system refuses
    // threads, none is; and when no other thread would be left running at all, the caller gets
    // back the ready queue its wait needs, to drain before it waits (the wait not counted),
    // since nothing else could: the queue its sync waits for (`needs`), else one it made ready
    // (`madeReady`). Other work it leaves alone: it could not stop once its own wait may end.
    // Null once the wait is counted.
    QueuePtr blockingBegin(const SerialQueue* needs, const std::vector<const SerialQueue*>& madeReady, bool mayRunFirst) {
        for (;;) {
            bool lend = false, logCeiling = false;
            unsigned blocked;
            QueuePtr first;
            {
                std::unique_lock<std::mutex> g(lock_);
                blocked = ++blocked_;
                const unsigned running = workers_ - blocked_;
                if (running < size_) {
                    if (workers_ < ceiling_ && !refused_) {
                        ++workers_;
                        lend = true;
                    } else {
                        if (workers_ >= ceiling_) logCeiling = !std::exchange(ceilingLogged_, true);
                        if (running == 0 && mayRunFirst) {
                            first = takeReadyLocked(needs, madeReady);
                            if (first) --blocked_;
                        }
                    }
                }
                // This thread may have been the last that would come back for ready work by
                // itself; one waiting on the reactor comes only for a handler.
                if (!lend && !first && !ready_.empty()) wakeForReadyLocked(g);
            }
            // Once per episode, as below.
            if (logCeiling) dispatchLog().fault("%u pool threads wait at once: at the ceiling of %u lent threads, further waits get none", blocked, kMaxLent);
            if (first) return first;
            if (!lend) return nullptr;
            const std::error_code failed = startLent();
            if (!failed) return nullptr;
            bool logFailure;
            {
                std::lock_guard<std::mutex> g(lock_);
                --workers_;
                --blocked_;
                refused_ = true;
                logFailure = !std::exchange(refusalLogged_, true);
            }
            // Once per episode: the flag clears when no thread waits any more.
            if (logFailure) dispatchLog().error("Cannot start a pool thread for a wait: %{public}s; %u threads wait, and the pool tries again while fewer than %u run", failed.message(), blocked, size_);
            // The watcher tries again at each tick.
            watchNeeded();
        }
    }

    void blockingEnd() {
        std::lock_guard<std::mutex> g(lock_);
        if (--blocked_ == 0) {
            ceilingLogged_ = false;
            refused_ = false;
            refusalLogged_ = false;
        }
    }

    // Drains a root queue that has items and nobody draining it.
    void submitQueue(QueuePtr q) {
        std::unique_lock<std::mutex> g(lock_);
        ready_.push_back(std::move(q));
        wakeForReadyLocked(g);
    }

    // A thread began holding deferred queues, or the leader is about to run queue items, which
    // may block: the watcher keeps an eye on both.
    void watchNeeded() {
        busySignals_.fetch_add(1);
        if (!watcherParked_.load()) return;
        std::lock_guard<std::mutex> g(lock_);
        if (watcherParked_) {
            watcherParked_ = false;
            watcher_.notify_one();
        }
    }

    // The calling thread is about to block: if it leads, another thread waits on the reactor.
    void handOffLeadership() {
        if (tlsLeaderTerm == 0) return;
        std::unique_lock<std::mutex> g(lock_);
        if (leading_ && term_ == tlsLeaderTerm) releaseLocked(g);
        tlsLeaderTerm = 0;
    }

    DeferredSlot& slot() {
        if (!tlsSlot) tlsSlot = registerSlot();
        return *tlsSlot;
    }

private:
    static constexpr unsigned kMaxLent = SerialQueue::kMaxLentThreads;

    // The error of a thread the system refused to start, or none.
    std::error_code startLent() {
        try {
            std::thread([this] { work(true); }).detach();
            return {};
        } catch (const std::system_error& e) {
            return e.code();
        }
    }

    QueuePtr takeReadyLocked(const SerialQueue* needs, const std::vector<const SerialQueue*>& madeReady) {
        auto taken = std::find_if(ready_.begin(), ready_.end(), [&](const QueuePtr& q) { return q.get() == needs; });
        for (auto h = madeReady.rbegin(); taken == ready_.end() && h != madeReady.rend(); ++h)
            taken = std::find_if(ready_.begin(), ready_.end(), [&](const QueuePtr& q) { return q.get() == *h; });
        if (taken == ready_.end()) return nullptr;
        QueuePtr q = std::move(*taken);
        ready_.erase(taken);
        return q;
    }

    // While the system refuses threads, lends the one a wait is owed again; true while it still
    // refuses and one is owed.
    bool retryRefusedLend() {
        std::lock_guard<std::mutex> g(lock_);
        if (!refused_) return false;
        if (blocked_ == 0 || workers_ - blocked_ >= size_ || workers_ >= ceiling_) {
            refused_ = false;
            return false;
        }
        // Started under the lock, so that no wait counts on a thread that then fails to start:
        // the new one waits for the lock before it looks at anything.
        if (!startLent()) {
            ++workers_;
            refused_ = false;
        }
        return refused_;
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

    // An idle thread, else one waiting on the reactor, comes for ready work. A thread whose
    // term was taken over while it waited there (its probe run by the next leader) waits on
    // too, and only a handler brings either out. Returns unlocked.
    void wakeForReadyLocked(std::unique_lock<std::mutex>& g) {
        if (!idle_.empty()) {
            wakeIdleLocked(g);
            return;
        }
        const bool inReactor = inReactor_ > 0;
        g.unlock();
        if (inReactor) asio::post(context, [] {});
    }

    void releaseLocked(std::unique_lock<std::mutex>& g) {
        leading_ = false;
        ++term_;
        if (!idle_.empty()) {
            wakeIdleLocked(g);
            g.lock();
        }
    }

    // Wakes the thread that fell idle last, whose stack and caches are the warmest; returns
    // unlocked. Each idle thread sleeps on a word of its own: a shared condition variable
    // wakes the longest sleeper, which then contends for the lock the waker just dropped.
    void wakeIdleLocked(std::unique_lock<std::mutex>& g) {
        WakeFlag* idle = idle_.back();
        idle_.pop_back();
        g.unlock();
        idle->set();
    }

    void work(bool lent) {
        tlsPoolWorker = true;
        // Lives as long as the thread: a waker may still be inside set() when the wait ends.
        WakeFlag woken;
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            if (!ready_.empty()) {
                QueuePtr q = std::move(ready_.front());
                ready_.pop_front();
                // Nobody waits on the reactor while this drains: a waiting thread takes it over.
                if (!leading_ && !idle_.empty()) wakeIdleLocked(g);
                else g.unlock();
                {
                    SerialQueue::CompletionScope scope;
                    DispatchAccess::drain(*q);
                }
                q = nullptr;
                g.lock();
                continue;
            }
            // A lent thread goes once the pool has its size running without it.
            if (lent && workers_ - blocked_ > size_) {
                --workers_;
                return;
            }
            if (!leading_) {
                leading_ = true;
                const std::uint64_t term = ++term_;
                ++inReactor_;
                g.unlock();
                tlsLeaderTerm = term;
                context.run_one();
                tlsLeaderTerm = 0;
                g.lock();
                --inReactor_;
                // A thread that gave the reactor up (or had it taken) counts for nothing here:
                // only the current term's end shows the reactor served.
                if (term_ == term) leading_ = false;
                continue;
            }
            woken.reset();
            idle_.push_back(&woken);
            g.unlock();
            woken.wait();
            g.lock();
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

    // Queue items run by the leader may block (or just run long), and must not leave sockets
    // and timers unserved: while the leader's term goes on, an empty handler probes it, and if
    // that does not run within a tick, another thread takes over the reactor. Queues a busy
    // thread holds go to the pool the same way, and a thread the system refused is tried again.
    void watch() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            watcher_.wait(g, [&] { return !watcherParked_; });
            for (;;) {
                const std::uint64_t term = term_;
                const std::uint64_t busy = busySignals_.load();
                watcher_.wait_for(g, kWatchTick);
                g.unlock();
                const bool retrying = retryRefusedLend();
                const bool holding = takeOverHeldQueues() || retrying;
                g.lock();
                if (term_ != term) continue;
                if (leading_) {
                    g.unlock();
                    asio::post(context, [] {});
                    g.lock();
                    watcher_.wait_for(g, kWatchTick);
                    if (leading_ && term_ == term) {
                        releaseLocked(g);
                        continue;
                    }
                }
                if (holding) continue;
                // Rest, unless a thread began holding queues or running items meanwhile.
                watcherParked_ = true;
                if (busySignals_.load() == busy) break;
                watcherParked_ = false;
            }
        }
    }

    // The leadership term this thread holds, or 0.
    [[gnu::tls_model("initial-exec")]] static thread_local std::uint64_t tlsLeaderTerm;
    [[gnu::tls_model("initial-exec")]] static thread_local bool tlsPoolWorker;

    const unsigned size_;
    const unsigned ceiling_ = size_ + kMaxLent;  // threads at most

    std::mutex lock_;
    std::condition_variable watcher_;
    std::deque<QueuePtr> ready_;
    std::vector<WakeFlag*> idle_;  // the threads asleep, last to sleep at the back
    bool leading_ = false;
    std::uint64_t term_ = 0;
    std::atomic<bool> watcherParked_{true};
    std::atomic<std::uint64_t> busySignals_{0};
    unsigned workers_ = 0;  // threads running work(), lent ones included
    unsigned blocked_ = 0;  // of them, those inside a BlockingScope
    unsigned inReactor_ = 0;  // of them, those inside run_one: leading, or led until taken over
    bool ceilingLogged_ = false;
    bool refused_ = false;  // the system refused the last thread the pool tried to start
    bool refusalLogged_ = false;
    std::mutex slotsLock_;
    std::vector<DeferredSlot*> slots_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{context.get_executor()};
    std::vector<std::thread> threads_;
};

[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t DispatchPool::tlsLeaderTerm = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool DispatchPool::tlsPoolWorker = false;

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

// Enough for an item that queues a few pieces of work and then waits for one of them.
constexpr std::size_t kMaxMadeReady = 64;

void rememberMadeReadyLocked(DeferredSlot& slot, const SerialQueue* q) {
    if (slot.madeReady.size() == kMaxMadeReady) slot.madeReady.erase(slot.madeReady.begin());
    slot.madeReady.push_back(q);
}

std::vector<const SerialQueue*> recentlyMadeReady(DeferredSlot& slot) {
    std::lock_guard<std::mutex> g(slot.lock);
    return slot.madeReady;
}

// Nested runs for waits on one thread before a wait just blocks, which bounds its stack.
constexpr int kMaxSuspendedDepth = 64;

// Drains a ready queue on a thread whose item is about to wait, as a pool thread would: the
// queues the item holds are not current there (they stay held, see heldBelow).
void drainForWaiter(SerialQueue& q) {
    const SuspendedQueues suspended{tlsRunning, tlsSuspended};
    tlsSuspended = &suspended;
    tlsRunning = nullptr;
    ++tlsSuspendedDepth;
    {
        SerialQueue::CompletionScope scope;
        DispatchAccess::drain(q);
    }
    --tlsSuspendedDepth;
    tlsRunning = suspended.running;
    tlsSuspended = suspended.outer;
}

// Numbers the waits of sync(), so that a record read twice is known to be the same wait.
std::atomic<std::uint64_t> syncWaits{0};

}  // namespace

SerialQueue::CompletionScope::CompletionScope() : owner_(!tlsInScope) {
    tlsInScope = true;
}

SerialQueue::CompletionScope::~CompletionScope() {
    if (!owner_) return;
    if (DeferredSlot* slot = tlsSlot) {
        runHeld(*slot);
        handHeldToPool(*slot);
        std::lock_guard<std::mutex> g(slot->lock);
        slot->madeReady.clear();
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
    if (tlsInScope) {
        // Run here next only when this thread has nothing else queued: otherwise another thread
        // gets it at once.
        const bool hold = !anyRunning([](const SerialQueue* q) { return q->hasPendingItems(); });
        DeferredSlot& slot = runtime().slot();
        bool first = false;
        {
            std::lock_guard<std::mutex> g(slot.lock);
            rememberMadeReadyLocked(slot, self.get());
            if (hold) {
                first = slot.queues.empty();
                slot.queues.push_back(std::move(self));
            }
        }
        if (first) runtime().watchNeeded();
        if (hold) return;
    }
    runtime().submitQueue(std::move(self));
}

void SerialQueue::drain() {
    RunningQueue running{this, tlsRunning};
    tlsRunning = &running;
    for (int n = 0; n < kDrainBatch; ++n) {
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

SerialQueue::BlockingScope::BlockingScope() : BlockingScope(nullptr) {}

SerialQueue::BlockingScope::BlockingScope(const SerialQueue* needs) {
    auto& pool = runtime();
    pool.handOffLeadership();
    // Held work goes to the pool before the wait counts, so that a thread deciding it is the
    // last one running finds it there.
    if (tlsSlot) handHeldToPool(*tlsSlot);
    // A scope inside a scope of the same wait counts nothing more.
    if (!DispatchPool::onPoolThread() || tlsCountedWaiting) return;
    // What the drained work made ready counts too: the wait may need it as well.
    while (QueuePtr first = pool.blockingBegin(needs, tlsSlot ? recentlyMadeReady(*tlsSlot) : std::vector<const SerialQueue*>{}, tlsSuspendedDepth < kMaxSuspendedDepth)) {
        drainForWaiter(*first);
        if (tlsSlot) handHeldToPool(*tlsSlot);
    }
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
        for (const SerialQueue* q = link.next; q && !here; q = q->target_.get()) here = q->isCurrent();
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
    const SerialQueue* root = this;
    for (const SerialQueue* q = this; q; q = q->target_.get()) {
        if (q->isCurrent()) TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " from its own hierarchy would deadlock");
        if (heldBelow(q)) TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " would deadlock: an item of it waits further down this thread, for work that runs here since the pool has no thread to give");
        root = q;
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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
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
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    BlockingScope blocking(root);
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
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
