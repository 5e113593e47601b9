#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DispatchTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/dispatch/DispatchPool.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace tandrel::dispatchtest;
using namespace std::chrono_literals;

namespace {

// Items that block where the pool cannot see it: on a client's future, lock, condition
// variable or spin, with no BlockingScope.
class BlockedItems : public OnCores {};
INSTANTIATE_TEST_SUITE_P(Pinned, BlockedItems, ::testing::Values(1, 2, 0), coresName);

// As many items as the pool has threads, and three times that, each wait on a future for a
// completion they queued on another queue: every completion runs and every wait gets it.
TEST_P(BlockedItems, EachGetsTheCompletionItWaitsForOnAFuture) {
    for (int items : {poolSize(), 3 * poolSize()}) {
        struct Tally {
            std::atomic<int> answered{0}, ended{0};
        };
        auto tally = std::make_shared<Tally>();
        for (int i = 0; i < items; ++i) {
            SerialQueue::create("device")->async([tally] {
                auto reply = std::make_shared<std::promise<void>>();
                auto replied = reply->get_future();
                SerialQueue::create("completion")->async([reply] { reply->set_value(); });
                if (replied.wait_for(10s) == std::future_status::ready) tally->answered.fetch_add(1);
                tally->ended.fetch_add(1);
            });
        }
        if (!test::waitUntil([&] { return tally->ended.load() == items; }, 60s)) stopStuck(std::to_string(tally->ended.load()) + " items ended");
        EXPECT_EQ(tally->answered.load(), items) << items << " items: the others' waits timed out";
    }
}

// The calling thread in the kernel: unlike a pthread's, its number is not soon used again.
pid_t kernelTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Items on queues of their own that block on a future where the pool cannot see it, or spin,
// until released (or, should a test stop early, for twice kServed).
struct HeldItems : std::enable_shared_from_this<HeldItems> {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};

