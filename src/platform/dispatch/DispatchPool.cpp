#include "platform/dispatch/DispatchPool.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

const Logger& dispatchLog() {
    static const Logger l(kLogSubsystem, "dispatch");
    return l;
}

[[gnu::tls_model("initial-exec")]] thread_local DeferredSlot* tlsSlot = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool tlsServesReactorOnly = false;
[[gnu::tls_model("initial-exec")]] thread_local Slice tlsSlice;

void Slice::readCpu() {
    cpu = monotonicNow(CLOCK_THREAD_CPUTIME_ID) - (monotonicNow() - start);
}

bool DispatchPool::sliceUsed() {
    // Others became ready late in the slice, which it used alone: its time counts as used.
    if (tlsSlice.cpu < 0) return true;
    const std::int64_t used = monotonicNow(CLOCK_THREAD_CPUTIME_ID) - tlsSlice.cpu;
    // The last eighth is not waited for: the looks that would find it cost more than it.
    if (used >= kSlice - kSlice / 8) return true;
    tlsSlice.lookAt = monotonicNow(CLOCK_MONOTONIC_COARSE) + (kSlice - used);
    return false;
}

namespace {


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

// A pool thread as a look reads it: by /proc, else by its CPU clock.
struct ThreadId {
    pid_t tid;
    clockid_t cpuClock;
    bool hasClock;
};

// What a look saw of a pool thread: the time it had run (or, by /proc, waited to run) since it
// began, in nanoseconds.
struct ThreadSample {
    std::uint64_t busy;
    std::chrono::steady_clock::time_point at;
    // Made when a lent thread began, before any read: by /proc its state tells more.
    bool atBirth = false;
};
using ThreadSamples = std::unordered_map<pid_t, ThreadSample>;

// Reads a small file; false when it cannot.
template <std::size_t N>
bool readSmallFile(int dir, const char* path, char (&text)[N]) {
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, N - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// The files of /proc/self/task a look reads, those of the threads that computed kept open to the
// next: reading an open one costs one system call where opening it walks /proc, so a look at the
// threads that keep computing costs a read or two each. Bounded, as a client's descriptors are
// its own.
class TaskFiles {
public:
    enum File { kSchedstat, kStat };

    TaskFiles() = default;
    TaskFiles(const TaskFiles&) = delete;
    TaskFiles& operator=(const TaskFiles&) = delete;
    ~TaskFiles() { keepOnly({}); }

    // Reads one of a thread's files; false when it cannot (gone, or no /proc).
    bool read(pid_t tid, File file, char (&text)[96]) {
        auto kept = std::find_if(open_.begin(), open_.end(), [tid](const Thread& t) { return t.tid == tid; });
        if (kept == open_.end()) kept = open_.insert(open_.end(), Thread{tid});
        int& fd = kept->fds[file];
        if (fd >= 0) {
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0) {
                text[n] = '\0';
                return true;
            }
            ::close(fd);
            fd = -1;
        }
        if (dir_ == kUnopened) dir_ = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) return false;
        char path[40];
        std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(tid), file == kStat ? "stat" : "schedstat");
        fd = ::openat(dir_, path, O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
        if (n > 0) {
            text[n] = '\0';
            return true;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
    }

    // Ends a look: keeps the files of these threads, up to the bound, and closes the rest.
    void keepOnly(const std::vector<pid_t>& tids) {
        std::size_t kept = 0;
        std::erase_if(open_, [&](Thread& t) {
            const bool keep = kept < kKept && std::find(tids.begin(), tids.end(), t.tid) != tids.end();
            kept += keep ? 1 : 0;
            if (!keep) {
                for (int fd : t.fds)
                    if (fd >= 0) ::close(fd);
            }
            return !keep;
        });
        if (dir_ >= 0) ::close(dir_);
        dir_ = kUnopened;
    }

private:
    struct Thread {
        pid_t tid;
        int fds[2] = {-1, -1};
    };
    static constexpr std::size_t kKept = 32;
    static constexpr int kUnopened = -2;
    std::vector<Thread> open_;
    int dir_ = kUnopened;
};

// Without /proc a thread computes when it ran this share of the time since the last look: a
// thread blocked on anything runs next to nothing, and one that computes beside many others on
// few cores still runs more than this, over a span of kClockSpan at least (shorter ones may
// fall between its slices of a core).
constexpr std::uint64_t kClockShare = 32;
constexpr auto kClockSpan = std::chrono::milliseconds(50);

// How many of these threads compute, read in the order given until `enough` are found; those
// found go to `found`. By the kernel's account (/proc): ran or waited to run for at least half
// the time since the last look, or, failing that, runnable now (running or preempted) or in the
// kernel's own uninterruptible waits (a page fault, memory reclaim: under load these outlast
// looks); a thread that computes may block a moment on a lock. At the first read only its state
// tells: `unsure` counts those that it shows asleep, but for threads lent since the last look. A thread that computes throughout costs one
// read. Where /proc cannot tell (not mounted, or another pid namespace's), by the thread's CPU
// clock: ran for 1/kClockShare of the time since it was first read, a span of kClockSpan at
// least; until then it counts as computing, and `judgeAt` says when it can be judged. `seen`
// holds the samples from one look to the next; those of threads not listed are the caller's to
// drop.
unsigned threadsComputing(const std::vector<ThreadId>& threads, unsigned enough, ThreadSamples& seen, TaskFiles& files,
                          std::vector<pid_t>& found, std::optional<std::chrono::steady_clock::time_point>& judgeAt,
                          unsigned& unsure) {
    judgeAt.reset();
    found.clear();
    unsure = 0;
    char text[96];
    for (const ThreadId& t : threads) {
        if (found.size() >= enough) break;
        ThreadSample sample{0, std::chrono::steady_clock::now()};
        const bool byProc = files.read(t.tid, TaskFiles::kSchedstat, text);
        if (byProc) {
            char* end = nullptr;
            const std::uint64_t ran = std::strtoull(text, &end, 10);
            sample.busy = ran + std::strtoull(end, nullptr, 10);
        } else {
            timespec cpu;
            // A thread gone since the list was made: its clock reads no more.
            if (!t.hasClock || ::clock_gettime(t.cpuClock, &cpu) != 0) continue;
            sample.busy = static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(cpu.tv_nsec);
        }
        auto before = seen.find(t.tid);
        // A sample from a lent thread's birth is for the clock (by its state, a thread lent for
        // starved work that sleeps blocks in it); one above this reading is of an earlier thread
        // that had its id.
        const bool lentSince = before != seen.end() && before->second.atBirth;
        if (before != seen.end() && ((byProc && lentSince) || before->second.busy > sample.busy)) before = seen.end();
        if (!byProc && (before == seen.end() || sample.at - before->second.at < kClockSpan)) {
            // Judged once the span is long enough: until then, computing.
            if (before == seen.end()) seen[t.tid] = sample;
            const auto due = seen[t.tid].at + kClockSpan;
            if (!judgeAt || due < *judgeAt) judgeAt = due;
            found.push_back(t.tid);
            continue;
        }
        bool computing = false;
        if (before != seen.end()) {
            const auto since = static_cast<std::uint64_t>(std::chrono::nanoseconds(sample.at - before->second.at).count());
            const std::uint64_t busy = sample.busy - before->second.busy;
            computing = byProc ? 2 * busy >= since : busy * kClockShare >= since;
        }
        if (byProc && !computing && files.read(t.tid, TaskFiles::kStat, text)) {
            // "tid (name) S ...": the name is at most 15 bytes.
            const char* state = std::strrchr(text, ')');
            computing = state && state[1] == ' ' && (state[2] == 'R' || state[2] == 'D');
        }
        if (byProc && !computing && before == seen.end() && !lentSince) ++unsure;
        seen[t.tid] = sample;
        if (computing) found.push_back(t.tid);
    }
    files.keepOnly(found);
    return static_cast<unsigned>(found.size());
}

// The CPUs this process may use: those of its affinity mask, fewer where a cgroup's CPU quota
// (cpu.max, of its group or any above it) allows less time than that.
unsigned usableCpus() {
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t mask;
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = std::max(1, CPU_COUNT(&mask));
    char text[4096];
    if (!readSmallFile(AT_FDCWD, "/proc/self/cgroup", text)) return cpus;
    // The unified hierarchy's line: "0::/path".
    const char* line = std::strstr(text, "0::/");
    if (!line || (line != text && line[-1] != '\n')) return cpus;
    std::string group(line + 3, std::strcspn(line + 3, "\n"));
    for (;;) {
        char quota[64];
        const std::string path = "/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max";
        if (readSmallFile(AT_FDCWD, path.c_str(), quota) && std::strncmp(quota, "max", 3) != 0) {
            char* end = nullptr;
            const unsigned long long allowed = std::strtoull(quota, &end, 10);
            const unsigned long long period = std::strtoull(end, nullptr, 10);
            if (allowed > 0 && period > 0) cpus = std::min<unsigned long long>(cpus, std::max(1ULL, (allowed + period - 1) / period));
        }
        if (group == "/" || group.empty()) break;
        group.erase(std::max<std::size_t>(1, group.rfind('/')));
    }
    return cpus;
}

}  // namespace

