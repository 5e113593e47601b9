#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "platform/Error.hpp"
#include "platform/coding/Coding.hpp"

namespace tandrel {
// The control channel has a PairingOutcome of its own; the inline namespace keeps the two
// apart in the library, where one name for both would let either's code run on the other.
inline namespace clientmessages {

// The progress of one pairing attempt. Coded as "raw" (the kind) plus the kind's keys.
struct PairingOutcome {
    struct failure {
        Error error;
    };
    // The device asks for a PIN.
    struct challenge {
        bool lastAttemptIncorrect = false;
        std::optional<std::int64_t> throttleSeconds;
    };
    struct success {};
    struct awaitingUserConsent {};
    using Value = std::variant<failure, challenge, success, awaitingUserConsent>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    PairingOutcome(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    void encode(Encoder& e) const;
    static PairingOutcome decode(const Decoder& d);

    Value value;
};

}  // namespace clientmessages
}  // namespace tandrel