    static std::shared_ptr<HeldItems> start(int count, bool compute) {
        auto h = std::make_shared<HeldItems>();
        h->add(count, compute);
        if (!test::waitUntil([&] { return h->started.load() == count; }, kServed)) stopStuck(std::to_string(h->started.load()) + " held items started");
        return h;
    }
    void add(int count, bool compute) {
        for (int i = 0; i < count; ++i) {
            SerialQueue::create("held")->async([h = shared_from_this(), compute] {
                h->started.fetch_add(1);
                if (!compute) {
                    h->released.wait_for(2 * kServed);
                    return;
                }
                // The flag is read once a millisecond: under ThreadSanitizer each read is an event,
                // and threads that log many contend for its lock and sleep in the kernel.
                for (auto end = std::chrono::steady_clock::now() + 2 * kServed; !h->stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end;) {
                    spin(1ms);
                }
            });
        }
    }
    void end() {
        stop.store(true);
        release.set_value();
    }
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Each of the pool's threads runs an item that computes: work made ready then waits for one of
// them, with no thread lent, however long it waits.
TEST_P(BlockedItems, ReadyWorkBehindItemsThatComputeGetsNoThreadOfItsOwn) {
    // Its runtime's locks put instrumented threads that compute to sleep, on a busy machine for
    // most of the time: the kernel then rightly shows them blocked.
    if (kThreadSanitizer) GTEST_SKIP() << "computing threads sleep in ThreadSanitizer's runtime";
    std::shared_ptr<HeldItems> computing;
    for (int attempt = 0;; ++attempt) {
        waitForLentThreadsToLeave();
        computing = HeldItems::start(poolSize(), true);
        // On a busy machine an item may wait long enough for a thread to be lent to it, as it
        // should be, leaving one of the pool's own idle: such a start shows nothing.
        if (SerialQueue::lentThreads() == 0) break;
        computing->end();
        ASSERT_LT(attempt, 20) << "a thread was lent to the items at each start";
    }
    auto ran = std::make_shared<WakeFlag>();
    SerialQueue::create("ready")->async([ran] { ran->set(); });
    // Many times the 10 ms after which work behind blocked threads gets one.
    const bool ranEarly = ran->waitFor(300ms);
    const unsigned lent = SerialQueue::lentThreads();
    computing->end();
    EXPECT_FALSE(ranEarly) << "a thread was lent while every pool thread computed";
    EXPECT_EQ(lent, 0u);
    EXPECT_TRUE(ran->waitFor(kServed)) << "the work never ran once the items ended";
}

// Each of the pool's threads runs an item blocked on a future: the thread lent to the first
// work made ready stays once nothing is ready, and runs the work that follows, piece after
// piece, rather than leaving at once and a new thread being lent for each.
TEST_P(BlockedItems, ALentThreadStaysForTheWorkThatFollows) {
    waitForLentThreadsToLeave();
    auto blocked = HeldItems::start(poolSize(), false);
    pid_t lent = 0;
    for (int i = 0; i < 5; ++i) {
        auto ran = std::make_shared<WakeFlag>();
        auto tid = std::make_shared<std::atomic<pid_t>>(0);
        SerialQueue::create("next")->async([ran, tid] {
            tid->store(kernelTid());
            ran->set();
        });
        if (!ran->waitFor(kServed)) stopStuck("work behind blocked items never ran");
        if (i == 0) {
            lent = tid->load();
        } else if (SerialQueue::lentThreads() == 1) {
            // A second thread is lent only when the first, though idle, was not scheduled in
            // time to take the work: then which of the two ran it proves nothing.
            EXPECT_EQ(tid->load(), lent) << "piece " << i << " ran on another thread than the one lent";
        }
        std::this_thread::sleep_for(50ms);
    }
    blocked->end();
}

// The pool's size of queues, each a stream of items that compute (each item queues the next):
// work made ready on another queue runs at the end of one of their items, on the thread that
// ran it, while every stream still has items, each stream in its own order.
TEST_P(BlockedItems, AStreamOfComputingItemsGivesWayToOlderWork) {
    // Each stream could keep its thread for this many items, seconds, were turns not fair.
    constexpr int kItems = 2000;
    struct Streams {
        std::atomic<bool> stop{false};
        std::atomic<int> started{0}, outOfOrder{0}, finished{0};
    };
    // Each stream's own, touched by its items alone: a lock shared by the streams could put one
    // to sleep behind another preempted while holding it, and a thread lent beside it would
    // then be right.
    struct Stream {
        int last = -1;
        std::vector<pid_t> threads;  // that ran its items
    };
    struct Next {
        static void post(const std::shared_ptr<Streams>& s, const QueuePtr& q, int seq, const std::shared_ptr<Stream>& mine) {
            q->async([s, q, seq, mine] {
                if (seq == 0) s->started.fetch_add(1);
                if (mine->last + 1 != seq) s->outOfOrder.fetch_add(1);
                mine->last = seq;
                if (std::find(mine->threads.begin(), mine->threads.end(), kernelTid()) == mine->threads.end()) mine->threads.push_back(kernelTid());
                spin(2ms);
                if (s->stop.load() || seq + 1 == kItems) {
                    s->finished.fetch_add(1);
                    return;
                }
                post(s, q, seq + 1, mine);
            });
        }
    };
    std::shared_ptr<Streams> streams;
    std::vector<std::shared_ptr<Stream>> each;
    for (int attempt = 0;; ++attempt) {
        waitForLentThreadsToLeave();
        streams = std::make_shared<Streams>();
        each.clear();
        for (int i = 0; i < poolSize(); ++i) {
            each.push_back(std::make_shared<Stream>());
            Next::post(streams, SerialQueue::create("stream"), 0, each.back());
        }
        if (!test::waitUntil([&] { return streams->started.load() == poolSize(); }, kServed)) stopStuck(std::to_string(streams->started.load()) + " streams started");
        // On a busy machine a stream's first item may wait long enough for a thread to be lent
        // to it, as it should be, leaving one of the pool's own idle: such a start shows nothing.
        if (SerialQueue::lentThreads() == 0) break;
        streams->stop.store(true);
        if (!test::waitUntil([&] { return streams->finished.load() == poolSize(); }, kServed)) stopStuck("the streams never ended");
        ASSERT_LT(attempt, 20) << "a thread was lent to the streams at each start";
    }
    auto ran = std::make_shared<std::promise<std::pair<pid_t, int>>>();
    auto result = ran->get_future();
    SerialQueue::create("older")->async([streams, ran] {
        ran->set_value({kernelTid(), streams->finished.load()});
        streams->stop.store(true);
    });
    if (result.wait_for(60s) != std::future_status::ready) stopStuck("the work behind the streams never ran");
    const auto [ranOn, finished] = result.get();
    if (!test::waitUntil([&] { return streams->finished.load() == poolSize(); }, kServed)) stopStuck("the streams never ended");
    EXPECT_EQ(finished, 0) << "it ran only once streams had run all their items";
    EXPECT_EQ(streams->outOfOrder.load(), 0);
    // ThreadSanitizer's runtime puts computing threads to sleep, and a thread may be lent.
    if (!kThreadSanitizer) {
        EXPECT_TRUE(std::any_of(each.begin(), each.end(), [tid = ranOn](const auto& stream) {
            return std::find(stream->threads.begin(), stream->threads.end(), tid) != stream->threads.end();
        })) << "it ran on a thread lent for it";
    }
}

// One stream of tiny items more than the pool has threads (each item queues the next): a thread
// keeps its queue for a slice, not an item, before it takes another ready one, and every stream
// gets its turns. A run of one queue's items on a thread, between the runs before and after it
// there, spans at least a slice: the slice begins after the run before ends, and is looked at
// before the run after begins.
TEST_P(BlockedItems, AThreadKeepsItsQueueForASliceBeforeOtherReadyWork) {
    using Clock = std::chrono::steady_clock;
    waitForLentThreadsToLeave();
    struct Run {
        pid_t tid;
        Clock::time_point start, end;
        bool last = false;  // ends with the stream's last item, not with its slice
    };
    struct Stream {
        std::vector<Run> runs;  // by the stream's own items, one at a time
        std::atomic<int> runCount{0};
    };
    struct Streams {
        std::vector<Stream> streams;
        std::atomic<bool> stop{false};
        std::atomic<int> ended{0};
        explicit Streams(int n) : streams(n) {}
    };
    const int count = poolSize() + 1;
    auto all = std::make_shared<Streams>(count);
    struct Next {
        static void post(const std::shared_ptr<Streams>& all, const QueuePtr& q, int index) {
            q->async([all, q, index] {
                // The stream whose item this thread ran last.
                static thread_local int lastStream = -1;
                Stream& s = all->streams[index];
                const auto now = Clock::now();
                if (lastStream != index || s.runs.empty() || s.runs.back().tid != kernelTid()) {
                    s.runs.push_back({kernelTid(), now, now});
                    s.runCount.fetch_add(1);
                } else {
                    s.runs.back().end = now;
                }
                lastStream = index;
                if (all->stop.load()) {
                    s.runs.back().last = true;
                    all->ended.fetch_add(1);
                    return;
                }
                post(all, q, index);
            });
        }
    };
    for (int i = 0; i < count; ++i) Next::post(all, SerialQueue::create("stream"), i);
    const auto everyStreamRan = [&] {
        return std::all_of(all->streams.begin(), all->streams.end(), [](const Stream& s) { return s.runCount.load() >= 4; });
    };
    if (!test::waitUntil(everyStreamRan, 60s)) stopStuck("a stream never got four turns");
    all->stop.store(true);
    if (!test::waitUntil([&] { return all->ended.load() == count; }, kServed)) stopStuck("the streams never ended");

    std::vector<Run> runs;
    for (const Stream& s : all->streams) runs.insert(runs.end(), s.runs.begin(), s.runs.end());
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return std::pair(a.tid, a.start) < std::pair(b.tid, b.start); });
    const auto slice = std::chrono::nanoseconds(DispatchPool::kSlice);
    int middles = 0;
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
        if (runs[i - 1].tid != runs[i].tid || runs[i + 1].tid != runs[i].tid || runs[i].last) continue;
        ++middles;
        EXPECT_GE(runs[i + 1].start - runs[i - 1].end, slice) << "a run of " << std::chrono::duration<double, std::micro>(runs[i].end - runs[i].start).count() << " us gave way before its slice";
    }
    EXPECT_GT(middles, 0);
}

