/*
 * Runs pairing for both roles as a state machine around one current session.
 * configureNewPairingSession builds a session and enters the preparing state;
 * pairingSessionConfigurationComplete moves on to the in-progress state and activates it;
 * handlePairingData feeds it the peer's bytes; and its completion ends in openEncryptionStream or
 * handlePairingSessionFailure. Callbacks can come late, so they compare their session with
 * pairingSession_ or look at state_ before acting. A state change can be followed by the
 * connection's end, which is why invalidateCalled_ is read again after setState in many places.
 */
#include <cerrno>

#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/MessageCases.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/PairingExtensions.hpp"
#include "controlchannel/PairingSessionStorage.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/deviceprops/BuildVariant.hpp"
#include "platform/pairing/PairingError.hpp"
#include "shared/settings/Defaults.hpp"

// Pairing over the channel: one pairing session per attempt, its messages carried in
// pairingData events, its completion turned into the connection's next state.

namespace tandrel {

namespace {

using Message = ControlChannelMessage;
using Event = ControlChannelEvent;
using Request = ControlChannelRequest;
using Response = ControlChannelResponse;
using Kind = PairingData::Kind;
using Code = channelerrors::Code;

std::string kindName(std::optional<Kind> kind) {
    return kind ? std::string(PairingData::rawValue(*kind)) : "nil";
}

// An automation upgrade runs as an ordinary pair-setup session. What sets it apart is the
// configuration it gets later and the kind written into its messages.
std::uint32_t sessionTypeFor(Kind kind, bool host) {
    switch (kind) {
    case Kind::verifyManualPairing:
        return host ? kFXPairingSessionTypeHostPairVerify : kFXPairingSessionTypeDevicePairVerify;
    case Kind::setupManualPairing:
    case Kind::automationUpgradePairing:
        return host ? kFXPairingSessionTypeHostPairSetup : kFXPairingSessionTypeDevicePairSetup;
    }
    return 0;
}

// Gives the payload's size and leaves out its bytes, since the result goes to the log.
std::string describe(const PairingData& data) {
    return "PairingData(kind: " + std::string(PairingData::rawValue(data.kind)) +
           ", startNewSession: " + (data.startNewSession ? "true" : "false") + ", " +
           std::to_string(data.data.size()) + " bytes" +
           (data.sendingHost ? ", sendingHost: " + *data.sendingHost : std::string()) + ")";
}

// The last return stands for challengeRequired, so a newly added outcome would be logged under
// that name until it gets its own test.
std::string describe(const PairingConsentCollectionOutcome& o) {
    if (auto r = o.as<PairingConsentCollectionOutcome::rejected>()) return "rejected(" + r->_0.description() + ")";
    if (o.as<PairingConsentCollectionOutcome::consentNotRequired>()) return "consentNotRequired";
    if (o.as<PairingConsentCollectionOutcome::promptingUserForConsent>()) return "promptingUserForConsent";
    if (o.as<PairingConsentCollectionOutcome::userConsented>()) return "userConsented";
    return "challengeRequired";
}

// An unknown silmark is left out altogether, so the reader of the dictionary can tell it from a
// real value of 0.
PairingDictionary identifierInfo(const std::string& udid, std::optional<std::uint64_t> silmark) {
    PairingDictionary info = PairingDictionary::object();
    info[FXPairedPeerInfoKeys::udidInfoKey] = udid;
    if (silmark) info[FXPairedPeerInfoKeys::silmarkInfoKey] = *silmark;
    return info;
}

Error notBeingPaired() {
    return channelerrors::withText(TandrelError::invalidOperation(), "The device is not currently being paired.");
}

}  // namespace

// Not an exact inverse of sessionTypeFor: a session made for automationUpgradePairing comes back
// as setupManualPairing, because both share a session type. Code that must tell them apart has to
// look at the connection's state.
std::optional<PairingData::Kind> pairingDataKind(const FXPairingSession& session) {
    switch (session.sessionType()) {
    case kFXPairingSessionTypeHostPairSetup:
    case kFXPairingSessionTypeDevicePairSetup: return Kind::setupManualPairing;
    case kFXPairingSessionTypeHostPairVerify:
    case kFXPairingSessionTypeDevicePairVerify: return Kind::verifyManualPairing;
    default: return std::nullopt;
    }
}

// --- the engine ------------------------------------------------------------------------------

void ControlChannelConnection::configureNewPairingSession(Kind kind, PairingOutcomeHandler handler,
                                                          std::optional<PlistValue::Dictionary> pairingOptions,
                                                          std::optional<Bytes> initialPairingData,
                                                          std::optional<std::string> sendingHost) {
    // The order matters here: handlers and kind-specific settings go onto the session first, then
    // the session becomes current and the state changes, and configuration comes last because its
    // callback checks both of these.
    log().debug("%{public}s: _configureNewPairingSession", id());
    const bool host = localPeerType() == PeerType::host;
    auto session = FXPairingSession::create(queue_, sessionTypeFor(kind, host));
    session->setFlags(kFXPairingSessionFlagDefault);
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    // The session owns its handlers, so a strong reference to it inside one of them would be a
    // cycle that keeps the session alive for good.
    std::weak_ptr<FXPairingSession> weakSession = session;

    session->setCompletionHandler([weak, weakSession](std::optional<Error> error) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->pairingSessionCompleted(s, error);
    });

