#include "tandrel/TandrelUtilities.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/deviceprops/DeviceProperties.hpp"
#include "tandrel/BuildInfo.hpp"

extern "C" {

const double TandrelVersionNumber = TANDREL_VERSION_NUMBER;
const unsigned char TandrelVersionString[] =
    "@(#)PROGRAM:Tandrel  PROJECT:Tandrel-" TANDREL_VERSION_TEXT "\n";

const char TDConnectableDeviceStateKeyConnectionState[] = "connectionState";
const char TDConnectableDeviceStateKeyAuthState[] = "authState";
const char TDConnectableDeviceStateKeyUntrustedBCYDeviceInfo[] = "untrustedBCYDeviceInfo";
const char TDConnectableDeviceStateKeyTrustedBCYDeviceInfo[] = "trustedBCYDeviceInfo";
const char TDPairingChallengeKeyLastAttemptIncorrect[] = "lastAttemptIncorrect";
const char TDPairingChallengeKeyThrottleSeconds[] = "throttleSeconds";
const char TDPairingOutcomeInfoKeyError[] = "error";
const char TDPairingOutcomeInfoKeyLastChallengeAttemptIncorrect[] = "lastChallengeAttemptIncorrect";
const char TDPairingOutcomeInfoKeyChallengeThrottleSeconds[] = "challengeThrottleSeconds";
const char TDPairingOutcomeInfoKeyManagedConfigurationChallenge[] = "PairingChallenge";

bool _TDIsKernixOS(void) { return tandrel::DeviceProperties::host()->isKernixOS("com.quorvel.Tandrel"); }

bool _TDTextToMACAddress(const char* text, uint8_t out[6]) {
    if (!text || !out) return false;
    std::string_view s(text);
    std::array<std::uint8_t, 6> bytes{};
    char separator = 0;
    std::size_t pos = 0;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            if (pos >= s.size() || (s[pos] != ':' && s[pos] != '-')) return false;
            if (separator == 0) separator = s[pos];
            if (s[pos] != separator) return false;
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        while (pos < s.size() && digits < 2 && hex(s[pos]) >= 0) value = value * 16 + hex(s[pos++]), ++digits;
        if (digits == 0) return false;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != s.size()) return false;
    std::memcpy(out, bytes.data(), bytes.size());
    return true;
}

}  // extern "C"
