#pragma once

// Values that callbacks hand to a waiting thread; nothing of the library's, so that client
// programs on its public interface alone can use it too.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tandrel::sim {

// Taken in the order put, each waited for at most a deadline.
template <class T>
class Inbox {
public:
    void put(T v) {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(std::move(v));
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(lock_);
        if (!changed_.wait_for(g, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

}  // namespace tandrel::sim
