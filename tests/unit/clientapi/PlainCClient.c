/* A C program that sees only the public C header: it must compile as C and link. */
#include <stdio.h>
#include <string.h>

#include <TandrelUtilities.h>

/* Each check has its own exit code from 1 to 4, so a failed run tells which one broke. */
int main(void) {
    uint8_t mac[6];
    if (!_TDTextToMACAddress("02:00:5e:10:00:01", mac) || mac[0] != 0x02 || mac[5] != 0x01) return 1;
    if (_TDTextToMACAddress("02:00:5e:10:00", mac)) return 2;
    if (_TDIsKernixOS()) return 3;
    (void)_TDIsQuorvelInternal();
    /* The prefix is 19 characters long; the text after it may vary. */
    if (TandrelVersionNumber < 1.0 || strncmp((const char*)TandrelVersionString, "@(#)PROGRAM:Tandrel", 19) != 0) return 4;
    const char* keys[] = {TDConnectableDeviceStateKeyConnectionState, TDConnectableDeviceStateKeyAuthState,
                          TDConnectableDeviceStateKeyUntrustedBCYDeviceInfo, TDConnectableDeviceStateKeyTrustedBCYDeviceInfo,
                          TDPairingChallengeKeyLastAttemptIncorrect, TDPairingChallengeKeyThrottleSeconds,
                          TDPairingOutcomeInfoKeyError, TDPairingOutcomeInfoKeyLastChallengeAttemptIncorrect,
                          TDPairingOutcomeInfoKeyChallengeThrottleSeconds,
                          TDPairingOutcomeInfoKeyManagedConfigurationChallenge};
    /* Printing refers to the key constants at run time, so the program links only if the library
       really defines and exports them. */
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) printf("%s\n", keys[i]);
    return 0;
}
