#include "platform/dispatch/WakeFlag.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tandrel {

namespace {

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

}  // namespace

void WakeFlag::set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

bool WakeFlag::waitFor(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == kSet) return true;
        if (s == kClear && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) return isSet();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        // Returns at once when set meanwhile (the word is no longer kSleeping), on a wake, a
        // signal or the timeout; the loop tells them apart.
        futexWait(state_, kSleeping, &relative);
    }
}

void WakeFlag::wait() {
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == kSet) return;
        if (s == kClear && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
        futexWait(state_, kSleeping, nullptr);
    }
}

}  // namespace tandrel