    // Weak, not strong: a connection its owner dropped must not live on through its session.
    std::optional<std::string> computerName;
    // This session type covers manual setup and the automation upgrade on the host. The name is
    // looked up once and attached to each message as sendingHost; on a device, or for pair-verify,
    // it stays unset.
    if (session->sessionType() == kFXPairingSessionTypeHostPairSetup) {
        if (auto name = deviceProperties_->copyValue("UserAssignedDeviceName"); name && name->is_string())
            computerName = name->get<std::string>();
    }
    session->setSendDataHandler([weak, weakSession, kind, pairingOptions, computerName](std::uint32_t flags, const Bytes& data) {
        auto self = weak.lock();
        if (!self) return;
        // Compared with the current session so that a late send from a replaced one cannot mark
        // the new attempt as known to the peer. cancelPairSetup relies on this flag.
        if (auto s = weakSession.lock(); s && s == self->pairingSession_) self->pairingSessionHasSent_ = true;
        // Uses the captured kind, not one derived from the session type, which would turn an
        // automation upgrade into a manual setup. The new-session flag becomes startNewSession, by
        // which a device decides to create a session of its own.
        PairingData p(kind, data, (flags & kFXPairingSendFlagNewSession) != 0);
        p.sendingHost = computerName;
        if (pairingOptions) p.pairingOptions = PairingData::Options(*pairingOptions);
        self->log().debug("%{public}s: Sending pairing data to peer: %s", self->id(), describe(p));
        self->sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::pairingData{std::move(p)})}));
    });

    // Both host setup branches below dereference peerDeviceInfo_ for the identifiers. Returning
    // here leaves the connection's state and current session as they were, and the caller learns
    // of it through its handler.
    if ((kind == Kind::automationUpgradePairing || kind == Kind::setupManualPairing) && host) {
        if (!peerDeviceInfo_) {
            // Reachable only when a device answered the handshake without its description.
            log().error("%{public}s: Cannot configure pair-setup without the device's description", id());
            if (handler)
                handler(PairingOutcome::failure{
                    channelerrors::withContext(Code::internalStateError, "Peer device info is not available")});
            return;
        }
    }

    // Both ends of an upgrade set the same default PIN, so nobody is prompted. The device adds its
    // full identifiers, while the host below adds just its serial number.
    if (kind == Kind::automationUpgradePairing && !host) {
        session->setFixedPIN(tandrelDefaultPin());
        setOwnIdentifiers(*session);
    } else if (kind == Kind::automationUpgradePairing) {
        // The device's identifiers come from the description it gave earlier, not from this
        // pairing exchange.
        session->setAdditionalPeerInfo(identifierInfo(peerDeviceInfo_->udid, peerDeviceInfo_->silmark));
        PairingDictionary self = PairingDictionary::object();
        if (auto serial = fetchSerialNumber()) self[FXPairedPeerInfoKeys::serialNumberInfoKey] = *serial;
        session->setAdditionalSelfInfo(std::move(self));
        session->setFixedPIN(tandrelDefaultPin());
        PairingDictionary acl = PairingDictionary::object();
        // This is the one branch that sets an access list. The key marks the resulting pairing as
        // an automation record.
        acl[FXPairedPeerInfoKeys::tandrelAutomationRecordKey] = true;
        session->setAcl(std::move(acl));
    } else if (kind == Kind::setupManualPairing && host) {
        // A peer whose version is not known yet is treated like one that cannot provide its
        // identifiers during pair-setup, so they are filled in from its description.
        if (!peerWireProtocolVersion_ || !peerWireProtocolVersion_->supportsDeviceProvidedHardwareIdentifiersThroughPairSetup())
            session->setAdditionalPeerInfo(identifierInfo(peerDeviceInfo_->udid, peerDeviceInfo_->silmark));
        setOwnIdentifiers(*session);
        // The device takes the same default PIN in its own branch when it allows pinless pairing,
        // so the two ends agree. The prompt handler is installed in either case.
        if (peerDeviceOptions_ && peerDeviceOptions_->allowsPinlessPairing) session->setFixedPIN(tandrelDefaultPin());
        session->setPromptForPINHandler([weak](std::uint32_t flags, std::int32_t throttleSeconds) {
            if (auto self = weak.lock()) self->handlePINPrompt(flags, throttleSeconds);
        });
    } else if (kind == Kind::setupManualPairing) {
        const auto& own = options_.as<Options::device>()->_0;
        // Precedence for the PIN: pinless pairing wins, then the value from the defaults, which is
        // consulted on internal builds alone. With neither, no PIN is fixed here and the session's
        // PIN goes to the user as arranged below.
        if (own.allowsPinlessPairing) {
            session->setFixedPIN(tandrelDefaultPin());
        } else if (_TDIsQuorvelInternal()) {
            if (auto pin = Defaults::deviceFixedNetworkPairingPin().wrappedValue()) {
                log().info("%{public}s: Using fixed pairing PIN from defaults: %s", id(), *pin);
                session->setFixedPIN(*pin);
            }
        }
        setOwnIdentifiers(*session);
        if (auto provider = userInteractionProvider_) {
            if (provider->shouldUseOSProvidedPinUI()) {
                // The flag is added to those already set; assigning it alone would drop
                // kFXPairingSessionFlagDefault from above. When the platform shows the PIN, no
                // show or hide handlers are installed.
                session->setFlags(session->flags() | kFXPairingSessionFlagPlatformShowsPIN);
            } else {
                session->setShowPINHandler([weak, provider, sendingHost](std::uint32_t, const std::string& pin) {
                    auto self = weak.lock();
                    if (!self) return;
                    // A display failure ends the attempt through handlePINDisplayError, which also
                    // tells the host, since without a visible PIN nobody could type it there.
                    if (auto error = provider->show(pin, sendingHost, self)) self->handlePINDisplayError(*error);
                });
                session->setHidePINHandler([weak, provider] {
                    if (auto self = weak.lock()) provider->hidePin(self);
                });
            }
        }
    }

    // The session becomes current before the state changes, and the sent flag is cleared for this
    // attempt. pairingSessionConfigurationComplete ignores a session that is not the current one.
    setPairingSession(session);
    pairingSessionHasSent_ = false;
    setState(State::preparingPairingSession{kind, std::move(handler), std::move(initialPairingData)});
    if (invalidateCalled_) return;

    if (!pairingDataStorageProvider_) {
        // Without a store there is nothing to find or save: the session fails on its own terms.
        configureFailing(*session);
        // Goes through the same step as a normal configuration, so the state leaves preparing and
        // the session is activated.
        pairingSessionConfigurationComplete(session);
        return;
    }
    // Starts at 1 so that a failed query does not look like an empty store: pair-verify is then
    // still attempted. A confirmed 0 is what takes the early failure below, and it does so for
    // pair-verify alone, since a first pair-setup naturally starts with no peers.
    std::int64_t peers = 1;
    auto count = pairingDataStorageProvider_->numPairedPeers();
    if (count) {
        peers = count.value();
    } else {
        log().error("%{public}s: Failed to query number of paired peers: %s", id(), count.error().description());
    }
    if (kind == Kind::verifyManualPairing && peers == 0) {
        log().info("%{public}s: Not paired with anyone, failing pairVerify early.", id());
        configureFailing(*session);
        pairingSessionConfigurationComplete(session);
        return;
    }
    // The callback holds the connection and the session strongly until configuration has finished.
    // Whether the result is still wanted is decided in pairingSessionConfigurationComplete.
    auto self = shared_from_this();
    configure(*session, pairingDataStorageProvider_, [self, session] { self->pairingSessionConfigurationComplete(session); });
}

