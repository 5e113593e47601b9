#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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

inline bool isRoot() { return geteuid() == 0; }

// A new empty directory below the temporary folder, named after `name`.
inline std::filesystem::path makeTempDirectory(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace tandrel::test
