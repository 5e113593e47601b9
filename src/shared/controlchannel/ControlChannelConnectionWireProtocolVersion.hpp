#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding/Coding.hpp"

namespace tandrel {

// The version number of the host-device control-channel protocol. Versions are immutable
// objects shared by reference: the class-wide values and the settings hand out the same
// object, so callers keep `Ptr`s.
class ControlChannelConnectionWireProtocolVersion {
public:
    using Ptr = std::shared_ptr<const ControlChannelConnectionWireProtocolVersion>;

    // Any number is a version, zero and negative ones included.
    explicit ControlChannelConnectionWireProtocolVersion(std::int64_t rawValue) : rawValue_(rawValue) {}
    static Ptr make(std::int64_t rawValue);
    // A positive decimal integer with an optional sign; anything else gives nothing.
    static Ptr fromText(std::string_view text);

    std::int64_t rawValue() const { return rawValue_; }
    std::string description() const { return std::to_string(rawValue_); }

    bool supportsReportingPairingUserConsentPrompt() const { return rawValue_ >= 10; }
    bool supportsCustomPairingRejectedReasons() const { return rawValue_ >= 11; }
    bool supportsArbitraryErrorResponses() const { return rawValue_ >= 12; }
    bool supportsRemoteUnlock() const { return rawValue_ >= 13; }
    bool supportsKVSSensitivityLevel() const { return rawValue_ >= 14; }
    bool supportsAnonymizedWirelessPairingAdverts() const { return rawValue_ >= 15; }
    bool supportsDowngradingAuthenticatedChannels() const { return rawValue_ >= 16; }
    bool supportsDeviceProvidedHardwareIdentifiersThroughPairSetup() const { return rawValue_ >= 17; }
    bool supportsQUICUDPProtocol() const { return rawValue_ >= 19; }

    // Ordered by number; deliberately no equality of its own.
    friend bool operator<(const ControlChannelConnectionWireProtocolVersion& a,
                          const ControlChannelConnectionWireProtocolVersion& b) { return a.rawValue_ < b.rawValue_; }
    friend bool operator<=(const ControlChannelConnectionWireProtocolVersion& a,
                           const ControlChannelConnectionWireProtocolVersion& b) { return a.rawValue_ <= b.rawValue_; }
    friend bool operator>(const ControlChannelConnectionWireProtocolVersion& a,
                          const ControlChannelConnectionWireProtocolVersion& b) { return a.rawValue_ > b.rawValue_; }
    friend bool operator>=(const ControlChannelConnectionWireProtocolVersion& a,
                           const ControlChannelConnectionWireProtocolVersion& b) { return a.rawValue_ >= b.rawValue_; }

    // Class-wide values of this build, created on first read; a write replaces the object
    // (objects already handed out stay as they are). Writing no object is a bug.
    static Ptr current();
    static void setCurrent(Ptr version);
    static Ptr minimumSupported();
    static void setMinimumSupported(Ptr version);
    static Ptr minimumSupportedForWirelessPairing();
    static void setMinimumSupportedForWirelessPairing(Ptr version);

    // The lowest version the host requires of a device with this model code, from the
    // settings as they are now; for wireless pairing never below
    // `minimumSupportedForWirelessPairing`.
    static Ptr hostMinimumSupported(const std::optional<std::string>& forDevicesWithModelString,
                                    bool forWirelessPairing);

private:
    std::int64_t rawValue_;
};

// Coded as the bare number in both coders; any integer decodes.
template <>
struct Coding<ControlChannelConnectionWireProtocolVersion::Ptr> {
    static void encode(Encoder& e, const ControlChannelConnectionWireProtocolVersion::Ptr& v) {
        if (!v) throw EncodingError("No wire protocol version to encode.");
        e.encode(v->rawValue());
    }
    static ControlChannelConnectionWireProtocolVersion::Ptr decode(const Decoder& d) {
        return ControlChannelConnectionWireProtocolVersion::make(d.decode<std::int64_t>());
    }
};

}  // namespace tandrel