// Work that waited a second takes every other turn, oldest first, and queues that used least
// take the others: on an overloaded pool, where all work has waited that long, a fresh queue
// still gets a turn within a few items. Two queues that used time and two fresh ones wait a
// second behind the pool's size of computing items; then one thread is freed and runs them.
TEST_P(BlockedItems, WorkThatWaitedASecondTakesEveryOtherTurn) {
    // ThreadSanitizer's runtime puts computing threads to sleep: threads would be lent beside it.
    if (kThreadSanitizer) GTEST_SKIP() << "computing items are not seen computing";
    waitForLentThreadsToLeave();
    const QueuePtr used[] = {SerialQueue::create("used"), SerialQueue::create("used")};
    // Run by a pool thread, which charges their time (sync may run them on this one).
    for (const QueuePtr& q : used) {
        std::promise<void> done;
        q->async([&done] {
            spin(50ms);
            done.set_value();
        });
        done.get_future().wait();
    }
    auto first = std::make_shared<std::atomic<int>>(0);
    SerialQueue::create("first")->async([first] {
        first->store(1);
        for (auto end = std::chrono::steady_clock::now() + 2 * kServed; first->load() == 1 && std::chrono::steady_clock::now() < end;) spin(1ms);
    });
    if (!test::waitUntil([&] { return first->load() == 1; }, kServed)) stopStuck("the first computing item never started");
    auto held = HeldItems::start(poolSize() - 1, true);
    struct Order {
        std::mutex lock;
        std::vector<std::string> ran;
    };
    auto order = std::make_shared<Order>();
    const auto record = [order](std::string name) {
        return [order, name] {
            std::lock_guard<std::mutex> g(order->lock);
            order->ran.push_back(name);
        };
    };
    used[0]->async(record("used0"));
    used[1]->async(record("used1"));
    SerialQueue::create("fresh")->async(record("fresh0"));
    SerialQueue::create("fresh")->async(record("fresh1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(DispatchPool::kTurnWaitMost) + 100ms);
    first->store(2);
    const bool ran = test::waitUntil([&] {
        std::lock_guard<std::mutex> g(order->lock);
        return order->ran.size() == 4;
    }, kServed);
    held->end();
    if (!ran) stopStuck("the waiting work never ran");
    const std::vector<std::string> alternate[] = {{"used0", "fresh0", "used1", "fresh1"}, {"fresh0", "used0", "fresh1", "used1"}};
    std::lock_guard<std::mutex> g(order->lock);
    EXPECT_TRUE(order->ran == alternate[0] || order->ran == alternate[1]) << "ran " << ::testing::PrintToString(order->ran);
}

// Queues that starve together are served by the age of the oldest: while it still waits, each
// look lends more threads than the one before (a look lends all of its threads at once, under
// the pool's lock), rather than one at a time whenever a thread took some work since the last.
TEST_P(BlockedItems, QueuesThatStarveTogetherGetThreadsInAFewLooks) {
    waitForLentThreadsToLeave();
    auto held = HeldItems::start(poolSize(), false);
    const int starved = 2 * poolSize();
    held->add(starved, false);
    unsigned lent = 0, mostAtOnce = 0;
    const auto deadline = std::chrono::steady_clock::now() + kServed;
    // Sampled at least once after the last start: on a crowded core this thread may first run
    // once every queue has started.
    for (bool allStarted = false; !allStarted;) {
        allStarted = held->started.load() == poolSize() + starved;
        if (std::chrono::steady_clock::now() > deadline) stopStuck(std::to_string(held->started.load() - poolSize()) + " starved queues started");
        const unsigned now = SerialQueue::lentThreads();
        mostAtOnce = std::max(mostAtOnce, now - std::min(now, lent));
        lent = now;
        std::this_thread::yield();
    }
    held->end();
    // The third look lends four, while fewer are still starting than the pool's size less four.
    EXPECT_GE(mostAtOnce, static_cast<unsigned>(std::min(4, poolSize() / 2))) << "threads were lent " << mostAtOnce << " at a time at most";
}

// How a thread blocks where the pool cannot see it, until `ended` is set.
enum class Hold { mutex, conditionVariable, spin };
const char* name(Hold h) { return h == Hold::mutex ? "mutex" : h == Hold::conditionVariable ? "condition variable" : "spin"; }

// Where no thread can be lent, item A holds a lock and waits in a sync whose work goes through
// the pool, and the one other thread left runs item B, which waits for A's wait to end (on that
// lock, on a condition variable, or spinning): A's wait runs its work itself and ends.
TEST_P(BlockedItems, AWaitRunsItsWorkWhileTheOnlyOtherThreadWaitsForIt) {
    for (Short where : {Short::refused, Short::atTheCeiling}) {
        for (Hold hold : {Hold::mutex, Hold::conditionVariable, Hold::spin}) {
            PoolWithoutThreads pool(where, 1);
            if (!pool.why().empty()) GTEST_SKIP() << pool.why();
            struct State {
                std::mutex lock;
                std::mutex m;
                std::condition_variable cv;
                std::atomic<bool> aLocked{false}, bBlocks{false}, synced{false}, bSawIt{false};
                WakeFlag aEnded, bEnded;
            };
            auto s = std::make_shared<State>();
            // A sync onto a queue with a target always goes through the pool.
            auto target = SerialQueue::create("target")->childQueue("synced");
            SerialQueue::create("A")->async([s, target] {
                std::unique_lock<std::mutex> held(s->lock);
                s->aLocked.store(true);
                // Spinning: a WakeFlag's wait here could itself run B.
                while (!s->bBlocks.load()) std::this_thread::yield();
                target->sync([] {});
                {
                    std::lock_guard<std::mutex> g(s->m);
                    s->synced.store(true);
                }
                s->cv.notify_all();
                held.unlock();
                s->aEnded.set();
            });
            SerialQueue::create("B")->async([s, hold] {
                while (!s->aLocked.load()) std::this_thread::yield();
                s->bBlocks.store(true);
                const auto deadline = std::chrono::steady_clock::now() + kServed;
                if (hold == Hold::mutex) {
                    // Unbounded, as a client's would be: the test's own wait for B is bounded.
                    std::lock_guard<std::mutex> g(s->lock);
                    s->bSawIt.store(s->synced.load());
                } else if (hold == Hold::conditionVariable) {
                    std::unique_lock<std::mutex> g(s->m);
                    s->bSawIt.store(s->cv.wait_until(g, deadline, [&] { return s->synced.load(); }));
                } else {
                    while (!s->synced.load() && std::chrono::steady_clock::now() < deadline) {
                    }
                    s->bSawIt.store(s->synced.load());
                }
                s->bEnded.set();
            });
            const std::string what = std::string(name(where)) + ", B on a " + name(hold);
            if (!s->bEnded.waitFor(2 * kServed)) stopStuck(what + ": B never ended");
            EXPECT_TRUE(s->bSawIt.load()) << what << ": A's sync never returned while B waited";
            if (!s->aEnded.waitFor(2 * kServed)) stopStuck(what + ": A's sync never returned");
        }
    }
}

// What the pool still cannot do. At the ceiling or while threads are refused, with every thread
// left blocked where the pool cannot see it and no wait that could help, ready work waits until
// one of them ends.
TEST(SerialQueueLimits, ReadyWorkWaitsForABlockedThreadWhereNoneCanBeHad) {
    for (Short where : {Short::refused, Short::atTheCeiling}) {
        PoolWithoutThreads pool(where, 1);
        if (!pool.why().empty()) GTEST_SKIP() << pool.why();
        struct State {
            std::mutex m;
            std::condition_variable cv;
            bool release = false;
            std::atomic<int> blocked{0};
            WakeFlag ran;
        };
        auto s = std::make_shared<State>();
        for (int i = 0; i < 2; ++i) {
            SerialQueue::create("blocked")->async([s] {
                std::unique_lock<std::mutex> g(s->m);
                s->blocked.fetch_add(1);
                s->cv.wait_for(g, 2 * kServed, [&] { return s->release; });
            });
        }
        ASSERT_TRUE(test::waitUntil([&] { return s->blocked.load() == 2; }, kServed)) << name(where);
        SerialQueue::create("ready")->async([s] { s->ran.set(); });
        // Well past the time after which starved work gets a thread when one can be had.
        EXPECT_FALSE(s->ran.waitFor(500ms)) << name(where) << ": a thread was had after all";
        {
            std::lock_guard<std::mutex> g(s->m);
            s->release = true;
        }
        s->cv.notify_all();
        EXPECT_TRUE(s->ran.waitFor(kServed)) << name(where) << ": the work never ran once the threads were released";
    }
}

// Past 64 waits nested on one thread a wait runs no work: at the ceiling, with one thread left,
// a chain of items that each queue the next and wait for it runs 64 levels nested; the 65th
// level's work stays ready until its wait gives up and the chain unwinds, then runs on the
// thread that frees.
TEST(SerialQueueLimits, PastSixtyFourNestedWaitsAWaitRunsNoWork) {
    PoolWithoutThreads pool(Short::atTheCeiling, 0);
    constexpr int kLevels = 66, kBlocks = 65;
    struct Chain {
        std::atomic<pid_t> first{0};
        std::atomic<int> onFirst{0}, missed{0};
        WakeFlag lastRan;
        void run(const std::shared_ptr<Chain>& self, int level) {
            if (level == 1) first.store(kernelTid());
            if (kernelTid() == first.load()) onFirst.fetch_add(1);
            if (level == kLevels) {
                lastRan.set();
                return;
            }
            auto done = std::make_shared<WakeFlag>();
            SerialQueue::create("level")->async([self, level, done] {
                self->run(self, level + 1);
                done->set();
            });
            SerialQueue::BlockingScope blocking;
            if (!done->waitFor(level == kBlocks ? 300ms : kServed)) missed.store(level);
        }
    };
    auto chain = std::make_shared<Chain>();
    SerialQueue::create("level")->async([chain] { chain->run(chain, 1); });
    if (!chain->lastRan.waitFor(kServed)) stopStuck("the last level never ran");
    EXPECT_EQ(chain->missed.load(), kBlocks) << "the wait that missed its work";
    EXPECT_EQ(chain->onFirst.load(), kLevels) << "levels that ran on the chain's thread";
}

// Work run nested in a wait that waits for what the waiting item does after its wait cannot
// see it: the item goes on only once the work returns, here at the work's own bound.
TEST(SerialQueueLimits, NestedWorkCannotWaitForWhatTheWaitingItemDoesAfterItsWait) {
    PoolWithoutThreads pool(Short::atTheCeiling, 0);
    struct State {
        WakeFlag after, ended;
        std::atomic<std::thread::id> waiter;
        std::atomic<bool> nested{false}, sawAfter{true};
        std::chrono::steady_clock::duration waited{};
    };
    auto s = std::make_shared<State>();
    SerialQueue::create("waiter")->async([s] {
        s->waiter.store(std::this_thread::get_id());
        auto work = std::make_shared<WakeFlag>();
        SerialQueue::create("work")->async([s, work] {
            s->nested.store(std::this_thread::get_id() == s->waiter.load());
            s->sawAfter.store(s->after.waitFor(1s));
            work->set();
        });
        const auto start = std::chrono::steady_clock::now();
        {
            SerialQueue::BlockingScope blocking;
            work->waitFor(100ms);
        }
        s->waited = std::chrono::steady_clock::now() - start;
        s->after.set();
        s->ended.set();
    });
    if (!s->ended.waitFor(kServed)) stopStuck("the waiting item never ended");
    ASSERT_TRUE(s->nested.load()) << "the work did not run in the wait";
    EXPECT_FALSE(s->sawAfter.load());
    EXPECT_GE(s->waited, 1s) << "the 100 ms wait ended before the work it ran";
}

// A sync that closes a cycle from another thread, onto the queue of an item suspended further
// down a thread where its wait runs work nested, is not stopped: it waits for ever. At the
// ceiling, A's item waits and runs B's work nested; B's work syncs onto C, whose item then
// syncs onto A.
// In a child: sets up that cycle and says whether it still waits after a while.
[[noreturn]] void closeACycleOntoASuspendedItem() {
    // Two threads left running: one for A's item, one for C's.
    PoolWithoutThreads pool(Short::atTheCeiling, 1);
    auto a = SerialQueue::create("A");
    auto c = SerialQueue::create("C");
    WakeFlag aWaiting;
    WakeFlag finished;
    std::atomic<bool> cRunning{false};
    std::atomic<bool> bSyncing{false};
    a->async([&] {
        SerialQueue::BlockingScope blocking;
        aWaiting.set();
        WakeFlag().waitFor(60s);
    });
    aWaiting.waitFor(20s);
    c->async([&] {
        cRunning.store(true);
        while (!bSyncing.load()) std::this_thread::yield();
        // For B's sync to be in place: it needs no more than a few locks.
        std::this_thread::sleep_for(500ms);
        a->sync([] {});
        finished.set();
    });
    test::waitUntil([&] { return cRunning.load(); }, 20s);
    SerialQueue::create("B")->async([&] {
        bSyncing.store(true);
        c->sync([] {});
        finished.set();
    });
    if (!finished.waitFor(5s)) {
        std::fprintf(stderr, "the cycle still waits\n");
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(SerialQueueLimitsDeathTest, ACycleClosedOntoASuspendedItemFromAnotherThreadWaitsForEver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closeACycleOntoASuspendedItem(), ::testing::ExitedWithCode(0), "the cycle still waits");
}

// Process time of all threads, in milliseconds.
double cpuMillis() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// With every pool thread waiting and none to be had (the system refuses them, or the pool is at
// its ceiling), an otherwise idle process sleeps: its watcher wakes a handful of times (the
// refused thread's retries, backed off). What each wake costs grows with the machine's load
// (a refused start takes 0.5 ms alone, 1.5 ms or more beside busy work): the CPU bound only
// catches a watcher that spins between its waits; the wakes show the mechanism.
TEST(SerialQueueIdle, APoolWhoseThreadsAllWaitSleeps) {
    constexpr auto kWindow = 10s;
    for (Short where : {Short::refused, Short::atTheCeiling}) {
        LogCapture capture;
        // All the pool's threads, and the lent ones at the ceiling.
        PoolWithoutThreads pool(where, -1);
        if (!pool.why().empty()) GTEST_SKIP() << pool.why();
        // The threads are owed: the limit refused them, or the ceiling held them back.
        if (where == Short::refused) {
            ASSERT_GT(pool.limit->refused(), 0) << "the limit refused nothing";
            ASSERT_TRUE(capture.contains("Cannot start a pool thread")) << "no thread was owed";
        } else {
            ASSERT_TRUE(capture.contains("at the ceiling of")) << "the pool never reached its ceiling";
        }
        // Past the retries' first, quick back-off.
        std::this_thread::sleep_for(1s);
        const std::uint64_t wakeupsBefore = SerialQueue::watcherWakeups();
        const double cpuBefore = cpuMillis();
        std::this_thread::sleep_for(kWindow);
        const double cpu = cpuMillis() - cpuBefore;
        const std::uint64_t wakeups = SerialQueue::watcherWakeups() - wakeupsBefore;
        std::printf("%s: over %lld s, %llu wake-ups of the watcher, %.1f ms of CPU\n", name(where), static_cast<long long>(kWindow.count()),
                    static_cast<unsigned long long>(wakeups), cpu);
        // One retry every quarter second at most; the ceiling, none.
        EXPECT_LE(wakeups, 100u) << name(where);
        EXPECT_LT(cpu, 500.0) << name(where) << ": more than 5 % of a core";
    }
}

}  // namespace
