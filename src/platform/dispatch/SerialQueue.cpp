#include "platform/dispatch/SerialQueue.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchPool.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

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

// True while an owning CompletionScope is open on this thread.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsInScope = false;
// Waits nested on one thread that run ready work (see DispatchPool::helpWhileWaiting); a
// deeper wait just blocks, which bounds the thread's stack.
constexpr int kMaxHelpDepth = 64;

[[gnu::tls_model("initial-exec")]] thread_local const HelpingWait* tlsHelping = nullptr;

}  // namespace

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
    // A slice of its own: the waiting item's does not go on while it waits.
    const Slice outerSlice = std::exchange(tlsSlice, Slice{});
    tlsCountedWaiting = false;
    DispatchAccess::drain(q);
    tlsCountedWaiting = true;
    tlsSlice = outerSlice;
    tlsHelping = outerWait;
    tlsInScope = inScope;
    --tlsSuspendedDepth;
    tlsRunning = suspended.running;
    tlsSuspended = suspended.outer;
}

namespace {

constexpr int kDrainBatch = 64;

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

asio::io_context& SerialQueue::ioContext() { return dispatchPool().context; }

std::uint64_t SerialQueue::watcherWakeups() { return dispatchPool().watcherWakeups(); }

unsigned SerialQueue::lentThreads() { return dispatchPool().lentThreads(); }

unsigned SerialQueue::poolSize() { return dispatchPool().size(); }

bool waitHelpingThePool(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline, bool& setInTime) {
    if (!tlsCountedWaiting || tlsSuspendedDepth >= kMaxHelpDepth) return false;
    setInTime = dispatchPool().helpWhileWaiting(flag, deadline);
    return true;
}

QueuePtr SerialQueue::create(std::string label, QueuePtr target) {
    return QueuePtr(new SerialQueue(std::move(label), std::move(target)));
}

SerialQueue::SerialQueue(std::string label, QueuePtr target)
    : label_(std::move(label)), target_(std::move(target)) {
    dispatchPool();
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
    DispatchPool& pool = dispatchPool();
    // Queues that feed each other hold it no longer than one queue would: a slice while other
    // work is ready.
    for (;;) {
        // Its slice used, with other work ready: what is held goes to the pool, to take its
        // turn behind it.
        if (DispatchPool::sliceOver()) return;
        QueuePtr q;
        {
            std::lock_guard<std::mutex> g(slot.lock);
            if (slot.queues.empty()) return;
            q = std::move(slot.queues.front());
            slot.queues.erase(slot.queues.begin());
            ++slot.taken;
        }
        pool.leaderRunsItems();
        DispatchAccess::drain(*q);
    }
}

void handHeldToPool(DeferredSlot& slot) {
    std::vector<QueuePtr> held;
    {
        std::lock_guard<std::mutex> g(slot.lock);
        held.swap(slot.queues);
    }
    for (auto& q : held) dispatchPool().submitQueue(std::move(q));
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
    tlsSlice.start = 0;
}

void SerialQueue::flushDeferred() {
    if (tlsSlot) handHeldToPool(*tlsSlot);
    dispatchPool().handOffLeadership();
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
    // Run here next only when this thread has nothing else queued and has slice left, or no
    // other work is ready: otherwise another thread gets it at once, or it takes its turn.
    DispatchPool& pool = dispatchPool();
    if (tlsInScope && !DispatchPool::sliceOver() && !anyRunning([](const SerialQueue* q) { return q->hasPendingItems(); })) {
        DeferredSlot& slot = pool.slot();
        bool first;
        {
            std::lock_guard<std::mutex> g(slot.lock);
            first = slot.queues.empty();
            slot.queues.push_back(std::move(self));
        }
        if (first) pool.watchNeeded();
        return;
    }
    pool.submitQueue(std::move(self));
}

void SerialQueue::drain() {
    RunningQueue running{this, tlsRunning};
    tlsRunning = &running;
    const std::int64_t began = monotonicNow();
    // The first drain of a thread's turn starts its slice; inside a scope, the queues that run
    // on after it share it.
    const bool opensSlice = tlsSlice.start == 0;
    if (opensSlice) tlsSlice.open(began);
    for (int n = 0; n < kDrainBatch; ++n) {
        if (n > 0 && ((tlsHelping && tlsHelping->over()) || DispatchPool::sliceOver())) break;
        Work w;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (items_.empty()) break;
            w = std::move(items_.front());
            items_.pop_front();
        }
        if (n == 1 && tlsSlice.cpu < 0 && DispatchPool::othersReady()) tlsSlice.readCpu();
        w();
    }
    tlsRunning = running.outer;
    turnUsed_ += monotonicNow() - began;
    if (opensSlice && !tlsInScope) tlsSlice.start = 0;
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
    auto& pool = dispatchPool();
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
    dispatchPool().blockingEnd();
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
