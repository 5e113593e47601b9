// Linked into every test program: whatever a test leaves running or named is ended when the
// program ends, even what a client of the test started on demand in a session of its own, and
// even when the program is killed (the sweeper of Sweep.hpp outlives it).

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Sweep.hpp"
#include "TestSupport.hpp"

namespace tandrel::test {
namespace {

class TestProcessGuard : public ::testing::Environment {
public:
    void SetUp() override {
        if (sweep_) return;
        sweep_ = std::make_unique<Sweep>();
        if (sweep_->start()) {
            // The network namespaces this program names (NetNamespace: "tnd", the pid, "x", a
            // counter), with whatever still runs in them.
            sweep_->add("netns-prefix", "tnd" + std::to_string(::getpid() % 100000) + "x");
            // What the tests start ends with the program even when it is killed: what double
            // forks, or was started by a bus, or outlived its parent, stays in the cgroup.
            if (isRoot()) {
                group_ = sweep_->makeCgroup("tandrel-tests-" + std::to_string(::getpid()));
                home_ = Sweep::currentCgroup();
                if (!group_.empty() && !Sweep::enterCgroup(group_)) group_.clear();
            }
        }
        // Per-user services of tests that name no runtime folder would otherwise share the
        // fallback one in /tmp with every other test program, and leave their files there.
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            runtime_ = makeTempDirectory("tandrel-tests");
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        }
        // Orphans of our descendants come to us, not to init, so that endDescendants finds them.
        // After the sweeper started: it must not be one of them.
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
        // Out of the cgroup the sweeper kills.
        if (!group_.empty()) Sweep::enterCgroup(home_);
        if (sweep_) sweep_->finish();
    }

private:
    std::unique_ptr<Sweep> sweep_;
    std::string group_, home_;
    std::filesystem::path runtime_;
};

[[maybe_unused]] const bool registered = (::testing::AddGlobalTestEnvironment(new TestProcessGuard), true);

}  // namespace
}  // namespace tandrel::test
