/*
 * Counts wrong PINs and turns the count into a waiting time. A caller asks backOffRemaining()
 * before taking an attempt, since recordWrongAttempt() counts and extends the wait even while one
 * is running. The count does not fade with time; recordSuccess() clears it.
 */
#include "platform/NoDestructor.hpp"
#include "platform/pairing/PairingAttemptLimiter.hpp"

#include <algorithm>

namespace tandrel {

PairingAttemptLimiter::PairingAttemptLimiter() : PairingAttemptLimiter(Limits{}) {}

PairingAttemptLimiter::PairingAttemptLimiter(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<PairingAttemptLimiter> PairingAttemptLimiter::shared() {
    static const NoDestructor<std::shared_ptr<PairingAttemptLimiter>> limiter(std::make_shared<PairingAttemptLimiter>());
    return *limiter;
}

std::optional<std::uint32_t> PairingAttemptLimiter::backOffRemaining() const {
    std::lock_guard<std::mutex> g(lock_);
    if (!backOffUntil_) return std::nullopt;
    auto now = clock_();
    if (now >= *backOffUntil_) return std::nullopt;
    // Rounds up, so 4.2 seconds left reads as 5 and a running wait is not reported as 0.
    auto left = std::chrono::ceil<std::chrono::seconds>(*backOffUntil_ - now).count();
    return static_cast<std::uint32_t>(std::max<long long>(left, 1));
}

void PairingAttemptLimiter::recordWrongAttempt() {
    std::lock_guard<std::mutex> g(lock_);
    ++wrongAttempts_;
    if (wrongAttempts_ <= limits_.freeWrongAttempts) return;
    // The first paid attempt waits the initial back-off; each further one doubles it.
    unsigned doublings = std::min(wrongAttempts_ - limits_.freeWrongAttempts - 1, 30u);
    // With the default limits the 4th wrong PIN waits 5 s, the 5th 10 s, and the 10th would give 5
    // * 64 = 320 s, cut to 300. The bound of 30 doublings keeps the shift in range however high
    // the count goes.
    auto wait = limits_.initialBackOff * (1LL << doublings);
    if (wait > limits_.maximumBackOff) wait = limits_.maximumBackOff;
    backOffUntil_ = clock_() + wait;
}

void PairingAttemptLimiter::recordSuccess() {
    std::lock_guard<std::mutex> g(lock_);
    wrongAttempts_ = 0;
    backOffUntil_.reset();
}

}  // namespace tandrel
