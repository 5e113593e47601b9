/*
 * Builds a throwaway directory tree and a matching environment for daemon tests, and offers ways
 * to start processes in it. SetUp lays out directories, settings, a service registration and an
 * entitlement list, then points environment variables at them. It starts no process itself: a test
 * calls startHelper for the storage helper and asUser for programs under kUser. The path methods
 * all derive from base_, so they mean something only after SetUp has run unskipped.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/ServiceNames.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

namespace tandrel::test {

namespace fs = std::filesystem;

inline constexpr uid_t kUser = 65534;
inline constexpr const char* kLabel = WispServiceVersionManagement::kServiceLabel;

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The iterator does not yield the root itself, so it is changed first. lchown changes a symbolic
// link rather than its target, which may lie outside the tree.
inline void chownTree(const fs::path& root) {
    ::chown(root.c_str(), kUser, kUser);
    for (auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), kUser, kUser);
}

// The real daemon as an unprivileged user, the real storage helper as root, each in a temporary
// tree of its own. Needs DAEMON_PROGRAM and HELPER_PROGRAM.
class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns while base_ is still empty, and TearDown relies on that to know there
        // is nothing to undo.
        if (!isRoot()) GTEST_SKIP() << "needs root: the helper runs as root, the daemon as another user";
        base_ = makeTempDirectory("tandrel-daemon");
        ::chmod(base_.c_str(), 0755);
        for (auto dir : {"portcull", "run", "services"}) fs::create_directory(base_ / dir);
        ::chmod((base_ / "portcull").c_str(), 0700);
        ::chmod((base_ / "run").c_str(), 0755);
        fs::create_directories(home() / ".config" / "tandrel" / "defaults");
        fs::create_directories(runtime() / "tandrel");
        ::chmod(home().c_str(), 0700);
        ::chmod(runtime().c_str(), 0700);
        ::chmod((runtime() / "tandrel").c_str(), 0700);
        // Writes into the defaults directory, so it has to follow that directory's creation.
        setPrewarmingDelay(1);
        // Only the user's half changes owner; portcull, run and services stay root's, and
        // portcull's mode 0700 keeps kUser out.
        chownTree(base_ / "user");

        std::ofstream(base_ / "services" / (std::string(kLabel) + ".service")) << "Program=" << DAEMON_PROGRAM << "\n";
        std::ofstream(base_ / "entitlements") << fs::canonical(DAEMON_PROGRAM).string()
                                              << " com.quorvel.private.security.storage.Portcull\n";
        ::chmod((base_ / "entitlements").c_str(), 0644);

        ::setenv(servicedir::kSystemRuntimeDirVariable, (base_ / "run").c_str(), 1);
        ::setenv(SenderEntitlements::kAllowListVariable, (base_ / "entitlements").c_str(), 1);
        ::setenv("TANDREL_CORLITH_ROOT", (base_ / "portcull").c_str(), 1);
        ::setenv(servicedir::kServiceDirsVariable, (base_ / "services").c_str(), 1);
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("TANDREL_LOG_STDERR", "1", 1);
        ::setenv("TANDREL_LOG_LEVEL", "info", 1);
    }
    void TearDown() override {
        if (base_.empty()) return;
        // The helper goes before the tree it works in is removed.
        helper_.reset();
        // Daemons started on demand, the one the registration names and any a client started
        // after it, before their directories go: one that finds them gone would serve from the
        // shared fallback for ever.
        endDescendants();
        fs::remove_all(base_);
    }

    fs::path home() const { return base_ / "user" / "home"; }
    fs::path runtime() const { return base_ / "user" / "xdg"; }
    // With kUser 65534 this is portcull/Tandrel/user_65534 under base_, readable by the test
    // because it runs as root.
    fs::path userDirectory() const { return base_ / "portcull" / "Tandrel" / ("user_" + std::to_string(kUser)); }
    fs::path pidFile() const { return runtime() / "tandrel" / (std::string(kLabel) + ".pid"); }
    // Where a daemon a client started writes its output.
    fs::path startedDaemonLog() const { return runtime() / "tandrel" / (std::string(kLabel) + ".log"); }

    // Replaces the whole settings file, so a call that omits dnssd sets it back to true. The file
    // is handed to kUser here because a test may call this after SetUp's chownTree.
    void setPrewarmingDelay(std::int64_t seconds, bool dnssd = true) {
        PlistValue::Dictionary settings{{"hostDeviceDiscoveryPrewarmingDelay", PlistValue(seconds)},
                                        {"hostAllowDnssdDeviceDiscovery", PlistValue(dnssd)}};
        auto path = home() / ".config" / "tandrel" / "defaults" / "com.quorvel.tandrel.plist";
        Bytes data = writeBinaryPropertyList(PlistValue(settings));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        ::chown(path.c_str(), kUser, kUser);
    }

    // A failed assertion returns from this method only; the calling test goes on unless it checks
    // HasFatalFailure.
    void startHelper() {
        helper_ = std::make_unique<ChildProcess>(std::vector<std::string>{HELPER_PROGRAM});
        auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
        ASSERT_TRUE(socket.ok());
        // The bound stops only a hang: a start is slow on a loaded machine.
        ASSERT_TRUE(waitForListener(socket.value(), std::chrono::seconds(120)))
            << "the storage helper did not take connections at " << socket.value();
    }

    // A program run as the daemon's user; its standard error joins its output.
    std::unique_ptr<ChildProcess> asUser(std::vector<std::string> argv) const {
        // The second exec replaces the shell, so the child's pid is that of the program itself and
        // signals reach it directly. Clearing the groups drops root's supplementary ones, which a
        // change of uid and gid alone would keep.
        std::string command = "exec 2>&1; exec setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                              " --clear-groups";
        // Quoting keeps spaces and dollar signs literal: {"show", "a b"} becomes 'show' 'a b'. An
        // argument must not itself contain a single quote.
        for (auto& a : argv) command += " '" + a + "'";
        return std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", command});
    }
    // Empty when the file is missing, holds no number, or holds zero or less, values that kill
    // would take for process groups. A returned pid is only what the file says, not proof that the
    // process still runs.
    std::optional<pid_t> daemonPid() const {
        std::ifstream in(pidFile());
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return std::nullopt;
        return static_cast<pid_t>(pid);
    }

    fs::path base_;
    std::unique_ptr<ChildProcess> helper_;
};

}  // namespace tandrel::test
