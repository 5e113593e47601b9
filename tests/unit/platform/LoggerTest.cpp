#include <gtest/gtest.h>

#include <thread>

#include "platform/log/LogLimiter.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;

TEST(Logger, RendersAnnotations) {
    struct Case {
        const char* format;
        std::vector<LogArg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"%{public}s started", {LogArg("tandreld")}, "tandreld started"},
        {"secret %s", {LogArg("pin")}, "secret <private>"},
        {"secret %{private}s", {LogArg("pin")}, "secret <private>"},
        {"%{public}@ said", {LogArg("device-1")}, "device-1 said"},
        {"%@ said", {LogArg("payload")}, "<private> said"},
        {"uid %u version %{public}s", {LogArg(501u), LogArg("1.0")}, "uid 501 version 1.0"},
        {"flag %{bool}d", {LogArg(1)}, "flag true"},
        {"flag %{bool}d", {LogArg(0)}, "flag false"},
        {"flag %{BOOL}d", {LogArg(1)}, "flag YES"},
        {"n %d, %ld, %lld, %lu", {LogArg(-1), LogArg(2L), LogArg(3LL), LogArg(4UL)}, "n -1, 2, 3, 4"},
        {"hex %x %02X", {LogArg(255), LogArg(10)}, "hex ff 0A"},
        {"100%% done", {}, "100% done"},
        {"unknown %{time_t}d", {LogArg(7)}, "unknown 7"},
        {"private number %{private}d", {LogArg(7)}, "private number <private>"},
        {"missing %{public}s", {}, "missing <missing>"},
        {"unterminated %{public", {LogArg("x")}, "unterminated %{public"},
        {"trailing %", {}, "trailing %"},
        {"%{public, uuid_t}s", {LogArg("ABC")}, "ABC"},
        {"precision %.2f", {LogArg(1.5)}, "precision 1.50"},
        {"text for number %d", {LogArg("x")}, "text for number x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderLogMessage(c.format, c.args, false), c.expected) << c.format;
    }
    EXPECT_EQ(renderLogMessage("secret %s", {LogArg("pin")}, true), "secret pin");
}

TEST(Logger, CaptureSeesEntriesWithSubsystemAndCategory) {
    LogCapture capture;
    Logger log(kLogSubsystem, "tests");
    log.error("Read error: %d, %{public}s", 5, "Input/output error");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.quorvel.dt.tandrel");
    EXPECT_EQ(entries[0].category, "tests");
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].message, "Read error: 5, Input/output error");
}

TEST(LoggerDeathTest, BugStopsWithItsPrefix) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Logger log(kLogSubsystem, "tests");
    EXPECT_DEATH(TANDREL_BUG(log, "broken invariant"), "BUG in test_platform: broken invariant");
}

