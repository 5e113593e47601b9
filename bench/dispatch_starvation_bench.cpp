// What work costs when the pool's threads are taken by items it cannot see blocked (a client's
// items waiting on futures) or by items that compute: post-to-run and timer latency, how long
// starved items take to start, threads made, how many computing items run at once, how fast many
// busy or ready queues get their turns, and what the pool's watcher costs.
//
// Rows that spin where they claim a crowded core spin by the thread's CPU time: on fewer cores
// than spinning threads, spinning by the clock costs a fraction of what it claims.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispListener.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The least ceil(quota / period) of the cpu.max files from this process's cgroup (v2) up to the
// root, when one of them sets a quota.
std::optional<int> cgroupCpuLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(cgroups, line)) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (path.empty()) return std::nullopt;
    const std::string root = "/sys/fs/cgroup";
    std::optional<int> limit;
    for (std::string dir = path == "/" ? root : root + path;; dir.resize(dir.rfind('/'))) {
        std::ifstream max(dir + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            const long long q = std::strtoll(quota.c_str(), nullptr, 10);
            const int cpus = static_cast<int>((q + period - 1) / period);
            if (q > 0) limit = std::min(limit.value_or(cpus), cpus);
        }
        if (dir.size() <= root.size()) break;
    }
    return limit;
}

// The pool's size as the pool reckons it: the CPUs this process may use (its affinity mask, and a
// cgroup's quota where that is less), at least 4.
int poolSize() {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (const auto limit = cgroupCpuLimit()) cpus = std::min(cpus, *limit);
    return std::max(4, cpus);
}