// The UDID is the one required identifier: without it no self info is set and the peer gets a
// rejection notice. A missing silmark or serial number just leaves its key out.
void ControlChannelConnection::setOwnIdentifiers(FXPairingSession& session) {
    std::string udid;
    try {
        udid = fetchUniqueDeviceIdentifier();
    } catch (const Error& error) {
        log().error("%{public}s: Failed to populate pairing session additionalSelfInfo with UDID/Silmark: %s", id(),
                    error.description());
        sendRejectionNotice(error);
        return;
    }
    PairingDictionary info = identifierInfo(udid, fetchSilmark());
    if (auto serial = fetchSerialNumber()) info[FXPairedPeerInfoKeys::serialNumberInfoKey] = *serial;
    session.setAdditionalSelfInfo(std::move(info));
}

// Sorts incoming data in three steps: a device opens a new session when asked to, a host drops a
// leftover pair-verify answer, and the rest goes to the current session. Data that fits none of
// these ends the connection as a protocol error.
void ControlChannelConnection::handlePairingData(const PairingData& data) {
    log().info("%{public}s: Received pairing data from peer: %s", id(), describe(data));
    if (data.startNewSession && localPeerType() == PeerType::device) {
        switch (data.kind) {
        case Kind::setupManualPairing: return handlePairSetupRequest(data);
        case Kind::verifyManualPairing:
            // Pair-verify has no outcome handler; its result shows in the connection's state. The
            // first bytes travel along as initial data, because the session cannot take them
            // before it has been configured and activated.
            return configureNewPairingSession(Kind::verifyManualPairing, nullptr, std::nullopt, data.data, std::nullopt);
        case Kind::automationUpgradePairing: return handleAutomationUpgradeRequest(data);
        }
    }
    if (localPeerType() == PeerType::host && !data.startNewSession) {
        const bool verifyData = data.kind == Kind::verifyManualPairing;
        // Example: pair-verify fails, the flag is set, and the user starts a pair-setup. If the
        // device's verify answer now arrives, it is dropped here and the flag cleared, and the
        // setup data after it reaches the new session. A verify answer during a running
        // pair-verify is not affected.
        if (verifyData && pairVerifyAnswerDue_ && !state_.is<State::verifyManualPairingInProgress>()) {
            // Answers come in order: the ended pair-verify's is the first of its kind, and it
            // must not reach a pair-setup that may have started meanwhile.
            log().info("%{public}s: Ignoring the peer's answer to our failed PairVerify", id());
            pairVerifyAnswerDue_ = false;
            return;
        }
        // Anything of a later session means that answer was never sent.
        if (!verifyData) pairVerifyAnswerDue_ = false;
    }
    // The outer optional says whether a pair-setup is under way; the handler inside may itself be
    // empty, as after user consent on a device, where nullptr is passed.
    if (state_.pairSetupHandler() || state_.is<State::verifyManualPairingInProgress>()) {
        if (pairingSession_) return pairingSession_->receivedData(data.data);
        return invalidateWithInternalError(
            channelerrors::withContext(Code::internalStateError, "In PairVerify/PairSetup state without pairing session"));
    }
    invalidateWithInternalError(
        channelerrors::withContext(Code::invalidMessageFromPeer, "Received pairing data while not in appropriate state"));
}

