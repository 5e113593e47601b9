#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "TestSupport.hpp"
#include "platform/dispatch/EdgeReadiness.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "shared/util/IOChannel.hpp"

using namespace tandrel;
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
    std::this_thread::sleep_for(20ms);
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

// Keeps the calling thread busy without blocking, as real work does.
void spin(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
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
// handler ends, never inside it, and in the order it was queued.
TEST(SerialQueue, WorkQueuedInACompletionScopeRunsWhenTheScopeEnds) {
    auto root = SerialQueue::create("root");
    auto child = SerialQueue::create("child", root);
    auto other = SerialQueue::create("other");
    std::vector<std::string> ran;
    std::thread::id where;
    {
        SerialQueue::CompletionScope scope;
        child->async([&] { ran.push_back("child 1"); where = std::this_thread::get_id(); });
        other->async([&] { ran.push_back("other"); });
        root->async([&] { ran.push_back("root"); });
        child->async([&] { ran.push_back("child 2"); });
        EXPECT_TRUE(ran.empty());
    }
    ASSERT_EQ(ran.size(), 4u);
    auto at = [&](const char* item) { return std::find(ran.begin(), ran.end(), item) - ran.begin(); };
    EXPECT_LT(at("child 1"), at("child 2"));
    EXPECT_LT(at("root"), 4);
    EXPECT_LT(at("other"), 4);
    EXPECT_EQ(where, std::this_thread::get_id());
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

// Work run on the thread that serves sockets and timers may block: other timers and sockets
// must still be served meanwhile, by another thread.
TEST(SerialQueue, AnItemBlockedOnTheIoThreadDoesNotStopTimersOrSockets) {
    auto blocked = SerialQueue::create("blocked");
    auto other = SerialQueue::create("other");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto channel = IOChannel::create(UniqueFd(fds[0]));
    UniqueFd peer(fds[1]);
    test::Promise<bool> timerRan, readDone, released;
    auto t = blocked->after(0ms, [&] {
        // Fired by a timer completion: this runs where the reactor is served.
        other->after(1ms, [&] { timerRan.set(true); });
        channel->read(1, 0, other, [&](Result<Bytes> r) { readDone.set(r.ok()); });
        ASSERT_EQ(::write(peer.get(), "x", 1), 1);
        released.set(timerRan.wait().value_or(false) && readDone.wait().value_or(false));
    });
    auto ok = released.wait();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
}

TEST(SerialQueueDeathTest, SyncOnOwnHierarchyStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        auto root = SerialQueue::create("root");
        auto child = SerialQueue::create("child", root);
        root->sync([&] { child->sync([] {}); });
    }, "BUG in tandreld: sync on queue");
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
    }, "BUG in tandreld: not on queue Q");
    EXPECT_DEATH({
        auto q = SerialQueue::create("Q");
        auto child = q->childQueue("C");
        // Running on the child alone is enough only because the child targets the root.
        child->sync([&] { child->assertOnQueueHierarchy(); });
        SerialQueue::create("U")->sync([&] { child->assertOnQueueHierarchy(); });
    }, "BUG in tandreld: not on queue Q");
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
