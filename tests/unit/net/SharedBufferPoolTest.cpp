#include <gtest/gtest.h>

#include "platform/net/DatagramConnection.hpp"

using namespace tandrel;

TEST(SharedBufferPool, NeverHandsOutABufferSomeoneStillHolds) {
    SharedBufferPool pool(2);
    auto first = pool.take(100);
    std::shared_ptr<const Bytes> heldByAPacket = first;
    first.reset();
    auto second = pool.take(100);
    EXPECT_NE(second.get(), heldByAPacket.get());
    EXPECT_GE(second->size(), 100u);

    // Once released, a kept buffer comes back, grown when asked for more.
    const Bytes* kept = heldByAPacket.get();
    heldByAPacket.reset();
    auto again = pool.take(4096);
    EXPECT_EQ(again.get(), kept);
    EXPECT_GE(again->size(), 4096u);

    // Beyond what it keeps, buffers are fresh and go when their holders do.
    auto third = pool.take(10);
    std::weak_ptr<Bytes> extra = third;
    third.reset();
    EXPECT_TRUE(extra.expired());
}
