#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/net/InlinePoller.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

}  // namespace

// Each wait runs once, on the queue, when its direction is ready; a forgotten wait never runs,
// and the queue's pollers are one.
TEST(InlinePoller, WaitsRunOnceOnTheQueueAndForgottenOnesNever) {
    auto queue = SerialQueue::create("poller-test");
    auto poller = InlinePoller::forQueue(queue);
    EXPECT_EQ(poller, InlinePoller::forQueue(queue));
    SocketPair first, second;
    std::atomic<int> reads{0}, writes{0}, forgotten{0};
    std::atomic<bool> offQueue{false};

    queue->sync([&] {
        ASSERT_TRUE(poller->waitReadable(first.a.get(), [&] {
            offQueue = offQueue || !queue->isCurrent();
            ++reads;
        }));
        ASSERT_TRUE(poller->waitWritable(first.a.get(), [&] {
            offQueue = offQueue || !queue->isCurrent();
            ++writes;
        }));
        ASSERT_TRUE(poller->waitReadable(second.a.get(), [&] { ++forgotten; }));
        poller->forget(second.a.get());
    });
    // Writable at once; readable only once the peer writes.
    ASSERT_TRUE(test::waitUntil([&] { return writes == 1; }, 20s));
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(::write(second.b.get(), "x", 1), 1);
    ASSERT_EQ(::write(first.b.get(), "x", 1), 1);
    ASSERT_TRUE(test::waitUntil([&] { return reads == 1; }, 20s));

    // A fresh wait on a descriptor that is still readable fires again, the earlier ones did not.
    test::Promise<bool> again;
    queue->sync([&] { ASSERT_TRUE(poller->waitReadable(first.a.get(), [&] { again.set(true); })); });
    EXPECT_TRUE(again.wait(20s).value_or(false));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(forgotten, 0);
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(poller->waitReadable(-1, [] {}));
}

// Edge-triggered: a wait after EAGAIN runs once more arrives, and readiness that came while
// nothing waited runs the next wait at once.
TEST(InlinePoller, EdgeWatchedDescriptorKeepsReadinessThatCameBetweenWaits) {
    auto queue = SerialQueue::create("poller-edge-test");
    auto poller = InlinePoller::forQueue(queue);
    SocketPair pair, fence;
    auto drain = [&] {
        char buf[64];
        while (::read(pair.a.get(), buf, sizeof buf) > 0) {
        }
    };
    auto waitOnce = [&] {
        auto ran = std::make_shared<test::Promise<bool>>();
        queue->sync([&] { ASSERT_TRUE(poller->waitReadable(pair.a.get(), [ran] { ran->set(true); })); });
        return ran;
    };
    ASSERT_TRUE(poller->watchEdges(pair.a.get()));
    // The first wait runs at once: nothing from before the switch is lost.
    EXPECT_TRUE(waitOnce()->wait(20s).value_or(false));

    drain();
    auto armed = waitOnce();
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    EXPECT_TRUE(armed->wait(20s).value_or(false));

    // Data comes while no wait is armed; the poller has seen it once a later event has run.
    drain();
    ASSERT_EQ(::write(pair.b.get(), "y", 1), 1);
    test::Promise<bool> fenced;
    ASSERT_TRUE(poller->waitReadable(fence.a.get(), [&] { fenced.set(true); }));
    ASSERT_EQ(::write(fence.b.get(), "f", 1), 1);
    ASSERT_TRUE(fenced.wait(20s).value_or(false));
    EXPECT_TRUE(waitOnce()->wait(20s).value_or(false));

    // Only an event that tells of the peer's end makes the poller report one.
    drain();
    EXPECT_FALSE(poller->reportedEnd(pair.a.get()));
    auto ended = waitOnce();
    ASSERT_EQ(::shutdown(pair.b.get(), SHUT_WR), 0);
    EXPECT_TRUE(ended->wait(20s).value_or(false));
    EXPECT_TRUE(poller->reportedEnd(pair.a.get()));
    EXPECT_TRUE(poller->reportedEnd(fence.b.get()));
    poller->forget(pair.a.get());
    poller->forget(fence.a.get());
}

// A descriptor watched for reads only: writability never wakes the poller, so a write wait is
// refused rather than left to hang; reads still come.
TEST(InlinePoller, ReadOnlyEdgeWatchRefusesWriteWaits) {
    auto queue = SerialQueue::create("poller-read-only-test");
    auto poller = InlinePoller::forQueue(queue);
    SocketPair pair;
    ASSERT_TRUE(poller->watchEdges(pair.a.get(), false));
    EXPECT_FALSE(poller->waitWritable(pair.a.get(), [] {}));
    test::Promise<bool> first, second;
    queue->sync([&] { ASSERT_TRUE(poller->waitReadable(pair.a.get(), [&] { first.set(true); })); });
    EXPECT_TRUE(first.wait(20s).value_or(false));
    queue->sync([&] { ASSERT_TRUE(poller->waitReadable(pair.a.get(), [&] { second.set(true); })); });
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    EXPECT_TRUE(second.wait(20s).value_or(false));
    poller->forget(pair.a.get());
}
