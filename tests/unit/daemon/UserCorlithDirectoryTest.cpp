/*
 * Runs settleUserCorlithDirectory on real temporary directories and checks what it leaves on disk.
 * In the table test a row first puts something, or nothing, at the user_ path for the current uid;
 * the call must then return that path as a 0700 directory of ours, or an error containing the
 * row's text. The other test removes the parent beforehand and expects an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.hpp"
#include "daemon/UserCorlithDirectory.hpp"
#include "platform/log/Logger.hpp"

// The per-user directory below the protected location: only a real directory of ours passes,
// and no link is ever followed.

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

struct Case {
    // Also compared as text in the loop, to skip a row and to predict the log message, so renaming
    // a row can change its checks.
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> prepare;
    bool passes;
    const char* error;  // part of the description when it does not pass
};

TEST(UserCorlithDirectory, OnlyARealDirectoryOfOursPasses) {
    const Case cases[] = {
        {"absent", [](const fs::path&, const fs::path&) {}, true, ""},
        {"wrong mode", [](const fs::path& d, const fs::path&) { fs::create_directory(d); ::chmod(d.c_str(), 0755); }, true, ""},
        {"right mode", [](const fs::path& d, const fs::path&) { fs::create_directory(d); ::chmod(d.c_str(), 0700); }, true, ""},
        {"owned by another uid",
         [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             ::chown(d.c_str(), ::getuid() + 1, ::getgid());
         },
         false, "Invalid owner for per-user sub directory"},
        {"a symbolic link", [](const fs::path& d, const fs::path& e) { fs::create_directory_symlink(e, d); }, false,
         "not a directory"},
        {"a plain file", [](const fs::path& d, const fs::path&) { std::ofstream(d) << "x"; }, false, "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a directory away needs root; otherwise the chown fails, the directory stays ours
        // and settling succeeds.
        if (std::string(c.what) == "owned by another uid" && !test::isRoot()) continue;
        auto root = fs::path(test::makeTempDirectory("corlith-user"));
        auto elsewhere = root / "elsewhere";
        // The chmod makes the mode independent of the umask: under 077 the directory would start
        // as 0700 and fail the last check.
        fs::create_directory(elsewhere);
        ::chmod(elsewhere.c_str(), 0755);
        auto dir = root / ("user_" + std::to_string(::getuid()));
        c.prepare(dir, elsewhere);
        LogCapture logs;
        auto settled = settleUserCorlithDirectory(root);
        struct stat st {};
        if (c.passes) {
            ASSERT_TRUE(settled.ok()) << settled.error().description();
            EXPECT_EQ(settled.value(), dir);
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask keeps the setuid, setgid and sticky bits, so 02700 would fail too.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
            // The message is expected even when the mode was already 0700; only a newly made
            // directory goes without it.
            EXPECT_EQ(logs.contains("Fixing permissions on per-user corlithed location"), std::string(c.what) != "absent");
        } else {
            ASSERT_FALSE(settled.ok());
            EXPECT_NE(settled.error().description().find(c.error), std::string::npos) << settled.error().description();
        }
        ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "a link's target is never touched";
        fs::remove_all(root);
    }
}

TEST(UserCorlithDirectory, AMissingProtectedLocationIsAnError) {
    auto root = fs::path(test::makeTempDirectory("corlith-missing"));
    fs::remove_all(root);
    EXPECT_FALSE(settleUserCorlithDirectory(root).ok());
    EXPECT_FALSE(fs::exists(root)) << "nothing above the per-user directory is made";
}

}  // namespace
