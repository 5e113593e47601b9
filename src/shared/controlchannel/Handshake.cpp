/*
 * Writes the two halves of the handshake as keyed records and reads them back. Each encode and its
 * decode share the same key strings, so a key changed in one must change in the other. Both
 * decoders check for an object before reading fields.
 */
#include "shared/controlchannel/Handshake.hpp"

namespace tandrel {

void HandshakeRequest::encode(Encoder& e) const {
    e.encode("wireProtocolVersion", wireProtocolVersion);
    e.encode("hostOptions", hostOptions);
}

HandshakeRequest HandshakeRequest::decode(const Decoder& d) {
    d.expectObject();
    return HandshakeRequest{
        d.decode<ControlChannelConnectionWireProtocolVersion::Ptr>("wireProtocolVersion"),
        d.decode<ControlChannelConnectionOptions::Host>("hostOptions"),
    };
}

void HandshakeResponse::encode(Encoder& e) const {
    e.encode("wireProtocolVersion", wireProtocolVersion);
    e.encode("minimumSupportedWireProtocolVersion", minimumSupportedWireProtocolVersion);
    e.encode("deviceOptions", deviceOptions);
    e.encodeIfPresent("peerDeviceInfo", peerDeviceInfo);
}

HandshakeResponse HandshakeResponse::decode(const Decoder& d) {
    d.expectObject();
    // Braces evaluate left to right, so the fields are read in this order and, when several are
    // bad, the first listed fails the decode.
    return HandshakeResponse{
        d.decode<ControlChannelConnectionWireProtocolVersion::Ptr>("wireProtocolVersion"),
        d.decode<ControlChannelConnectionWireProtocolVersion::Ptr>("minimumSupportedWireProtocolVersion"),
        d.decode<ControlChannelConnectionOptions::Device>("deviceOptions"),
        d.decodeIfPresent<PeerDeviceInfo>("peerDeviceInfo"),
    };
}

}  // namespace tandrel
