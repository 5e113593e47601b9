#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "DispatchTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/dispatch/EdgeReadiness.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/util/IOChannel.hpp"

using namespace tandrel;
using namespace tandrel::dispatchtest;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsItemsInOrderOneAtATime) {
    auto q = SerialQueue::create("order");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    test::Promise<bool> done;
    for (int i = 0; i < 1000; ++i) {
        q->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
            if (i == 999) done.set(true);
        });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, TargetedQueuesAreExclusiveWithTheirTarget) {
    auto root = SerialQueue::create("root");
    auto a = SerialQueue::create("a", root);
    auto b = SerialQueue::create("b", root);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> count{0};
    auto work = [&] {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        running.fetch_sub(1);
        count++;
    };
    for (int i = 0; i < 300; ++i) {
        a->async(work);
        b->async(work);
        root->async(work);
    }
    ASSERT_TRUE(test::waitUntil([&] { return count == 900; }));
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, IsCurrentFollowsTheTargetChain) {
    auto root = SerialQueue::create("root");
    auto child = SerialQueue::create("child", root);
    auto other = SerialQueue::create("other");
    test::Promise<std::array<bool, 3>> r;
    child->async([&] { r.set({child->isCurrent(), root->isCurrent(), other->isCurrent()}); });
    auto v = r.wait();
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0]);
    EXPECT_TRUE((*v)[1]);
    EXPECT_FALSE((*v)[2]);
    EXPECT_FALSE(root->isCurrent());
}

TEST(SerialQueue, AfterRunsAndCancelStopsIt) {
    auto q = SerialQueue::create("timers");
    std::atomic<int> fired{0};
    auto t1 = q->after(20ms, [&] { fired += 1; });
    auto t2 = q->after(20ms, [&] { fired += 10; });
    t2->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return fired.load() >= 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(t2->isCancelled());
}

TEST(SerialQueue, EveryRepeatsUntilCancelled) {
    auto q = SerialQueue::create("repeat");
    std::atomic<int> fired{0};
    auto t = q->every(0ms, 5ms, [&] { fired++; });
    ASSERT_TRUE(test::waitUntil([&] { return fired.load() >= 3; }));
    t->cancel();
    // A firing that had begun is over once the queue has run what came before this.
    q->sync([] {});
    int now = fired.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), now);
}

TEST(SerialQueue, SyncReturnsTheResult) {
    auto q = SerialQueue::create("sync");
    int v = q->syncResult([&] { return q->isCurrent() ? 42 : 0; });
    EXPECT_EQ(v, 42);
}

// An item may queue work on another queue and then wait for that queue with sync(): the queue
// made ready on this thread must not wait for the blocked item to end.
TEST(SerialQueue, SyncAfterQueueingOnTheSameQueueFromAnItemDoesNotWaitForItself) {
    auto a = SerialQueue::create("a");
    auto b = SerialQueue::create("b");
    auto child = SerialQueue::create("b.child", b);
    test::Promise<std::vector<int>> done;
    a->async([&] {
        std::vector<int> order;
        b->async([&] { order.push_back(1); });
        child->async([&] { order.push_back(2); });
        b->sync([&] { order.push_back(3); });
        done.set(order);
    });
    auto order = done.wait();
    ASSERT_TRUE(order) << "sync waited for work held back on its own thread";
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
}

// More items than the pool has threads wait at once, on two cores: for a queue another of
// them holds, for an idle one, and for a reply that only the pool can deliver. Each wait runs
// the work itself or lends the pool a thread, so all of them finish.
TEST(SerialQueue, MoreWaitingItemsThanPoolThreadsAllFinish) {
    test::PinnedToTwoCores pinned;
    constexpr int kItems = 64;
    auto shared = SerialQueue::create("shared");
    std::atomic<int> done{0}, inShared{0};
    std::vector<QueuePtr> clients;
    for (int i = 0; i < kItems; ++i) clients.push_back(SerialQueue::create("client-" + std::to_string(i)));
    for (int i = 0; i < kItems; ++i) {
        clients[i]->async([&, i] {
            spin(std::chrono::milliseconds(5));
            if (i % 2) {
                shared->sync([&] {
                    EXPECT_EQ(inShared.fetch_add(1), 0) << "sync ran beside another item of its queue";
                    inShared.fetch_sub(1);
                });
            } else {
                // Its own idle queue: nothing to wait for.
                auto own = SerialQueue::create("own");
                EXPECT_TRUE(own->syncResult([&] { return own->isCurrent(); }));
                // A wait for work that needs a pool thread, outside any queue.
                WakeFlag answered;
                auto answer = SerialQueue::create("answer");
                answer->async([&] { answered.set(); });
                SerialQueue::BlockingScope blocking;
                answered.wait();
            }
            done.fetch_add(1);
        });
    }
    if (!test::waitUntil([&] { return done.load() == kItems; }, std::chrono::seconds(60))) {
        ADD_FAILURE() << done.load() << " of " << kItems << " items finished; the pool is stuck";
        std::fflush(nullptr);
        std::_Exit(1);  // its threads wait for ever: nothing else could run
    }
}

// An I/O completion handler makes queues ready; their work runs on the same thread once the
// handler ends, never inside it, and in the order it was queued. The pool takes held queues over
// only from a thread that held them for a whole tick, so a scope shorter than that keeps them.
TEST(SerialQueue, WorkQueuedInACompletionScopeRunsWhenTheScopeEnds) {
    auto root = SerialQueue::create("root");
    auto child = SerialQueue::create("child", root);
    auto other = SerialQueue::create("other");
    std::mutex lock;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    std::atomic<bool> inScope{true}, ranInScope{false};
    auto record = [&](const char* item) {
        if (inScope.load()) ranInScope.store(true);
        std::lock_guard<std::mutex> g(lock);
        ran.emplace_back(item, std::this_thread::get_id());
    };
    const auto start = std::chrono::steady_clock::now();
    {
        SerialQueue::CompletionScope scope;
        child->async([&] { record("child 1"); });
        other->async([&] { record("other"); });
        root->async([&] { record("root"); });
        child->async([&] { record("child 2"); });
        inScope.store(false);
    }
    const bool shorterThanATick = std::chrono::steady_clock::now() - start < 1ms;
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return ran.size() == 4;
    }, 20s));
    auto at = [&](const char* item) { return std::find_if(ran.begin(), ran.end(), [&](const auto& r) { return r.first == item; }) - ran.begin(); };
    EXPECT_LT(at("child 1"), at("child 2"));
    if (!shorterThanATick) return;
    EXPECT_FALSE(ranInScope.load());
    for (const auto& [item, where] : ran) EXPECT_EQ(where, std::this_thread::get_id()) << item << " ran elsewhere";
}

