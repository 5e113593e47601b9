/*
 * Defines the snapshot of a device that state observers receive, along with the simpler shapes
 * derived from it. The snapshot feeds the flag functions, and stateDictionaryFor combines their
 * results with the device info. Pairing results travel separately, in a struct whose optionals say
 * which details are present. These are plain value types without locking, so a copy can be kept
 * and compared later.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Data.hpp"
#include "tandrel/TDTypes.hpp"
#include "shared/clientmessages/ConnectionStates.hpp"
#include "shared/clientmessages/DeviceInfo.hpp"

namespace tandrel {

// What a client-side device looks like at one moment, as handed to its state observer.
struct ConnectableDeviceState {
    ConnectionState connectionState;
    // The general wireless flag and the two per-transport flags are stored separately. Nothing
    // here derives one from another, so code that fills a snapshot has to set each of them.
    bool availableWirelessly = false;
    bool availableWirelesslyOverLocalNetwork = false;
    bool availableWirelesslyOverBluetooth = false;
    std::optional<TransportProtocolType> transportProtocolType;
    bool networkAdvertActive = false;
    AuthenticationState authenticationState;
    std::optional<BCYDeviceInfo> untrustedDeviceInfo;
    std::string userAssignedName;
    std::optional<std::uint64_t> silmark;
    std::optional<std::string> udid;
    std::optional<IPv6Address> tunnelAddress;

    // Reads the general flag alone and does not consult the per-transport ones.
    bool availableOverNetwork() const { return availableWirelessly; }
    // The defaulted comparison covers every member, so a field added later takes part
    // automatically, provided its type has operator== too.
    bool operator==(const ConnectableDeviceState&) const = default;
};

// Summary words for clients that cannot use the state types themselves.
using ::TDConnectableDeviceAuthFlags;
using ::TDConnectableDeviceAuthFlagAuthenticated;
using ::TDConnectableDeviceAuthFlagPairing;
using ::TDConnectableDeviceAuthFlagTypeZero;
using ::TDConnectableDeviceAuthFlagTypeOne;
using ::TDConnectableDeviceConnectionFlags;
using ::TDConnectableDeviceConnectionFlagAvailable;
using ::TDConnectableDeviceConnectionFlagConnected;
using ::TDConnectableDeviceConnectionFlagAttachedPhysically;
using ::TDConnectableDeviceConnectionFlagAvailableWirelessly;
using ::TDConnectableDeviceConnectionFlagNetworkAdvertActive;
using ::TDConnectableDeviceConnectionFlagOverLocalNetwork;
using ::TDConnectableDeviceConnectionFlagOverBluetooth;

TDConnectableDeviceAuthFlags authFlagsFor(const AuthenticationState& state);
// Zero for an unavailable device, whatever the other facts say.
TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectionState& state, bool availableWirelessly,
                                                      bool overLocalNetwork, bool overBluetooth,
                                                      bool networkAdvertActive);
// Unpacks the snapshot for the overload above; a new fact that should affect the flags must be
// added to both.
TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectableDeviceState& state);

// The state as a dictionary of the exported keys; absent keys are empty optionals.
struct ConnectableDeviceStateDictionary {
    TDConnectableDeviceAuthFlags authState = 0;
    TDConnectableDeviceConnectionFlags connectionState = 0;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo;
    std::optional<BCYDeviceInfo> trustedBCYDeviceInfo;  // only while connected
};
ConnectableDeviceStateDictionary stateDictionaryFor(const ConnectableDeviceState& state);

using ::TDPairingOutcome;

// An empty optional means the detail was not supplied, which differs from a supplied false or
// zero.
struct TDPairingOutcomeInfo {
    std::optional<Error> error;
    // Has three readings: unset, false and true. Testing the optional itself asks only whether a
    // value is present, so dereference it to learn whether the attempt was incorrect.
    std::optional<bool> lastChallengeAttemptIncorrect;
    std::optional<std::int64_t> challengeThrottleSeconds;
    std::optional<PlistValue> managedConfigurationChallenge;
};

using ::TDPairingChallenge;

std::string describe(const ConnectionState& state);
std::string describe(const AuthenticationState& state);

}  // namespace tandrel