// What outside input makes a service log: one line per episode and key, the next episode's
// line saying how many were suppressed, and no key table that a peer can grow.
TEST(LogLimiter, OneLinePerEpisodeAndKeyWithTheCountOfTheRest) {
    const Logger log(kLogSubsystem, "test");
    LogCapture capture;
    LogLimiter steady({std::chrono::hours(1), std::chrono::hours(1), 4});
    for (int i = 0; i < 1000; ++i) steady.error(log, "uid 1", "refusing %d", i);
    for (int i = 0; i < 10; ++i) steady.error(log, "uid 2", "refusing %d", i);
    EXPECT_EQ(capture.count("refusing"), 2u);
    // Beyond the table's four keys, the others share one episode.
    for (int i = 0; i < 100; ++i) steady.error(log, "address " + std::to_string(i), "closing %d", i);
    EXPECT_EQ(capture.count("closing"), 3u);

    // Calls a moment apart fall in one episode; a spell longer than the limit ends it.
    const auto limit = std::chrono::seconds(1);
    const auto spell = std::chrono::milliseconds(1300);
    LogLimiter quick({limit, std::chrono::hours(1), 4});
    capture.clear();
    quick.error(log, "uid 1", "first");
    quick.error(log, "uid 1", "second");
    quick.error(log, "uid 1", "third");
    std::this_thread::sleep_for(spell);
    quick.error(log, "uid 1", "fourth");
    ASSERT_EQ(capture.entries().size(), 2u);
    EXPECT_EQ(capture.entries()[0].message, "first");
    EXPECT_EQ(capture.entries()[1].message, "fourth (2 similar lines suppressed)");

    // An episode that never goes quiet still logs once per period.
    LogLimiter periodic({std::chrono::hours(1), limit, 4});
    EXPECT_EQ(periodic.admit("k"), std::optional<std::size_t>(0));
    EXPECT_EQ(periodic.admit("k"), std::nullopt);
    std::this_thread::sleep_for(spell);
    EXPECT_EQ(periodic.admit("k"), std::optional<std::size_t>(1));

    // A key may be given a few events per episode; the next episode counts the rest.
    LogLimiter few({limit, std::chrono::hours(1), 4, 2});
    EXPECT_EQ(few.admit("k"), std::optional<std::size_t>(0));
    EXPECT_EQ(few.admit("k"), std::optional<std::size_t>(0));
    EXPECT_EQ(few.admit("k"), std::nullopt);
    EXPECT_EQ(few.admit("k"), std::nullopt);
    std::this_thread::sleep_for(spell);
    EXPECT_EQ(few.admit("k"), std::optional<std::size_t>(2));
    EXPECT_EQ(few.admit("k"), std::optional<std::size_t>(0));
    EXPECT_EQ(few.admit("k"), std::nullopt);

    // A logger whose share is spent writes faults only.
    capture.clear();
    const Logger muted = log.faultsOnly();
    muted.info("info");
    muted.error("error");
    muted.fault("fault");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message, "fault");
}

// Newcomers that find every key busy share one episode: the line that starts its next one
// claims none of the other newcomers' suppressed lines.
TEST(LogLimiter, ALineCountsOnlyItsOwnKeysSuppressedLines) {
    const Logger log(kLogSubsystem, "test");
    LogCapture capture;
    const auto quiet = std::chrono::milliseconds(200);
    LogLimiter limiter({quiet, std::chrono::hours(1), 2});
    limiter.error(log, "busy 1", "busy");
    limiter.error(log, "busy 2", "busy");
    for (int i = 0; i < 40; ++i) limiter.error(log, "newcomer " + std::to_string(i), "newcomer %d", i);
    // The shared episode goes quiet while both keys stay busy.
    const auto until = std::chrono::steady_clock::now() + 3 * quiet;
    while (std::chrono::steady_clock::now() < until) {
        limiter.error(log, "busy 1", "busy");
        limiter.error(log, "busy 2", "busy");
        std::this_thread::sleep_for(quiet / 10);
    }
    limiter.error(log, "late", "late newcomer");
    std::vector<std::string> late;
    for (const auto& e : capture.entries())
        if (e.message.rfind("late newcomer", 0) == 0) late.push_back(e.message);
    EXPECT_EQ(late, std::vector<std::string>{"late newcomer"});
}

TEST(LogLimiter, QuietKeysMakeRoomSoANewPeersFirstLineIsWritten) {
    const Logger log(kLogSubsystem, "test");
    LogCapture capture;
    LogLimiter limiter({std::chrono::milliseconds(50), std::chrono::hours(1), 4});
    // A full table of keys that each logged twice, then went quiet.
    for (int i = 0; i < 4; ++i) {
        limiter.error(log, "old " + std::to_string(i), "old peer");
        limiter.error(log, "old " + std::to_string(i), "old peer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    for (int i = 0; i < 20; ++i) {
        limiter.error(log, "new " + std::to_string(i), "new peer %d", i);
        // Each newcomer stays busy, so only the quiet keys (and later newcomers) can go.
        if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    EXPECT_EQ(capture.count("new peer"), 20u);
    EXPECT_EQ(capture.count("old peer"), 4u);
}
