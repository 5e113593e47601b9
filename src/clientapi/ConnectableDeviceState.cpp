/*
 * Reduces the rich device state types to forms that are easier to pass on: flag words, a
 * dictionary-like struct and text. The functions are pure and keep no state, so results depend on
 * the arguments alone. The dictionary builder uses the two flag functions, and cases that no
 * branch names fall through to zero or to the "unavailable" and "unauthenticated" texts.
 */
#include "clientapi/ConnectableDeviceState.hpp"

namespace tandrel {

// Pairing gives its flag alone, while an authenticated state gives two: the general one plus one
// for the type. Raw value 1 selects TypeOne and any other value selects TypeZero.
TDConnectableDeviceAuthFlags authFlagsFor(const AuthenticationState& state) {
    if (state.as<AuthenticationState::manualPairingInProgress>()) return TDConnectableDeviceAuthFlagPairing;
    if (const auto* a = state.as<AuthenticationState::authenticated>()) {
        return TDConnectableDeviceAuthFlagAuthenticated |
               (a->type.rawValue() == 1 ? TDConnectableDeviceAuthFlagTypeOne : TDConnectableDeviceAuthFlagTypeZero);
    }
    return 0;
}

TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectionState& state, bool availableWirelessly,
                                                      bool overLocalNetwork, bool overBluetooth,
                                                      bool networkAdvertActive) {
    // The first branch assigns the base flag, and later facts are only or-ed in. An available
    // device that is not attached, with wireless and Bluetooth true and the rest false, yields
    // Available, AvailableWirelessly and OverBluetooth.
    TDConnectableDeviceConnectionFlags flags = 0;
    if (const auto* a = state.as<ConnectionState::available>()) {
        flags = TDConnectableDeviceConnectionFlagAvailable;
        if (a->attachedPhysically) flags |= TDConnectableDeviceConnectionFlagAttachedPhysically;
    } else if (const auto* c = state.as<ConnectionState::connected>()) {
        flags = TDConnectableDeviceConnectionFlagConnected;
        if (c->attachedPhysically) flags |= TDConnectableDeviceConnectionFlagAttachedPhysically;
    } else {
        return 0;
    }
    if (availableWirelessly) flags |= TDConnectableDeviceConnectionFlagAvailableWirelessly;
    if (networkAdvertActive) flags |= TDConnectableDeviceConnectionFlagNetworkAdvertActive;
    if (overLocalNetwork) flags |= TDConnectableDeviceConnectionFlagOverLocalNetwork;
    if (overBluetooth) flags |= TDConnectableDeviceConnectionFlagOverBluetooth;
    return flags;
}

TDConnectableDeviceConnectionFlags connectionFlagsFor(const ConnectableDeviceState& s) {
    return connectionFlagsFor(s.connectionState, s.availableWirelessly, s.availableWirelesslyOverLocalNetwork,
                              s.availableWirelesslyOverBluetooth, s.networkAdvertActive);
}

ConnectableDeviceStateDictionary stateDictionaryFor(const ConnectableDeviceState& state) {
    ConnectableDeviceStateDictionary d;
    d.authState = authFlagsFor(state.authenticationState);
    d.connectionState = connectionFlagsFor(state);
    d.untrustedBCYDeviceInfo = state.untrustedDeviceInfo;
    // The trusted info exists only inside the connected case, so it stays empty otherwise; the
    // untrusted info is copied whatever the connection state.
    if (const auto* c = state.connectionState.as<ConnectionState::connected>()) d.trustedBCYDeviceInfo = c->bcyDeviceInfo;
    return d;
}

std::string describe(const ConnectionState& state) {
    if (const auto* a = state.as<ConnectionState::available>())
        return std::string("available(attachedPhysically: ") + (a->attachedPhysically ? "true" : "false") + ")";
    // This text includes the device's name and UUID, which matters when choosing where to print
    // it.
    if (const auto* c = state.as<ConnectionState::connected>())
        return "connected(bcyDeviceInfo: " + c->bcyDeviceInfo.name() + " " + c->bcyDeviceInfo.uuid().text() +
               ", attachedPhysically: " + (c->attachedPhysically ? "true" : "false") + ")";
    return "unavailable";
}

std::string describe(const AuthenticationState& state) {
    if (const auto* a = state.as<AuthenticationState::authenticated>())
        return "authenticated(" + std::to_string(a->type.rawValue()) + ")";
    if (state.as<AuthenticationState::manualPairingInProgress>()) return "manualPairingInProgress";
    return "unauthenticated";
}

}  // namespace tandrel
