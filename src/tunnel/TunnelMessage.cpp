/*
 * Turns the handshake messages, and the address parameters nested in one of them, into keyed
 * fields and back. Encoding writes the tag and then only the fields of the alternative held;
 * decoding reads the tag first, and it alone decides which fields are read next. The keys and tag
 * strings are the format both peers share, so a change to one must be made in both directions and
 * on both sides.
 */
#include "tunnel/TunnelMessage.hpp"

#include "shared/util/AddressCoding.hpp"

namespace tandrel {

void TunnelInterfaceParameters::encode(Encoder& e) const {
    e.encode("address", address);
    e.encode("netmask", netmask);
    e.encode("mtu", mtu);
}

TunnelInterfaceParameters TunnelInterfaceParameters::decode(const Decoder& d) {
    TunnelInterfaceParameters p;
    p.address = d.decode<IPv6Address>("address");
    p.netmask = d.decode<IPv6Address>("netmask");
    p.mtu = d.decode<std::uint16_t>("mtu");
    return p;
}

std::optional<TunnelMessage::MessageType> TunnelMessage::messageTypeFromRawValue(std::string_view text) {
    if (text == "clientHandshakeRequest") return MessageType::clientHandshakeRequest;
    if (text == "serverHandshakeResponse") return MessageType::serverHandshakeResponse;
    return std::nullopt;
}

std::string_view TunnelMessage::rawValue(MessageType type) {
    return type == MessageType::clientHandshakeRequest ? "clientHandshakeRequest" : "serverHandshakeResponse";
}

TunnelMessage::MessageType TunnelMessage::type() const {
    // Relies on the order of the variant's alternatives: index 0 is the request, so swapping them
    // in the header would mislabel both messages.
    return v_.index() == 0 ? MessageType::clientHandshakeRequest : MessageType::serverHandshakeResponse;
}

std::string TunnelMessage::description() const {
    if (const auto* r = as<clientHandshakeRequest>()) return "clientHandshakeRequest(mtu: " + std::to_string(r->mtu) + ")";
    // The request was ruled out above, so this get finds the response; with a third alternative it
    // could throw std::bad_variant_access.
    const auto& s = std::get<serverHandshakeResponse>(v_);
    return "serverHandshakeResponse(clientParameters: (address: " + s.clientParameters.address.text() +
           ", netmask: " + s.clientParameters.netmask.text() + ", mtu: " + std::to_string(s.clientParameters.mtu) +
           "), serverAddress: " + s.serverAddress.text() + ", serverBCYPort: " + std::to_string(s.serverBCYPort) + ")";
}

void TunnelMessage::encode(Encoder& e) const {
    e.encode("type", std::string(rawValue(type())));
    if (const auto* r = as<clientHandshakeRequest>()) {
        e.encode("mtu", r->mtu);
        return;
    }
    const auto& s = std::get<serverHandshakeResponse>(v_);
    e.encode("clientParameters", s.clientParameters);
    e.encode("serverAddress", s.serverAddress);
    e.encode("serverBCYPort", s.serverBCYPort);
}

TunnelMessage TunnelMessage::decode(const Decoder& d) {
    auto text = d.decode<std::string>("type");
    auto type = messageTypeFromRawValue(text);
    // Tags match exactly, case included. The next line dereferences type, so fail must not return
    // here.
    if (!type) d.fail(DecodingError::Kind::dataCorrupted, "Cannot initialize MessageType from invalid String value " + text);
    if (*type == MessageType::clientHandshakeRequest) return clientHandshakeRequest{d.decode<std::uint16_t>("mtu")};
    serverHandshakeResponse s;
    s.clientParameters = d.decode<TunnelInterfaceParameters>("clientParameters");
    s.serverAddress = d.decode<IPv6Address>("serverAddress");
    s.serverBCYPort = d.decode<std::uint16_t>("serverBCYPort");
    return s;
}

}  // namespace tandrel
