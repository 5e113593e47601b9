/*
 * Models an event as a variant of small case structs, so a value holds one kind of event together
 * with just that kind's payload. The static caseName of a case serves both as its key in the coded
 * form and as the text caseName() returns. Code builds an event from a case struct, reads it back
 * through as(), and codes it with encode and decode.
 */
#pragma once

#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/PairingData.hpp"
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

namespace tandrel {

// The control-channel messages that expect no answer.
struct ControlChannelEvent {
    struct pairingData {
        static constexpr std::string_view caseName = "pairingData";
        PairingData _0;
        void encodeFields(Encoder& e) const;
        static pairingData decodeFields(const Decoder& d);
    };
    // With no field functions, this fails the HasFields test and is coded by name only. A field
    // added here would be lost in coding unless encodeFields and decodeFields were added with it.
    struct pairingRejected {
        static constexpr std::string_view caseName = "pairingRejected";
    };
    struct pairVerifyFailed {
        static constexpr std::string_view caseName = "pairVerifyFailed";
    };
    struct ping {
        static constexpr std::string_view caseName = "ping";
    };
    struct awaitingUserConsent {
        static constexpr std::string_view caseName = "awaitingUserConsent";
    };
    struct pairingRejectedWithError {
        static constexpr std::string_view caseName = "pairingRejectedWithError";
        TandrelErrorCodingWrapper wrappedError;
        void encodeFields(Encoder& e) const;
        static pairingRejectedWithError decodeFields(const Decoder& d);
    };
    struct unpair {
        static constexpr std::string_view caseName = "unpair";
    };

    using Value = std::variant<pairingData, pairingRejected, pairVerifyFailed, ping, awaitingUserConsent,
                               pairingRejectedWithError, unpair>;

    // Implicit, so a case struct can be passed where an event is expected. It also accepts a whole
    // Value, which is how decode builds its result.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlChannelEvent(Case&& c) : value(std::forward<Case>(c)) {}

    // Gives null when another case is held. The pointer leads into this object, so it must not
    // outlive the object or a change of its value.
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    std::string_view caseName() const;

    void encode(Encoder& e) const;
    static ControlChannelEvent decode(const Decoder& d);

    // Coding goes by case name and not by index, so reordering the alternatives leaves the coded
    // form unchanged.
    Value value;
};

}  // namespace tandrel