void ControlChannelConnection::pairingSessionConfigurationComplete(const std::shared_ptr<FXPairingSession>& session) {
    log().log("%{public}s: PairingSession configuration complete for pairing session %s", id(), session->description());
    // Configuration may finish after the attempt was cancelled or replaced. The state alone would
    // not show that, as a second attempt is also in the preparing state, but with another session.
    const auto* preparing = state_.as<State::preparingPairingSession>();
    if (!preparing || pairingSession_ != session) {
        log().log(
            "%{public}s: PairingSession configuration completed for pairing session %s but we are no longer in an "
            "appropriate state to continue pairing session. Ignoring.",
            id(), session->description());
        return;
    }
    // preparing points into state_, so the bytes are copied out before setState replaces what it
    // points to. The handlers below are likewise copied while the new state is being built.
    auto initial = preparing->initialPairingData;
    switch (preparing->ofKind) {
    case Kind::verifyManualPairing: setState(State::verifyManualPairingInProgress{}); break;
    case Kind::setupManualPairing: setState(State::setUpManualPairingInProgress{preparing->pairingOutcomeHandler}); break;
    case Kind::automationUpgradePairing:
        setState(State::automationUpgradePairingInProgress{preparing->pairingOutcomeHandler});
        break;
    }
    if (invalidateCalled_) return;
    // The in-progress state is set before activation, so callbacks find the state they test for.
    // The initial bytes follow activation, and pairingSession_ is checked again in case activation
    // ended the attempt.
    session->activate();
    if (initial && pairingSession_) pairingSession_->receivedData(*initial);
}

void ControlChannelConnection::pairingSessionCompleted(const std::shared_ptr<FXPairingSession>& session,
                                                       const std::optional<Error>& error) {
    // Both paths below change the connection, so a completion from a replaced session must stop
    // here. Otherwise it could authenticate or fail an attempt it does not belong to.
    if (!pairingSession_ || pairingSession_ != session) {
        log().debug(
            "%{public}s: Received completion with error=%{public}s from pairing session but ignoring since that is no "
            "longer active session",
            id(), error ? error->description() : std::string("nil"));
        return;
    }
    if (!error) {
        log().info("%{public}s: Pairing session of kind %{public}s succeeded", id(), kindName(pairingDataKind(*session)));
        return openEncryptionStream(session);
    }
    log().info("%{public}s: Pairing session of kind %{public}s failed with error %{public}s", id(),
               kindName(pairingDataKind(*session)), error->description());
    handlePairingSessionFailure(*error);
}

void ControlChannelConnection::openEncryptionStream(const std::shared_ptr<FXPairingSession>& session) {
    resolvedIdentity_ = session->pairedPeer();
    auto stream = session->openStreamWithName("main");
    if (!stream) {
        return invalidateWithInternalError(channelerrors::withContext(
            Code::internalStateError, "Could not open stream from completed pairing session", stream.error()));
    }
    // The stream is in place before the state changes, before more peer info is requested and
    // before a handler runs, so whatever these steps trigger happens with encryption set up.
    // Failing to open it ends the connection instead.
    setEncryptionStream(std::move(stream).value());

    // Read before setState, because the handler lives in the state being left. No value means that
    // a pair-verify has completed.
    auto handler = state_.pairSetupHandler();
    if (!handler) {
        // A host that still lacks the device's description asks for it first and does not enter
        // authenticated here.
        if (localPeerType() == PeerType::host && !peerDeviceInfo_) return requestPeerInfo();
        setState(State::authenticated{});
        if (!invalidateCalled_) markConnectionSetupComplete();
        return;
    }
    setState(State::authenticated{});
    // Pair-setup reports through its handler and does not mark the connection setup complete,
    // unlike the pair-verify path above.
    if (*handler && !invalidateCalled_) (*handler)(PairingOutcome::success{});
}