// A drain inside a scope that hands what waits to the pool (it blocks in a sync) and then makes
// another queue ready: that queue still runs, on the scope's thread or on the pool.
TEST(SerialQueue, AQueueMadeReadyAfterTheScopeWasHandedOnStillRuns) {
    auto first = SerialQueue::create("first"), second = SerialQueue::create("second"), other = SerialQueue::create("other");
    test::Promise<bool> ran;
    {
        SerialQueue::CompletionScope scope;
        first->async([&] {
            other->sync([] {});
            second->async([&] { ran.set(true); });
        });
    }
    EXPECT_TRUE(ran.wait(20s).value_or(false));
}

TEST(SerialQueueDeathTest, SyncOnOwnHierarchyStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        auto root = SerialQueue::create("root");
        auto child = SerialQueue::create("child", root);
        root->sync([&] { child->sync([] {}); });
    }, "BUG in test_[a-z_]+: sync on queue");
}

TEST(QueueHierarchy, ChildQueueRecordsParentAndPassesOnParent) {
    auto root = SerialQueue::create("R");
    auto child = root->childQueue("C");
    EXPECT_EQ(child->parentQueue(), root);
    EXPECT_EQ(child->target(), root);
    auto sibling = SerialQueue::create("S", root);
    test::Promise<bool> ok;
    // On the root and on a sibling that targets the root, the child's check passes.
    root->async([&] {
        child->assertOnQueueHierarchy();
        sibling->async([&] {
            child->assertOnQueueHierarchy();
            ok.set(true);
        });
    });
    EXPECT_TRUE(ok.wait());
}

TEST(QueueHierarchyDeathTest, StopsOffTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        auto q = SerialQueue::create("Q");
        auto unrelated = SerialQueue::create("U");
        unrelated->sync([&] { q->assertOnQueueHierarchy(); });
    }, "BUG in test_[a-z_]+: not on queue Q");
    EXPECT_DEATH({
        auto q = SerialQueue::create("Q");
        auto child = q->childQueue("C");
        // Running on the child alone is enough only because the child targets the root.
        child->sync([&] { child->assertOnQueueHierarchy(); });
        SerialQueue::create("U")->sync([&] { child->assertOnQueueHierarchy(); });
    }, "BUG in test_[a-z_]+: not on queue Q");
}

class SerialQueueOnCores : public OnCores {};
INSTANTIATE_TEST_SUITE_P(Pinned, SerialQueueOnCores, kOneAndTwoCores, coresName);

// Work run on the thread that serves sockets and timers may block: other timers and sockets
// must still be served meanwhile, by another thread, even while threads that gave the reactor
// up earlier (each to wait in a BlockingScope) come back from their handlers one by one.
TEST_P(SerialQueueOnCores, AnItemBlockedOnTheIoThreadDoesNotStopTimersOrSockets) {
    constexpr int kFormerLeaders = 24;
    struct State {
        std::array<WakeFlag, kFormerLeaders> gates;
        std::atomic<int> handedOff{0};
        WakeFlag timerRan, readDone, finished;
        bool timerInTime = false, readInTime = false;
        double timerMillis = 0;
    };
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto channel = IOChannel::create(UniqueFd(fds[0]));
    UniqueFd peer(fds[1]);
    for (int round = 0; round < 3; ++round) {
        auto s = std::make_shared<State>();
        std::vector<QueuePtr> queues;
        std::vector<TimerPtr> timers;
        // Each fired by a timer completion: it runs where the reactor is served, and gives it up.
        for (int i = 0; i < kFormerLeaders; ++i) {
            queues.push_back(SerialQueue::create("former-leader"));
            timers.push_back(queues.back()->after(0ms, [s, i] {
                SerialQueue::BlockingScope blocking;
                s->handedOff.fetch_add(1);
                s->gates[i].waitFor(20s);
            }));
        }
        const bool allHandedOff = test::waitUntil([&] { return s->handedOff.load() == kFormerLeaders; });
        auto other = SerialQueue::create("other");
        queues.push_back(SerialQueue::create("blocked"));
        timers.push_back(queues.back()->after(0ms, [s, other, channel, fd = peer.get()] {
            const auto start = std::chrono::steady_clock::now();
            auto t = other->after(1ms, [s] { s->timerRan.set(); });
            channel->read(1, 0, other, [s](Result<Bytes> r) {
                if (r.ok()) s->readDone.set();
            });
            [[maybe_unused]] auto n = ::write(fd, "x", 1);
            // Blocks the reactor's thread without a BlockingScope, bounded so that it always ends.
            s->timerInTime = s->timerRan.waitFor(5s);
            s->timerMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            s->readInTime = s->readDone.waitFor(5s);
            s->finished.set();
        }));
        // The former leaders come back from their handlers while the item blocks.
        for (auto& gate : s->gates) {
            gate.set();
            std::this_thread::sleep_for(1500us);
        }
        // The item writes into this test's state: wait for it in every outcome.
        ASSERT_TRUE(s->finished.waitFor(60s));
        EXPECT_TRUE(allHandedOff);
        EXPECT_TRUE(s->timerInTime) << "round " << round << ": the reactor went unserved";
        EXPECT_TRUE(s->readInTime) << "round " << round;
        std::printf("round %d: the 1 ms timer fired after %.1f ms\n", round, s->timerMillis);
    }
}

