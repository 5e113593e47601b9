// What work costs when the pool's threads are taken by items it cannot see blocked (a client's
// items waiting on futures) or by items that compute: post-to-run and timer latency, how long
// starved items take to start, threads made, and how many computing items run at once.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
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

// A multiple of the pool's size of items that compute for 100 ms: how many run at once, and
// when the first ends.
void BM_ComputingItems(benchmark::State& state) {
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
            SerialQueue::create("compute")->async([tally] {
                const int now = tally->running.fetch_add(1) + 1;
                for (int m = tally->most.load(); now > m && !tally->most.compare_exchange_weak(m, now);) {
                }
                for (const auto end = Clock::now() + 100ms; Clock::now() < end;) {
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
BENCHMARK(BM_ComputingItems)->Arg(3)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
