#pragma once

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
#include <cstring>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// A new empty directory below the temporary folder, named after `name`.
inline std::filesystem::path makeTempDirectory(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Keeps every thread of the process, and each one they start, on `count` CPUs while it lives,
// as on a small machine; the threads get their own masks back afterwards.
class PinnedToCores {
public:
    explicit PinnedToCores(int count) {
        CPU_ZERO(&mask_);
        cpu_set_t all;
        CPU_ZERO(&all);
        if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &mask_), ++taken;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            cpu_set_t own;
            if (::sched_getaffinity(tid, sizeof own, &own) != 0) continue;
            if (::sched_setaffinity(tid, sizeof mask_, &mask_) == 0) saved_.emplace_back(tid, own);
        }
    }
    ~PinnedToCores() {
        for (auto& [tid, mask] : saved_) ::sched_setaffinity(tid, sizeof mask, &mask);
    }
    PinnedToCores(const PinnedToCores&) = delete;
    PinnedToCores& operator=(const PinnedToCores&) = delete;
    int cpus() const { return CPU_COUNT(&mask_); }

private:
    cpu_set_t mask_;
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

class PinnedToTwoCores : public PinnedToCores {
public:
    PinnedToTwoCores() : PinnedToCores(2) {}
};

}  // namespace tandrel::test