std::chrono::nanoseconds cpuClock(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Computes for `length`: by the clock, or with `cpuTime` until the thread has used that much of
// a core.
void spin(Clock::duration length, bool cpuTime) {
    if (cpuTime) {
        for (const auto end = cpuClock(CLOCK_THREAD_CPUTIME_ID) + length; cpuClock(CLOCK_THREAD_CPUTIME_ID) < end;) {
        }
    } else {
        for (const auto end = Clock::now() + length; Clock::now() < end;) {
        }
    }
}

long threadId() { return ::syscall(SYS_gettid); }

// How many items that compute the pool runs at once, found once: spinning items on fresh queues,
// posted one at a time until one does not start within 250 ms. Rows that fill the pool fill this
// many, so that a build whose pool counts the CPUs online (not those the process may use) is
// filled too.
int poolThreads() {
    static const int threads = [] {
        struct Probe {
            std::atomic<bool> stop{false};
            std::atomic<int> started{0}, ended{0};
        };
        auto probe = std::make_shared<Probe>();
        int posted = 0;
        while (posted < 1024) {
            ++posted;
            SerialQueue::create("probe")->async([probe] {
                if (!probe->stop.load()) {
                    probe->started.fetch_add(1);
                    while (!probe->stop.load(std::memory_order_relaxed)) {
                    }
                }
                probe->ended.fetch_add(1);
            });
            const auto deadline = Clock::now() + 250ms;
            while (probe->started.load() < posted && Clock::now() < deadline) std::this_thread::sleep_for(100us);
            if (probe->started.load() < posted) break;
        }
        probe->stop.store(true);
        while (probe->ended.load() < posted) std::this_thread::sleep_for(1ms);
        const int found = probe->started.load();
        if (found != poolSize()) std::fprintf(stderr, "the pool runs %d computing items at once; the CPUs this process may use make %d\n", found, poolSize());
        return found;
    }();
    return threads;
}

// `count` items on queues of their own, each blocked on a future until this ends.
class BlockedItems {
public:
    explicit BlockedItems(int count) {
        for (int i = 0; i < count; ++i) {
            SerialQueue::create("blocked")->async([threads = threads_, released = released_] {
                {
                    std::lock_guard<std::mutex> g(threads->lock);
                    threads->ids.insert(threadId());
                }
                threads->started.fetch_add(1);
                released.wait();
            });
        }
        while (threads_->started.load() < count) std::this_thread::sleep_for(1ms);
    }
    ~BlockedItems() { release_.set_value(); }

    std::set<long> threadIds() const {
        std::lock_guard<std::mutex> g(threads_->lock);
        return threads_->ids;
    }

private:
    struct Threads {
        std::mutex lock;
        std::set<long> ids;
        std::atomic<int> started{0};
    };
    std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Lent threads of an earlier round stay a while; each round starts without them.
void settle() { std::this_thread::sleep_for(1500ms); }

// Tiny items on fresh queues, 20 ms apart, behind the pool's size (minus `fewer`) of items
// blocked on futures; the distinct threads that ran them.
void BM_PostToRunBehindBlockedItems(benchmark::State& state) {
    settle();
    BlockedItems blocked(poolThreads() - static_cast<int>(state.range(0)));
    std::vector<double> latencies;
    std::set<long> threads;
    for (auto _ : state) {
        std::promise<std::pair<Clock::time_point, long>> ran;
        auto done = ran.get_future();
        const auto posted = Clock::now();
        SerialQueue::create("fresh")->async([&ran] { ran.set_value({Clock::now(), threadId()}); });
        const auto [at, tid] = done.get();
        latencies.push_back(micros(at - posted));
        threads.insert(tid);
        state.SetIterationTime(std::chrono::duration<double>(at - posted).count());
        std::this_thread::sleep_for(20ms);
    }
    state.counters["p50_us"] = median(latencies);
    state.counters["threads"] = static_cast<double>(threads.size());
}
BENCHMARK(BM_PostToRunBehindBlockedItems)->Arg(0)->Arg(1)->Iterations(100)->UseManualTime();

// A 1 ms timer, behind the pool's size of blocked items: how long after arming its work runs.
void BM_TimerBehindBlockedItems(benchmark::State& state) {
    settle();
    BlockedItems blocked(poolThreads() - static_cast<int>(state.range(0)));
    auto queue = SerialQueue::create("timer");
    std::vector<double> latencies;
    for (auto _ : state) {
        std::promise<Clock::time_point> fired;
        auto done = fired.get_future();
        const auto armed = Clock::now();
        auto timer = queue->after(1ms, [&fired] { fired.set_value(Clock::now()); });
        const auto at = done.get();
        latencies.push_back(micros(at - armed));
        state.SetIterationTime(std::chrono::duration<double>(at - armed).count());
        std::this_thread::sleep_for(20ms);
    }
    state.counters["p50_us"] = median(latencies);
}
BENCHMARK(BM_TimerBehindBlockedItems)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime();

// An IPC service in this process that echoes each request, and a client of it.
class EchoService {
public:
    EchoService() {
        char dir[] = "/tmp/starvation-bench-XXXXXX";
        dir_ = ::mkdtemp(dir);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        const std::string name = "bench.echo." + std::to_string(::getpid());
        listener_ = WispListener::service(name, ServiceScope::perUser, queue_).value();
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            if (!peer.ok()) return;
            auto c = peer.value();
            c->setTargetQueue(queue_);
            c->setEventHandler([weak = std::weak_ptr<WispConnection>(c)](Result<IpcMessage> r) {
                if (auto self = weak.lock(); self && r.ok() && r.value().kind == IpcMessageKind::request) self->reply(r.value(), {"echo", r.value().value, {}});
            });
            c->activate();
            peers_.push_back(c);
        });
        listener_->activate();
        client_ = SystemWispConnection::wispServiceConnection(name, SerialQueue::create("client"), {false, {}});
        client_->activate();
    }
    ~EchoService() {
        client_->cancel();
        listener_->cancel();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool roundTrip() { return client_->sendSynchronously({"echo", 1, {}}, 10s).ok(); }

private:
    std::string dir_;
    QueuePtr queue_ = SerialQueue::create("echo");
    std::shared_ptr<WispListener> listener_;
    std::vector<std::shared_ptr<WispConnection>> peers_;  // on queue_ only
    std::shared_ptr<WispConnection> client_;
};

// An IPC round trip from a thread outside the pool, behind the pool's size (minus `fewer`) of
// items blocked on futures, 20 ms apart.
void BM_IpcRoundTripBehindBlockedItems(benchmark::State& state) {
    settle();
    EchoService echo;
    if (!echo.roundTrip()) return state.SkipWithError("no echo");
    BlockedItems blocked(poolThreads() - static_cast<int>(state.range(0)));
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!echo.roundTrip()) return state.SkipWithError("request failed");
        const auto took = Clock::now() - start;
        latencies.push_back(micros(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        std::this_thread::sleep_for(20ms);
    }
    state.counters["p50_us"] = median(latencies);
}
BENCHMARK(BM_IpcRoundTripBehindBlockedItems)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime();

// N items that each wait on a future for a completion they queue on another queue: how long
// after posting the last item starts, and the last wait ends.
void BM_ItemsWaitingForCompletions(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        settle();
        struct Tally {
            std::atomic<int> started{0}, ended{0};
            std::atomic<Clock::rep> lastStart{0};
        };
        auto tally = std::make_shared<Tally>();
        const auto posted = Clock::now();
        for (int i = 0; i < n; ++i) {
            SerialQueue::create("device")->async([tally] {
                tally->started.fetch_add(1);
                tally->lastStart.store(std::max(tally->lastStart.load(), Clock::now().time_since_epoch().count()));
                auto reply = std::make_shared<std::promise<void>>();
                auto replied = reply->get_future();
                SerialQueue::create("completion")->async([reply] { reply->set_value(); });
                replied.wait();
                tally->ended.fetch_add(1);
            });
        }
        while (tally->ended.load() < n) std::this_thread::sleep_for(1ms);
        const auto lastStart = Clock::time_point(Clock::duration(tally->lastStart.load()));
        state.SetIterationTime(std::chrono::duration<double>(lastStart - posted).count());
        state.counters["all_ended_ms"] = micros(Clock::now() - posted) / 1000;
    }
}
BENCHMARK(BM_ItemsWaitingForCompletions)->Arg(64)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A multiple of the pool's size of items that compute for `length`: how many run at once, and
// when the first ends.
void computingItems(benchmark::State& state, Clock::duration length) {
    const int n = static_cast<int>(state.range(0)) * poolThreads();
    for (auto _ : state) {
        settle();
        struct Tally {
            std::atomic<int> running{0}, most{0}, ended{0};
            std::atomic<Clock::rep> firstEnd{0};
        };
        auto tally = std::make_shared<Tally>();
        const auto posted = Clock::now();
        for (int i = 0; i < n; ++i) {
            SerialQueue::create("compute")->async([tally, length] {
                const int now = tally->running.fetch_add(1) + 1;
                for (int m = tally->most.load(); now > m && !tally->most.compare_exchange_weak(m, now);) {
                }
                for (const auto end = Clock::now() + length; Clock::now() < end;) {
                }
                tally->running.fetch_sub(1);
                Clock::rep none = 0;
                tally->firstEnd.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
                tally->ended.fetch_add(1);
            });
        }
        while (tally->ended.load() < n) std::this_thread::sleep_for(1ms);
        const auto firstEnd = Clock::time_point(Clock::duration(tally->firstEnd.load()));
        state.SetIterationTime(std::chrono::duration<double>(firstEnd - posted).count());
        state.counters["most_at_once"] = tally->most.load();
    }
}
void BM_ComputingItems(benchmark::State& state) { computingItems(state, 100ms); }
BENCHMARK(BM_ComputingItems)->Arg(3)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Three times the pool's size of items that compute for 500 ms. Run it also where /proc is not
// mounted (unshare -m, umount /proc): the pool then judges threads by their CPU clocks.
void BM_LongComputingItems(benchmark::State& state) { computingItems(state, 500ms); }
BENCHMARK(BM_LongComputingItems)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Queues that each run a stream of items (each queues the next) until stopped.
class Streams {
public:
    // Each item computes for `compute`, then waits on a condition variable for `wait` (both
    // drawn between the bounds given, when they differ). Computing runs for that long by the
    // clock, or with `cpuTime` until the thread has used that much of a core: on fewer cores
    // than the pool's size, only the latter is what work that computes costs.
    Streams(int count, std::pair<int, int> computeMs, std::pair<int, int> waitMs, bool cpuTime = false)
        : state_(std::make_shared<State>()) {
        state_->compute = computeMs;
        state_->wait = waitMs;
        state_->cpuTime = cpuTime;
        for (int i = 0; i < count; ++i) post(state_, SerialQueue::create("stream"), static_cast<unsigned>(i) * 7919u + 1u);
        while (state_->items.load() < static_cast<std::uint64_t>(count)) std::this_thread::sleep_for(1ms);
    }
    ~Streams() {
        state_->stop.store(true);
        while (state_->running.load() > 0) std::this_thread::sleep_for(1ms);
    }
    std::uint64_t items() const { return state_->items.load(); }

private:
    struct State {
        std::pair<int, int> compute, wait;
        bool cpuTime = false;
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::atomic<std::uint64_t> items{0};
        std::mutex lock;
        std::condition_variable never;
    };
    static int draw(std::pair<int, int> bounds, unsigned& seed) {
        seed = seed * 1103515245u + 12345u;
        return bounds.first + static_cast<int>((seed >> 8) % static_cast<unsigned>(bounds.second - bounds.first + 1));
    }
    static void post(const std::shared_ptr<State>& s, const QueuePtr& q, unsigned seed) {
        s->running.fetch_add(1);
        q->async([s, q, seed]() mutable {
            s->items.fetch_add(1);
            spin(std::chrono::milliseconds(draw(s->compute, seed)), s->cpuTime);
            if (s->wait.second > 0) {
                std::unique_lock<std::mutex> g(s->lock);
                s->never.wait_for(g, std::chrono::milliseconds(draw(s->wait, seed)));
            }
            if (s->stop.load()) {
                s->running.fetch_sub(1);
                return;
            }
            post(s, q, seed);
            s->running.fetch_sub(1);
        });
    }
    std::shared_ptr<State> state_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A tiny item on a fresh queue, behind N queues that each stream items computing 20 ms (by the
// clock, or with the second argument 1 by the thread's CPU time, which is what a crowded core
// shows): how long until it runs (6 of them, 50 ms apart).
void BM_TinyItemBehindStreams(benchmark::State& state) {
    settle();
    Streams streams(static_cast<int>(state.range(0)), {20, 20}, {0, 0}, state.range(1) != 0);
    std::vector<double> latencies;
    for (auto _ : state) {
        auto ran = std::make_shared<std::promise<Clock::time_point>>();
        auto done = ran->get_future();
        const auto posted = Clock::now();
        SerialQueue::create("tiny")->async([ran] { ran->set_value(Clock::now()); });
        if (done.wait_for(60s) != std::future_status::ready) {
            state.SkipWithError("the tiny item did not run within 60 s");
            return;
        }
        const auto at = done.get();
        latencies.push_back(micros(at - posted));
        state.SetIterationTime(std::chrono::duration<double>(at - posted).count());
        std::this_thread::sleep_for(50ms);
    }
    state.counters["p50_ms"] = median(latencies) / 1000;
    state.counters["max_ms"] = percentile(latencies, 1) / 1000;
}
BENCHMARK(BM_TinyItemBehindStreams)->Args({8, 0})->Args({8, 1})->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Tiny items on fresh queues, one every 20 ms for 5 s, behind N queues whose items compute
// 5-50 ms (by the clock, or with the second argument 1 by the thread's CPU time: only the latter
// shows a crowded core) then wait 5-50 ms on a condition variable: their p50 and p99, and the
// chains' items a second.
void BM_TinyItemsBehindComputeThenWait(benchmark::State& state) {
    for (auto _ : state) {
        settle();
        Streams streams(static_cast<int>(state.range(0)), {5, 50}, {5, 50}, state.range(1) != 0);
        struct Tiny {
            std::atomic<int> ran{0};
            std::mutex lock;
            std::vector<double> latencies;
        };
        auto tiny = std::make_shared<Tiny>();
        const auto began = Clock::now();
        const std::uint64_t itemsBefore = streams.items();
        int posted = 0;
        for (; Clock::now() - began < 5s; ++posted) {
            SerialQueue::create("tiny")->async([tiny, at = Clock::now()] {
                std::lock_guard<std::mutex> g(tiny->lock);
                tiny->latencies.push_back(micros(Clock::now() - at));
                tiny->ran.fetch_add(1);
            });
            std::this_thread::sleep_for(20ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const auto chains = static_cast<double>(streams.items() - itemsBefore) / seconds;
        // Those not yet run count as what they have waited so far, at the latest 5 s more.
        for (auto end = Clock::now() + 5s; tiny->ran.load() < posted && Clock::now() < end;) std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> g(tiny->lock);
        std::vector<double> latencies = tiny->latencies;
        latencies.resize(static_cast<std::size_t>(posted), 10e6);
        state.SetIterationTime(percentile(latencies, 0.5) / 1e6);
        state.counters["p50_ms"] = percentile(latencies, 0.5) / 1000;
        state.counters["p99_ms"] = percentile(latencies, 0.99) / 1000;
        state.counters["not_run"] = posted - tiny->ran.load();
        state.counters["chain_items_per_s"] = chains;
    }
}
BENCHMARK(BM_TinyItemsBehindComputeThenWait)->ArgsProduct({{16, 64}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Items on queues of their own that each spin until stopped and, given `atLeast`, until their
// thread has used that much of a core.
class Spinners {
public:
    explicit Spinners(int count, Clock::duration atLeast = {}) : count_(count) {
        for (int i = 0; i < count; ++i) {
            SerialQueue::create("spin")->async([s = shared_, atLeast] {
                {
                    std::lock_guard<std::mutex> g(s->lock);
                    s->ids.insert(threadId());
                }
                s->started.fetch_add(1);
                const auto until = cpuClock(CLOCK_THREAD_CPUTIME_ID) + atLeast;
                while (!s->stop.load(std::memory_order_relaxed) || cpuClock(CLOCK_THREAD_CPUTIME_ID) < until) {
                }
                const auto now = Clock::now().time_since_epoch().count();
                Clock::rep none = 0;
                s->firstEnd.compare_exchange_strong(none, now);
                for (auto last = s->lastEnd.load(); last < now && !s->lastEnd.compare_exchange_weak(last, now);) {
                }
                s->ended.fetch_add(1);
            });
        }
        while (shared_->started.load() < count) std::this_thread::sleep_for(1ms);
    }
    ~Spinners() {
        stop();
        waitEnded();
    }
    void stop() { shared_->stop.store(true); }
    void waitEnded() const {
        while (shared_->ended.load() < count_) std::this_thread::sleep_for(1ms);
    }
    Clock::time_point firstEnd() const { return Clock::time_point(Clock::duration(shared_->firstEnd.load())); }
    Clock::time_point lastEnd() const { return Clock::time_point(Clock::duration(shared_->lastEnd.load())); }
    std::set<long> threadIds() const {
        std::lock_guard<std::mutex> g(shared_->lock);
        return shared_->ids;
    }

private:
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> started{0}, ended{0};
        std::atomic<Clock::rep> firstEnd{0}, lastEnd{0};
        std::mutex lock;
        std::set<long> ids;
    };
    const int count_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// N queues that each run a stream of tiny items (each posts the next on its own queue), 2 s:
// items a second in all, and how unevenly the queues shared them (the most one ran over the
// least one ran).
void BM_ManyStreamsOfTinyItems(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        settle();
        struct alignas(64) Count {
            std::atomic<std::uint64_t> items{0};
        };
        struct Shared {
            explicit Shared(std::size_t n) : counts(n) {}
            std::vector<QueuePtr> queues;
            std::vector<Count> counts;  // each written by its queue's items only
            std::atomic<bool> stop{false};
            std::atomic<std::size_t> running{0};
        };
        // Small enough to be held inside the work's function object: no allocation per item.
        struct Item {
            Shared* s;
            std::size_t i;
            void operator()() const {
                auto& count = s->counts[i].items;
                count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                if (s->stop.load(std::memory_order_relaxed)) {
                    s->running.fetch_sub(1);
                    return;
                }
                s->queues[i]->async(*this);
            }
        };
        auto shared = std::make_unique<Shared>(n);
        for (std::size_t i = 0; i < n; ++i) shared->queues.push_back(SerialQueue::create("stream"));
        shared->running.store(n);
        for (std::size_t i = 0; i < n; ++i) shared->queues[i]->async(Item{shared.get(), i});
        const auto snapshot = [&] {
            std::vector<std::uint64_t> counts;
            for (const auto& c : shared->counts) counts.push_back(c.items.load(std::memory_order_relaxed));
            return counts;
        };
        std::this_thread::sleep_for(200ms);
        const auto before = snapshot();
        const auto began = Clock::now();
        std::this_thread::sleep_for(2s);
        const auto after = snapshot();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        shared->stop.store(true);
        while (shared->running.load() > 0) std::this_thread::sleep_for(1ms);
        // The last items may still be leaving their queues.
        for (const auto& q : shared->queues) q->sync([] {});

        std::uint64_t total = 0, least = UINT64_MAX, most = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto ran = after[i] - before[i];
            total += ran;
            least = std::min(least, ran);
            most = std::max(most, ran);
        }
        state.SetIterationTime(seconds);
        state.counters["items_per_s"] = static_cast<double>(total) / seconds;
        state.counters["least_queue_per_s"] = static_cast<double>(least) / seconds;
        state.counters["most_over_least"] = static_cast<double>(most) / static_cast<double>(std::max<std::uint64_t>(least, 1));
    }
}
BENCHMARK(BM_ManyStreamsOfTinyItems)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The pool's size of items spin 300 ms (by thread CPU time, and until the rest is posted) while N
// fresh queues each get one tiny item: how long after the spinners end all have run, counted from
// the first spinner's end (the time) and from the last one's.
void BM_ManyReadyQueuesBehindSpinners(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        settle();
        Spinners spinners(poolThreads(), 300ms);
        struct Tally {
            std::atomic<int> ran{0};
            std::atomic<Clock::rep> lastRan{0};
        };
        auto tally = std::make_shared<Tally>();
        const auto postingBegan = Clock::now();
        for (int i = 0; i < n; ++i) {
            SerialQueue::create("ready")->async([tally, n] {
                if (tally->ran.fetch_add(1) + 1 == n) tally->lastRan.store(Clock::now().time_since_epoch().count());
            });
        }
        const auto posting = Clock::now() - postingBegan;
        const int ranWhileSpinning = tally->ran.load();
        spinners.stop();
        spinners.waitEnded();
        const auto waitAll = [&](Clock::duration most) {
            for (const auto end = Clock::now() + most; tally->ran.load() < n && Clock::now() < end;) std::this_thread::sleep_for(1ms);
        };
        waitAll(60s);
        const int notRun = n - tally->ran.load();
        const auto lastRan = notRun > 0 ? Clock::now() : Clock::time_point(Clock::duration(tally->lastRan.load()));
        // Those left would run into the next row.
        waitAll(120s);
        if (tally->ran.load() < n) return state.SkipWithError("the ready queues did not drain within 3 min");
        state.SetIterationTime(std::chrono::duration<double>(lastRan - spinners.firstEnd()).count());
        state.counters["after_last_end_ms"] = micros(lastRan - spinners.lastEnd()) / 1000;
        state.counters["spinners_end_spread_ms"] = micros(spinners.lastEnd() - spinners.firstEnd()) / 1000;
        state.counters["posting_ms"] = micros(posting) / 1000;
        state.counters["ran_while_spinning"] = ranWhileSpinning;
        state.counters["not_run_in_60s"] = notRun;
    }
}
BENCHMARK(BM_ManyReadyQueuesBehindSpinners)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An item computes 50 ms (by thread CPU time) then blocks on a future, while the pool's other
// threads compute and a tiny item waits on another queue: how long after the item blocks another
// thread takes the tiny item. `early` counts tiny items that ran before the item blocked.
void BM_ComputedThenBlocks(benchmark::State& state) {
    settle();
    Spinners others(poolThreads() - 1);
    std::vector<double> latencies;
    int early = 0, notTaken = 0;
    for (auto _ : state) {
        settle();  // no thread lent for the last round's wait is left to take the tiny item
        struct Turn {
            std::promise<void> computing, took, release;
            std::shared_future<void> released = release.get_future().share();
            std::atomic<Clock::rep> blockedAt{0}, tookAt{0};
        };
        auto turn = std::make_shared<Turn>();
        auto computing = turn->computing.get_future();
        auto took = turn->took.get_future();
        SerialQueue::create("computes")->async([turn] {
            turn->computing.set_value();
            spin(50ms, true);
            turn->blockedAt.store(Clock::now().time_since_epoch().count());
            turn->released.wait();
        });
        computing.wait();
        SerialQueue::create("waiting")->async([turn] {
            turn->tookAt.store(Clock::now().time_since_epoch().count());
            turn->took.set_value();
        });
        const bool taken = took.wait_for(10s) == std::future_status::ready;
        turn->release.set_value();
        const auto blockedAt = Clock::time_point(Clock::duration(turn->blockedAt.load()));
        const auto latency = taken ? Clock::time_point(Clock::duration(turn->tookAt.load())) - blockedAt : Clock::now() - blockedAt;
        if (!taken) ++notTaken;
        if (turn->blockedAt.load() == 0 || latency < Clock::duration::zero()) {
            ++early;
            latencies.push_back(0);
        } else {
            latencies.push_back(micros(latency));
        }
        state.SetIterationTime(latencies.back() / 1e6);
    }
    state.counters["p50_ms"] = median(latencies) / 1000;
    state.counters["max_ms"] = percentile(latencies, 1) / 1000;
    state.counters["early"] = early;
    state.counters["not_taken_in_10s"] = notTaken;
}
BENCHMARK(BM_ComputedThenBlocks)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// This process's threads and the CPU each has used (utime + stime, in clock ticks).
std::map<long, std::uint64_t> threadTicks() {
    std::map<long, std::uint64_t> ticks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        // Fields from the third (the state) on; utime and stime are the 14th and 15th.
        std::istringstream fields(text.substr(paren + 1));
        std::string field;
        std::uint64_t used = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) used += std::strtoull(field.c_str(), nullptr, 10);
        }
        ticks[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = used;
    }
    return ticks;
}

// N items blocked on futures (on lent threads) beside the pool's size of items that spin, and one
// item waiting behind them: the CPU all other threads but the benchmark's own use (the watcher's
// looks, mostly) over 5 s from the first second on, in percent of a core. Threads that end within
// those 5 s are not counted (exited_threads says how many).
void BM_WatcherCpuBesideSpinningItems(benchmark::State& state) {
    for (auto _ : state) {
        settle();
        BlockedItems blocked(static_cast<int>(state.range(0)));
        Spinners spinners(poolThreads());
        std::promise<void> ran;
        SerialQueue::create("behind")->async([&ran] { ran.set_value(); });
        std::this_thread::sleep_for(1s);
        auto items = blocked.threadIds();
        items.merge(spinners.threadIds());
        items.insert(threadId());
        const auto before = threadTicks();
        const auto began = Clock::now();
        std::this_thread::sleep_for(5s);
        const auto after = threadTicks();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        spinners.stop();
        ran.get_future().wait();

        std::uint64_t other = 0;
        int counted = 0, exited = 0;
        for (const auto& [tid, used] : after) {
            if (items.count(tid) != 0) continue;
            const auto was = before.find(tid);
            other += used - (was == before.end() ? 0 : was->second);
            ++counted;
        }
        for (const auto& [tid, used] : before) exited += after.count(tid) == 0 ? 1 : 0;
        const double cpuSeconds = static_cast<double>(other) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        state.SetIterationTime(cpuSeconds);
        state.counters["other_cpu_pct"] = 100 * cpuSeconds / seconds;
        state.counters["other_threads"] = counted;
        state.counters["exited_threads"] = exited;
    }
}
BENCHMARK(BM_WatcherCpuBesideSpinningItems)->Arg(200)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
