#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::test {

// A value that one thread sets and another waits for, with a deadline so nothing hangs.
template <class T>
class Promise {
public:
    void set(T v) {
        std::lock_guard<std::mutex> g(m_);
        if (!v_) v_.emplace(std::move(v));
        cv_.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, timeout, [&] { return v_.has_value(); });
        return v_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<T> v_;
};

inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

// Waits until a service takes connections on its socket at `path`: the file alone may be there
// before the service listens. The probe connection is closed at once, as a client that gives up.
inline bool waitForListener(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return waitUntil([&] {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return accepted;
    }, timeout);
}

inline bool isRoot() { return geteuid() == 0; }

// Every process below this one. This kernel keeps no list of a process's
// children, so the parent links of all processes are read.
inline std::vector<pid_t> descendants() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The name in parentheses may hold spaces: the state and parent follow the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', close + 2) + 1));
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found{::getpid()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto [from, to] = children.equal_range(found[i]);
        for (auto it = from; it != to; ++it) found.push_back(it->second);
    }
    found.erase(found.begin());
    return found;
}

// Its name, or empty once it has ended (a zombie included).
inline std::string runningProcessName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
        return {};
    return stat.substr(open + 1, close - open - 1);
}

// Kills and reaps every process below this one, including what they started
// detached (the test process is a subreaper: orphans come back to it), and returns the names of
// those it ended. A test calls it before removing the directories its processes use: one still
// starting would otherwise fall back to a shared directory and serve there for ever.
inline std::vector<std::string> endDescendants() {
    std::vector<std::string> ended;
    std::vector<pid_t> signalled;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        auto all = descendants();
        if (all.empty()) break;
        for (pid_t pid : all) {
            const auto name = runningProcessName(pid);
            if (::kill(pid, SIGKILL) != 0 || name.empty() || std::find(signalled.begin(), signalled.end(), pid) != signalled.end())
                continue;
            signalled.push_back(pid);
            ended.push_back(name + " (" + std::to_string(pid) + ")");
        }
        bool reaped = false;
        for (pid_t pid : all) reaped |= ::waitpid(pid, nullptr, 0) == pid;
        // The rest are grandchildren, dying or handed to us as their parents die.
        if (!reaped) ::usleep(2000);
    }
    return ended;
}

// The input of this program's sweeper (Sweep.hpp), or -1 when it has none.
inline int& sweepRecord() {
    static int fd = -1;
    return fd;
}
// Names what the sweeper removes or ends when this program ends, killed or not ("dir", a path).
inline void recordForSweep(const std::string& kind, const std::string& what) {
    if (sweepRecord() < 0) return;
    const std::string line = kind + " " + what + "\n";
    // One write of less than a pipe's atomic size: lines of threads never interleave.
    [[maybe_unused]] auto written = ::write(sweepRecord(), line.data(), line.size());
}

// A new empty directory below the temporary folder, named after `name`; removed by the sweeper
// if the test that made it is killed before it does.
inline std::filesystem::path makeTempDirectory(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    recordForSweep("dir", pattern);
    return pattern;
}

// Keeps every thread of the process, and each one they start, on `count` CPUs while it lives,
// as on a small machine; the threads get their own masks back afterwards. Tests run side by
// side: while there are enough CPUs, each takes CPUs no other pinned test has, since hundreds of
// runnable threads of two tests on one CPU make each wait seconds for its turn.
class PinnedToCores {
public:
    explicit PinnedToCores(int count) {
        CPU_ZERO(&mask_);
        cpu_set_t all;
        CPU_ZERO(&all);
        if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
        if (cpus.empty()) return;
        const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 1)), cpus.size());
        const std::size_t blocks = cpus.size() / width;
        std::size_t chosen = static_cast<std::size_t>(::getpid()) % blocks;
        for (std::size_t i = 0; i < blocks; ++i) {
            const std::size_t block = (chosen + i) % blocks;
            if (claim(cpus, block * width, width)) {
                chosen = block;
                break;
            }
        }
        for (std::size_t k = 0; k < width; ++k) CPU_SET(cpus[chosen * width + k], &mask_);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            cpu_set_t own;
            if (::sched_getaffinity(tid, sizeof own, &own) != 0) continue;
            if (::sched_setaffinity(tid, sizeof mask_, &mask_) == 0) saved_.emplace_back(tid, own);
        }
    }
    ~PinnedToCores() {
        for (auto& [tid, mask] : saved_) ::sched_setaffinity(tid, sizeof mask, &mask);
        for (int fd : claims_) ::close(fd);
    }
    PinnedToCores(const PinnedToCores&) = delete;
    PinnedToCores& operator=(const PinnedToCores&) = delete;
    int cpus() const { return CPU_COUNT(&mask_); }

private:
    // A claim is a bound abstract socket: the kernel lets one process bind a name, and frees it
    // when the process ends, however it ends.
    bool claim(const std::vector<int>& cpus, std::size_t from, std::size_t width) {
        std::vector<int> taken;
        for (std::size_t k = 0; k < width; ++k) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            const std::string name = "tandrel-test-cpu-" + std::to_string(cpus[from + k]);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
                ::close(fd);
                break;
            }
            taken.push_back(fd);
        }
        if (taken.size() == width) {
            claims_.insert(claims_.end(), taken.begin(), taken.end());
            return true;
        }
        for (int fd : taken) ::close(fd);
        return false;
    }

    cpu_set_t mask_;
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
    std::vector<int> claims_;
};

class PinnedToTwoCores : public PinnedToCores {
public:
    PinnedToTwoCores() : PinnedToCores(2) {}
};

}  // namespace tandrel::test
