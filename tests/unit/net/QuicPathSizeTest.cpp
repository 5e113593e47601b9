#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/net/QuicPathSize.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = QuicPathSize::Clock;
constexpr Clock::duration kPto = 30ms;

// ngtcp2's search over a path that carries UDP payloads up to pathCarries, as the watch sees it:
// each probe written and, where it passes, acknowledged a round trip later; a size that fails
// is given up three probe timeouts after its third probe. The watch must call it settled only
// once the last size was decided, with what the path carries.
struct SearchCase {
    const char* name;
    std::size_t hardMax, pathCarries, confirmed, attainable;
};

// The same at a probe timeout of 30 ms and of 2 s, where a search that fails twice runs past the
// 15 s that once bounded it.
TEST(QuicPathSize, FollowsNgtcp2sSearchToItsEndAndNoFurther) {
    const SearchCase cases[] = {
        {"clean 1500-byte IPv6 link", 1452, 1452, 1444, 1444},
        {"clean 1500-byte IPv4 link", 1472, 1472, 1444, 1444},
        {"1400-byte path, IPv6", 1452, 1352, 1342, 1444},
        {"1280-byte path, IPv6", 1452, 1232, 1232, 1444},
        {"1280-byte path, IPv4", 1472, 1252, 1232, 1444},
        {"a 1400-byte link", 1352, 1352, 1342, 1342},
        {"a 1280-byte link", 1232, 1232, 1232, 1232},
        {"a link too narrow to search", 1212, 1212, 1200, 1200},
    };
    for (const Clock::duration pto : {kPto, Clock::duration(2s)})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(pto).count());
        QuicPathSize watch;
        auto t = Clock::time_point{} + 1h;
        watch.start(c.hardMax, t);
        std::size_t confirmed = QuicPathSize::base, smallestFailed = SIZE_MAX;
        for (std::size_t size : QuicPathSize::searchedSizes) {
            if (size <= confirmed || size > c.hardMax || size >= smallestFailed) continue;
            EXPECT_FALSE(watch.settled()) << "before " << size << " was tried";
            if (size <= c.pathCarries) {
                watch.written(size, confirmed, t);
                t += 5ms;
                confirmed = size;
                watch.update(confirmed, t, pto);
                continue;
            }
            for (int probe = 0; probe < QuicPathSize::probesPerSize; ++probe) {
                watch.written(size, confirmed, t);
                watch.update(confirmed, t, pto);
                t += probe + 1 < QuicPathSize::probesPerSize ? pto : 2 * pto;
            }
            watch.update(confirmed, t, pto);
            EXPECT_FALSE(watch.settled()) << size << " given up before ngtcp2 could give it up";
            t += 2 * pto;
            smallestFailed = size;
        }
        watch.update(confirmed, t, pto);
        EXPECT_TRUE(watch.settled());
        EXPECT_EQ(watch.current(), c.confirmed);
        EXPECT_EQ(watch.attainable(), c.attainable);
    }
}

TEST(QuicPathSize, ASearchSeenOnlyInPartEndsWhenNgtcp2MovesOnOrAtItsBound) {
    QuicPathSize watch;
    auto t = Clock::time_point{} + 1h;
    watch.start(1452, t);
    // The first probe left before the watch began; the next size shows 1406 was given up.
    watch.written(1406, 1200, t);
    watch.written(1342, 1200, t + 100ms);
    watch.update(1342, t + 110ms, kPto);
    EXPECT_TRUE(watch.settled());
    EXPECT_EQ(watch.current(), 1342u);

    // Probes never seen at all: the search is taken as ended at the bound, counted in probe
    // timeouts.
    for (const Clock::duration pto : {kPto, Clock::duration(2s)}) {
        QuicPathSize blind;
        blind.start(1452, t);
        blind.update(1200, t + QuicPathSize::searchBoundTimeouts * pto - 1ms, pto);
        EXPECT_FALSE(blind.settled());
        EXPECT_EQ(blind.nextDecision(pto), t + QuicPathSize::searchBoundTimeouts * pto);
        blind.update(1200, t + QuicPathSize::searchBoundTimeouts * pto, pto);
        EXPECT_TRUE(blind.settled());
        EXPECT_EQ(blind.current(), 1200u);
    }
}

// What the acknowledgements and losses of DATAGRAM frames make of a path found to carry 1444
// bytes (1406 confirmed on the way): a black hole takes it down to the next size known to pass;
// losses over a moment, or acknowledged as large after them, or of packets that still fit below,
// take nothing.
TEST(QuicPathSize, OnlyLargePacketsLostAgainAndAgainMakeABlackHole) {
    struct Event {
        Clock::duration at;
        std::size_t size;
        bool lost;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::size_t expected;
    };
    std::vector<Event> burst;
    for (int i = 0; i < 20; ++i) burst.push_back({0ms, 1444, true});
    std::vector<Event> burstThenLargeAck = burst;
    burstThenLargeAck.push_back({40ms, 1444, false});
    burstThenLargeAck.push_back({80ms, 1444, true});
    burstThenLargeAck.push_back({200ms, 1444, true});
    std::vector<Event> narrowed = burst;
    // Packets that still fit (coalesced small datagrams) pass all the while.
    for (int i = 1; i <= 4; ++i) narrowed.push_back({i * 30ms, 1300, false}), narrowed.push_back({i * 30ms, 1444, true});
    const Case cases[] = {
        {"a congestion burst, declared at once", burst, 1444},
        {"a burst, then large ones acknowledged", burstThenLargeAck, 1444},
        {"large ones lost over two probe timeouts, smaller ones passing", narrowed, 1406},
        {"losses of what fits below", {{0ms, 1406, true}, {30ms, 1406, true}, {60ms, 1300, true}, {90ms, 1406, true}, {120ms, 1406, true}}, 1444},
        {"three losses only", {{0ms, 1444, true}, {100ms, 1444, true}, {200ms, 1444, true}}, 1444},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicPathSize watch;
        auto t = Clock::time_point{} + 1h;
        watch.start(1452, t);
        watch.update(1406, t, kPto);
        watch.update(1444, t, kPto);
        ASSERT_EQ(watch.current(), 1444u);
        for (const auto& e : c.events) {
            if (e.lost) watch.datagramLost(e.size, t + e.at, kPto);
            else watch.datagramAcknowledged(e.size);
        }
        EXPECT_EQ(watch.current(), c.expected);
        EXPECT_EQ(watch.limit().has_value(), c.expected != 1444);
        EXPECT_TRUE(watch.settled());
    }
}

