#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Data.hpp"
#include "shared/clientmessages/ConnectionStates.hpp"
#include "shared/clientmessages/DeviceInfo.hpp"

namespace tandrel {

// What a client-side device looks like at one moment, as handed to its state observer.
struct ConnectableDeviceState {
    ConnectionState connectionState;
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

    bool availableOverNetwork() const { return availableWirelessly; }
    bool operator==(const ConnectableDeviceState&) const = default;
};

// Summary words for clients that cannot use the state types themselves.
using TDConnectableDeviceAuthFlags = std::uint64_t;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagAuthenticated = 0x1;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagPairing = 0x2;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagTypeZero = 0x4;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagTypeOne = 0x8;

using TDConnectableDeviceConnectionFlags = std::uint64_t;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAvailable = 0x1;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagConnected = 0x2;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAttachedPhysically = 0x4;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAvailableWirelessly = 0x8;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagNetworkAdvertActive = 0x10;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagOverLocalNetwork = 0x100;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagOverBluetooth = 0x200;

TDConnectableDeviceAuthFlags authFlagsFor(const AuthenticationState& state);
// Zero for an unavailable device, whatever the other facts say.
TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectionState& state, bool availableWirelessly,
                                                      bool overLocalNetwork, bool overBluetooth,
                                                      bool networkAdvertActive);
TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectableDeviceState& state);

// The state as a dictionary of the exported keys; absent keys are empty optionals.
struct ConnectableDeviceStateDictionary {
    TDConnectableDeviceAuthFlags authState = 0;
    TDConnectableDeviceConnectionFlags connectionState = 0;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo;
    std::optional<BCYDeviceInfo> trustedBCYDeviceInfo;  // only while connected
};
ConnectableDeviceStateDictionary stateDictionaryFor(const ConnectableDeviceState& state);

enum class TDPairingOutcome : std::int64_t {
    success = 0,
    failure = 1,
    challenge = 2,
    awaitingUserConsent = 3,
    managedConfigurationChallenge = 4,
    alreadyPairing = 5,
};

struct TDPairingOutcomeInfo {
    std::optional<Error> error;
    std::optional<bool> lastChallengeAttemptIncorrect;
    std::optional<std::int64_t> challengeThrottleSeconds;
    std::optional<PlistValue> managedConfigurationChallenge;
};

// What the challenge-handler form of pairing hands the client when the device shows a PIN.
struct TDPairingChallenge {
    bool lastAttemptIncorrect = false;
    std::optional<std::int64_t> throttleSeconds;
};

std::string describe(const ConnectionState& state);
std::string describe(const AuthenticationState& state);

}  // namespace tandrel
