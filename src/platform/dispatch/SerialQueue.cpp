#include "platform/dispatch/SerialQueue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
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
};
[[gnu::tls_model("initial-exec")]] thread_local const RunningQueue* tlsRunning = nullptr;

template <class F>
bool anyRunning(F&& f) {
    for (const RunningQueue* r = tlsRunning; r; r = r->outer)
        if (f(r->queue)) return true;
    return false;
}
// Queues that run on this thread when its current pool handler ends; null outside such a handler.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<QueuePtr>* tlsDeferred = nullptr;

// How long the reactor may go unwatched while its thread runs a handler, before another
// thread takes over the waiting.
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

    // A pool thread is about to wait for other threads: while fewer than the pool's size would
    // still run, one more is lent. False when the caller is no pool thread (nothing counted).
    bool blockingBegin() {
        if (!tlsPoolWorker) return false;
        bool lend = false, refused = false;
        unsigned blocked;
        {
            std::lock_guard<std::mutex> g(lock_);
            blocked = ++blocked_;
            if (workers_ - blocked_ < size_ && workers_ < size_ + kMaxLentThreads) {
                ++workers_;
                lend = true;
            } else if (workers_ - blocked_ < size_ && !lentLimitLogged_) {
                lentLimitLogged_ = refused = true;
            }
        }
        if (lend) {
            try {
                std::thread([this] { work(true); }).detach();
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> g(lock_);
                --workers_;
                refused = !std::exchange(lentLimitLogged_, true);
            }
        }
        if (refused) dispatchLog().fault("%u pool threads wait at once; no more are lent", blocked);
        return true;
    }

    void blockingEnd() {
        std::lock_guard<std::mutex> g(lock_);
        --blocked_;
    }

    // Drains a root queue that has items and nobody draining it.
    void submit(std::function<void()> drain) {
        std::unique_lock<std::mutex> g(lock_);
        ready_.push_back(std::move(drain));
        if (!idle_.empty()) {
            wakeIdleLocked(g);
        } else if (leading_) {
            // The leader may be waiting on the reactor: an empty handler brings it out.
            g.unlock();
            asio::post(context, [] {});
        }
    }

    // The leader is about to run queue items, which may block: the watcher keeps an eye on it.
    void leaderBusy() {
        if (tlsLeaderTerm == 0) return;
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

private:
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
        std::vector<QueuePtr> deferred;
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            if (!ready_.empty()) {
                std::function<void()> drain = std::move(ready_.front());
                ready_.pop_front();
                // Nobody waits on the reactor while this drains: a waiting thread takes it over.
                if (!leading_ && !idle_.empty()) wakeIdleLocked(g);
                else g.unlock();
                {
                    SerialQueue::CompletionScope scope(&deferred);
                    drain();
                }
                drain = nullptr;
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
                g.unlock();
                tlsLeaderTerm = term;
                context.run_one();
                tlsLeaderTerm = 0;
                g.lock();
                ++progress_;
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

    // Queue items run by the leader may block (or just run long), and must not leave sockets
    // and timers unserved: while the leader shows no progress, an empty handler probes it, and
    // if that does not run within a tick, another thread takes over the reactor.
    void watch() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            watcher_.wait(g, [&] { return !watcherParked_; });
            for (;;) {
                const std::uint64_t seen = progress_;
                const std::uint64_t busy = busySignals_.load();
                watcher_.wait_for(g, kWatchTick);
                if (progress_ != seen) continue;
                if (leading_) {
                    const std::uint64_t term = term_;
                    g.unlock();
                    asio::post(context, [] {});
                    g.lock();
                    watcher_.wait_for(g, kWatchTick);
                    if (progress_ == seen && leading_ && term_ == term) {
                        releaseLocked(g);
                        continue;
                    }
                }
                // Rest, unless the leader began running items meanwhile (it saw us awake).
                watcherParked_ = true;
                if (busySignals_.load() == busy) break;
                watcherParked_ = false;
            }
        }
    }

    // The leadership term this thread holds, or 0.
    [[gnu::tls_model("initial-exec")]] static thread_local std::uint64_t tlsLeaderTerm;
    [[gnu::tls_model("initial-exec")]] static thread_local bool tlsPoolWorker;

    // Past this many lent threads a wait goes without one: a bound on threads, at the risk of
    // a stall that only so many simultaneous waits can cause.
    static constexpr unsigned kMaxLentThreads = 256;
    const unsigned size_;

    std::mutex lock_;
    std::condition_variable watcher_;
    std::deque<std::function<void()>> ready_;
    std::vector<WakeFlag*> idle_;  // the threads asleep, last to sleep at the back
    bool leading_ = false;
    std::uint64_t term_ = 0;
    std::uint64_t progress_ = 0;
    std::atomic<bool> watcherParked_{true};
    std::atomic<std::uint64_t> busySignals_{0};
    unsigned workers_ = 0;  // threads running work(), lent ones included
    unsigned blocked_ = 0;  // of them, those inside a BlockingScope
    bool lentLimitLogged_ = false;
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

SerialQueue::CompletionScope::CompletionScope(std::vector<QueuePtr>* storage)
    : ready_(storage ? storage : &own_), owner_(tlsDeferred == nullptr) {
    if (owner_) tlsDeferred = ready_;
}

SerialQueue::CompletionScope::~CompletionScope() {
    if (!owner_) return;
    auto& ready = *ready_;
    if (!ready.empty()) runtime().leaderBusy();
    // In order of readiness, each taken out before it drains: a drain may add more, or hand
    // all that waits to the pool (flushDeferred) and then add more. Rarely more than one.
    for (int n = 0; !ready.empty() && n < kMaxInlineDrains; ++n) {
        QueuePtr q = std::move(ready.front());
        ready.erase(ready.begin());
        q->drain();
    }
    for (auto& q : ready) runtime().submit([q = std::move(q)] { q->drain(); });
    ready.clear();
    tlsDeferred = nullptr;
}

void SerialQueue::flushDeferred() {
    if (tlsDeferred) {
        for (auto& q : *tlsDeferred) runtime().submit([q = std::move(q)] { q->drain(); });
        tlsDeferred->clear();
    }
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
    if (tlsDeferred && !anyRunning([](const SerialQueue* q) { return q->hasPendingItems(); })) {
        tlsDeferred->push_back(std::move(self));
        return;
    }
    runtime().submit([self = std::move(self)] { self->drain(); });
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

SerialQueue::BlockingScope::BlockingScope() {
    flushDeferred();
    counted_ = runtime().blockingBegin();
}

SerialQueue::BlockingScope::~BlockingScope() {
    if (counted_) runtime().blockingEnd();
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

void SerialQueue::sync(Work work) {
    // Waiting from any queue of the target chain would wait on ourselves.
    for (const SerialQueue* q = this; q; q = q->target_.get()) {
        if (q->isCurrent()) TANDREL_BUG(dispatchLog(), "sync on queue " + label_ + " from its own hierarchy would deadlock");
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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    BlockingScope blocking;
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