// The state is unauthenticated before the handler runs, so the handler may start another attempt
// at once: mayInitiatePairing accepts no other state. The handler must be a copy, since setState
// discards the one stored in the state.
void ControlChannelConnection::endPairSetup(const std::optional<PairingOutcomeHandler>& handler,
                                            const PairingOutcome& outcome) {
    setState(State::unauthenticated{});
    if (handler && *handler && !invalidateCalled_) (*handler)(outcome);
}

void ControlChannelConnection::handlePairingSessionFailure(const Error& error) {
    // A device gets ready for another try; the host learns of its own failure.
    if (auto handler = state_.pairSetupHandler()) {
        return endPairSetup(handler,
                            PairingOutcome::failure{channelerrors::withDefaultMessage(Code::unknownError, error)});
    }
    // After a failed pair-verify the device keeps its state and waits for the host's
    // pairVerifyFailed event, which handlePairVerifyFailed turns into unauthenticated.
    if (localPeerType() == PeerType::device) return;
    if (state_.is<State::verifyManualPairingInProgress>()) {
        // Decides whether a failed pair-verify may fall back to pair-setup. Without peer options,
        // or when they forbid pair-setup, there is nothing to fall back to and the connection
        // ends; the reason given depends on how the verify failed.
        if (!peerDeviceOptions_ || !peerDeviceOptions_->allowsPairSetup) {
            // Only a device that proved who it is may make this host give up its pairing; a
            // peer that merely replays a paired device's advert must not.
            if (classifyPairVerifyFailure(error) == PairVerifyFailure::peerRefusedAfterProvingIdentity)
                return invalidate(InvalidationReason::pairVerifyFailedUnexpectedly{});
            return invalidateWithInternalError(channelerrors::make(
                Code::unknownError, "Pair-verify failed before the device proved its identity", error));
        }
        setState(State::unauthenticated{});
        // The device may still answer the last pair-verify message. The flag makes
        // handlePairingData drop that answer instead of treating it as data for a later session.
        pairVerifyAnswerDue_ = true;
        sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::pairVerifyFailed{})}));
        // Connection setup counts as complete although nobody is authenticated, since an
        // unauthenticated connection is the starting point for pair-setup.
        if (!invalidateCalled_) markConnectionSetupComplete();
        return;
    }
    invalidateWithInternalError(
        channelerrors::withContext(Code::internalStateError, "Invalid state to handle pairing session failure"));
}

// --- host operations -------------------------------------------------------------------------

bool ControlChannelConnection::mayInitiatePairing(const PairingOutcomeHandler& handler) {
    queue_->assertOnQueueHierarchy();
    if (localPeerType() != PeerType::host) TANDREL_BUG(log(), "Only hosts can initiate pairing");
    // On refusal the handler is called here, so callers must simply return; reporting the failure
    // themselves would call it twice.
    if (state_.is<State::unauthenticated>()) return true;
    handler(PairingOutcome::failure{channelerrors::withContext(Code::unsupportedOperation,
                                                               "Only unauthenticated connections can initiate pairing")});
    return false;
}

void ControlChannelConnection::initiatePromptlessPairing(PairingOutcomeHandler pairingOutcomeHandler) {
    if (!mayInitiatePairing(pairingOutcomeHandler)) return;
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    // The upgrade's stream already seals the channel, so no pair-verify follows it.
    PairingOutcomeHandler wrapper = [weak, pairingOutcomeHandler](const PairingOutcome& outcome) {
        // An outcome that arrives after the connection is gone is dropped.
        if (weak.lock()) pairingOutcomeHandler(outcome);
    };
    configureNewPairingSession(Kind::automationUpgradePairing, std::move(wrapper), std::nullopt, std::nullopt,
                               std::nullopt);
}

void ControlChannelConnection::initiatePairing(std::optional<PlistValue::Dictionary> withOptions,
                                               PairingOutcomeHandler pairingOutcomeHandler) {
    if (!mayInitiatePairing(pairingOutcomeHandler)) return;
    // The options are captured by the session's send handler and go out with each of its messages,
    // not just the first.
    configureNewPairingSession(Kind::setupManualPairing, std::move(pairingOutcomeHandler), std::move(withOptions),
                               std::nullopt, std::nullopt);
}

// Misuse is reported by throwing, but a wrong PIN is not: it comes back through the pairing
// handler as a new challenge with lastAttemptIncorrect set.
void ControlChannelConnection::attempt(const std::string& pairingPIN) {
    queue_->assertOnQueueHierarchy();
    if (localPeerType() != PeerType::host) TANDREL_BUG(log(), "Only hosts can enter pairing PINs");
    // The preparing state is refused, because the session has not been activated yet and cannot
    // have asked for a PIN.
    if (state_.is<State::setUpManualPairingInProgress>() && pairingSession_) {
        pairingSession_->tryPIN(pairingPIN);
        return;
    }
    throw channelerrors::withContext(Code::unsupportedOperation, "Connection is not currently setting up new pairing");
}

