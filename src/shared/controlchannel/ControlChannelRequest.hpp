/*
 * Models a request as a variant of case structs, with the payload, if there is one, stored in the
 * case itself. The names matter beyond this type: they are the keys in the coded form, and most
 * requests share their name with a case of ControlChannelResponse. A request holds no identifier;
 * the envelope around it supplies the number that the response refers to.
 */
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/Handshake.hpp"
#include "shared/controlchannel/TransportProtocolType.hpp"

namespace tandrel {

// What a host asks of a device; the device answers each with one ControlChannelResponse.
struct ControlChannelRequest {
    struct handshake {
        static constexpr std::string_view caseName = "handshake";
        HandshakeRequest _0;
        void encodeFields(Encoder& e) const;
        static handshake decodeFields(const Decoder& d);
    };
    // Carries nothing to the device; the response case of the same name holds the data.
    struct peerInfo {
        static constexpr std::string_view caseName = "peerInfo";
    };
    // An absent optional means the sender left the field out, which the receiver can tell apart
    // from a value that was sent.
    struct createListener {
        static constexpr std::string_view caseName = "createListener";
        Bytes key;
        std::optional<TransportProtocolType> transportProtocolType;
        std::optional<std::vector<PeerConnectionInfo>> peerConnectionsInfo;
        void encodeFields(Encoder& e) const;
        static createListener decodeFields(const Decoder& d);
    };
    // Unlike the other requests, this one has no response case of its own name.
    struct cancelPairSetup {
        static constexpr std::string_view caseName = "cancelPairSetup";
    };
    // Has no payload, while the response of the same name returns a hostKey.
    struct createRemoteUnlockKey {
        static constexpr std::string_view caseName = "createRemoteUnlockKey";
    };
    struct remoteUnlock {
        static constexpr std::string_view caseName = "remoteUnlock";
        Bytes key;
        void encodeFields(Encoder& e) const;
        static remoteUnlock decodeFields(const Decoder& d);
    };

    using Value = std::variant<handshake, peerInfo, createListener, cancelPairSetup, createRemoteUnlockKey,
                               remoteUnlock>;

    // Takes a case struct or a whole Value, by copy or by move. The constraint drops this
    // constructor for types the variant cannot be built from.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlChannelRequest(Case&& c) : value(std::forward<Case>(c)) {}

    // Gives null for every case but the one held, so a handler can try the cases in turn.
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    std::string_view caseName() const;

    void encode(Encoder& e) const;
    static ControlChannelRequest decode(const Decoder& d);

    Value value;
};

}  // namespace tandrel
