/*
 * Codes events by passing the variant to the helpers in CaseCoding.hpp, which use the case name as
 * key and the case's fields as its value. Only the two cases with a payload define field functions
 * here; the helpers build the others from their name alone.
 */
#include "shared/controlchannel/ControlChannelEvent.hpp"

#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

void ControlChannelEvent::pairingData::encodeFields(Encoder& e) const { e.encode("_0", _0); }

ControlChannelEvent::pairingData ControlChannelEvent::pairingData::decodeFields(const Decoder& d) {
    return {d.decode<PairingData>("_0")};
}

void ControlChannelEvent::pairingRejectedWithError::encodeFields(Encoder& e) const {
    e.encode("wrappedError", wrappedError);
}

ControlChannelEvent::pairingRejectedWithError ControlChannelEvent::pairingRejectedWithError::decodeFields(
    const Decoder& d) {
    return {d.decode<TandrelErrorCodingWrapper>("wrappedError")};
}

std::string_view ControlChannelEvent::caseName() const { return detail::caseNameOf(value); }

// A rejection with a reason comes out as {"pairingRejectedWithError": {"wrappedError": ...}}.
void ControlChannelEvent::encode(Encoder& e) const { detail::encodeCases(e, value); }

ControlChannelEvent ControlChannelEvent::decode(const Decoder& d) { return {detail::decodeCases<Value>(d)}; }

}  // namespace tandrel
