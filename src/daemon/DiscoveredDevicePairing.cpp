// A client pairs an unpaired device by PIN (or the device user's consent) through the device's
// endpoint; the channel runs pair-setup and the device's state follows it.

#include <algorithm>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/PairingRelay.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

// Every check comes before the state change: a refused request answers its completion and leaves
// the device as it was. Once accepted, the completion belongs to the relay stored in the state,
// and later outcomes reach the client through that.
void DiscoveredDevice::initiatePairing(const InitiatePairingCommand& command, const Peer& peer,
                                       Completion<DeviceInfo> completion) {
    queue_->assertOnQueueHierarchy();
    if (!state_.is<State::availableUnauthenticated>()) {
        daemonLog().error("%{public}s: Invalid state to handle pairing initiation request: %{public}s", id(), state_.description());
        // The error depends on why the device cannot start: a pairing already running here, a
        // device that is gone, or, for the states left over, a device that is paired.
        if (state_.is<State::manualPairingInProgress>()) completion(Error(TandrelError::pairingAlreadyInProgress()));
        else if (state_.is<State::unavailable>()) completion(Error(TandrelError::deviceNotFound()));
        else completion(describedAs(TandrelError::pairingFailed(), "The device is already paired."));
        return;
    }
    // state_ knows only of pairings begun through this object, so one running through another
    // object of the same device has to be asked for separately.
    if (auto other = pairingElsewhere()) {
        daemonLog().info("%{public}s: Refusing pairing initiation request: the device is being paired through %{public}s", id(),
                         other->id());
        completion(Error(TandrelError::pairingAlreadyInProgress()));
        return;
    }
    // A copy, so the iterators below do not depend on state_. The code relies on this state
    // holding at least one channel, since the first is the fallback.
    const auto channels = state_.as<State::availableUnauthenticated>()->controlChannels;
    // Prefers the first physically connected channel. With channels A, B, C of which B and C are
    // physical, B is chosen and the others are A and C; with none physical, A is chosen.
    auto chosen = std::find_if(channels.begin(), channels.end(), [](const auto& c) { return c->physicallyConnected(); });
    if (chosen == channels.end()) chosen = channels.begin();
    UnauthChannel channel = *chosen;
    std::vector<UnauthChannel> others;
    for (auto it = channels.begin(); it != channels.end(); ++it)
        if (it != chosen) others.push_back(*it);

    daemonLog().info("%{public}s: Initating pairing", id());
    // A physical channel is chosen whenever there is one, so failing this test means that no
    // channel of the device is physical.
    if (command.requireNonInteractive && !channel->physicallyConnected()) {
        daemonLog().info("%{public}s: Rejected non-interactive pairing attempt as device is not reachable over physical connection",
                   id());
        completion(Error(TandrelError::interactivePairingRequired()));
        return;
    }
    // Every unpaired channel the manager makes is this wrapper.
    auto wrapper = std::dynamic_pointer_cast<UnauthenticatedControlChannelConnection>(channel);
    if (!wrapper) {
        completion(describedAs(TandrelError::pairingFailed(), "The device cannot be paired over this connection."));
        return;
    }
    // The state must change before pair-setup starts, because handlePairSetupOutcome drops
    // outcomes that arrive in any other state. The completion is moved away here and must not be
    // used further down.
    setState(State::manualPairingInProgress{channel, std::move(others),
                                            makePairingRelay(shared_from_this(), channel->description(), peer,
                                                             std::move(completion)),
                                            peer});
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // The channel is captured to tell which pair-setup an outcome belongs to; the device is held
    // weakly, so a running pair-setup does not keep it alive.
    wrapper->initiatePairing(command.pairingOptions, [weak, channel](const UnauthenticatedControlChannelPairingOutcome& outcome) {
        if (auto self = weak.lock()) self->handlePairSetupOutcome(channel, outcome);
    });
}