// An item that queued work on another queue and then waits for it without a BlockingScope, or
// computes for long: the work runs meanwhile, on another thread, not after the item.
TEST_P(SerialQueueOnCores, WorkAnItemQueuedRunsWhileTheItemWaitsOrComputes) {
    enum class Hold { block, spin };
    struct Case {
        const char* name;
        Hold hold;
        bool inCompletionHandler;  // on the test's thread, as an I/O completion would run it
    };
    const Case cases[] = {
        {"item blocks on a flag", Hold::block, false},
        {"item computes", Hold::spin, false},
        {"completion handler blocks on a flag", Hold::block, true},
    };
    for (const Case& c : cases) {
        struct State {
            WakeFlag ran;
            test::Promise<bool> ranMeanwhile;
        };
        auto s = std::make_shared<State>();
        auto item = [s, hold = c.hold] {
            SerialQueue::create("elsewhere")->async([s] { s->ran.set(); });
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            if (hold == Hold::block) s->ran.waitFor(5s);
            while (hold == Hold::spin && !s->ran.isSet() && std::chrono::steady_clock::now() < deadline) {
            }
            s->ranMeanwhile.set(s->ran.isSet());
        };
        if (c.inCompletionHandler) {
            SerialQueue::CompletionScope scope;
            item();
        } else {
            SerialQueue::create("item")->async(item);
        }
        EXPECT_EQ(s->ranMeanwhile.wait(20s), std::optional<bool>(true)) << c.name;
    }
}

// More waits at once than the pool may have threads: each wait for work its item queued, each
// sync onto a queue kept busy and each wait on a gate still ends, and the pool never has more
// threads than its size and the lent ones the header allows.
TEST_P(SerialQueueOnCores, WaitsAtAndBeyondTheCeilingOfLentThreadsAllEndWithinIt) {
    const int ceiling = poolSize() + static_cast<int>(SerialQueue::kMaxLentThreads);
    enum class Wait { forWorkItQueued, syncOntoBusyQueue, onAGate };
    struct Case {
        const char* name;
        int waiters;
        Wait wait;
    };
    const Case cases[] = {
        {"4000 waits on a gate", 4000, Wait::onAGate},
        {"at the ceiling", ceiling, Wait::forWorkItQueued},
        {"beyond the ceiling", ceiling + 64, Wait::forWorkItQueued},
        {"syncs onto a busy queue", 1024, Wait::syncOntoBusyQueue},
    };
    for (const Case& c : cases) {
        ThreadPeak peak;
        // The pool's own threads and the watcher's too when it has not started yet.
        const int allowed = threadCount() + ceiling + 1;
        if (c.wait == Wait::onAGate) {
            auto gated = WaitsOnAGate::start(c.waiters);
            gated->waitUntilNoMoreBegin(c.waiters);
            std::printf("%s: %d waits began, %d threads at most\n", c.name, gated->begun.load(), peak.peak());
            gated->gate.open();
            if (!test::waitUntil([&] { return gated->ended.load() == c.waiters; }, 60s)) {
                stopStuck(std::string(c.name) + ": " + std::to_string(gated->ended.load()) + " waits ended");
            }
            EXPECT_LE(peak.peak(), allowed) << c.name;
            continue;
        }
        auto done = std::make_shared<std::atomic<int>>(0);
        auto shared = SerialQueue::create("shared");
        if (c.wait == Wait::syncOntoBusyQueue) {
            for (int i = 0; i < 4; ++i) shared->async([] { spin(std::chrono::milliseconds(5)); });
        }
        std::vector<QueuePtr> clients;
        for (int i = 0; i < c.waiters; ++i) clients.push_back(SerialQueue::create("client"));
        for (auto& client : clients) {
            client->async([done, shared, sync = c.wait == Wait::syncOntoBusyQueue] {
                if (sync) {
                    shared->sync([] {});
                } else {
                    auto answered = std::make_shared<WakeFlag>();
                    SerialQueue::create("answer")->async([answered] { answered->set(); });
                    SerialQueue::BlockingScope blocking;
                    answered->wait();
                }
                done->fetch_add(1);
            });
        }
        if (!test::waitUntil([&] { return done->load() == c.waiters; }, 60s)) {
            stopStuck(std::string(c.name) + ": " + std::to_string(done->load()) + " of " + std::to_string(c.waiters) + " waits ended");
        }
        EXPECT_LE(peak.peak(), allowed) << c.name;
    }
}

// Work an item queues before it waits runs as on any pool thread however many waits are in
// place: its queue is not current there, a sync onto it waits for the item to end, and work
// that waits for what the item does after its wait sees it done.
TEST_P(SerialQueueOnCores, WorkAWaitQueuedRunsAsOnAPoolThreadWithManyWaitsInPlace) {
    constexpr int kInPlace = 300;
    auto inPlace = WaitsOnAGate::start(kInPlace);
    if (!test::waitUntil([&] { return inPlace->begun.load() == kInPlace; }, 60s)) {
        stopStuck(std::to_string(inPlace->begun.load()) + " of " + std::to_string(kInPlace) + " waits began");
    }
    struct State {
        WakeFlag started, after, finished;
        std::atomic<bool> aCurrent{true}, sawAfter{false}, synced{false};
    };
    auto s = std::make_shared<State>();
    auto a = SerialQueue::create("A");
    a->async([s, a] {
        SerialQueue::create("Q")->async([s, a] {
            s->started.set();
            s->aCurrent.store(a->isCurrent());
            {
                SerialQueue::BlockingScope blocking;
                s->sawAfter.store(s->after.waitFor(5s));
            }
            a->sync([] {});
            s->synced.store(true);
            s->finished.set();
        });
        {
            SerialQueue::BlockingScope blocking;
            s->started.waitFor(20s);
        }
        s->after.set();
    });
    const bool finished = s->finished.waitFor(60s);
    inPlace->gate.open();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(s->aCurrent.load()) << "the waiting item's queue counted as current";
    EXPECT_TRUE(s->sawAfter.load()) << "the work could not see what the item did after its wait";
    EXPECT_TRUE(s->synced.load());
    ASSERT_TRUE(test::waitUntil([&] { return inPlace->ended.load() == kInPlace; }, 60s));
}