TEST(QuicPathSize, ABlackHoleBelowEveryConfirmedSizeLeavesTheBaseAndNothingBelowIt) {
    QuicPathSize watch;
    auto t = Clock::time_point{} + 1h;
    watch.start(1452, t);
    watch.update(1406, t, kPto);
    watch.update(1444, t, kPto);
    for (std::size_t expected : {1406u, 1200u}) {
        bool found = false;
        for (int i = 0; i < QuicPathSize::blackHoleLosses; ++i) {
            t += kPto;
            found = watch.datagramLost(watch.current(), t, kPto) || found;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(watch.current(), expected);
        // The size fallen back to is watched until a packet of it is acknowledged; below 1200
        // there is nothing to watch for.
        EXPECT_EQ(watch.suspecting(), expected > QuicPathSize::base);
    }
    // A larger confirmation that ngtcp2 still reports is held to the limit.
    watch.update(1444, t, kPto);
    EXPECT_EQ(watch.current(), 1200u);
    EXPECT_EQ(watch.attainable(), 1200u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(watch.datagramLost(1200, t += kPto, kPto));
    EXPECT_EQ(watch.current(), 1200u);
}

// Samples of the size a black hole would fall back to go beside those of the size in doubt: when
// they were lost too, after the doubt began and none of them acknowledged since, the black hole
// passes that size over at once; lost before the doubt, too seldom, or acknowledged, they do not.
TEST(QuicPathSize, ALowerSizeLostWhileTheCurrentWasInDoubtIsPassedOver) {
    struct Case {
        const char* name;
        std::vector<Clock::duration> lowerLost;  // when samples of 1406 were lost, from the first 1444 loss
        bool lowerAcknowledged;
        std::size_t expected;
    };
    const Case cases[] = {
        {"lost beside each sample after the first", {30ms, 60ms, 90ms}, false, 1200},
        {"lost twice", {60ms, 90ms}, false, 1200},
        {"lost once", {90ms}, false, 1406},
        {"lost, then one acknowledged", {30ms, 60ms, 90ms}, true, 1406},
        {"lost before the doubt began", {-90ms, -60ms}, false, 1406},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicPathSize watch;
        const auto t = Clock::time_point{} + 1h;
        watch.start(1452, t);
        watch.update(1406, t, kPto);
        watch.update(1444, t, kPto);
        for (auto at : c.lowerLost)
            if (at < 0ms) watch.datagramLost(1406, t + at, kPto);
        EXPECT_FALSE(watch.doubting());
        bool found = false;
        for (int i = 0; i < QuicPathSize::blackHoleLosses; ++i) {
            const auto at = i * 30ms;
            if (std::count(c.lowerLost.begin(), c.lowerLost.end(), at)) {
                EXPECT_FALSE(watch.datagramLost(1403, t + at, kPto));
            }
            if (i == 2 && c.lowerAcknowledged) watch.datagramAcknowledged(1403);
            found = watch.datagramLost(1441, t + at, kPto);
            if (found) break;
            EXPECT_TRUE(watch.doubting());
            EXPECT_EQ(watch.fallback(), 1406u);
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(watch.current(), c.expected);
        EXPECT_EQ(watch.suspecting(), c.expected > QuicPathSize::base);
    }
}

// The size a black hole fell back to is known to have passed before the path changed, not since:
// it is watched until a packet of it is acknowledged (one smaller by a few bytes of packet number
// counts), and a path that no longer carries it either is found the same way.
TEST(QuicPathSize, TheSizeABlackHoleFellBackToIsWatchedUntilAPacketOfItIsAcknowledged) {
    for (bool carried : {true, false}) {
        SCOPED_TRACE(carried ? "the path carries it" : "the path carries it no more");
        QuicPathSize watch;
        auto t = Clock::time_point{} + 1h;
        watch.start(1452, t);
        watch.update(1406, t, kPto);
        watch.update(1444, t, kPto);
        for (int i = 0; i < QuicPathSize::blackHoleLosses; ++i) watch.datagramLost(1444, t += kPto, kPto);
        ASSERT_EQ(watch.current(), 1406u);
        EXPECT_TRUE(watch.suspecting());
        watch.datagramAcknowledged(1300);
        EXPECT_TRUE(watch.suspecting()) << "a packet that also fits below says nothing of 1406";
        if (carried) {
            watch.datagramAcknowledged(1403);
            EXPECT_FALSE(watch.suspecting());
            EXPECT_EQ(watch.current(), 1406u);
        } else {
            for (int i = 0; i < QuicPathSize::blackHoleLosses; ++i) watch.datagramLost(1403, t += kPto, kPto);
            EXPECT_EQ(watch.current(), 1200u);
            EXPECT_FALSE(watch.suspecting());
        }
    }
}

}  // namespace
}  // namespace tandrel