DispatchPool::DispatchPool() : size_(std::max(4u, usableCpus())) {
    // Writes to a closed socket or pipe must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    workers_ = size_;
    for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { work(std::nullopt); });
    // It leads until a pool thread falls idle.
    threads_.emplace_back([this] { watch(); });
}

void DispatchPool::blockingBegin() {
    bool lend = false, logCeiling = false, retryLater = false, inSpell = false;
    unsigned blocked;
    {
        std::unique_lock<std::mutex> g(lock_);
        blocked = ++blocked_;
        tlsWorker->waiting = true;
        ++threadsChanged_;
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

void DispatchPool::blockingEnd() {
    std::lock_guard<std::mutex> g(lock_);
    tlsWorker->waiting = false;
    ++threadsChanged_;
    if (--blocked_ == 0) ceilingLogged_ = false;
}

void DispatchPool::submitQueue(QueuePtr q) {
    std::unique_lock<std::mutex> g(lock_);
    // Rebased on the pool's clock: no queue saves up more than kTurnCredit while it rests, nor
    // falls further behind than that for what it used while it had no rival.
    std::int64_t& turn = DispatchAccess::turn(*q);
    turn = std::clamp(turn, clock_ - kTurnCredit, clock_ + kTurnCredit);
    const std::uint64_t arrival = ++arrivals_;
    ready_.emplace_hint(ready_.end(), arrival, Ready{std::move(q), std::chrono::steady_clock::now(), turn});
    byTurn_.emplace(turn, arrival);
    othersReady_.store(true, std::memory_order_relaxed);
    wakeForReadyLocked(g);
}

void DispatchPool::watchNeeded() {
    busySignals_.fetch_add(1);
    if (!watcherParked_.load()) return;
    std::lock_guard<std::mutex> g(lock_);
    if (watcherParked_) wakeWatcherLocked();
}

unsigned DispatchPool::lentThreads() {
    std::lock_guard<std::mutex> g(lock_);
    return workers_ - size_;
}

void DispatchPool::handOffLeadership() {
    if (tlsLeaderTerm == 0) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (leaderTerm_.load(std::memory_order_relaxed) == tlsLeaderTerm) passReactorLocked();
    }
    tlsLeaderTerm = 0;
}

void DispatchPool::leaderRunsItems() {
    const std::uint64_t term = tlsLeaderTerm;
    if (term == 0 || busy_.load(std::memory_order_relaxed) == term) return;
    busy_.store(term, std::memory_order_relaxed);
    busyStretches_.fetch_add(1, std::memory_order_relaxed);
    watchNeeded();
}

bool DispatchPool::helpWhileWaiting(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline) {
    Helper me{&flag};
    const HelpingWait wait{&flag, deadline};
    std::unique_lock<std::mutex> g(lock_);
    helpers_.push_back(&me);
    for (;;) {
        // Between queues too, or ready work would keep it past its deadline.
        if (wait.over()) break;
        if (mayHelpLocked()) {
            QueuePtr q = takeReadyLocked();
            if (ready_.empty()) starving_ = false;
            --blocked_;
            tlsWorker->waiting = false;
            ++threadsChanged_;
            // Not nudged again while it runs: more work goes to another helper.
            me.nudged = true;
            if (mayHelpLocked()) nudgeHelperLocked();
            g.unlock();
            drainNested(*q, wait);
            q = nullptr;
            g.lock();
            ++blocked_;
            tlsWorker->waiting = true;
            ++threadsChanged_;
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

DeferredSlot& DispatchPool::slot() {
    if (!tlsSlot) tlsSlot = registerSlot();
    return *tlsSlot;
}

QueuePtr DispatchPool::takeReadyLocked() {
    auto next = ready_.begin();
    // Work that waited long takes every other turn, oldest first, whatever it used: a run of
    // queues that rested (queues made for each request, say) keeps the clock where it is, and
    // would otherwise keep the queues that compute waiting as long as it lasts. Only every other:
    // on an overloaded pool all work has waited that long, and a fresh queue would then wait a
    // round of every busy queue's item.
    // The least turn is most often the oldest too (queues that rested start level): then both
    // are taken from the front, without a search.
    if (next->first != byTurn_.begin()->second) {
        const bool overdue = std::chrono::steady_clock::now() - next->second.since >= kTurnWaitMost;
        if (!overdue || !(oldestsTurn_ = !oldestsTurn_)) next = ready_.find(byTurn_.begin()->second);
    }
    if (next->first == byTurn_.begin()->second) {
        byTurn_.erase(byTurn_.begin());
    } else {
        byTurn_.erase({next->second.turn, next->first});
    }
    QueuePtr q = std::move(next->second.queue);
    // The clock follows the least turn still waiting, as a thread's would on a fair run queue:
    // every queue that waits is at it or past it, so one that rested goes ahead of them all.
    clock_ = std::max(clock_, byTurn_.empty() ? next->second.turn : byTurn_.begin()->first);
    ready_.erase(next);
    othersReady_.store(!ready_.empty(), std::memory_order_relaxed);
    return q;
}

bool DispatchPool::mayHelpLocked() const {
    if (!idle_.empty() || ready_.empty()) return false;
    if (starving_) return true;
    const unsigned running = runningLocked();
    return ready_.size() > running && running < size_;
}

std::error_code DispatchPool::startLent() {
    try {
        std::thread([this, born = std::chrono::steady_clock::now()] { work(born); }).detach();
        return {};
    } catch (const std::system_error& e) {
        return e.code();
    }
}

DispatchPool::Worker* DispatchPool::takeIdleLocked() {
    auto own = std::find_if(idle_.rbegin(), idle_.rend(), [](const Worker* w) { return !w->lent; });
    if (own == idle_.rend()) own = idle_.rbegin();
    Worker* w = *own;
    w->idle = false;
    ++threadsChanged_;
    idle_.erase(std::next(own).base());
    return w;
}

void DispatchPool::passReactorLocked() {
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

void DispatchPool::wakeWatcherLocked() {
    watcherParked_ = false;
    if (watcherInReactor_) {
        asio::post(context, [] {});
    } else {
        watcher_.notify_one();
    }
}

bool DispatchPool::relieveStarvationLocked(std::size_t wanted, bool mayHelp, bool& started, std::optional<std::error_code>& firstRefusal) {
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

void DispatchPool::wakeForReadyLocked(std::unique_lock<std::mutex>& g) {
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

void DispatchPool::nudgeHelperLocked() {
    for (Helper* h : helpers_) {
        if (h->nudged) continue;
        h->nudged = true;
        h->flag->nudge();
        return;
    }
}

bool DispatchPool::refusedLocked() {
    ++refusals_;
    const bool first = !std::exchange(refused_, true);
    retryDelay_ = first ? kFirstRetry : std::min(2 * retryDelay_, kMaxRetry);
    retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
    return first;
}

void DispatchPool::logRefusal(const std::error_code& failed, unsigned blocked) {
    dispatchLog().error("Cannot start a pool thread for a wait: %{public}s; %u threads wait, and the pool tries again, less and less often, while fewer than %u run", failed.message(), blocked, size_);
}

void DispatchPool::endRefusals() {
    std::uint64_t refused;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!refused_) return;
        refused_ = false;
        refused = std::exchange(refusals_, 0);
    }
    dispatchLog().log("A pool thread started again, after %llu refused", static_cast<unsigned long long>(refused));
}

bool DispatchPool::retryRefusedLend(std::chrono::steady_clock::time_point& retryAt) {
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

DeferredSlot* DispatchPool::registerSlot() {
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

void DispatchPool::work(std::optional<std::chrono::steady_clock::time_point> born) {
    using Clock = std::chrono::steady_clock;
    const bool lent = born.has_value();
    tlsPoolWorker = true;
    // Lives as long as the thread: a waker may still be inside set() when the wait ends.
    Worker me;
    me.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    me.hasClock = ::pthread_getcpuclockid(::pthread_self(), &me.cpuClock) == 0;
    me.lent = lent;
    if (lent) me.born = *born;
    tlsWorker = &me;
    std::unique_lock<std::mutex> g(lock_);
    if (lent) --starting_;
    all_.push_back(&me);
    ++threadsChanged_;
    // When a lent thread last ran anything.
    Clock::time_point active = Clock::now();
    for (;;) {
        const bool leads = me.term != kWatcherLeads && me.term == leaderTerm_.load(std::memory_order_relaxed);
        if (!leads) me.term = 0;
        // Back from what it ran: serving the reactor again.
        else if (busy_.load(std::memory_order_relaxed) == me.term) busy_.store(0, std::memory_order_relaxed);
        if (!ready_.empty()) {
            QueuePtr q = takeReadyLocked();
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
            ++threadsChanged_;
            --workers_;
            return;
        }
        me.woken.reset();
        idle_.push_back(&me);
        me.idle = true;
        ++threadsChanged_;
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
                me.idle = false;
                ++threadsChanged_;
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

bool DispatchPool::takeOverHeldQueues() {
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

void DispatchPool::watch() {
    using Clock = std::chrono::steady_clock;
    constexpr auto never = Clock::time_point::max();
    tlsServesReactorOnly = true;
    std::uint64_t seenBusy = 0, seenStretches = 0, seenSignals = 0;
    bool ticking = false, retryOwed = false;
    Clock::time_point tick = never, retryAt = never, starveCheck = never;
    // Looks in a row that found work waiting, and the pool threads read at one.
    unsigned streak = 0;
    // Who computed at the last look.
    std::vector<pid_t> computed;
    std::vector<ThreadId> threads;
    ThreadSamples samples;
    TaskFiles files;
    // The threadsChanged_ that `threads` was made at.
    std::uint64_t listed = ~std::uint64_t{0};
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
            files.keepOnly({});
        } else if (const Clock::time_point oldest = oldestReadyLocked(); now - oldest < kStarveAfter) {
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
                std::optional<Clock::time_point> judgeAt;
                bool confirm = false;
                if (mayLend || helper) {
                    // Which threads compute: read outside the lock, then judged on what holds
                    // once it is taken again.
                    // Made again only when it changed: the threads lie on their own stacks,
                    // and a walk of hundreds of them costs more than the look.
                    if (threadsChanged_ != listed) {
                        listed = threadsChanged_;
                        threads.clear();
                        for (const Worker* w : all_) {
                            if (w->waiting || w->idle) continue;
                            threads.push_back({w->tid, w->cpuClock, w->hasClock});
                            // Lent since the last read: the kernel's account of it starts at zero.
                            if (w->lent && w->born > lastRead) samples[w->tid] = {0, w->born, true};
                        }
                        // Samples of threads no longer running items go.
                        std::vector<pid_t> tids;
                        tids.reserve(threads.size());
                        for (const ThreadId& t : threads) tids.push_back(t.tid);
                        std::sort(tids.begin(), tids.end());
                        std::erase_if(samples, [&](const auto& s) { return !std::binary_search(tids.begin(), tids.end(), s.first); });
                    }
                    lastRead = now;
                    // Those that computed at the last look most likely still do: read first,
                    // they end the look at once when they are the pool's size.
                    std::stable_partition(threads.begin(), threads.end(), [&](const ThreadId& t) { return std::find(computed.begin(), computed.end(), t.tid) != computed.end(); });
                    g.unlock();
                    unsigned unsure = 0;
                    const unsigned computing = threadsComputing(threads, size_, samples, files, computed, judgeAt, unsure);
                    g.lock();
                    now = Clock::now();
                    if (ready_.empty() || now - oldestReadyLocked() < kStarveAfter) continue;
                    // Threads not yet running work() (own ones at start too) are on their way.
                    const std::size_t unstarted = workers_ - all_.size();
                    room = size_ > computing + unstarted ? size_ - computing - unstarted : 0;
                    // A thread that computes, caught waiting a moment on a lock, looks blocked
                    // at its first read: the look after next, soon, judges it by what it ran.
                    confirm = room > 0 && unsure > 0;
                    if (confirm) room = 0;
                }
                bool started = false, relieved = false;
                std::optional<std::error_code> refusal;
                if (room > 0) {
                    const std::size_t unserved = ready_.size() > coming_ + starting_ ? ready_.size() - coming_ - starting_ : 0;
                    const std::size_t wanted = std::min({room, unserved, std::size_t{1} << std::min(streak, 9u)});
                    relieved = relieveStarvationLocked(wanted, mayHelp, started, refusal);
                }
                const unsigned blocked = blocked_;
                if (started) {
                    next = kStarveAgain;
                } else if (room == 0 && (mayLend || helper)) {
                    // The pool's size computes: their slices end in their time and give way
                    // then (sliceOver). The look reads those threads first and stops there, so
                    // it costs the same however many others block, and one of them that blocks
                    // is seen at the next.
                    next = kStarveAfter;
                } else if (!relieved && (room > 0 || !(mayLend || helper))) {
                    // Nothing to be had: looks again when helpers may take it, then less and
                    // less often.
                    next = mayHelp ? std::min<Clock::duration>(kMaxStarveCheck, kStarveAfter * (1u << std::min(streak, 5u)))
                                   : oldest + kHelpAfter - now;
                }
                // A thread that could not yet be judged, counted as computing, is judged then.
                if (judgeAt) next = std::min<Clock::duration>(next, std::max<Clock::duration>(*judgeAt - now, kWatchTick));
                if (confirm) next = kStarveAgain;
                else ++streak;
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
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t DispatchPool::tlsLeaderTerm = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool DispatchPool::tlsPoolWorker = false;
[[gnu::tls_model("initial-exec")]] thread_local DispatchPool::Worker* DispatchPool::tlsWorker = nullptr;

DispatchPool& dispatchPool() {
    static NoDestructor<DispatchPool> r;
    return *r;
}

}  // namespace tandrel
