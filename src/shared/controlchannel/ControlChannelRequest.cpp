/*
 * Codes requests through the helpers in CaseCoding.hpp, which put the case name outside and the
 * fields inside. Field functions exist only for the three cases that carry data; the other three
 * are known by name alone. The keys written by an encodeFields must match those read by its
 * decodeFields.
 */
#include "shared/controlchannel/ControlChannelRequest.hpp"

#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

void ControlChannelRequest::handshake::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelRequest::handshake ControlChannelRequest::handshake::decodeFields(const Decoder& d) {
    return {d.decode<HandshakeRequest>("_0")};
}

// The two optional fields are written only when set. An empty list of peer connections still
// counts as set, so it stays distinct from no list.
void ControlChannelRequest::createListener::encodeFields(Encoder& e) const {
    e.encode("key", key);
    e.encodeIfPresent("transportProtocolType", transportProtocolType);
    e.encodeIfPresent("peerConnectionsInfo", peerConnectionsInfo);
}

// Only the key is required. The values fill the struct by position, so a new member must be
// decoded at its own place in this list.
ControlChannelRequest::createListener ControlChannelRequest::createListener::decodeFields(const Decoder& d) {
    return {
        d.decode<Bytes>("key"),
        d.decodeIfPresent<TransportProtocolType>("transportProtocolType"),
        d.decodeIfPresent<std::vector<PeerConnectionInfo>>("peerConnectionsInfo"),
    };
}

void ControlChannelRequest::remoteUnlock::encodeFields(Encoder& e) const { e.encode("key", key); }

ControlChannelRequest::remoteUnlock ControlChannelRequest::remoteUnlock::decodeFields(const Decoder& d) {
    return {d.decode<Bytes>("key")};
}

std::string_view ControlChannelRequest::caseName() const { return detail::caseNameOf(value); }

void ControlChannelRequest::encode(Encoder& e) const { detail::encodeCases(e, value); }

ControlChannelRequest ControlChannelRequest::decode(const Decoder& d) { return {detail::decodeCases<Value>(d)}; }

}  // namespace tandrel