// The system refuses the pool threads: waits for work their items queued still end, the
// failure is logged with its reason, and once threads can be had again the pool takes them.
TEST_P(SerialQueueOnCores, WaitsEndWhenTheSystemRefusesThreads) {
    SerialQueue::create("start")->sync([] {});
    waitForLentThreadsToLeave();
    // Threads still ending after earlier waits would leave room under the limit.
    for (int seen = -1, now = threadCount(); now != seen; seen = now, now = threadCount()) std::this_thread::sleep_for(200ms);
    LogCapture capture;
    // Not one thread more: every thread a wait asks for is refused.
    PidsLimit limit(0);
    if (!limit.ok()) GTEST_SKIP() << limit.why();
    struct Case {
        const char* name;
        // Between queueing the work and waiting: long enough for the pool to take held work over.
        std::chrono::milliseconds computes;
        // Items per queue: the work of all but the last goes to the pool at once.
        int itemsPerQueue;
    };
    const Case cases[] = {
        {"waits right after queueing", 0ms, 1},
        {"computes before its wait", 5ms, 1},
        {"its queue has more items", 0ms, 2},
    };
    constexpr int kWaits = 64;
    for (const Case& c : cases) {
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kWaits / c.itemsPerQueue; ++i) {
            auto client = SerialQueue::create("client");
            for (int item = 0; item < c.itemsPerQueue; ++item) {
                client->async([done, computes = c.computes] {
                    auto answered = std::make_shared<WakeFlag>();
                    SerialQueue::create("answer")->async([answered] { answered->set(); });
                    spin(computes);
                    SerialQueue::BlockingScope blocking;
                    answered->wait();
                    done->fetch_add(1);
                });
            }
        }
        if (!test::waitUntil([&] { return done->load() == kWaits; }, 30s)) {
            stopStuck(std::string(c.name) + ": " + std::to_string(done->load()) + " of " + std::to_string(kWaits) + " waits ended with threads refused");
        }
    }
    EXPECT_TRUE(capture.contains(std::strerror(EAGAIN))) << "the refusal was not logged with its reason";

    // Waits that need threads of their own, refused until the limit goes.
    // More than the threads there are, idle ones that earlier waits left behind included.
    const int gatedWaits = threadCount() + 100;
    auto gated = WaitsOnAGate::start(gatedWaits);
    gated->waitUntilNoMoreBegin(gatedWaits);
    const int beganRefused = gated->begun.load();
    limit.lift();
    const bool allBegan = test::waitUntil([&] { return gated->begun.load() == gatedWaits; }, 60s);
    gated->gate.open();
    if (!test::waitUntil([&] { return gated->ended.load() == gatedWaits; }, 60s)) {
        stopStuck(std::to_string(gated->ended.load()) + " of " + std::to_string(gatedWaits) + " gated waits ended");
    }
    std::printf("%d of %d gated waits began while threads were refused\n", beganRefused, gatedWaits);
    EXPECT_TRUE(allBegan) << gated->begun.load() << " of " << gatedWaits << " waits began once threads could be had again";
}

// An echo service over the project's IPC in this process: a request is handled on a queue of
// the pool, and its reply comes back through the reactor. Requests of type kUnanswered get none.
class EchoService {
public:
    static constexpr const char* kUnanswered = "unanswered";
    EchoService() {
        char tmpl[] = "/tmp/dispatch-ipc-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        test::recordForSweep("dir", dir_);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        name_ = "dispatch.echo." + std::to_string(::getpid());
        listener_ = WispListener::service(name_, ServiceScope::perUser, queue_).value();
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            if (!peer.ok()) return;
            auto c = peer.value();
            std::weak_ptr<WispConnection> weak = c;
            c->setTargetQueue(queue_);
            c->setEventHandler([weak](Result<IpcMessage> r) {
                auto self = weak.lock();
                if (self && r.ok() && r.value().kind == IpcMessageKind::request && r.value().type != kUnanswered) (void)self->reply(r.value(), {"echo", r.value().value, {}});
            });
            c->activate();
            std::lock_guard<std::mutex> g(lock_);
            peers_.push_back(std::move(c));
        });
        listener_->activate();
    }
    ~EchoService() {
        listener_->cancel();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A client connection, once it has been answered.
    std::shared_ptr<WispConnection> connect() {
        auto c = SystemWispConnection::wispServiceConnection(name_, SerialQueue::create("echo.client"), {false, {}});
        c->activate();
        EXPECT_TRUE(answers(*c, 30s)) << "the echo service never answered";
        return c;
    }
    static bool answers(WispConnection& c, std::chrono::milliseconds within) {
        return c.sendSynchronously({"echo", 1, {}}, within).ok();
    }

private:
    std::string dir_, name_;
    QueuePtr queue_ = SerialQueue::create("echo.service");
    std::shared_ptr<WispListener> listener_;
    std::mutex lock_;
    std::vector<std::shared_ptr<WispConnection>> peers_;
};

// What a timer or a reply after a burst of waits may take on a loaded machine; where the reactor
// had no thread after the burst, none came at all.
constexpr auto kPromptly = 5s;

// What a wait of a pool thread waits for: a 1 ms timer's work, or an IPC reply.
enum class Event { timer, reply };
const char* name(Event e) { return e == Event::timer ? "1 ms timer" : "IPC reply"; }

// A wait inside a BlockingScope, on a pool thread, for `event`; true when it came.
bool waitFor(Event event, const std::vector<std::shared_ptr<WispConnection>>& clients, int index) {
    if (event == Event::reply) {
        SerialQueue::BlockingScope blocking;
        return EchoService::answers(*clients[index % clients.size()], kServed);
    }
    auto fired = std::make_shared<WakeFlag>();
    auto queue = SerialQueue::create("timer");
    auto timer = queue->after(1ms, [fired] { fired->set(); });
    SerialQueue::BlockingScope blocking;
    return fired->waitFor(kServed);
}

// `count` items that each wait for `event` at once; how many of the waits ended with it.
int waitsThatGotTheirEvent(int count, Event event, const std::vector<std::shared_ptr<WispConnection>>& clients) {
    struct Tally {
        std::atomic<int> ended{0}, withEvent{0};
    };
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < count; ++i) {
        SerialQueue::create("waiter")->async([tally, event, clients, i] {
            if (waitFor(event, clients, i)) tally->withEvent.fetch_add(1);
            tally->ended.fetch_add(1);
        });
    }
    if (!test::waitUntil([&] { return tally->ended.load() == count; }, 120s)) {
        stopStuck(std::to_string(tally->ended.load()) + " of " + std::to_string(count) + " waits for an " + name(event) + " ended");
    }
    return tally->withEvent.load();
}

