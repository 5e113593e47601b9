/*
 * Times three paths through serial queues: posting an item and waiting until it runs, a sync call
 * behind a queued item, and a framed read in two parts over a socket pair. Each iteration waits
 * for its own work to finish, which is what lets the callbacks capture locals by reference.
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/SerialQueue.hpp"
#include "shared/util/IOChannel.hpp"

using namespace tandrel;

static void BM_QueuePostToRun(benchmark::State& state) {
    auto q = SerialQueue::create("bench");
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : state) {
        bool done = false;
        q->async([&] {
            // Setting the flag under the mutex that the wait tests it with means an item that runs
            // before the wait begins is not missed.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }
}
BENCHMARK(BM_QueuePostToRun);

// A sync that has to wait: the queue is still busy with an item queued just before, so the
// work runs on a pool thread and the caller is woken when it is done.
static void BM_SyncRoundTrip(benchmark::State& state) {
    auto q = SerialQueue::create("bench");
    int n = 0;
    for (auto _ : state) {
        // A plain int suffices: the queue runs one item at a time, and sync returns after both
        // increments.
        q->async([&] { ++n; });
        q->sync([&] { ++n; });
    }
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SyncRoundTrip);

static void BM_IOChannelFramedRead(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    auto ch = IOChannel::create(UniqueFd(fds[0]));
    UniqueFd peer(fds[1]);
    auto q = SerialQueue::create("bench-io");
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    Bytes frame(frameSize, 0x5a);
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : state) {
        [[maybe_unused]] auto n = ::write(peer.get(), frame.data(), frame.size());
        bool done = false;
        ch->read(10, 10, q, [&](Result<Bytes>) {
            // Issued from the first read's callback, so the header is consumed before the rest:
            // 1,290 leaves 1,280. A frame under 10 bytes would wrap the unsigned difference.
            ch->read(static_cast<std::int64_t>(frameSize - 10), 0, q, [&](Result<Bytes>) {
                std::lock_guard<std::mutex> g(m);
                done = true;
                cv.notify_one();
            });
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameSize));
}
BENCHMARK(BM_IOChannelFramedRead)->Arg(1290)->Arg(16384);
