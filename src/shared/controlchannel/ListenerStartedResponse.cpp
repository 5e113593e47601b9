/*
 * Codes a listener's description and a single sealed byte string as keyed records; the optional
 * UDP fields are left out when absent and come back absent.
 */
#include "shared/controlchannel/ListenerStartedResponse.hpp"

namespace tandrel {

void ListenerStartedResponse::encode(Encoder& e) const {
    e.encode("port", port_);
    e.encodeIfPresent("udpPort", udpPort_);
    e.encodeIfPresent("udpPSK", udpPSK_);
    e.encode("deviceRawPublicKey", deviceRawPublicKey_);
}

ListenerStartedResponse ListenerStartedResponse::decode(const Decoder& d) {
    d.expectObject();
    // Reading three fields into locals fixes their order, since function arguments are evaluated
    // in no set order; the key is read last.
    auto port = d.decode<std::uint16_t>("port");
    auto udpPort = d.decodeIfPresent<std::uint16_t>("udpPort");
    auto udpPSK = d.decodeIfPresent<Bytes>("udpPSK");
    return ListenerStartedResponse(port, udpPort, std::move(udpPSK), d.decode<Bytes>("deviceRawPublicKey"));
}

void StreamEncryptedMessage::encode(Encoder& e) const { e.encode("encryptedData", encryptedData_); }

StreamEncryptedMessage StreamEncryptedMessage::decode(const Decoder& d) {
    d.expectObject();
    return StreamEncryptedMessage(d.decode<Bytes>("encryptedData"));
}

}  // namespace tandrel