void ControlChannelConnection::cancelPairSetup(std::function<void(std::optional<Error>)> completion) {
    queue_->assertOnQueueHierarchy();
    if (localPeerType() != PeerType::host) TANDREL_BUG(log(), "Only hosts can cancel pairing attempts");
    const auto* preparing = state_.as<State::preparingPairingSession>();
    // Manual pair-setup can be cancelled while it is being prepared or running. A promptless
    // upgrade is refused with the same error as having no pairing at all.
    if (!state_.is<State::setUpManualPairingInProgress>() && !(preparing && preparing->ofKind == Kind::setupManualPairing)) {
        completion(notBeingPaired());
        return;
    }
    if (!pairingSessionHasSent_) {
        // The device has heard nothing of this pair-setup: asked, it would refuse the cancel
        // and then begin the pair-setup whose first message follows. It ends here instead.
        log().info("%{public}s: Cancelling PairSetup attempt that the peer has not heard of yet", id());
        // The handler is copied now because the setState below destroys the state it is stored in.
        PairingOutcomeHandler handler = preparing ? preparing->pairingOutcomeHandler
                                                  : state_.as<State::setUpManualPairingInProgress>()->handler;
        setState(State::unauthenticated{});
        if (pairingSession_) pairingSession_->invalidate();
        // The initiator hears ECANCELED before completion reports success, so by the time the
        // canceller is told, the attempt is over for both.
        if (handler) handler(PairingOutcome::failure{Error(kPosixErrorDomain, ECANCELED, Error::UserInfo{})});
        completion(std::nullopt);
        return;
    }
    log().info("%{public}s: Sending PairSetup cancel request to peer", id());
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    // Nothing changes locally until the device answers. The pair-setup keeps running meanwhile and
    // may finish or fail first, so the answer is judged against the state at that time.
    sendRequest(Request(Request::cancelPairSetup{}), [weak, completion](const Response& response) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Error> deviceError;
        // The device may answer with either form of error, and both are reported alike. The
        // attempt is left untouched, since the device did not agree to end it.
        if (auto e = response.as<Response::error>()) deviceError = e->_0;
        if (auto e = response.as<Response::errorExtended>()) deviceError = e->_0.wrappedValue();
        if (deviceError) {
            // The channel's own end answers the request too, with no word from the peer.
            if (self->invalidateCalled_) {
                self->log().info("%{public}s: PairSetup cancel request ended with the connection: %s", self->id(),
                                 deviceError->description());
            } else {
                self->log().error("%{public}s: Received error response from peer for PairSetup cancel request: %s",
                                  self->id(), deviceError->description());
            }
            return completion(deviceError);
        }
        // An answer that is neither an error nor a success breaks the protocol, so the whole
        // connection ends and not just the cancel.
        if (!response.as<Response::success>()) {
            self->invalidateWithInternalError(channelerrors::withContext(
                Code::invalidMessageFromPeer, "Received invalid response from peer in response to cancel PairSetup request"));
            return completion(notBeingPaired());
        }
        self->log().info("%{public}s: Received successful response from peer for PairSetup cancel request", self->id());
        PairingOutcomeHandler handler;
        // Looks at the state afresh instead of reusing what was seen when the request was sent. An
        // attempt that was preparing then may be in progress now, with its handler stored in a
        // different state, or may already be over.
        const auto* p = self->state_.as<State::preparingPairingSession>();
        if (auto s = self->state_.as<State::setUpManualPairingInProgress>()) {
            handler = s->handler;
        } else if (p && p->ofKind == Kind::setupManualPairing) {
            handler = p->pairingOutcomeHandler;
        } else {
            self->log().error(
                "%{public}s: Received successful response from peer for PairSetup cancel request but no longer in state "
                "setUpManualPairingInProgress",
                self->id());
            return completion(notBeingPaired());
        }
        self->setState(State::unauthenticated{});
        if (self->pairingSession_) self->pairingSession_->invalidate();
        if (handler) handler(PairingOutcome::failure{Error(kPosixErrorDomain, ECANCELED, Error::UserInfo{})});
        completion(std::nullopt);
        self->log().info("%{public}s: Successfully cancelled PairSetup attempt", self->id());
    });
}

// --- pairing events (either role) ------------------------------------------------------------

void ControlChannelConnection::sendRejectionNotice(const Error& error) {
    // A peer without support for custom reasons gets the bare rejection event and so does not
    // learn the cause. The other event carries the error itself.
    if (!peerVersionOrMinimum()->supportsCustomPairingRejectedReasons()) {
        sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::pairingRejected{})}));
        return;
    }
    sendMessage(makeCase<Message>(
        Message::event{makeCase<Event>(Event::pairingRejectedWithError{TandrelErrorCodingWrapper(error)})}));
}

// A rejection can arrive when no pair-setup is running, for instance after the host has cancelled.
// It is then logged and has no effect on the state.
void ControlChannelConnection::handlePairingRejected(const Error& error) {
    auto handler = state_.pairSetupHandler();
    if (!handler) {
        log().info("Ignoring pairing rejected message from peer since state=%{public}s", state_.description());
        return;
    }
    endPairSetup(handler, PairingOutcome::failure{error});
}

