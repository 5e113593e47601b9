#include <gtest/gtest.h>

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
    EXPECT_DEATH(TANDREL_BUG(log, "broken invariant"), "BUG in tandreld: broken invariant");
}
