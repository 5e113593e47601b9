/*
 * Builds pairing messages and converts them to and from keyed records. The kind travels as text:
 * rawValue supplies it, kindFromRawValue searches for it, and the Coding specialisation joins both
 * to the coder, which PairingData's own encode and decode use for the kind field.
 */
#include "shared/controlchannel/PairingData.hpp"

namespace tandrel {

PairingData::PairingData(Kind kind, Bytes data, bool startNewSession)
    : startNewSession(startNewSession), kind(kind), data(std::move(data)) {}

std::string_view PairingData::rawValue(Kind kind) {
    switch (kind) {
    case Kind::verifyManualPairing: return "verifyManualPairing";
    case Kind::setupManualPairing: return "setupManualPairing";
    case Kind::automationUpgradePairing: return "automationUpgradePairing";
    }
    return "verifyManualPairing";
}

std::optional<PairingData::Kind> PairingData::kindFromRawValue(std::string_view text) {
    // Compares against rawValue instead of keeping a second text table, so a new kind needs a case
    // in that switch and an entry here; without the entry it would encode but not decode.
    for (auto k : {Kind::verifyManualPairing, Kind::setupManualPairing, Kind::automationUpgradePairing})
        if (rawValue(k) == text) return k;
    return std::nullopt;
}

void Coding<PairingData::Kind>::encode(Encoder& e, PairingData::Kind v) {
    e.encode(std::string(PairingData::rawValue(v)));
}

PairingData::Kind Coding<PairingData::Kind>::decode(const Decoder& d) {
    auto text = d.decode<std::string>();
    auto kind = PairingData::kindFromRawValue(text);
    // fail must not return, since the kind is dereferenced right after.
    if (!kind)
        d.fail(DecodingError::Kind::dataCorrupted, "Cannot initialize Kind from invalid String value " + text);
    return *kind;
}

void PairingData::encode(Encoder& e) const {
    e.encode("startNewSession", startNewSession);
    e.encode("kind", kind);
    e.encode("data", data);
    e.encodeIfPresent("sendingHost", sendingHost);
    e.encodeIfPresent("pairingOptions", pairingOptions);
}

PairingData PairingData::decode(const Decoder& d) {
    d.expectObject();
    auto startNewSession = d.decode<bool>("startNewSession");
    auto kind = d.decode<Kind>("kind");
    PairingData out(kind, d.decode<Bytes>("data"), startNewSession);
    out.sendingHost = d.decodeIfPresent<std::string>("sendingHost");
    out.pairingOptions = d.decodeIfPresent<Options>("pairingOptions");
    return out;
}

}  // namespace tandrel
