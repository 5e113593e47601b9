/*
 * Codes responses by case name through the helpers in CaseCoding.hpp and turns a failure into a
 * response the peer can read. The cases without field functions, remoteUnlock and success, are
 * coded by name alone. Errors have two forms, error and errorExtended, and errorFor picks between
 * them by the peer's protocol version.
 */
#include "shared/controlchannel/ControlChannelResponse.hpp"

#include <memory>

#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

void ControlChannelResponse::handshake::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelResponse::handshake ControlChannelResponse::handshake::decodeFields(const Decoder& d) {
    return {d.decode<HandshakeResponse>("_0")};
}

void ControlChannelResponse::peerInfo::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelResponse::peerInfo ControlChannelResponse::peerInfo::decodeFields(const Decoder& d) {
    return {d.decode<PeerDeviceInfo>("_0")};
}

// The port is written every time; the other three keys appear only when their values are set, so a
// reader must cope with their absence.
void ControlChannelResponse::createListener::encodeFields(Encoder& e) const {
    e.encode("port", port);
    e.encodeIfPresent("udpPort", udpPort);
    e.encodeIfPresent("udpPSK", udpPSK);
    e.encodeIfPresent("devicePublicKey", devicePublicKey);
}

ControlChannelResponse::createListener ControlChannelResponse::createListener::decodeFields(const Decoder& d) {
    return {
        d.decode<std::uint16_t>("port"),
        d.decodeIfPresent<std::uint16_t>("udpPort"),
        d.decodeIfPresent<Bytes>("udpPSK"),
        d.decodeIfPresent<Bytes>("devicePublicKey"),
    };
}

void ControlChannelResponse::createRemoteUnlockKey::encodeFields(Encoder& e) const { e.encode("hostKey", hostKey); }

ControlChannelResponse::createRemoteUnlockKey ControlChannelResponse::createRemoteUnlockKey::decodeFields(
    const Decoder& d) {
    return {d.decode<Bytes>("hostKey")};
}

// Holds the channel's own error type, whereas errorExtended below holds a wrapper that can be made
// from any Error.
void ControlChannelResponse::error::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelResponse::error ControlChannelResponse::error::decodeFields(const Decoder& d) {
    return {d.decode<ControlChannelConnectionError>("_0")};
}

void ControlChannelResponse::errorExtended::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelResponse::errorExtended ControlChannelResponse::errorExtended::decodeFields(const Decoder& d) {
    return {d.decode<TandrelErrorCodingWrapper>("_0")};
}

std::string_view ControlChannelResponse::caseName() const { return detail::caseNameOf(value); }

void ControlChannelResponse::encode(Encoder& e) const { detail::encodeCases(e, value); }

ControlChannelResponse ControlChannelResponse::decode(const Decoder& d) { return {detail::decodeCases<Value>(d)}; }

// Tries three forms in order: the extended one, the channel error as it is, and a channel error
// around the original. A peer at version 12 gets errorExtended; one at 11, or at the built-in
// minimum of 8, gets error.
ControlChannelResponse ControlChannelResponse::errorFor(const Error& err,
                                                        const ControlChannelConnectionWireProtocolVersion& peerVersion) {
    // The version is tested first, so even a channel error travels as errorExtended to a peer that
    // supports it.
    if (peerVersion.supportsArbitraryErrorResponses()) return {errorExtended{TandrelErrorCodingWrapper(err)}};
    // An error that converts to a channel error is sent directly, which keeps its own code instead
    // of hiding it under unknownError.
    if (auto channelError = ControlChannelConnectionError::from(err)) return {error{std::move(*channelError)}};
    // The original is copied into shared storage because err is only a reference, and the response
    // may outlive the object it refers to.
    return {error{ControlChannelConnectionError(ControlChannelConnectionError::Code::unknownError,
                                                ControlChannelConnectionError::Message::byDefault(), std::nullopt,
                                                std::nullopt, std::make_shared<const Error>(err))}};
}

}  // namespace tandrel
