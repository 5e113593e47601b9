/*
 * Tests the suite files from two sides: this process goes through Defaults, while runDefaults runs
 * the separate command-line program and hands back its exit code and output. Changes made on one
 * side must show on the other at the next read. The remaining tests damage a file, write one by
 * hand, or let several writers work at once, and then check what can be read and what is left on
 * disk. As in the other settings tests, a suite must hold nothing at the start.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "SettingsTestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;
using test::runDefaults;
using D = DefaultsDomain;

namespace {

using SettingsSuiteTest = test::SettingsFixture;

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// result, not an error.
Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The acceptance path: this process has read a setting; another process changes it with
// tandrel-defaults; the next read here sees the change, without a restart.
TEST_F(SettingsSuiteTest, ChangeByAnotherProcessIsSeenAtTheNextRead) {
    // This read before the change is needed: without it, a suite loaded once and then kept for
    // good would still pass the next check.
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 30);
    ASSERT_EQ(runDefaults({"write", "com.quorvel.tandrel", "hostTunnelHeartbeatInterval", "-int", "7"}).exitCode, 0);
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 7);
    // Changes the value a second time, so picking up only the first outside change is not enough.
    ASSERT_EQ(runDefaults({"write", "com.quorvel.tandrel", "hostTunnelHeartbeatInterval", "-int", "8"}).exitCode, 0);
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 8);
    ASSERT_EQ(runDefaults({"delete", "com.quorvel.tandrel", "hostTunnelHeartbeatInterval"}).exitCode, 0);
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 30);

    ASSERT_EQ(runDefaults({"write", "com.quorvel.feldric", "hasBeenPaired", "-bool", "YES"}).exitCode, 0);
    EXPECT_EQ(Defaults::hasBeenPaired().wrappedValue(), true);

    // And the other way round: the program reads what this process wrote.
    Defaults::hostTunnelConnectionProtocol().setWrappedValue("quic");
    auto r = runDefaults({"read", "com.quorvel.tandrel", "hostTunnelConnectionProtocol"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "quic\n");
}

// Exit code 0 means the value was stored and 2 that the arguments were refused. A later read of a
// key that holds nothing exits with 1.
TEST_F(SettingsSuiteTest, ProgramWritesTypedValues) {
    struct Case {
        std::vector<std::string> value;
        int exitCode;
        std::string read;  // as `read` prints it; empty when nothing is stored
    };
    // 99999999999999999999 is beyond a signed 64-bit integer, 1e999 is beyond a double, and abc
    // has an odd number of hex digits. An -array with nothing after it is a valid empty array, but
    // one that ends in a type without a value is refused. Texts print bare on their own and in
    // quotes inside an array.
    const Case cases[] = {
        {{"-bool", "YES"}, 0, "true"},
        {{"-bool", "false"}, 0, "false"},
        {{"-int", "-42"}, 0, "-42"},
        {{"-float", "2.5"}, 0, "2.5"},
        {{"-string", "it's"}, 0, "it's"},
        {{"-data", "0a0B"}, 0, "<0a0b>"},
        {{"-array", "-int", "1", "-string", "x", "-int", "3"}, 0, "[1, \"x\", 3]"},
        {{"-array"}, 0, "[]"},
        {{"-bool", "maybe"}, 2, ""},
        {{"-int", "3.5"}, 2, ""},
        {{"-int", "99999999999999999999"}, 2, ""},
        {{"-int", ""}, 2, ""},
        {{"-float", "nan"}, 2, ""},
        {{"-float", "1e999"}, 2, ""},
        {{"-data", "abc"}, 2, ""},
        {{"-date", "1"}, 2, ""},
        {{"-array", "-int"}, 2, ""},
        {{"-array", "-int", "x"}, 2, ""},
        {{"-int", "1", "2"}, 2, ""},
    };
    // A key of its own for each case: nothing to delete between them.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value[0] + (c.value.size() > 1 ? " " + c.value[1] : ""));
        const std::string key = "k" + std::to_string(n++);
        std::vector<std::string> args{"write", "com.quorvel.tandrel", key};
        args.insert(args.end(), c.value.begin(), c.value.end());
        EXPECT_EQ(runDefaults(args).exitCode, c.exitCode);
        // Runs after refused writes as well, to show that they stored nothing.
        auto r = runDefaults({"read", "com.quorvel.tandrel", key});
        if (c.read.empty()) {
            EXPECT_EQ(r.exitCode, 1);
        } else {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.output, c.read + "\n");
        }
    }
    // Uses the other suite because the loop has filled the first one, and reading a whole suite
    // prints every key in it.
    ASSERT_EQ(runDefaults({"write", "com.quorvel.feldric", "other", "-int", "1"}).exitCode, 0);
    EXPECT_EQ(runDefaults({"read", "com.quorvel.feldric"}).output, "other = 1\n");
    // A suite name that would lead out of the directory is refused as a bad argument, with 2, and
    // not reported as a missing value, with 1.
    EXPECT_EQ(runDefaults({"read", "../escape", "k"}).exitCode, 2);
    EXPECT_EQ(runDefaults({"frobnicate", "com.quorvel.tandrel"}).exitCode, 2);
}

TEST_F(SettingsSuiteTest, CorruptSuiteReadsEmptyWithOneErrorAndIsNotOverwritten) {
    auto path = test::suiteFile(D::tandrel);
    // Creates the directory and a good file, which the stream below needs since it does not make
    // directories. The read of 9 also means that an old value is known, and it must not survive
    // the damage.
    Defaults::hostTunnelHeartbeatInterval().setWrappedValue(9);
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 9);
    // The last entry is built with a length because a literal holding just a zero byte would turn
    // into an empty string.
    const std::string garbage[] = {"bplist00\x01\x02garbage", "<?xml version=\"1.0\"?><plist><dict><key>",
                                   std::string(1, '\0')};
    for (const auto& g : garbage) {
        // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
        // and the file closed before the next read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << g;
        // A new capture for each round, so the three reads of one damaged file must log one error
        // between them, and the next damaged file must be reported again.
        LogCapture log;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 30);
        EXPECT_EQ(log.count("reads as empty"), 1u);

        // Writing would lose what the file holds: refused, file untouched.
        Bytes before = fileBytes(path);
        // The setter gives no sign of the refusal here, so the unchanged bytes are the evidence.
        // The program below does report it, with 1 and not 2, since its arguments are in order.
        Defaults::hostTunnelHeartbeatInterval().setWrappedValue(11);
        EXPECT_EQ(fileBytes(path), before);
        EXPECT_EQ(runDefaults({"write", "com.quorvel.tandrel", "x", "-int", "1"}).exitCode, 1);
        EXPECT_EQ(fileBytes(path), before);
    }
    // A root that is no dictionary is as bad as garbage.
    Bytes array = writeBinaryPropertyList(PlistValue(PlistValue::Array{}));
    // This is a well-formed property list, so only the type of its root can make it unusable. The
    // bytes are written with an explicit length because binary data may contain zeros.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(array.data()),
                                                                  static_cast<std::streamsize>(array.size()));
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 30);

    // Mended by hand, it is read again.
    std::filesystem::remove(path);
    // The default now comes from a missing file, not a damaged one, and the write that follows is
    // accepted again.
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 30);
    ASSERT_EQ(runDefaults({"write", "com.quorvel.tandrel", "hostTunnelHeartbeatInterval", "-int", "4"}).exitCode, 0);
    EXPECT_EQ(Defaults::hostTunnelHeartbeatInterval().wrappedValue(), 4);
}

TEST_F(SettingsSuiteTest, XMLSuiteWrittenByHandIsRead) {
    auto path = test::suiteFile(D::tandrel);
    // Nothing has written to this suite yet in the test, so the directory may not exist and the
    // stream would fail to open the file.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict><key>tunnelUseFlowrin</key><true/>"
                           "<key>hostTunnelConnectionProtocol</key><string>udp</string></dict></plist>\n";
    EXPECT_TRUE(Defaults::tunnelUseFlowrin().wrappedValue());
    EXPECT_EQ(Defaults::hostTunnelConnectionProtocol().wrappedValue(), "udp");
}

// Each write changes one key in a file shared by all, so two writers starting from the same old
// contents would drop one of the changes. The distinct keys make such a loss visible in the final
// count.
TEST_F(SettingsSuiteTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
    constexpr int kWriters = 4, kEach = 6;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(runDefaults({"write", "com.quorvel.tandrel", "k" + std::to_string(w) + "_" + std::to_string(i),
                                       "-int", std::to_string(i)})
                              .exitCode,
                          0);
        });
    // This process writes too while the others run, but to a single key, so it adds one entry
    // however often it writes.
    for (int i = 0; i < kEach; ++i) Defaults::hostTunnelHeartbeatInterval().setWrappedValue(i);
    for (auto& t : writers) t.join();
    auto all = defaultsSuite(D::tandrel).dictionary();
    // Four writers with six keys each make 24, and the heartbeat key makes 25. A smaller number
    // means that a write was lost.
    EXPECT_EQ(all.size(), std::size_t(kWriters * kEach + 1));
    // No temporary or half-written file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(test::suiteFile(D::tandrel).parent_path())) {
        // Lock files may stay next to the suites; any other ending counts as a leftover.
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name.ends_with(".plist") || name.ends_with(".lock")) << name;
    }
}

}  // namespace
