#pragma once

// What the dispatch tests share: items that wait in numbers, a pids limit on this process, and
// a pool left without threads to lend.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "TestSupport.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WakeFlag.hpp"

namespace tandrel::dispatchtest {

using namespace std::chrono_literals;

// Each test runs pinned to one core and to two, as on small machines; 0 leaves it on every core
// it may use.
class OnCores : public ::testing::TestWithParam<int> {
protected:
    OnCores() {
        if (GetParam() > 0) pinned_.emplace(GetParam());
    }
    std::optional<test::PinnedToCores> pinned_;
};
inline const auto kOneAndTwoCores = ::testing::Values(1, 2);
inline std::string coresName(const ::testing::TestParamInfo<int>& info) { return info.param > 0 ? std::to_string(info.param) + "Cores" : "AllCores"; }

// Keeps the calling thread busy without blocking, as real work does.
inline void spin(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Many items wait on it at once; opening it ends every wait.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> g(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Items that each wait on one gate inside a BlockingScope, as items waiting for a reply do.
struct WaitsOnAGate {
    Gate gate;
    std::atomic<int> begun{0}, ended{0};

    static std::shared_ptr<WaitsOnAGate> start(int count) {
        auto w = std::make_shared<WaitsOnAGate>();
        for (int i = 0; i < count; ++i) {
            SerialQueue::create("gated")->async([w] {
                {
                    // Counted once the wait has lent the pool what it may.
                    SerialQueue::BlockingScope blocking;
                    w->begun.fetch_add(1);
                    w->gate.wait();
                }
                w->ended.fetch_add(1);
            });
        }
        return w;
    }
    // Until no further wait has begun for a while: as many as the pool could give threads.
    void waitUntilNoMoreBegin(int count) {
        int seen = -1;
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (begun.load() == count) return;
            const int now = begun.load();
            if (now == seen) return;
            seen = now;
            std::this_thread::sleep_for(300ms);
        }
    }
};

// The threads of this process now.
inline int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The most threads this process had at once while it was alive.
class ThreadPeak {
public:
    ThreadPeak() : sampler_([this] {
        while (!stop_.load()) {
            const int now = threadCount();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(1ms);
        }
    }) {}
    ~ThreadPeak() {
        stop_.store(true);
        sampler_.join();
    }
    int peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread sampler_;
};

// Undoes what a test changed outside the process before a stuck one ends it.
inline std::function<void()> beforeStuckExit;

[[noreturn]] inline void stopStuck(const std::string& what) {
    ADD_FAILURE() << what << "; the pool is stuck";
    std::fflush(nullptr);
    if (beforeStuckExit) beforeStuckExit();
    std::_Exit(1);  // its threads wait for ever: nothing else could run
}

// The pool's size.
inline int poolSize() { return static_cast<int>(SerialQueue::poolSize()); }

// The calling process in a pids cgroup of its own (v1 or v2) that allows it `more` tasks
// beyond those it has; moved back out and removed at the end.
class PidsLimit {
public:
    explicit PidsLimit(int more) {
        if (::geteuid() != 0) {
            why_ = "needs root to make a cgroup";
            return;
        }
        std::string controller;
        if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
            root_ = "/sys/fs/cgroup/pids";
            controller = "pids";
        } else if (readFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
            root_ = "/sys/fs/cgroup";
            writeFile(root_ + "/cgroup.subtree_control", "+pids");
        } else {
            why_ = "no pids cgroup controller on this machine";
            return;
        }
        // Where this process is now: the line of the controller (v1) or the unified one (v2).
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            const std::string names = line.substr(first + 1, second - first - 1);
            if (controller.empty() ? names.empty() : names == controller) home_ = root_ + line.substr(second + 1);
        }
        group_ = root_ + "/tandrel-dispatch-" + std::to_string(::getpid());
        std::error_code ec;
        if (home_.empty() || !std::filesystem::create_directory(group_, ec)) {
            why_ = "cannot make the cgroup " + group_ + (ec ? ": " + ec.message() : "");
            return;
        }
        if (!writeFile(group_ + "/cgroup.procs", std::to_string(::getpid()))) {
            why_ = "cannot move into " + group_;
            return;
        }
        moved_ = true;
        beforeStuckExit = [this] { leave(); };
        // Threads that have ended may still count in the group a while and leave room later: the
        // limit is set again until no more than `more` threads can be started.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (!writeFile(group_ + "/pids.max", std::to_string(std::stoi(readFile(group_ + "/pids.current")) + more))) {
                why_ = "cannot set pids.max in " + group_;
                return;
            }
            if (threadsThatStart(more + 1) <= more) return;
            std::this_thread::sleep_for(10ms);
        }
        why_ = "the limit of " + group_ + " never came into force";
    }
    ~PidsLimit() {
        beforeStuckExit = nullptr;
        leave();
    }
    PidsLimit(const PidsLimit&) = delete;
    PidsLimit& operator=(const PidsLimit&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    void lift() { writeFile(group_ + "/pids.max", "max"); }
    // Threads and processes the limit refused so far.
    int refused() const {
        const std::string events = readFile(group_ + "/pids.events");
        return events.rfind("max ", 0) == 0 ? std::stoi(events.substr(4)) : -1;
    }

private:
    // How many of `count` threads, each kept until all have been tried, the system starts.
    static int threadsThatStart(int count) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> started;
        try {
            while (static_cast<int>(started.size()) < count) started.emplace_back([released] { released.wait(); });
        } catch (const std::system_error&) {
        }
        release.set_value();
        for (auto& t : started) t.join();
        return static_cast<int>(started.size());
    }

    // Threads started or ending while the process moves may keep the group busy a moment.
    void leave() {
        if (group_.empty()) return;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (moved_) writeFile(home_ + "/cgroup.procs", std::to_string(::getpid()));
            if (::rmdir(group_.c_str()) == 0 || errno != EBUSY) return;
            std::this_thread::sleep_for(10ms);
        }
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        return text;
    }
    static bool writeFile(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }

    std::string why_, root_, home_, group_;
    bool moved_ = false;
};

