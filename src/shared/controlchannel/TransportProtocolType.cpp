/*
 * Maps transport types to their coded text and back, and codes the record that names a host
 * process. The text table in rawValue serves both directions, since the reverse lookup searches
 * it.
 */
#include "shared/controlchannel/TransportProtocolType.hpp"

namespace tandrel {

std::string_view rawValue(TransportProtocolType type) {
    switch (type) {
    case TransportProtocolType::udp: return "udp";
    case TransportProtocolType::quic: return "quic";
    case TransportProtocolType::tcp: return "tcp";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer; it
    // then codes as tcp.
    return "tcp";
}

std::optional<TransportProtocolType> transportProtocolTypeFromRawValue(std::string_view text) {
    // A new transport needs an entry in this list as well as in the switch, or its text would be
    // written but refused on reading.
    for (auto t : {TransportProtocolType::udp, TransportProtocolType::quic, TransportProtocolType::tcp})
        if (rawValue(t) == text) return t;
    return std::nullopt;
}

void Coding<TransportProtocolType>::encode(Encoder& e, TransportProtocolType v) { e.encode(std::string(rawValue(v))); }

TransportProtocolType Coding<TransportProtocolType>::decode(const Decoder& d) {
    auto text = d.decode<std::string>();
    auto type = transportProtocolTypeFromRawValue(text);
    if (!type)
        d.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize TransportProtocolType from invalid String value " + text);
    return *type;
}

std::string PeerConnectionInfo::description() const {
    return owningProcessName + "[" + std::to_string(owningPID) + "]";
}

void PeerConnectionInfo::encode(Encoder& e) const {
    e.encode("owningPID", owningPID);
    e.encode("owningProcessName", owningProcessName);
}

PeerConnectionInfo PeerConnectionInfo::decode(const Decoder& d) {
    d.expectObject();
    // Both keys are required, so a missing one fails the decode instead of leaving the default id
    // 0 or an empty name.
    PeerConnectionInfo info;
    info.owningPID = d.decode<std::int32_t>("owningPID");
    info.owningProcessName = d.decode<std::string>("owningProcessName");
    return info;
}

}  // namespace tandrel
