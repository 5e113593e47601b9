#pragma once

#include <optional>
#include <variant>

#include "platform/Error.hpp"

namespace tandrel {
// The client messages have a PairingOutcome of their own; code that sees both names this one
// controlchannel::PairingOutcome.
inline namespace controlchannel {

// What a pairing-outcome handler hears about a pairing attempt.
struct PairingOutcome {
    struct failure {
        Error _0;
    };
    // The host must enter the PIN the device shows.
    struct challenge {
        bool lastAttemptIncorrect = false;
        std::optional<int> throttleSeconds;
    };
    struct success {};
    struct awaitingUserConsent {};

    using Value = std::variant<failure, challenge, success, awaitingUserConsent>;

    PairingOutcome(Value v) : value(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    PairingOutcome(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    Value value;
};

}  // namespace controlchannel
}  // namespace tandrel
