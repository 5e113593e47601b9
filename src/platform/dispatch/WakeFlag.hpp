#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tandrel {

// Set once by one thread, waited for by others: one futex wake at most, none when no waiter is
// asleep yet. A mutex and condition variable cost a third call whenever they meet.
//
// Waited for on a pool thread inside a SerialQueue::BlockingScope, the wait lends the pool its
// thread for ready work whenever the pool can start no other (see SerialQueue).
class WakeFlag {
public:
    void set();
    bool isSet() const { return state_.load(std::memory_order_acquire) == kSet; }
    // False when the timeout passed first.
    bool waitFor(std::chrono::nanoseconds timeout);
    void wait();
    // Clears a set flag for another round; only while nobody can set it.
    void reset() { state_.store(kClear, std::memory_order_relaxed); }

    // For the pool, whose waits run ready work when it asks them to.
    enum class Woken { set, nudged, timedOut };
    // Wakes the waiter without setting the flag, unless it is set already.
    void nudge();
    // Ends when set, when nudged (the nudge is consumed), at the deadline, or early: the caller
    // looks again then.
    Woken waitOrNudge(const std::chrono::steady_clock::time_point* deadline);

private:
    bool plainWait(const std::chrono::steady_clock::time_point* deadline);

    // kSet alone, or kClear with the other bits.
    static constexpr std::uint32_t kClear = 0, kSleeping = 1, kSet = 2, kNudged = 4;
    std::atomic<std::uint32_t> state_{kClear};
};

// Defined with the pool: false, without waiting, unless the calling thread's wait helps it;
// else waits so and tells whether the flag was set before the deadline (none: no deadline).
bool waitHelpingThePool(WakeFlag& flag, const std::chrono::steady_clock::time_point* deadline, bool& setInTime);

}  // namespace tandrel