// After any burst of waits at once, lent threads that served the reactor among them, the reactor
// still has a thread: a timer's work runs and an IPC reply comes, round after round.
TEST_P(SerialQueueOnCores, TimersAndRepliesAreServedAfterAnyBurstOfWaits) {
    EchoService echo;
    auto client = echo.connect();
    auto timers = SerialQueue::create("timers");
    for (int burst : {8, 32, 100, 400}) {
        auto gated = WaitsOnAGate::start(burst);
        if (!test::waitUntil([&] { return gated->begun.load() == burst; }, 60s)) stopStuck(std::to_string(burst) + " waits did not all begin");
        gated->gate.open();
        if (!test::waitUntil([&] { return gated->ended.load() == burst; }, 60s)) stopStuck(std::to_string(burst) + " waits did not all end");
        double slowestTimer = 0, slowestReply = 0;
        for (int round = 0; round < 200; ++round) {
            auto start = std::chrono::steady_clock::now();
            auto fired = std::make_shared<WakeFlag>();
            auto timer = timers->after(1ms, [fired] { fired->set(); });
            ASSERT_TRUE(fired->waitFor(kPromptly)) << "after " << burst << " waits, round " << round << ": the timer's work did not run within " << kPromptly.count() << " s";
            slowestTimer = std::max(slowestTimer, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            start = std::chrono::steady_clock::now();
            ASSERT_TRUE(EchoService::answers(*client, kPromptly)) << "after " << burst << " waits, round " << round << ": no reply within " << kPromptly.count() << " s";
            slowestReply = std::max(slowestReply, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("after %d waits at once: the slowest of 200 1 ms timers ran after %.1f ms, the slowest of 200 replies came after %.1f ms\n",
                    burst, slowestTimer, slowestReply);
    }
}

// A leader running a long item hands the reactor on, also right after an item that waited handed
// it to this one: a timer the long item arms fires while it still runs.
TEST_P(SerialQueueOnCores, ATimerArmedByALongItemWhereTheReactorIsServedFiresWhileItRuns) {
    for (int trial = 0; trial < 60; ++trial) {
        struct State {
            WakeFlag waiting, release, fired, done;
            bool firedWhileRunning = false;
        };
        auto s = std::make_shared<State>();
        auto waiter = SerialQueue::create("waiter"), runner = SerialQueue::create("runner"), other = SerialQueue::create("other");
        // Timers' work runs where the reactor is served: this one waits, handing it on.
        auto first = waiter->after(0ms, [s] {
            s->waiting.set();
            SerialQueue::BlockingScope blocking;
            s->release.waitFor(kServed);
        });
        ASSERT_TRUE(s->waiting.waitFor(kServed));
        auto second = runner->after(0ms, [s, other] {
            s->release.set();
            auto timer = other->after(1ms, [s] { s->fired.set(); });
            const auto end = std::chrono::steady_clock::now() + kServed;
            while (!s->fired.isSet() && std::chrono::steady_clock::now() < end) {
            }
            s->firedWhileRunning = s->fired.isSet();
            s->done.set();
        });
        ASSERT_TRUE(s->done.waitFor(2 * kServed));
        ASSERT_TRUE(s->firedWhileRunning) << "trial " << trial << ": the timer waited for the long item to end";
    }
}

// At the ceiling of lent threads, waits for timers and for IPC replies still end with their event:
// waiting threads run the work no other thread is left to run, replies included.
TEST_P(SerialQueueOnCores, WaitsForTimersAndRepliesEndWithTheirEventAtTheCeiling) {
    EchoService echo;
    std::vector<std::shared_ptr<WispConnection>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(echo.connect());
    // More than the pool may have threads (its ceiling is checked above).
    constexpr int kWaits = 600;
    ASSERT_GT(kWaits, poolSize() + static_cast<int>(SerialQueue::kMaxLentThreads));
    for (Event event : {Event::timer, Event::reply}) {
        ThreadPeak peak;
        EXPECT_EQ(waitsThatGotTheirEvent(kWaits, event, clients), kWaits) << name(event);
        std::printf("%d waits for an %s: %d threads at most\n", kWaits, name(event), peak.peak());
    }
}

// While the system refuses every thread, or all but a few, waits for timers and for IPC replies
// still end with their event.
TEST_P(SerialQueueOnCores, WaitsForTimersAndRepliesEndWithTheirEventWhileThreadsAreRefused) {
    EchoService echo;
    std::vector<std::shared_ptr<WispConnection>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(echo.connect());
    for (int more : {0, 5}) {
        PidsLimit limit(more);
        if (!limit.ok()) GTEST_SKIP() << limit.why();
        for (int waits : {16, 64}) {
            for (Event event : {Event::timer, Event::reply}) {
                EXPECT_EQ(waitsThatGotTheirEvent(waits, event, clients), waits) << waits << " waits for an " << name(event) << ", " << more << " threads allowed";
            }
        }
    }
}

// Work queued by this item on a new queue, and a wait for it.
void queueAndWait(const std::function<void()>& work) {
    auto done = std::make_shared<WakeFlag>();
    SerialQueue::create("queued")->async([work, done] {
        work();
        done->set();
    });
    SerialQueue::BlockingScope blocking;
    if (!done->waitFor(kServed)) stopStuck("a wait for work its item queued");
}

// With every thread refused and no other left running, a wait still finds the work it needs
// wherever it is: in chains of items that each wait for work they queued, on a queue another
// item had made ready before it waits itself, and behind many other queues.
TEST_P(SerialQueueOnCores, WaitsFindTheWorkTheyNeedWhileThreadsAreRefused) {
    SerialQueue::create("start")->sync([] {});
    PidsLimit limit(0);
    if (!limit.ok()) GTEST_SKIP() << limit.why();

    // Each chain nests up to three waits on the threads that run it, and a thread runs work in
    // no more than 64 nested waits: more chains than the pool's threads can hold would leave
    // the last waits with nobody to run their work.
    const int kChains = std::min(100, 12 * poolSize());
    for (int run = 0; run < 50; ++run) {
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (int c = 0; c < kChains; ++c) {
            SerialQueue::create("chain")->async([ended] {
                queueAndWait([] { queueAndWait([] { queueAndWait([] {}); }); });
                ended->fetch_add(1);
            });
        }
        if (!test::waitUntil([&] { return ended->load() == kChains; }, 60s)) {
            stopStuck("run " + std::to_string(run) + ": " + std::to_string(ended->load()) + " of " + std::to_string(kChains) + " chains of waits ended");
        }
    }

    // Every thread of the pool but two waits, running ready work itself when asked.
    std::vector<std::shared_ptr<WakeFlag>> gates;
    std::atomic<int> occupied{0};
    for (int i = 0; i < poolSize() - 2; ++i) {
        gates.push_back(std::make_shared<WakeFlag>());
        runItem([gate = gates.back(), &occupied] {
            occupied.fetch_add(1);
            SerialQueue::BlockingScope blocking;
            gate->waitFor(2 * kServed);
        });
    }
    ASSERT_TRUE(test::waitUntil([&] { return occupied.load() == poolSize() - 2; }, 60s));
    for (bool madeReadyBy : {false, true}) {
        // X makes a queue ready, then waits: on a gate of its own, or for Y. Y queues more on that
        // queue and waits for it.
        auto shared = SerialQueue::create("made ready by another");
        auto xGate = std::make_shared<WakeFlag>(), xWaiting = std::make_shared<WakeFlag>();
        auto yEnded = std::make_shared<WakeFlag>();
        auto x = runItem([=] {
            shared->async([] {});
            xWaiting->set();
            SerialQueue::BlockingScope blocking;
            (madeReadyBy ? yEnded : xGate)->waitFor(kServed);
        });
        ASSERT_TRUE(xWaiting->waitFor(kServed));
        auto y = runItem([=] {
            auto done = std::make_shared<WakeFlag>();
            shared->async([done] { done->set(); });
            SerialQueue::BlockingScope blocking;
            if (done->waitFor(kServed)) yEnded->set();
        });
        EXPECT_TRUE(yEnded->waitFor(2 * kServed)) << (madeReadyBy ? "X waits for Y" : "X waits on its gate") << ": Y's wait never found its work";
        xGate->set();
        ASSERT_TRUE(x->waitFor(2 * kServed));
        ASSERT_TRUE(y->waitFor(2 * kServed));
    }
    // An item queues 70 pieces of work, each on a queue of its own, and waits for the first.
    auto first = std::make_shared<WakeFlag>();
    auto many = runItem([first] {
        for (int i = 0; i < 70; ++i) SerialQueue::create("one of many")->async([first, i] { if (i == 0) first->set(); });
        SerialQueue::BlockingScope blocking;
        first->waitFor(kServed);
    });
    EXPECT_TRUE(many->waitFor(2 * kServed));
    EXPECT_TRUE(first->isSet()) << "the wait for the first of 70 queues never found it";
    for (auto& gate : gates) gate->set();
}

// Where no thread can be lent and no other runs, a wait that runs ready work nested stops taking
// it once its deadline or its event has come: a WakeFlag's time-out, an IPC reply's time-out, and
// a flag set by work it ran; between queues and between the items of one. Each item takes 5 ms,
// so a 50 ms wait can have begun at most 11.
TEST_P(SerialQueueOnCores, AWaitThatRunsWorkStopsTakingItAtItsDeadlineOrEvent) {
    enum class Ends { flagTimesOut, replyTimesOut, flagSetByWorkItRan };
    struct Case {
        const char* name;
        Ends ends;
    };
    const Case cases[] = {
        {"a flag's 50 ms time-out", Ends::flagTimesOut},
        {"an IPC reply's 50 ms time-out", Ends::replyTimesOut},
        {"its flag set by the 3rd item", Ends::flagSetByWorkItRan},
    };
    constexpr int kQueues = 10, kPerQueue = 10, kItems = kQueues * kPerQueue, kSetBy = 2;
    EchoService echo;
    auto client = echo.connect();
    for (Short where : {Short::refused, Short::atTheCeiling}) {
        PoolWithoutThreads pool(where, 0);
        if (!pool.why().empty()) GTEST_SKIP() << pool.why();
        for (const Case& c : cases) {
            struct State {
                WakeFlag event, ended;
                std::atomic<std::thread::id> waiter;
                std::atomic<int> nested{0}, afterEvent{0}, ran{0};
            };
            auto s = std::make_shared<State>();
            SerialQueue::create("waiter")->async([s, ends = c.ends, client] {
                s->waiter.store(std::this_thread::get_id());
                QueuePtr ready;
                for (int i = 0; i < kItems; ++i) {
                    if (i % kPerQueue == 0) ready = SerialQueue::create("ready");
                    ready->async([s, i, ends] {
                        const bool nested = std::this_thread::get_id() == s->waiter.load();
                        if (nested && s->event.isSet()) s->afterEvent.fetch_add(1);
                        if (nested) s->nested.fetch_add(1);
                        spin(5ms);
                        if (ends == Ends::flagSetByWorkItRan && i == kSetBy) s->event.set();
                        s->ran.fetch_add(1);
                    });
                }
                {
                    SerialQueue::BlockingScope blocking;
                    if (ends == Ends::replyTimesOut) {
                        (void)client->sendSynchronously({EchoService::kUnanswered, 1, {}}, 50ms);
                    } else {
                        s->event.waitFor(ends == Ends::flagTimesOut ? 50ms : kServed);
                    }
                }
                s->waiter.store(std::thread::id());
                s->ended.set();
            });
            ASSERT_TRUE(s->ended.waitFor(2 * kServed)) << name(where) << ", " << c.name;
            const int nested = s->nested.load();
            if (!test::waitUntil([&] { return s->ran.load() == kItems; }, 60s)) stopStuck(std::to_string(s->ran.load()) + " items ran");
            std::printf("%s, %s: %d of %d items ran in the wait\n", name(where), c.name, nested, kItems);
            if (c.ends == Ends::flagSetByWorkItRan) {
                EXPECT_EQ(s->afterEvent.load(), 0) << name(where) << ", " << c.name << ": the wait took work after its event";
            } else {
                EXPECT_LE(nested, 11) << name(where) << ", " << c.name << ": the wait took work past its deadline";
            }
        }
    }
}

// Where no thread can be lent, a wait runs nothing nested that the one thread left running, the
// one serving the reactor, comes for: work submitted one piece at a time runs on that thread. A
// piece that thread leaves untaken for kHelpAfter (a crowded core can keep it from running that
// long) starves, and the pool then lets the wait take it: only a piece taken sooner is a fault.
TEST_P(SerialQueueOnCores, AWaitRunsNoWorkThatTheThreadServingTheReactorTakes) {
    constexpr int kPieces = 50;
    // How long ready work goes untaken before the pool lets a helping wait take it.
    constexpr auto kHelpAfter = 100ms;
    for (Short where : {Short::refused, Short::atTheCeiling}) {
        PoolWithoutThreads pool(where, 1);
        if (!pool.why().empty()) GTEST_SKIP() << pool.why();
        struct State {
            WakeFlag waiting, release, ended;
            std::atomic<std::thread::id> waiter;
        };
        auto s = std::make_shared<State>();
        SerialQueue::create("waiter")->async([s] {
            s->waiter.store(std::this_thread::get_id());
            {
                SerialQueue::BlockingScope blocking;
                s->waiting.set();
                s->release.waitFor(2 * kServed);
            }
            s->ended.set();
        });
        ASSERT_TRUE(s->waiting.waitFor(kServed));
        struct Piece {
            bool nested;
            std::chrono::steady_clock::duration waited;
        };
        int starved = 0;
        std::string early;
        for (int i = 0; i < kPieces; ++i) {
            auto ran = std::make_shared<test::Promise<Piece>>();
            const auto submitted = std::chrono::steady_clock::now();
            SerialQueue::create("piece")->async([s, ran, submitted] {
                ran->set({std::this_thread::get_id() == s->waiter.load(), std::chrono::steady_clock::now() - submitted});
            });
            auto piece = ran->wait(kServed);
            ASSERT_TRUE(piece) << name(where) << ": piece " << i << " never ran";
            if (!piece->nested) continue;
            if (piece->waited >= kHelpAfter) {
                ++starved;
            } else {
                early += " " + std::to_string(i) + " (after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(piece->waited).count()) + " ms)";
            }
        }
        s->release.set();
        ASSERT_TRUE(s->ended.waitFor(kServed));
        std::printf("%s: %d of %d pieces starved and ran in the wait\n", name(where), starved, kPieces);
        EXPECT_TRUE(early.empty()) << name(where) << ": of " << kPieces << " pieces, these ran nested in the wait before they starved:" << early;
    }
}

// While the system refuses threads, the pool tries again less and less often: a process idle but
// for waits owed threads has a handful refused over 2 s, not one a millisecond. Waits that
// come and go make one line for the whole spell and, once threads can be had, one with the count.
TEST_P(SerialQueueOnCores, WhileThreadsAreRefusedThePoolBacksOffAndLogsOncePerSpell) {
    SerialQueue::create("start")->sync([] {});
    waitForLentThreadsToLeave();
    LogCapture capture;
    PidsLimit limit(0);
    if (!limit.ok()) GTEST_SKIP() << limit.why();
    // More waits at once than the threads there are, idle ones earlier waits left included.
    const int waits = threadCount();
    for (int episode = 0; episode < 20; ++episode) {
        std::vector<std::shared_ptr<WakeFlag>> ended;
        for (int i = 0; i < waits; ++i) {
            ended.push_back(runItem([] {
                SerialQueue::BlockingScope blocking;
                WakeFlag().waitFor(10ms);
            }));
        }
        for (auto& e : ended) ASSERT_TRUE(e->waitFor(kServed));
        std::this_thread::sleep_for(10ms);
    }
    // A spell ends only when a thread starts again, which threads of earlier tests that end can
    // make room for.
    const auto spells = [&] { return capture.count("A pool thread started again") + 1; };
    EXPECT_LE(capture.count("Cannot start a pool thread"), spells()) << "20 rounds of waits that came and went";

    // Enough that the pool is owed a thread, few enough that a pool thread still serves the
    // reactor: the process is otherwise idle.
    const int owed = std::max(1, threadCount() - poolSize() - 1);
    auto held = WaitsOnAGate::start(owed);
    held->waitUntilNoMoreBegin(owed);
    const int refusedBefore = limit.refused();
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(2s);
    ::getrusage(RUSAGE_SELF, &after);
    const int refused = limit.refused() - refusedBefore;
    const auto cpu = [](const rusage& r) { return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
    std::printf("over 2 s with waits owed threads: %d threads refused, %.1f ms of CPU\n", refused, 1000 * (cpu(after) - cpu(before)));
    EXPECT_LT(refused, 30) << "the pool kept trying to start threads the system refuses";
    EXPECT_LE(capture.count("Cannot start a pool thread"), spells());

    limit.lift();
    EXPECT_TRUE(test::waitUntil([&] { return capture.contains("A pool thread started again, after "); }, kServed)) << "the owed thread was never started";
    held->gate.open();
    if (!test::waitUntil([&] { return held->ended.load() == owed; }, 60s)) stopStuck(std::to_string(held->ended.load()) + " held waits ended");
}

// sync() gives its work one view whether the queue was idle or busy: the target is the
// innermost queue, and the caller's queue counts as current (its holder is suspended).
TEST(SerialQueue, SyncWorkSeesItsCallersQueueWhetherTheTargetIsIdleOrBusy) {
    for (bool busy : {false, true}) {
        auto caller = SerialQueue::create("caller"), target = SerialQueue::create("target");
        test::Promise<std::array<bool, 3>> seen;
        caller->async([&] {
            // Queued from an item: the target is then busy until it has run.
            if (busy) target->async([] { spin(std::chrono::milliseconds(5)); });
            std::array<bool, 3> inside{};
            target->sync([&] { inside = {SerialQueue::current() == target.get(), target->isCurrent(), caller->isCurrent()}; });
            seen.set(inside);
        });
        auto v = seen.wait();
        ASSERT_TRUE(v) << (busy ? "busy" : "idle");
        EXPECT_EQ(*v, (std::array<bool, 3>{true, true, true})) << (busy ? "busy" : "idle");
    }
}

// A sync that could never return stops the process with a line that says so, rather than hang:
// work calling back into its caller's queue, idle target or busy, and two queues syncing onto
// each other. Each statement gives up after a while, so that a hang fails instead of stalling.
TEST(SerialQueueDeathTest, SyncsThatCouldNeverReturnStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool busy : {false, true}) {
        EXPECT_DEATH({
            auto caller = SerialQueue::create("caller");
            auto target = SerialQueue::create("target");
            WakeFlag finished;
            caller->async([&] {
                if (busy) target->async([] {});
                target->sync([&] { caller->sync([] {}); });
                finished.set();
            });
            finished.waitFor(10s);
        }, "BUG in test_[a-z_]+: sync on queue caller from its own hierarchy would deadlock") << (busy ? "busy" : "idle");
    }
    EXPECT_DEATH({
        auto a = SerialQueue::create("a");
        auto b = SerialQueue::create("b");
        WakeFlag aRunning;
        WakeFlag bRunning;
        WakeFlag finished;
        a->async([&] {
            aRunning.set();
            bRunning.waitFor(5s);
            b->sync([] {});
            finished.set();
        });
        b->async([&] {
            bRunning.set();
            aRunning.waitFor(5s);
            a->sync([] {});
        });
        finished.waitFor(10s);
    }, "BUG in test_[a-z_]+: sync on queue [ab] would deadlock: its holder waits for a queue this thread holds");
}

// At the ceiling, with no other thread left running, a waiting item runs ready work itself, the
// work it queued among it. Its queue is not current to that work, as on any other thread; a sync
// onto it, which could never return there, stops the process with a line that says why instead
// of hanging.
TEST(SerialQueueDeathTest, AtTheCeilingASyncOntoTheWaitingItemsQueueStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        // All the threads the pool may have but one wait, running nothing.
        const int inPlace = poolSize() + static_cast<int>(SerialQueue::kMaxLentThreads) - 1;
        auto gated = WaitsOnAGate::start(inPlace);
        test::waitUntil([&] { return gated->begun.load() == inPlace; }, 60s);
        auto a = SerialQueue::create("A");
        WakeFlag finished;
        a->async([&] {
            SerialQueue::create("Q")->async([&] {
                if (!a->isCurrent()) a->sync([] {});
            });
            SerialQueue::BlockingScope blocking;
            WakeFlag never;
            never.waitFor(20s);
            finished.set();
        });
        finished.waitFor(30s);
        gated->gate.open();
    }, "BUG in test_[a-z_]+: sync on queue A would deadlock: an item of it waits further down this thread");
}

