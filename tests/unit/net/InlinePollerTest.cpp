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
