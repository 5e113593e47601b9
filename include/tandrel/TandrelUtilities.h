#pragma once

// Plain C utilities of the Tandrel library; usable by any C or C++ program.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's version: a number and a what-string naming the library and its version.
extern const double TandrelVersionNumber;
extern const unsigned char TandrelVersionString[];

// Keys of the dictionaries the library hands to client handlers.
extern const char TDConnectableDeviceStateKeyConnectionState[];
extern const char TDConnectableDeviceStateKeyAuthState[];
extern const char TDConnectableDeviceStateKeyUntrustedBCYDeviceInfo[];
extern const char TDConnectableDeviceStateKeyTrustedBCYDeviceInfo[];
extern const char TDPairingChallengeKeyLastAttemptIncorrect[];
extern const char TDPairingChallengeKeyThrottleSeconds[];
extern const char TDPairingOutcomeInfoKeyError[];
extern const char TDPairingOutcomeInfoKeyLastChallengeAttemptIncorrect[];
extern const char TDPairingOutcomeInfoKeyChallengeThrottleSeconds[];
extern const char TDPairingOutcomeInfoKeyManagedConfigurationChallenge[];

// Whether internal security policies are allowed on this system.
bool _TDIsQuorvelInternal(void);

// Whether this system is the bare kernel-level OS variant (never on Linux).
bool _TDIsKernixOS(void);

// Parses a whole NUL-terminated text as a 6-byte hardware address: six groups of one or two
// hex digits, separated by ':' or '-' (one kind throughout), or twelve hex digits in a row.
// True and the bytes in out on success; false and out untouched otherwise.
bool _TDTextToMACAddress(const char* text, uint8_t out[6]);

// Whether the network interface of this index is the USB network function of one of the
// maker's devices (such an interface never carries a network control channel). False for an
// unknown index. Any thread.
bool InterfaceIndexCorrespondsToQuorvelNCMInterface(int64_t interfaceIndex);

#ifdef __cplusplus
}
#endif
