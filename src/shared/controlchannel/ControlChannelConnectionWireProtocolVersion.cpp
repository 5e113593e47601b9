/*
 * Parses version numbers from text, holds three replaceable class-wide versions, and works out the
 * lowest version a host accepts from a device. Getters and setters go through one ClassWideValue
 * per version, which starts from a built-in number. The host minimum joins two sources: a setting
 * chosen by device model and, for wireless pairing, the class-wide floor.
 */
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

#include <atomic>
#include <charconv>

#include "platform/NoDestructor.hpp"
#include "platform/deviceprops/DeviceModel.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {

using Version = ControlChannelConnectionWireProtocolVersion;

namespace {

// Each class-wide value is one atomically replaced pointer, so readers on any thread see
// either the old or the new object and never a torn one.
struct ClassWideValue {
    explicit ClassWideValue(std::int64_t initial) : value(Version::make(initial)) {}
    std::atomic<Version::Ptr> value;

    // Null is caught at the write because hostMinimumSupported dereferences the pointer it loads
    // without checking it.
    void store(Version::Ptr v) {
        if (!v) {
            static const Logger logger(kLogSubsystem, "wireprotocolversion");
            TANDREL_BUG(logger, "a class-wide wire protocol version was set to no version");
        }
        value.store(std::move(v));
    }
};

// Built on the first call, so the starting value does not depend on the order in which other
// files' statics are initialized. 19 passes every "supports" check in the header, the highest of
// which asks for 19.
ClassWideValue& currentValue() {
    static NoDestructor<ClassWideValue> v(19);
    return *v;
}
// 8 lies below the lowest feature threshold, 10, so a peer at this minimum has none of the
// optional features.
ClassWideValue& minimumSupportedValue() {
    static NoDestructor<ClassWideValue> v(8);
    return *v;
}
ClassWideValue& minimumSupportedForWirelessPairingValue() {
    static NoDestructor<ClassWideValue> v(17);
    return *v;
}

}  // namespace

Version::Ptr Version::make(std::int64_t rawValue) { return std::make_shared<const Version>(rawValue); }

// Strips one sign, insists on digits alone, then lets from_chars convert and detect overflow.
// "+19" and "0019" both give 19; "+", " 19", "1.9", "0" and "-5" give null, and so does
// "9223372036854775808", which is one past the 64-bit range.
Version::Ptr Version::fromText(std::string_view text) {
    if (text.empty()) return nullptr;
    std::string_view digits = text;
    bool negative = false;
    // from_chars accepts a leading minus but no plus, so "+19" would fail if the sign were left in
    // place.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return nullptr;
    for (char c : digits)
        if (c < '0' || c > '9') return nullptr;
    // Parse with the sign attached so the most negative value is in range like in any
    // signed reading; it is refused below anyway.
    std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return nullptr;
    // The limit applies to text only: make accepts zero and negative numbers.
    if (value <= 0) return nullptr;
    return make(value);
}

// The load copies the shared pointer, so the caller's object stays alive even if setCurrent
// replaces it right afterwards.
Version::Ptr Version::current() { return currentValue().value.load(); }
void Version::setCurrent(Ptr version) { currentValue().store(std::move(version)); }
Version::Ptr Version::minimumSupported() { return minimumSupportedValue().value.load(); }
void Version::setMinimumSupported(Ptr version) { minimumSupportedValue().store(std::move(version)); }
Version::Ptr Version::minimumSupportedForWirelessPairing() {
    return minimumSupportedForWirelessPairingValue().value.load();
}
void Version::setMinimumSupportedForWirelessPairing(Ptr version) {
    minimumSupportedForWirelessPairingValue().store(std::move(version));
}

// Without a model string, or with one of another kind, the device setting applies. With a setting
// of 8 and the built-in floor of 17, the result is 8 normally and 17 for wireless pairing; a
// setting of 18 wins in both cases.
Version::Ptr Version::hostMinimumSupported(const std::optional<std::string>& forDevicesWithModelString,
                                           bool forWirelessPairing) {
    bool wristWorn = forDevicesWithModelString &&
                     deviceModelKind(*forDevicesWithModelString) == DeviceModelKind::wristWorn;
    Ptr setting = wristWorn ? Defaults::hostMinumumSupportedWristelWireProtocolVersion().wrappedValue()
                            : Defaults::hostMinumumSupportedDeviceWireProtocolVersion().wrappedValue();
    if (!forWirelessPairing) return setting;
    Ptr floor = minimumSupportedForWirelessPairing();
    // The pointers are dereferenced to compare version numbers; comparing the pointers themselves
    // would order them by address.
    return *setting > *floor ? setting : floor;
}

}  // namespace tandrel
