#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/net/PathMtuSearch.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

using Clock = PathMtuSearch::Clock;

// A path that carries datagrams up to its size and answers every probe that fits after a round
// trip; the search runs on a clock of its own.
struct SimulatedPath {
    explicit SimulatedPath(std::size_t size) : size(size) {}
    std::size_t size;
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<std::size_t> probes;  // every probe sent, in order

    // Runs the search until the clock reaches the end; returns the size confirmed then.
    std::size_t run(PathMtuSearch& search, Clock::duration length, const std::function<void()>& everyStep = nullptr) {
        const auto end = now + length;
        while (now < end) {
            if (everyStep) everyStep();
            if (const std::size_t probe = search.poll(now)) {
                probes.push_back(probe);
                search.probeSent(probe, now);
                if (probe <= size) {
                    now += 1ms;
                    search.acknowledged(probe, now);
                }
                continue;
            }
            auto next = search.nextPoll();
            now = std::min(std::max(next, now + 1ms), end);
        }
        return search.confirmed();
    }
};

PathMtuSearch makeSearch() { return PathMtuSearch(1200, 1452, PathMtuSearch::Timing{}); }

}  // namespace

// The search settles within its granularity below what the path carries (the whole link at
// once where the path is the link), never above it, and only from acknowledged probes; a path
// narrower than the base leaves the base. It ends within seconds, three lost probes per size.
TEST(PathMtuSearch, FindsWhatThePathCarriesFromAcknowledgedProbesOnly) {
    const struct {
        std::size_t path;
        std::size_t probes;  // at most
    } cases[] = {{1500, 1}, {1452, 1}, {1352, 20}, {1232, 20}, {1210, 20}, {1200, 25}, {1100, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto search = makeSearch();
        SimulatedPath path(c.path);
        const auto began = path.now;
        EXPECT_TRUE(search.searching());
        EXPECT_EQ(search.confirmed(), 1200u) << "nothing above the base before a probe confirmed it";
        while (search.searching() && path.now < began + 30s) path.run(search, 10ms);
        EXPECT_FALSE(search.searching());
        EXPECT_LT(path.now - began, 5s);
        const std::size_t expected = std::clamp<std::size_t>(c.path, 1200, 1452);
        EXPECT_LE(search.confirmed(), expected);
        EXPECT_GE(search.confirmed() + PathMtuSearch::granularity, expected);
        EXPECT_LE(path.probes.size(), c.probes);
        EXPECT_EQ(path.probes.front(), 1452u) << "the link is tried first";
    }
}

// A path that narrows under full-size traffic is found at the next confirmation: the size goes
// back to the base and the search finds the new one. Without such traffic nothing is probed;
// a path that widens is found when the raise timer runs out.
TEST(PathMtuSearch, ConfirmsUnderTrafficFindsABlackHoleAndLooksUpAgainLater) {
    auto search = makeSearch();
    SimulatedPath path(1500);
    path.run(search, 1s);
    ASSERT_EQ(search.confirmed(), 1452u);

    // Idle: no probe at all.
    const auto idleProbes = path.probes.size();
    path.run(search, 30s);
    EXPECT_EQ(path.probes.size(), idleProbes);

    // Busy: a confirmation now and then, which passes.
    path.run(search, 10s, [&] { search.sentAboveBase(); });
    EXPECT_GT(path.probes.size(), idleProbes + 2);
    EXPECT_EQ(search.confirmed(), 1452u);
    EXPECT_EQ(search.blackHoles(), 0u);

    // The path narrows: within a confirmation interval and three probe timeouts the size is
    // below it again, and the search below it ends soon after.
    path.size = 1300;
    const auto narrowed = path.now;
    while (search.confirmed() > 1300 && path.now < narrowed + 10s) path.run(search, 10ms, [&] { search.sentAboveBase(); });
    EXPECT_LE(path.now - narrowed, 2s + 3 * 200ms + 20ms);
    EXPECT_EQ(search.blackHoles(), 1u);
    path.run(search, 5s, [&] { search.sentAboveBase(); });
    EXPECT_FALSE(search.searching());
    EXPECT_LE(search.confirmed(), 1300u);
    EXPECT_GE(search.confirmed() + PathMtuSearch::granularity, 1300u);

    // A loss the owner suspects is confirmed at once, not at the next interval.
    path.size = 1250;
    search.suspectBlackHole(path.now);
    const auto suspected = path.now;
    while (search.confirmed() > 1250 && path.now < suspected + 10s) path.run(search, 10ms);
    EXPECT_LE(path.now - suspected, 3 * 200ms + 20ms);

    // Wider again: found once the raise timer runs out, not before.
    path.size = 1500;
    path.run(search, 5min);
    EXPECT_LE(search.confirmed(), 1300u);
    path.run(search, 10min);
    EXPECT_EQ(search.confirmed(), 1452u);
}

// A late acknowledgement of a probe counts; one of a size larger than the search looked at is
// taken no further than the ceiling, and an acknowledgement of a smaller size ends no probe.
TEST(PathMtuSearch, AcknowledgementsConfirmNoMoreThanTheyShow) {
    auto search = makeSearch();
    auto now = Clock::time_point{} + 1h;
    ASSERT_EQ(search.poll(now), 1452u);
    search.probeSent(1452, now);
    search.acknowledged(1300, now + 1ms);
    EXPECT_EQ(search.confirmed(), 1300u);
    EXPECT_EQ(search.poll(now + 2ms), 0u) << "the probe of 1452 is still in flight";
    search.acknowledged(9000, now + 3ms);
    EXPECT_EQ(search.confirmed(), 1452u);
    EXPECT_EQ(search.poll(now + 4ms), 0u);
    EXPECT_FALSE(search.searching());
}
