// Linked into every test program: whatever a test leaves running or named is ended when the
// program ends, even what a client of the test started on demand in a session of its own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.hpp"

extern char** environ;

namespace tandrel::test {
namespace {

// Deletes the network namespaces this program named (NetNamespace: "tnd", the pid, "x", a
// counter) with whatever still runs in them, once the program's end closes its input. It runs
// detached, so that a program killed for its time (with all its descendants) or crashed is
// swept as well.
constexpr const char* kNamespaceSweep = R"(
while read -r _; do :; done
for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
  case $ns in
    "tnd$1x"*) pids=$(ip netns pids "$ns" 2>/dev/null); [ -n "$pids" ] && kill -9 $pids 2>/dev/null
               ip netns del "$ns" 2>/dev/null ;;
  esac
done >/dev/null
)";

class TestProcessGuard : public ::testing::Environment {
public:
    void SetUp() override {
        // Per-user services of tests that name no runtime folder would otherwise share the
        // fallback one in /tmp with every other test program, and leave their files there.
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            runtime_ = makeTempDirectory("tandrel-tests");
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        }
        if (isRoot()) startSweep();
        // Orphans of our descendants come to us, not to init, so that endDescendants finds them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void TearDown() override {
        auto ended = endDescendants();
        if (!ended.empty()) {
            std::string names;
            for (auto& n : ended) names += " " + n;
            std::fprintf(stderr, "test program: ended what its tests left running:%s\n", names.c_str());
        }
        if (!runtime_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(runtime_, ec);
        }
        if (sweepInput_ < 0) return;
        ::close(sweepInput_);
        // Its output closes when it is done.
        pollfd p{sweepDone_, POLLIN, 0};
        char c;
        while (::poll(&p, 1, 60'000) == 1 && ::read(sweepDone_, &c, 1) > 0) {
        }
        ::close(sweepDone_);
    }

private:
    void startSweep() {
        int input[2], done[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(done, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, done[1], 1);
        const std::string tag = std::to_string(::getpid() % 100000);
        const char* argv[] = {"setsid", "-f", "sh", "-c", kNamespaceSweep, "sh", tag.c_str(), nullptr};
        pid_t starter = -1;
        const bool started = posix_spawnp(&starter, "setsid", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (started) ::waitpid(starter, nullptr, 0);
        ::close(input[0]);
        ::close(done[1]);
        if (!started) {
            ::close(input[1]);
            ::close(done[0]);
            return;
        }
        sweepInput_ = input[1];
        sweepDone_ = done[0];
    }

    std::filesystem::path runtime_;
    int sweepInput_ = -1;
    int sweepDone_ = -1;
};

[[maybe_unused]] const bool registered = (::testing::AddGlobalTestEnvironment(new TestProcessGuard), true);

}  // namespace
}  // namespace tandrel::test