// The same where the cycle runs through the waiting item: A's item waits and runs B's work nested;
// C's item waits in a sync onto A; B's work then syncs onto C, which could never return.
TEST(SerialQueueDeathTest, AtTheCeilingASyncOntoAQueueWaitingForTheWaitingItemStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        // Two threads left running: one for A's item, one for C's.
        const int inPlace = poolSize() + static_cast<int>(SerialQueue::kMaxLentThreads) - 2;
        auto gated = WaitsOnAGate::start(inPlace);
        test::waitUntil([&] { return gated->begun.load() == inPlace; }, 60s);
        auto a = SerialQueue::create("A");
        auto b = SerialQueue::create("B");
        auto c = SerialQueue::create("C");
        WakeFlag aWaiting;
        WakeFlag cSyncing;
        WakeFlag finished;
        a->async([&] {
            SerialQueue::BlockingScope blocking;
            aWaiting.set();
            WakeFlag().waitFor(30s);
        });
        aWaiting.waitFor(20s);
        c->async([&] {
            cSyncing.set();
            a->sync([] {});
        });
        cSyncing.waitFor(20s);
        // For C's sync to be in place: it needs no more than a few locks.
        std::this_thread::sleep_for(500ms);
        b->async([&] {
            c->sync([] {});
            finished.set();
        });
        finished.waitFor(20s);
        gated->gate.open();
    }, "BUG in test_[a-z_]+: sync on queue C would deadlock");
}

