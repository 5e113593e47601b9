// What work costs when the pool's threads are taken by items it cannot see blocked (a client's
// items waiting on futures) or by items that compute: post-to-run and timer latency, how long
// starved items take to start, threads made, and how many computing items run at once.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispListener.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int poolSize() { return static_cast<int>(std::max(4u, std::thread::hardware_concurrency())); }

// `count` items on queues of their own, each blocked on a future until this ends.
class BlockedItems {
public:
    explicit BlockedItems(int count) {
        auto started = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < count; ++i) {
            SerialQueue::create("blocked")->async([started, released = released_] {
                started->fetch_add(1);
                released.wait();
            });
        }
        while (started->load() < count) std::this_thread::sleep_for(1ms);
    }
    ~BlockedItems() { release_.set_value(); }

private:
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
    BlockedItems blocked(poolSize() - static_cast<int>(state.range(0)));
    std::vector<double> latencies;
    std::set<long> threads;
    for (auto _ : state) {
        std::promise<std::pair<Clock::time_point, long>> ran;
        auto done = ran.get_future();
        const auto posted = Clock::now();
        SerialQueue::create("fresh")->async([&ran] { ran.set_value({Clock::now(), ::syscall(SYS_gettid)}); });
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
    BlockedItems blocked(poolSize() - static_cast<int>(state.range(0)));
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
    BlockedItems blocked(poolSize() - static_cast<int>(state.range(0)));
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
    const int n = static_cast<int>(state.range(0)) * poolSize();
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
            const auto computeFor = std::chrono::milliseconds(draw(s->compute, seed));
            if (s->cpuTime) {
                for (const auto end = threadCpu() + computeFor; threadCpu() < end;) {
                }
            } else {
                for (const auto end = Clock::now() + computeFor; Clock::now() < end;) {
                }
            }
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
    static std::chrono::nanoseconds threadCpu() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    std::shared_ptr<State> state_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A tiny item on a fresh queue, behind 8 queues that each stream items computing 20 ms: how
// long until it runs (6 of them, 50 ms apart).
void BM_TinyItemBehindStreams(benchmark::State& state) {
    settle();
    Streams streams(static_cast<int>(state.range(0)), {20, 20}, {0, 0});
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
BENCHMARK(BM_TinyItemBehindStreams)->Arg(8)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Tiny items on fresh queues, one every 20 ms for 5 s, behind N queues whose items compute
// 5-50 ms (by the clock, or with the second argument 1 by the thread's CPU time) then wait
// 5-50 ms on a condition variable: their p50 and p99, and the chains' items a second.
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

std::uint64_t cpuNanos(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(t.tv_nsec);
}

// N items blocked on futures (on lent threads), then the pool's size of items that spin, then one
// item that waits behind them: the CPU the process uses beside the spinning items' own over 3 s,
// in percent of a core (the watcher's looks, mostly).
void BM_WatcherCpuBesideSpinningItems(benchmark::State& state) {
    for (auto _ : state) {
        settle();
        BlockedItems blocked(static_cast<int>(state.range(0)));
        struct Spin {
            std::atomic<bool> mark{false}, stop{false};
            std::atomic<int> started{0}, ended{0};
            std::atomic<std::uint64_t> cpu{0};  // since the mark, of those that ended
        };
        auto spin = std::make_shared<Spin>();
        for (int i = 0; i < poolSize(); ++i) {
            SerialQueue::create("spin")->async([spin] {
                spin->started.fetch_add(1);
                std::optional<std::uint64_t> atMark;
                while (!spin->stop.load(std::memory_order_relaxed)) {
                    if (!atMark && spin->mark.load(std::memory_order_relaxed)) atMark = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
                }
                spin->cpu.fetch_add(cpuNanos(CLOCK_THREAD_CPUTIME_ID) - atMark.value_or(0));
                spin->ended.fetch_add(1);
            });
        }
        while (spin->started.load() < poolSize()) std::this_thread::sleep_for(1ms);
        std::promise<void> ran;
        SerialQueue::create("behind")->async([&ran] { ran.set_value(); });
        const auto began = Clock::now();
        spin->mark.store(true);
        const std::uint64_t processBefore = cpuNanos(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(3s);
        spin->stop.store(true);
        ran.get_future().wait();
        while (spin->ended.load() < poolSize()) std::this_thread::sleep_for(1ms);
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
        const double other = static_cast<double>(cpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processBefore - spin->cpu.load());
        state.SetIterationTime(other / 1e9);
        state.counters["other_cpu_pct"] = 100 * other / wall;
    }
}
BENCHMARK(BM_WatcherCpuBesideSpinningItems)->Arg(200)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
