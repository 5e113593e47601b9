#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "controlchannel/PairingOutcome.hpp"
#include "shared/controlchannel/PairingData.hpp"
#include "shared/errors/ControlChannelConnectionPeerType.hpp"

namespace tandrel {

using PairingOutcomeHandler = std::function<void(const controlchannel::PairingOutcome&)>;

// Where a control channel stands; changes are checked against isValidStateTransition.
struct ControlChannelConnectionState {
    struct preparingPairingSession {
        PairingData::Kind ofKind;
        PairingOutcomeHandler pairingOutcomeHandler;
        std::optional<Bytes> initialPairingData;
    };
    struct setUpManualPairingInProgress {
        PairingOutcomeHandler handler;
    };
    struct automationUpgradePairingInProgress {
        PairingOutcomeHandler handler;
    };
    struct deviceRequestUserPairingConsentInProgress {
        Bytes initialPairingData;
    };
    struct notStarted {};
    struct transportStarting {};
    struct handshakeInProgress {};
    struct verifyManualPairingInProgress {};
    struct authenticated {};
    struct unauthenticated {};
    struct invalidated {};
    struct hostRequestPeerInfoInProgress {};
    struct deviceAwaitingPairVerify {};

    using Value = std::variant<preparingPairingSession, setUpManualPairingInProgress, automationUpgradePairingInProgress,
                               deviceRequestUserPairingConsentInProgress, notStarted, transportStarting,
                               handshakeInProgress, verifyManualPairingInProgress, authenticated, unauthenticated,
                               invalidated, hostRequestPeerInfoInProgress, deviceAwaitingPairVerify>;

    ControlChannelConnectionState(Value v) : value(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ControlChannelConnectionState(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    template <class Case>
    bool is() const { return std::holds_alternative<Case>(value); }

    // The case name; payload cases add their payload ("preparingPairingSession(ofKind: ...)").
    std::string description() const;
    // In a pair-setup or automation upgrade under way: its outcome handler (possibly empty);
    // in any other state: nothing.
    std::optional<PairingOutcomeHandler> pairSetupHandler() const {
        if (auto s = as<setUpManualPairingInProgress>()) return s->handler;
        if (auto a = as<automationUpgradePairingInProgress>()) return a->handler;
        return std::nullopt;
    }

    Value value;
};

// Whether the state may change from `from` to `to` on a connection of the given local role.
bool isValidStateTransition(const ControlChannelConnectionState& to, const ControlChannelConnectionState& from,
                            ControlChannelConnectionPeerType localRole);

// Why a connection ended.
struct ControlChannelConnectionInvalidationReason {
    struct internalError {
        Error _0;
    };
    struct peerUnpaired {};
    struct pairVerifyFailedUnexpectedly {};
    struct devicePaired {};
    struct serviceShutdown {};
    struct onDemandTaskCompleted {};

    using Value = std::variant<internalError, peerUnpaired, pairVerifyFailedUnexpectedly, devicePaired,
                               serviceShutdown, onDemandTaskCompleted>;

    ControlChannelConnectionInvalidationReason(Value v) : value(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ControlChannelConnectionInvalidationReason(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    std::string description() const;

    Value value;
};

// The device user's answer to a pairing request without a PIN.
struct PairingConsentCollectionOutcome {
    struct rejected {
        Error _0;
    };
    struct consentNotRequired {};
    struct promptingUserForConsent {};
    struct userConsented {};
    struct challengeRequired {};

    using Value = std::variant<rejected, consentNotRequired, promptingUserForConsent, userConsented, challengeRequired>;

    PairingConsentCollectionOutcome(Value v) : value(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    PairingConsentCollectionOutcome(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    // Every outcome but promptingUserForConsent ends the collection.
    bool terminal() const { return !std::holds_alternative<promptingUserForConsent>(value); }

    Value value;
};

}  // namespace tandrel