TEST(SignalSource, DeliversOnTheQueue) {
    auto q = SerialQueue::create("signals");
    test::Promise<bool> got;
    auto src = SignalSource::create(SIGUSR2, q, [&] { got.set(q->isCurrent()); });
    ::kill(::getpid(), SIGUSR2);
    auto v = got.wait();
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v);
    src->cancel();
}

// A readiness edge is never lost: not one that came before the first wait, not one that comes
// while a wait is pending, not one between two waits. A wait may also end early (the owner reads
// until EAGAIN anyway), but one still pending when the watch ends completes, aborted.
TEST(EdgeReadiness, NoEdgeIsLostAndAPendingWaitEndsWithTheWatch) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd mine(fds[0]), peer(fds[1]);
    auto readiness = std::make_unique<EdgeReadiness>(mine.get());
    auto waitOnce = [&] {
        auto p = std::make_shared<test::Promise<std::error_code>>();
        readiness->waitReadable([p](const std::error_code& ec) { p->set(ec); });
        return p;
    };
    auto drain = [&] {
        char b[8];
        while (::recv(mine.get(), b, sizeof b, 0) > 0) {
        }
    };
    ASSERT_EQ(::send(peer.get(), "a", 1, 0), 1);  // before anyone waits
    auto first = waitOnce()->wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    drain();
    auto pending = waitOnce();
    ASSERT_EQ(::send(peer.get(), "b", 1, 0), 1);  // while a wait is pending
    ASSERT_TRUE(pending->wait());
    drain();
    ASSERT_EQ(::send(peer.get(), "c", 1, 0), 1);  // between two waits
    ASSERT_TRUE(waitOnce()->wait());

    // A socket nothing was ever sent to: past the first wait, which may end at once, nothing
    // ends a wait but the end of the watch.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd quiet(fds[0]), quietPeer(fds[1]);
    readiness = std::make_unique<EdgeReadiness>(quiet.get());
    ASSERT_TRUE(waitOnce()->wait());
    auto last = waitOnce();
    readiness.reset();
    auto aborted = last->wait();
    ASSERT_TRUE(aborted);
    EXPECT_EQ(*aborted, asio::error::operation_aborted);
}

TEST(WakeFlag, WaitsUntilSetOrTimesOut) {
    WakeFlag early;
    early.set();
    EXPECT_TRUE(early.waitFor(0ms));
    WakeFlag never;
    EXPECT_FALSE(never.waitFor(5ms));
    EXPECT_FALSE(never.isSet());
    WakeFlag later;
    std::thread setter([&] { later.set(); });
    EXPECT_TRUE(later.waitFor(10s));
    setter.join();
}
