#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tandrel {

// Wrong-PIN accounting of the device side, shared by every pair-setup session of the process:
// a few free wrong PINs, then a back-off that doubles with each further wrong PIN. Attempts
// made during a back-off are refused and not counted.
class PairingAttemptLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        unsigned freeWrongAttempts = 3;
        std::chrono::seconds initialBackOff{5};
        std::chrono::seconds maximumBackOff{300};
        unsigned maximumAttemptsPerSession = 10;
    };

    PairingAttemptLimiter();
    explicit PairingAttemptLimiter(Limits limits, Clock clock = nullptr);

    static std::shared_ptr<PairingAttemptLimiter> shared();

    const Limits& limits() const { return limits_; }

    // Seconds left of the current back-off (rounded up), or nothing when an attempt may be made.
    std::optional<std::uint32_t> backOffRemaining() const;
    void recordWrongAttempt();
    void recordSuccess();

private:
    Limits limits_;
    Clock clock_;
    mutable std::mutex lock_;
    unsigned wrongAttempts_ = 0;
    std::optional<std::chrono::steady_clock::time_point> backOffUntil_;
};

}  // namespace tandrel
