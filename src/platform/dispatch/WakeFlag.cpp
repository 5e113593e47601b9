#include "platform/dispatch/WakeFlag.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace tandrel {

namespace {

// Every waiter: a flag may have more than one, a helping wait among them.
void futexWakeAll(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// False once the deadline has passed.
bool futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const std::chrono::steady_clock::time_point* deadline) {
    if (!deadline) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return true;
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    // Returns at once when the word changed meanwhile, on a wake, a signal or the timeout; the
    // callers' loops tell them apart.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
    return true;
}

}  // namespace

void WakeFlag::set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) & kSleeping) futexWakeAll(state_);
}

void WakeFlag::nudge() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet && !(s & kNudged)) {
        if (state_.compare_exchange_weak(s, s | kNudged, std::memory_order_acq_rel)) {
            if (s & kSleeping) futexWakeAll(state_);
            return;
        }
    }
}

WakeFlag::Woken WakeFlag::waitOrNudge(const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == kSet) return Woken::set;
        // Another waiter may still sleep: its mark stays.
        if (s & kNudged) {
            if (state_.compare_exchange_weak(s, s & ~kNudged, std::memory_order_acq_rel)) return Woken::nudged;
            continue;
        }
        if (!(s & kSleeping) && !state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
        if (!futexWait(state_, s | kSleeping, deadline)) return isSet() ? Woken::set : Woken::timedOut;
        // Woken by a nudge another waiter of the flag took, or for nothing: the caller looks
        // again either way.
        if (!isSet()) return Woken::nudged;
    }
}

bool WakeFlag::plainWait(const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == kSet) return true;
        if (!(s & kSleeping) && !state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
        if (!futexWait(state_, s | kSleeping, deadline)) return isSet();
    }
}

bool WakeFlag::waitFor(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool set = false;
    if (waitHelpingThePool(*this, &deadline, set)) return set;
    return plainWait(&deadline);
}

void WakeFlag::wait() {
    bool set = false;
    if (!waitHelpingThePool(*this, nullptr, set)) plainWait(nullptr);
}

}  // namespace tandrel
