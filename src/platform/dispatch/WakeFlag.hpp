#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tandrel {

// Set once by one thread, waited for by another: one futex wake at most, none when the waiter
// is not asleep yet. A mutex and condition variable cost a third call whenever they meet.
class WakeFlag {
public:
    void set();
    bool isSet() const { return state_.load(std::memory_order_acquire) == kSet; }
    // False when the timeout passed first.
    bool waitFor(std::chrono::nanoseconds timeout);
    void wait();
    // Clears a set flag for another round; only while nobody can set it.
    void reset() { state_.store(kClear, std::memory_order_relaxed); }

private:
    static constexpr std::uint32_t kClear = 0, kSleeping = 1, kSet = 2;
    std::atomic<std::uint32_t> state_{kClear};
};

}  // namespace tandrel
