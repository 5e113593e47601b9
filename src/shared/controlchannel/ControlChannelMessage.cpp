/*
 * Codes the choice between event, request and response, then leaves the payload to its own type,
 * so case names nest one inside the other. A ping, for example, sits under "ping" inside "_0"
 * inside "event".
 */
#include "shared/controlchannel/ControlChannelMessage.hpp"

#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

void ControlChannelMessage::event::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelMessage::event ControlChannelMessage::event::decodeFields(const Decoder& d) {
    return {d.decode<Event>("_0")};
}

void ControlChannelMessage::request::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelMessage::request ControlChannelMessage::request::decodeFields(const Decoder& d) {
    return {d.decode<Request>("_0")};
}

// The answer is the second field and therefore goes under "_1"; the first field has a key of its
// own, so no "_0" appears.
void ControlChannelMessage::response::encodeFields(Encoder& e) const {
    e.encode("forRequestIdentifier", forRequestIdentifier);
    e.encode("_1", _1);
}

// The values fill the struct by position, so their order must follow the members' declaration
// order.
ControlChannelMessage::response ControlChannelMessage::response::decodeFields(const Decoder& d) {
    return {d.decode<std::uint64_t>("forRequestIdentifier"), d.decode<Response>("_1")};
}

std::string_view ControlChannelMessage::caseName() const { return detail::caseNameOf(value); }

void ControlChannelMessage::encode(Encoder& e) const { detail::encodeCases(e, value); }

ControlChannelMessage ControlChannelMessage::decode(const Decoder& d) { return {detail::decodeCases<Value>(d)}; }

}  // namespace tandrel
