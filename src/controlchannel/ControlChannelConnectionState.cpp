/*
 * Turns connection states and invalidation reasons into text, and decides which state may follow
 * which. The descriptions visit the variant with one lambda per alternative, so a new alternative
 * without a lambda does not compile. The transition check has no such guard: it is a chain of
 * tests on the current state, and a state without a branch there can only go to invalidated.
 */
#include "controlchannel/ControlChannelConnectionState.hpp"

namespace tandrel {

namespace {

// Merges several lambdas into one object by inheriting their call operators, so std::visit picks
// the lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the compiler deduce the base types from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using State = ControlChannelConnectionState;
using Kind = PairingData::Kind;
using PeerType = ControlChannelConnectionPeerType;

// A callback has no printable content, so only its presence is shown.
std::string handlerText(const PairingOutcomeHandler& h) { return h ? "handler" : "nil"; }

}  // namespace

std::string State::description() const {
    return std::visit(
        Overloaded{
            [](const preparingPairingSession& s) {
                // Prints the size of the pairing data, not its bytes: 32 bytes without a handler
                // end in "pairingOutcomeHandler: nil, initialPairingData: 32 bytes)". The
                // parentheses around the conditional are needed because + binds tighter than ?:.
                return "preparingPairingSession(ofKind: " + std::string(PairingData::rawValue(s.ofKind)) +
                       ", pairingOutcomeHandler: " + handlerText(s.pairingOutcomeHandler) + ", initialPairingData: " +
                       (s.initialPairingData ? std::to_string(s.initialPairingData->size()) + " bytes" : "nil") + ")";
            },
            [](const setUpManualPairingInProgress& s) {
                return "setUpManualPairingInProgress(handler: " + handlerText(s.handler) + ")";
            },
            [](const automationUpgradePairingInProgress& s) {
                return "automationUpgradePairingInProgress(handler: " + handlerText(s.handler) + ")";
            },
            [](const deviceRequestUserPairingConsentInProgress& s) {
                return "deviceRequestUserPairingConsentInProgress(initialPairingData: " +
                       std::to_string(s.initialPairingData.size()) + " bytes)";
            },
            [](const notStarted&) { return std::string("notStarted"); },
            [](const transportStarting&) { return std::string("transportStarting"); },
            [](const handshakeInProgress&) { return std::string("handshakeInProgress"); },
            [](const verifyManualPairingInProgress&) { return std::string("verifyManualPairingInProgress"); },
            [](const authenticated&) { return std::string("authenticated"); },
            [](const unauthenticated&) { return std::string("unauthenticated"); },
            [](const invalidated&) { return std::string("invalidated"); },
            [](const hostRequestPeerInfoInProgress&) { return std::string("hostRequestPeerInfoInProgress"); },
            [](const deviceAwaitingPairVerify&) { return std::string("deviceAwaitingPairVerify"); },
        },
        value);
}

// Note the argument order: the target state comes first, the current one second. The function only
// answers the question and changes nothing. localRole matters because some steps belong to the
// host alone and others to the device alone.
bool isValidStateTransition(const State& to, const State& from, PeerType localRole) {
    // Tested before anything else, so invalidation is allowed from every state, including
    // invalidated itself.
    if (to.is<State::invalidated>()) return true;
    const bool host = localRole == PeerType::host;
    const bool toPreparing = to.is<State::preparingPairingSession>();

    if (from.is<State::notStarted>()) return to.is<State::transportStarting>();
    if (from.is<State::transportStarting>()) return to.is<State::handshakeInProgress>();
    // The roles part here. After the handshake a host may prepare a pairing session directly,
    // while a device waits in deviceAwaitingPairVerify; a host asking for that state gets false.
    // Both may go to unauthenticated.
    if (from.is<State::handshakeInProgress>())
        return to.is<State::unauthenticated>() || (toPreparing && host) || (to.is<State::deviceAwaitingPairVerify>() && !host);
    if (from.is<State::deviceAwaitingPairVerify>()) return toPreparing;
    if (from.is<State::unauthenticated>())
        return toPreparing || (to.is<State::deviceRequestUserPairingConsentInProgress>() && !host);
    // Consent leads on to a pairing session, or back to unauthenticated on the device.
    if (from.is<State::deviceRequestUserPairingConsentInProgress>())
        return toPreparing || (to.is<State::unauthenticated>() && !host);
    // The kind stored in the state fixes the next step: a session prepared for verifyManualPairing
    // cannot move to setUpManualPairingInProgress. Only setupManualPairing may also fall back to
    // unauthenticated from here.
    if (auto p = from.as<State::preparingPairingSession>()) {
        switch (p->ofKind) {
            case Kind::verifyManualPairing: return to.is<State::verifyManualPairingInProgress>();
            case Kind::setupManualPairing:
                return to.is<State::setUpManualPairingInProgress>() || to.is<State::unauthenticated>();
            case Kind::automationUpgradePairing: return to.is<State::automationUpgradePairingInProgress>();
        }
        // Reached only if ofKind holds none of the three values above.
        return false;
    }
    // A host may take a detour through hostRequestPeerInfoInProgress before it becomes
    // authenticated; a device goes straight to the outcome.
    if (from.is<State::verifyManualPairingInProgress>())
        return to.is<State::authenticated>() || to.is<State::unauthenticated>() ||
               (to.is<State::hostRequestPeerInfoInProgress>() && host);
    if (from.is<State::setUpManualPairingInProgress>() || from.is<State::automationUpgradePairingInProgress>())
        return to.is<State::authenticated>() || to.is<State::unauthenticated>();
    // There is no way back to unauthenticated from here: the request ends in authenticated or the
    // connection is invalidated.
    if (from.is<State::hostRequestPeerInfoInProgress>()) return to.is<State::authenticated>() && host;
    // notifyPeerOfUnpairing relies on this step when it keeps the channel open. Pairing again then
    // has to start from unauthenticated, not directly from authenticated.
    if (from.is<State::authenticated>()) return to.is<State::unauthenticated>();
    return false;  // invalidated: nothing but invalidated
}

// Only internalError carries a value, so its text includes the wrapped error's description; the
// other reasons are fixed names.
std::string ControlChannelConnectionInvalidationReason::description() const {
    return std::visit(Overloaded{
                          [](const internalError& e) { return "internalError(" + e._0.description() + ")"; },
                          [](const peerUnpaired&) { return std::string("peerUnpaired"); },
                          [](const pairVerifyFailedUnexpectedly&) { return std::string("pairVerifyFailedUnexpectedly"); },
                          [](const devicePaired&) { return std::string("devicePaired"); },
                          [](const serviceShutdown&) { return std::string("serviceShutdown"); },
                          [](const onDemandTaskCompleted&) { return std::string("onDemandTaskCompleted"); },
                      },
                      value);
}

}  // namespace tandrel
