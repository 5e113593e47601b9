/*
 * Codes the envelope as three keys for sender, number and message, with the message coded by case
 * name. A plain message nests a whole ControlChannelMessage, while streamEncrypted holds only
 * bytes. Nothing here seals or opens those bytes, so decoding an envelope does not yet reveal what
 * a sealed message contains.
 */
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

using Envelope = ControlChannelMessageEnvelope;

void Envelope::Message::streamEncrypted::encodeFields(Encoder& e) const { e.encode("_0", _0); }

Envelope::Message::streamEncrypted Envelope::Message::streamEncrypted::decodeFields(const Decoder& d) {
    return {d.decode<Bytes>("_0")};
}

void Envelope::Message::plain::encodeFields(Encoder& e) const { e.encode("_0", _0); }

Envelope::Message::plain Envelope::Message::plain::decodeFields(const Decoder& d) {
    return {d.decode<ControlChannelMessage>("_0")};
}

std::string_view Envelope::Message::caseName() const { return detail::caseNameOf(value); }

void Envelope::Message::encode(Encoder& e) const { detail::encodeCases(e, value); }

Envelope::Message Envelope::Message::decode(const Decoder& d) { return {detail::decodeCases<Value>(d)}; }

// Tests for host alone; any other peer type is shown as "Device-".
std::string Envelope::identifierDescription() const {
    return std::string(originatedBy == ControlChannelConnectionPeerType::host ? "Host-" : "Device-") +
           std::to_string(sequenceNumber);
}

void Envelope::encode(Encoder& e) const {
    e.encode("originatedBy", originatedBy);
    e.encode("sequenceNumber", sequenceNumber);
    e.encode("message", message);
}

Envelope Envelope::decode(const Decoder& d) {
    d.expectObject();
    // Braced initializers run from left to right, so the sender and number are decoded before the
    // message, and a bad sender is reported first.
    return Envelope{
        d.decode<ControlChannelConnectionPeerType>("originatedBy"),
        d.decode<std::uint64_t>("sequenceNumber"),
        d.decode<Message>("message"),
    };
}

}  // namespace tandrel
