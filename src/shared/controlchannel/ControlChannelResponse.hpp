#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"
#include "shared/controlchannel/Handshake.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

namespace tandrel {

// A device's answer to one control-channel request.
struct ControlChannelResponse {
    struct handshake {
        static constexpr std::string_view caseName = "handshake";
        HandshakeResponse _0;
        void encodeFields(Encoder& e) const;
        static handshake decodeFields(const Decoder& d);
    };
    struct peerInfo {
        static constexpr std::string_view caseName = "peerInfo";
        PeerDeviceInfo _0;
        void encodeFields(Encoder& e) const;
        static peerInfo decodeFields(const Decoder& d);
    };
    struct createListener {
        static constexpr std::string_view caseName = "createListener";
        std::uint16_t port = 0;
        std::optional<std::uint16_t> udpPort;
        std::optional<Bytes> udpPSK;
        // Optional on the wire; whoever needs the key fails when it is absent.
        std::optional<Bytes> devicePublicKey;
        void encodeFields(Encoder& e) const;
        static createListener decodeFields(const Decoder& d);
    };
    struct createRemoteUnlockKey {
        static constexpr std::string_view caseName = "createRemoteUnlockKey";
        Bytes hostKey;
        void encodeFields(Encoder& e) const;
        static createRemoteUnlockKey decodeFields(const Decoder& d);
    };
    struct remoteUnlock {
        static constexpr std::string_view caseName = "remoteUnlock";
    };
    struct error {
        static constexpr std::string_view caseName = "error";
        ControlChannelConnectionError _0;
        void encodeFields(Encoder& e) const;
        static error decodeFields(const Decoder& d);
    };
    struct success {
        static constexpr std::string_view caseName = "success";
    };
    struct errorExtended {
        static constexpr std::string_view caseName = "errorExtended";
        TandrelErrorCodingWrapper _0;
        void encodeFields(Encoder& e) const;
        static errorExtended decodeFields(const Decoder& d);
    };

    using Value = std::variant<handshake, peerInfo, createListener, createRemoteUnlockKey, remoteUnlock, error,
                               success, errorExtended>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlChannelResponse(Case&& c) : value(std::forward<Case>(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    std::string_view caseName() const;

    // The answer to a request that failed. Peers that take any error get it unchanged in
    // errorExtended; older peers (and peers whose version is not known yet, passed as
    // minimumSupported) get the channel's own error, into which any other error is wrapped.
    static ControlChannelResponse errorFor(const Error& error,
                                           const ControlChannelConnectionWireProtocolVersion& peerVersion);

    void encode(Encoder& e) const;
    static ControlChannelResponse decode(const Decoder& d);

    Value value;
};

}  // namespace tandrel