void ControlChannelConnection::handleAwaitingUserConsent() {
    if (auto s = state_.as<State::setUpManualPairingInProgress>()) {
        // An interim outcome: the handler stays in the state and can later receive a challenge, a
        // success or a failure. Handlers must therefore expect to be called more than once.
        if (s->handler) s->handler(PairingOutcome::awaitingUserConsent{});
        return;
    }
    log().info("%{public}s: Ignoring awaiting user consent message from peer since state=%s", id(), state_.description());
}

void ControlChannelConnection::handlePINPrompt(std::uint32_t flags, std::int32_t throttleSeconds) {
    const auto* s = state_.as<State::setUpManualPairingInProgress>();
    if (!s || !s->handler) return;
    PairingOutcome::challenge challenge;
    // The two flags are independent. With both set and throttleSeconds at 30, the challenge says
    // the last PIN was wrong and the wait is 30 seconds; without the throttle flag, the 30 is
    // ignored and the field stays unset.
    challenge.lastAttemptIncorrect = (flags & kFXPairingPromptFlagLastPINWrong) != 0;
    if (flags & kFXPairingPromptFlagThrottleValid) challenge.throttleSeconds = throttleSeconds;
    // The handler may cancel the attempt and so replace the state. The copy keeps it alive while
    // it runs.
    auto handler = s->handler;
    handler(challenge);
}

void ControlChannelConnection::handlePairVerifyFailed() {
    if (localPeerType() == PeerType::host) {
        log().error("%{public}s: Ignoring invalid PairVerify failed message received by host", id());
        return;
    }
    // A device that permits no pair-setup has no way forward after a failed pair-verify, so it
    // ends the connection instead of waiting unauthenticated.
    if (!options_.as<Options::device>()->_0.allowsPairSetup) {
        return invalidateWithInternalError(channelerrors::withContext(
            Code::unsupportedOperation, "Device is not configured to allow PairSetup and PairVerify failed"));
    }
    setState(State::unauthenticated{});
    if (!invalidateCalled_) markConnectionSetupComplete();
}

// --- device side of pair-setup ---------------------------------------------------------------

void ControlChannelConnection::handleCancelPairSetupRequest(std::uint64_t identifier) {
    if (localPeerType() == PeerType::host) {
        log().error("%{public}s: Ignoring invalid cancelPairSetup message received by host", id());
        return;
    }
    log().info("%{public}s: Received PairSetup cancel request from host", id());
    // Three phases can be cancelled: collecting consent, preparing a manual setup, and a
    // pair-setup that is under way. In other states the host gets an error response and the state
    // is kept.
    const auto* preparing = state_.as<State::preparingPairingSession>();
    if (state_.is<State::deviceRequestUserPairingConsentInProgress>()) {
        log().info("%{public}s: Cancelling in-progress pairing consent collection", id());
        if (userInteractionProvider_) userInteractionProvider_->cancelConsentCollection();
    } else if (!(preparing && preparing->ofKind == Kind::setupManualPairing) && !state_.pairSetupHandler()) {
        return sendErrorResponse(identifier, channelerrors::withContext(Code::unsupportedOperation,
                                                                        "The device is not currently being paired."));
    }
    setState(State::unauthenticated{});
    if (pairingSession_) pairingSession_->invalidate();
    // Success is sent after the attempt has ended here, so a host that starts over on receiving it
    // meets a device that is already unauthenticated.
    respond(identifier, makeCase<Response>(Response::success{}));
}

// Chooses how a new pairing begins. A device that forbids pair-setup ends the connection, and one
// that needs a PIN starts a session at once. Pinless pairing first passes the check for an earlier
// refusal and then, if required, asks the user.
void ControlChannelConnection::handlePairSetupRequest(const PairingData& p) {
    if (localPeerType() == PeerType::host) {
        log().error("%{public}s: Ignoring invalid PairSetup request received by host", id());
        return;
    }
    const auto& own = options_.as<Options::device>()->_0;
    if (!own.allowsPairSetup) {
        return invalidateWithInternalError(channelerrors::withContext(
            Code::unsupportedOperation, "Host requested PairSetup but device is not configured to allow new pairings"));
    }
    if (!own.allowsPinlessPairing) {
        return configureNewPairingSession(Kind::setupManualPairing, serverPairSetupOutcomeHandler_, std::nullopt, p.data,
                                          p.sendingHost);
    }
    // Set once the user has said no. Further pinless requests on this connection are then refused
    // without prompting again.
    if (userHasDeclinedPairing_) {
        log().error(
            "%{public}s: Automatically rejecting pairing request from host since user has already declined previous "
            "attempt",
            id());
        return sendRejectionNotice(TandrelError::deviceRejectedPairing());
    }
    if (requireUserConsentForPairing_) {
        // No session exists while the user decides. The host's first bytes wait in the state and
        // become the initial data of the session created after consent.
        setState(State::deviceRequestUserPairingConsentInProgress{p.data});
        if (invalidateCalled_ || !userInteractionProvider_) return;
        std::optional<PlistValue::Dictionary> options;
        if (p.pairingOptions) options = p.pairingOptions->wrappedValue;
        auto self = shared_from_this();
        QueuePtr queue = queue_;
        // Passes the challenge kept from an earlier challengeRequired outcome, if there was one,
        // together with the options of this request, so the provider can judge the host's reply to
        // it.
        userInteractionProvider_->collectConsentForPinlessPairing(
            p.sendingHost, options, mdmChallengeData_, [self, queue](PairingConsentCollectionOutcome outcome) {
                // The channel's state must only be touched on its queue.
                if (queue->isCurrent()) return self->handleConsentCollectionOutcome(outcome);
                queue->async([self, outcome] { self->handleConsentCollectionOutcome(outcome); });
            });
        return;
    }
    log().log(
        "%{public}s: Not requesting user consent for pairing attempt as requireUserConsentForPairing is set to false",
        id());
    configureNewPairingSession(Kind::setupManualPairing, serverPairSetupOutcomeHandler_, std::nullopt, p.data,
                               std::nullopt);
}

