#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/PropertyListCodable.hpp"

namespace tandrel {

// One message of a pair-setup, pair-verify or pairing-upgrade exchange.
struct PairingData {
    enum class Kind { verifyManualPairing, setupManualPairing, automationUpgradePairing };
    using Options = PropertyListCodable<PlistValue::Dictionary>;

    // sendingHost and pairingOptions start empty.
    PairingData(Kind kind, Bytes data, bool startNewSession);

    bool startNewSession;
    Kind kind;
    Bytes data;
    std::optional<std::string> sendingHost;
    std::optional<Options> pairingOptions;

    static std::string_view rawValue(Kind kind);
    // Exact, case-sensitive; any other text gives nothing.
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    // Fails only when the options are no property list.
    void encode(Encoder& e) const;
    static PairingData decode(const Decoder& d);
};

template <>
struct Coding<PairingData::Kind> {
    static void encode(Encoder& e, PairingData::Kind v);
    static PairingData::Kind decode(const Decoder& d);
};

}  // namespace tandrel