// Bounds that only a reactor nobody serves, or work nobody runs, can reach.
inline constexpr auto kServed = 20s;

// Until the threads earlier work had lent the pool are gone (each stays a while once spare), so
// that the pool has its size and no more.
inline void waitForLentThreadsToLeave() {
    if (!test::waitUntil([] { return SerialQueue::lentThreads() == 0; }, 60s)) {
        stopStuck(std::to_string(SerialQueue::lentThreads()) + " lent threads never left");
    }
}

// Runs `item` on a queue of its own; true once it ended within the bound.
inline std::shared_ptr<WakeFlag> runItem(std::function<void()> item) {
    auto ended = std::make_shared<WakeFlag>();
    SerialQueue::create("item")->async([item = std::move(item), ended] {
        item();
        ended->set();
    });
    return ended;
}

// Where no thread can be lent: the system refuses them, or the pool is at its ceiling.
enum class Short { refused, atTheCeiling };
inline const char* name(Short s) { return s == Short::refused ? "threads refused" : "at the ceiling"; }

// All the pool's threads but `running` and one more (for the test's own wait) wait on a gate,
// running nothing, with no thread to be lent.
struct PoolWithoutThreads {
    std::unique_ptr<PidsLimit> limit;
    std::shared_ptr<WaitsOnAGate> gated;

    PoolWithoutThreads(Short where, int running) {
        SerialQueue::create("start")->sync([] {});
        waitForLentThreadsToLeave();
        int waits = poolSize() - 1 - running;
        if (where == Short::refused) {
            limit = std::make_unique<PidsLimit>(0);
            if (!limit->ok()) return;
        } else {
            waits += static_cast<int>(SerialQueue::kMaxLentThreads);
        }
        gated = WaitsOnAGate::start(waits);
        if (!test::waitUntil([&] { return gated->begun.load() == waits; }, 60s)) stopStuck(std::to_string(gated->begun.load()) + " gated waits began");
    }
    ~PoolWithoutThreads() {
        if (gated) gated->gate.open();
    }
    std::string why() const { return limit && !limit->ok() ? limit->why() : ""; }
};

}  // namespace tandrel::dispatchtest