// May run several times for one pairing. Failure and success end it and change the state, while a
// challenge or a wait for consent is only passed on. After a wrong PIN the client gets a challenge
// marked incorrect and, as the state is unchanged, can call attemptPairingPin again.
void DiscoveredDevice::handlePairSetupOutcome(const UnauthChannel& channel,
                                              const UnauthenticatedControlChannelPairingOutcome& outcome) {
    queue_->assertOnQueueHierarchy();
    using Relayed = clientmessages::PairingOutcome;
    const auto* pairing = state_.as<State::manualPairingInProgress>();
    // An outcome of a pairing that already ended, or of another channel's, changes nothing.
    if (!pairing || pairing->controlChannelPerformingPairSetup != channel) return;
    // setState replaces the object that pairing points into, so the channels and the completion
    // needed afterwards are copied out first.
    const auto current = *pairing;
    if (auto f = outcome.as<UnauthenticatedControlChannelPairingOutcome::failure>()) {
        // All channels are kept for another try, the one just used in front: if B was chosen from
        // A, B, C, the list becomes B, A, C.
        std::vector<UnauthChannel> channels{current.controlChannelPerformingPairSetup};
        channels.insert(channels.end(), current.otherChannels.begin(), current.otherChannels.end());
        setState(State::availableUnauthenticated{std::move(channels)});
        // Answered after the state change, so a client that retries at once finds the device
        // available again.
        current.completion(Relayed::failure{f->error});
    } else if (auto s = outcome.as<UnauthenticatedControlChannelPairingOutcome::success>()) {
        resolvedPairing_ = s->channel->pairing();
        // Without a resolved pairing the earlier identity stays. A new one also changes what
        // physicalDeviceNames returns.
        if (resolvedPairing_) pairingIdentity_ = resolvedPairing_->identifier;
        setState(State::available{{s->channel}});
        installMetadataHandler(s->channel, true);
        // The new state holds only the paired channel, so the remaining unpaired ones are closed
        // with the reason that the device is now paired. A channel without a connection has
        // nothing to close.
        for (const auto& other : current.otherChannels)
            if (auto connection = other->controlChannelConnection())
                connection->invalidate(ControlChannelConnection::InvalidationReason::devicePaired{});
        current.completion(Relayed::success{});
    } else if (auto c = outcome.as<UnauthenticatedControlChannelPairingOutcome::challenge>()) {
        current.completion(Relayed::challenge{c->lastAttemptIncorrect, c->throttleSeconds});
    } else {
        // Takes whatever the branches above did not match, so a new kind of outcome needs its own
        // branch or clients will be told to wait for consent.
        current.completion(Relayed::awaitingUserConsent{});
    }
}

// The list is empty while neither UDID nor identity is known, and such an object shares no name
// with another. With both known it holds the UDID's name first, then the identity's.
std::vector<std::string> DiscoveredDevice::physicalDeviceNames() const {
    std::vector<std::string> names;
    addUdidName(names, peerInfo_.udid);
    addIdentityName(names, pairingIdentity_);
    return names;
}

// Hands the PIN to the connection running pair-setup. How the device judges it comes back through
// handlePairSetupOutcome, not through this result.
Result<void> DiscoveredDevice::attemptPairingPin(const AttemptPairingPinCommand& command) {
    queue_->assertOnQueueHierarchy();
    const auto* pairing = state_.as<State::manualPairingInProgress>();
    if (!pairing) {
        daemonLog().error("%{public}s: Invalid state to attempt PIN pairing: %{public}s", id(), state_.description());
        return notBeingPaired();
    }
    daemonLog().debug("%{public}s: Attempting PIN entry", id());
    auto connection = pairing->controlChannelPerformingPairSetup->controlChannelConnection();
    // A pairing whose channel has no connection is reported like no pairing at all.
    if (!connection) return notBeingPaired();
    return enterPairingPin(*connection, command.pinAttempt);
}

// Does not compare the caller with the requester, so any attached client may cancel;
// cancelPairingRequestedBy is the stricter variant.
void DiscoveredDevice::cancelPairing(Completion<DeviceInfo> completion) {
    queue_->assertOnQueueHierarchy();
    const auto* pairing = state_.as<State::manualPairingInProgress>();
    // Null both without a pairing and without a connection, so the one test below covers both
    // cases and also guarantees that pairing can be dereferenced after it.
    auto connection = pairing ? pairing->controlChannelPerformingPairSetup->controlChannelConnection() : nullptr;
    if (!connection) {
        daemonLog().error("%{public}s: Invalid state to cancel pairing attempt: %{public}s", id(), state_.description());
        completion(notBeingPaired());
        return;
    }
    auto self = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // The completion holds the device strongly so that it can still build the reply. The
    // DeviceInfo is made when the cancel has finished, not when it was requested, and so shows the
    // state at that moment.
    cancelPairSetupWithinDeadline(*this, connection, stillPairingFor(self, pairing->requester),
                                  [self, completion = std::move(completion)](std::optional<Error> error) {
                                      if (error) completion(*error);
                                      else completion(self->makeDeviceInfo());
                                  });
}

// Gives no answer, as there is no completion to call; when nothing matches it simply returns.
void DiscoveredDevice::cancelPairingRequestedBy(const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    const auto* pairing = state_.as<State::manualPairingInProgress>();
    // Compares connections, not processes: another client leaving, or a second connection of the
    // same process, does not end the pairing.
    if (!pairing || pairing->requester != peer) return;
    auto connection = pairing->controlChannelPerformingPairSetup->controlChannelConnection();
    if (!connection) return;
    cancelPairingOfDisconnectedPeer(*this, connection, *peer,
                                    stillPairingFor(std::static_pointer_cast<DiscoveredDevice>(shared_from_this()), peer));
}

}  // namespace tandrel
