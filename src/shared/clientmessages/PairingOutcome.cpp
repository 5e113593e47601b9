/*
 * Writes a pairing outcome as one flat object and reads it back: the string under "raw" picks the
 * alternative, and that alternative's fields sit beside it instead of in a nested object. Both
 * directions spell out the four strings and the field keys by hand, so a change on one side needs
 * the same change on the other.
 */
#include "shared/clientmessages/PairingOutcome.hpp"

#include "platform/coding/ErrorCoding.hpp"

namespace tandrel {

void PairingOutcome::encode(Encoder& e) const {
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, failure>) {
                e.encode("raw", std::string("failure"));
                e.encode("error", c.error);
            } else if constexpr (std::is_same_v<C, challenge>) {
                e.encode("raw", std::string("challenge"));
                e.encode("lastAttemptIncorrect", c.lastAttemptIncorrect);
                e.encodeIfPresent("throttleSeconds", c.throttleSeconds);
            } else if constexpr (std::is_same_v<C, success>) {
                e.encode("raw", std::string("success"));
            } else {
                // Reached by the one alternative not tested above. A new alternative in Value
                // would also land here and be written under this name, so give it its own branch
                // first.
                e.encode("raw", std::string("awaitingUserConsent"));
            }
        },
        value);
}

PairingOutcome PairingOutcome::decode(const Decoder& d) {
    auto raw = d.decode<std::string>("raw");
    if (raw == "success") return success{};
    if (raw == "awaitingUserConsent") return awaitingUserConsent{};
    if (raw == "failure") return failure{d.decode<Error>("error")};
    if (raw == "challenge") {
        bool last = d.decode<bool>("lastAttemptIncorrect");
        return challenge{last, d.decodeIfPresent<std::int64_t>("throttleSeconds")};
    }
    // A string such as "paused" matches no kind and ends here. The function has no return after
    // this call, so it relies on fail not coming back.
    d.nested("raw").fail(DecodingError::Kind::dataCorrupted, "Cannot initialize PairingOutcome from invalid String value " + raw);
}

}  // namespace tandrel
