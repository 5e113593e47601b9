/*
 * Provides version constants, dictionary key names and two small helpers with C linkage, so that C
 * code can use them. A const object in C++ has internal linkage by default, so the names are
 * exported only if the included header declares them extern.
 */
#include "tandrel/TandrelUtilities.h"

#include <cstring>

#include "platform/Data.hpp"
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
// The text does not follow the constant's name, so use the constant.
const char TDPairingOutcomeInfoKeyManagedConfigurationChallenge[] = "PairingChallenge";

bool _TDIsKernixOS(void) { return tandrel::DeviceProperties::host()->isKernixOS("com.quorvel.Tandrel"); }

// Null arguments and unreadable text return false and leave out untouched. The copy length comes
// from the parsed address, which must fit the six bytes.
bool _TDTextToMACAddress(const char* text, uint8_t out[6]) {
    if (!text || !out) return false;
    auto address = tandrel::hardwareAddressFromText(text);
    if (!address) return false;
    std::memcpy(out, address->data(), address->size());
    return true;
}

}  // extern "C"