// The promptless upgrade of a host's legacy automation record: only where the device offered
// it in its handshake options.
void ControlChannelConnection::handleAutomationUpgradeRequest(const PairingData& p) {
    const auto& own = options_.as<Options::device>()->_0;
    // Without the offer the request is dropped: no session is made, no answer is sent and the
    // state does not change.
    if (!own.allowsPromptlessAutomationPairingUpgrade.value_or(false)) return;
    configureNewPairingSession(Kind::automationUpgradePairing, serverPairSetupOutcomeHandler_, std::nullopt, p.data,
                               std::nullopt);
}

void ControlChannelConnection::handleConsentCollectionOutcome(const PairingConsentCollectionOutcome& outcome) {
    // A challenge serves one consent round. It is wiped before the state is checked, so an outcome
    // that comes too late still clears it, and its bytes are zeroed before the memory is released.
    if (mdmChallengeData_) {
        std::fill(mdmChallengeData_->begin(), mdmChallengeData_->end(), std::uint8_t(0));
        mdmChallengeData_.reset();
    }
    const auto* waiting = state_.as<State::deviceRequestUserPairingConsentInProgress>();
    // A cancel from the host may have ended the wait while the prompt was open. The late answer
    // must not start a pairing then.
    if (!waiting) {
        log().error(
            "%{public}s: User responded to pairing prompt but we are no longer in correct state to handle response",
            id());
        return;
    }
    log().debug("%{public}s: Received pairing consent collection outcome: %s", id(), describe(outcome));
    if (auto r = outcome.as<PairingConsentCollectionOutcome::rejected>()) {
        // Just the user's own refusal blocks later requests; after a rejection for another reason
        // the host may try again. Domain and code are compared together, since a code has meaning
        // only within its domain.
        if (r->_0.domain() == kTandrelErrorDomain && r->_0.code() == TandrelError::userRejectedPairing().code())
            userHasDeclinedPairing_ = true;
        Error error = r->_0;
        setState(State::unauthenticated{});
        return sendRejectionNotice(error);
    }
    if (outcome.as<PairingConsentCollectionOutcome::consentNotRequired>() ||
        outcome.as<PairingConsentCollectionOutcome::userConsented>()) {
        // waiting points into state_, which the new session's state change replaces, so the bytes
        // are copied out first.
        Bytes data = waiting->initialPairingData;
        return configureNewPairingSession(Kind::setupManualPairing, nullptr, std::nullopt, std::move(data), std::nullopt);
    }
    if (outcome.as<PairingConsentCollectionOutcome::promptingUserForConsent>()) {
        // An interim report: the state keeps waiting for the final outcome. A peer whose version
        // is unknown or too old is not told, and pairing carries on the same way without the
        // event.
        if (peerWireProtocolVersion_ && peerWireProtocolVersion_->supportsReportingPairingUserConsentPrompt()) {
            sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::awaitingUserConsent{})}));
        } else {
            log().debug(
                "%{public}s: Not sending awaitingUserConsent message to host as its supported wire protocol is too old",
                id());
        }
        return;
    }
    // challengeRequired
    mdmChallengeData_ = randomBytes(1024);
    // The member keeps the challenge for the host's next request, while this copy goes into the
    // notice and is zeroed once that has been sent.
    Bytes challenge = *mdmChallengeData_;
    // Back to unauthenticated, so the host can answer the challenge with a fresh pair-setup
    // request.
    setState(State::unauthenticated{});
    sendRejectionNotice(TandrelError::managedConfigurationChallengeRequired(challenge));
    std::fill(challenge.begin(), challenge.end(), std::uint8_t(0));
}

// Reached when the provider reports that it could not show the PIN. The host is sent the reason
// before the session is invalidated, and an error that arrives outside a running manual setup is
// logged and ignored.
void ControlChannelConnection::handlePINDisplayError(const Error& error) {
    if (!state_.is<State::setUpManualPairingInProgress>()) {
        log().error(
            "%{public}s: Received PIN display error from user interaction provider but we are no longer in valid state "
            "for PIN pairing",
            id());
        return;
    }
    setState(State::unauthenticated{});
    sendRejectionNotice(error);
    if (pairingSession_) pairingSession_->invalidate();
}

}  // namespace tandrel
