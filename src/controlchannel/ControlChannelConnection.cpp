/*
 * Runs the message path of one connection. Transport events are brought onto one queue, incoming
 * messages are unsealed or checked against the pre-authentication allow-list, and each is
 * dispatched by its case; outgoing messages take the same path in reverse. A request's reply
 * handler is stored under the sequence number it is sent with, and the answer quotes that number.
 * start() comes first, and the handshake then leads either to pair-verify or to an unauthenticated
 * channel. A failed send, unsealing or handshake ends in invalidate(), which answers waiting
 * handlers before it drops transport, stream and session.
 */
#include "controlchannel/ControlChannelConnection.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/MessageCases.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

namespace tandrel {

namespace {

using Message = ControlChannelMessage;
using Event = ControlChannelEvent;
using Request = ControlChannelRequest;
using Response = ControlChannelResponse;
using Envelope = ControlChannelMessageEnvelope;
using Code = channelerrors::Code;

const Logger& connectionLog() {
    static const Logger l(kLogSubsystem, "controlchannelconnection");
    return l;
}

const Logger& mutedConnectionLog() {
    static const Logger l = connectionLog().faultsOnly();
    return l;
}

// Atomic because the static accessors check no queue and may be called from different threads. A
// new value does not reach existing connections, whose own limit is a const member.
std::atomic<std::int64_t>& defaultMaxReconnections() {
    static std::atomic<std::int64_t> v{3};
    return v;
}

}  // namespace

// Every event except unpair may cross in plain, so pairing data can travel before a stream exists.
// Of the requests, handshake passes while peerInfo, for example, does not.
bool isAllowedBeforeAuthentication(const Message& message) {
    if (auto e = message.as<Message::event>()) return !e->_0.as<Event::unpair>();
    if (auto r = message.as<Message::request>())
        return r->_0.as<Request::handshake>() || r->_0.as<Request::cancelPairSetup>();
    // Error and success answers pass whatever request they belong to, since only the case is
    // looked at. A peerInfo response is not listed and therefore needs a stream.
    if (auto r = message.as<Message::response>()) {
        const auto& resp = r->_1;
        return resp.as<Response::handshake>() || resp.as<Response::error>() || resp.as<Response::errorExtended>() ||
               resp.as<Response::success>();
    }
    return false;
}

// Only case names, the answered request's number and error texts go into the result; other
// payloads, such as keys or device data, are not printed.
std::string messageDescription(const Message& message) {
    if (auto e = message.as<Message::event>()) return "event(" + std::string(e->_0.caseName()) + ")";
    if (auto r = message.as<Message::request>()) return "request(" + std::string(r->_0.caseName()) + ")";
    if (auto r = message.as<Message::response>()) {
        std::string text = "response(forRequestIdentifier: " + std::to_string(r->forRequestIdentifier) + ", " +
                           std::string(r->_1.caseName());
        if (auto err = r->_1.as<Response::error>()) text += ": " + err->_0.description();
        if (auto err = r->_1.as<Response::errorExtended>()) text += ": " + err->_0.wrappedValue().description();
        return text + ")";
    }
    return "unknown";
}

// --- construction ----------------------------------------------------------------------------

std::shared_ptr<ControlChannelConnection> ControlChannelConnection::create(
    std::shared_ptr<ControlChannelTransport> transport, QueuePtr queue, Options options,
    std::int64_t maxReconnectionAttempts, std::shared_ptr<PairingDataStorageProvider> pairingDataStorageProvider,
    Version::Ptr peerWireProtocolVersion) {
    // make_shared needs a public constructor, and the Private tag keeps outside code from calling
    // it directly. Shared ownership is required: start() uses weak_from_this() and transportSend()
    // uses shared_from_this().
    return std::make_shared<ControlChannelConnection>(Private(), std::move(transport), std::move(queue),
                                                      std::move(options), maxReconnectionAttempts,
                                                      std::move(pairingDataStorageProvider),
                                                      std::move(peerWireProtocolVersion));
}

ControlChannelConnection::ControlChannelConnection(Private, std::shared_ptr<ControlChannelTransport> transport,
                                                   QueuePtr queue, Options options,
                                                   std::int64_t maxReconnectionAttempts,
                                                   std::shared_ptr<PairingDataStorageProvider> pairingDataStorageProvider,
                                                   Version::Ptr peerWireProtocolVersion)
    : transport_(std::move(transport)), queue_(std::move(queue)), options_(std::move(options)),
      pairingDataStorageProvider_(std::move(pairingDataStorageProvider)),
      deviceProperties_(DeviceProperties::host()), peerWireProtocolVersion_(std::move(peerWireProtocolVersion)),
      maxReconnectionAttempts_(maxReconnectionAttempts), startedAt_(std::chrono::steady_clock::now()) {}

// Releases everything and calls nothing: no handler, no transport, stream or session operation.
ControlChannelConnection::~ControlChannelConnection() = default;

std::int64_t ControlChannelConnection::defaultMaxReconnectionAttempts() { return defaultMaxReconnections().load(); }
void ControlChannelConnection::setDefaultMaxReconnectionAttempts(std::int64_t value) {
    defaultMaxReconnections().store(value);
}

const Logger& ControlChannelConnection::log() const { return logMuted_ ? mutedConnectionLog() : connectionLog(); }

// --- fields and capabilities -----------------------------------------------------------------

void ControlChannelConnection::setPeerDeviceInfo(std::optional<PeerDeviceInfo> info) {
    // The value is stored before the handler runs, so peerDeviceInfo() already returns it there.
    // The handler gets a reference to the member itself, and clearing the value calls nothing.
    peerDeviceInfo_ = std::move(info);
    if (peerDeviceInfo_ && peerDeviceInfoUpdateHandler_) peerDeviceInfoUpdateHandler_(*peerDeviceInfo_);
}

bool ControlChannelConnection::peerDeviceSupportsTunnelConnections() const {
    // An explicit answer from the device wins, even when it is false. Without one, a physical
    // connection counts as able to carry tunnels.
    if (peerDeviceOptions_ && peerDeviceOptions_->allowsIncomingTunnelConnections)
        return *peerDeviceOptions_->allowsIncomingTunnelConnections;
    return transport_->physicallyConnected();
}

std::optional<bool> ControlChannelConnection::peerDeviceSupportsPairSetup() const {
    // No value means that no device options are stored yet, which callers must keep apart from a
    // plain false.
    if (!peerDeviceOptions_) return std::nullopt;
    return peerDeviceOptions_->allowsPairSetup;
}

std::optional<bool> ControlChannelConnection::peerDeviceSupportsPromptlessAutomationPairingUpgrade() const {
    if (!peerDeviceOptions_) return std::nullopt;
    return peerDeviceOptions_->allowsPromptlessAutomationPairingUpgrade;
}

bool ControlChannelConnection::peerDeviceSupportsRemoteUnlock() const {
    // An unknown peer version counts as no support.
    return peerWireProtocolVersion_ && peerWireProtocolVersion_->supportsRemoteUnlock();
}

bool ControlChannelConnection::peerDeviceSupportsDowngradingAuthenticatedChannels() const {
    return peerWireProtocolVersion_ && peerWireProtocolVersion_->supportsDowngradingAuthenticatedChannels();
}

std::string ControlChannelConnection::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // typeid needs the object, not the pointer, to report the concrete class of a polymorphic
    // transport.
    const auto& t = *transport_;
    std::string transportName = typeid(t).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence the std::free deleter. If it fails, the
    // mangled name is kept.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(transportName.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) transportName = demangled.get();
    // Keeps only what follows the last "::", so "ns::Link" becomes "Link".
    if (auto colons = transportName.rfind("::"); colons != std::string::npos) transportName.erase(0, colons + 2);
    std::string text = "<ControlChannelConnection> { id=" + std::string(address) + ", transport=" + transportName;
    if (localPeerType() == PeerType::host) {
        if (peerDeviceInfo_) text += ", UDID=" + peerDeviceInfo_->udid;
    } else if (resolvedIdentity_ && !resolvedIdentity_->identifier.empty()) {
        text += ", identity=" + resolvedIdentity_->identifier;
    }
    return text + " }";
}

// --- lifecycle -------------------------------------------------------------------------------

void ControlChannelConnection::start() {
    queue_->assertOnQueueHierarchy();
    // Set before the transport starts: handleTransportEvent() ignores transportStarted in any
    // other state, so a transport that reports it at once would otherwise leave the handshake
    // unsent.
    setState(State::transportStarting{});
    // The connection owns the transport, so a strong pointer here would form a cycle for as long
    // as the transport keeps the callback.
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    // Copied so that the callback can test the queue without locking the connection first.
    QueuePtr queue = queue_;
    transport_->start(queue_, [weak, queue](ControlChannelTransportEvent event) {
        // Events that arrive elsewhere (the link manager's reachability reports) move onto the
        // connection's queue first: the stream's sealing must never run on two threads.
        if (!queue->isCurrent()) {
            // mutable lets the queued lambda move its own event out instead of copying it again.
            queue->async([weak, event = std::move(event)]() mutable {
                if (auto self = weak.lock()) self->handleTransportEvent(std::move(event));
            });
            return;
        }
        if (auto self = weak.lock()) self->handleTransportEvent(std::move(event));
    });
}

// Stores the new state first and checks the step afterwards. A refused step is not rolled back but
// invalidates the connection, and nothing is returned, so a caller that goes on must look at
// invalidateCalled_. The nested setState() inside invalidate() cannot loop, because a second
// invalidate() returns at once.
void ControlChannelConnection::setState(State state) {
    queue_->assertOnQueueHierarchy();
    State old = std::move(state_);
    state_ = std::move(state);
    log().info("%{public}s: ControlChannel connection state changing from %{public}s to %{public}s", id(),
               old.description(), state_.description());
    if (!isValidStateTransition(state_, old, localPeerType())) {
        invalidateWithInternalError(
            channelerrors::withContext(Code::internalStateError, "Invalid state transition to " + state_.description()));
    }
}

void ControlChannelConnection::markConnectionSetupComplete() {
    // The flag is set first, so the handler already reads it as true. The handler stays registered
    // and runs again on each further call.
    connectionSetupDidComplete_ = true;
    if (connectionSetupCompleteHandler_) connectionSetupCompleteHandler_();
}

void ControlChannelConnection::setPairingSession(std::shared_ptr<FXPairingSession> session) {
    // The member is replaced before the old session is invalidated, so whatever that triggers
    // already sees the new session.
    auto old = std::exchange(pairingSession_, std::move(session));
    if (old) old->invalidate();
}

void ControlChannelConnection::setEncryptionStream(std::shared_ptr<FXPairingStream> stream) {
    auto old = std::exchange(encryptionStream_, std::move(stream));
    // Closing needs the session that is current now. A caller that drops both must therefore clear
    // the stream first, or the old stream is released without being closed.
    if (old && pairingSession_) pairingSession_->closeStream(old);
}

ControlChannelConnectionError ControlChannelConnection::invalidationError() const {
    std::optional<Error> underlying;
    if (invalidationReason_) {
        // Only an internalError reason has a cause to attach. For others, such as peerUnpaired,
        // the error carries just the fixed text.
        if (auto internal = invalidationReason_->as<InvalidationReason::internalError>()) underlying = internal->_0;
    }
    return channelerrors::make(Code::internalStateError, "Connection was invalidated", underlying);
}

void ControlChannelConnection::invalidateWithInternalError(Error error) {
    invalidate(InvalidationReason::internalError{std::move(error)});
}

void ControlChannelConnection::invalidate(InvalidationReason reason) {
    // The first reason wins; later calls, including those made by the handlers called below,
    // change nothing.
    if (invalidateCalled_) return;
    log().info("%{public}s: Invalidating control channel connection due to reason: %s", id(), reason.description());
    // The reason has to be stored before invalidationError() reads it, and the flag has to be set
    // before any handler runs, so that sendMessage() already refuses and nested calls return.
    invalidationReason_ = reason;
    invalidateCalled_ = true;
    ControlChannelConnectionError error = invalidationError();

    // This must happen before the state is replaced below, because the waiting pair-setup handler
    // is obtained from the state. An empty handler is allowed and skipped.
    if (auto handler = state_.pairSetupHandler()) {
        if (*handler) (*handler)(PairingOutcome::failure{error});
    } else if (state_.as<State::deviceRequestUserPairingConsentInProgress>()) {
        if (userInteractionProvider_) userInteractionProvider_->cancelConsentCollection();
    }

    setState(State::invalidated{});

    // Requests that a reply handler registers meanwhile are answered in the same pass, so the
    // invalidation handler below is the last thing anybody hears.
    auto answer = makeCase<Response>(Response::error{error});
    while (!replyHandlers_.empty()) {
        // Takes the whole map out, so handlers add to a fresh one and not to the one being walked.
        // With requests 4 and 6 pending and handler 4 sending a new request as 7, the first round
        // answers 4 and 6 and the next answers 7. The loop ends only when the map stays empty, so
        // a handler must not meet every failure with another request.
        auto handlers = std::exchange(replyHandlers_, {});
        for (auto& [identifier, handler] : handlers) handler(answer);
    }

    transport_->invalidate();
    // The stream goes before the session, since it is closed through the session that the next
    // line drops.
    setEncryptionStream(nullptr);
    setPairingSession(nullptr);
    // From here on sendRequest() has to answer by itself, as the loop above will not run again.
    invalidationFinished_ = true;
    if (invalidationHandler_) invalidationHandler_();
}

// --- outbound --------------------------------------------------------------------------------

std::uint64_t ControlChannelConnection::nextMessageSequenceNumber() { return messageSequenceNumber_++; }

void ControlChannelConnection::sendRequest(Request request, ReplyHandler replyHandler) {
    if (invalidationFinished_) {
        // Nobody would ever answer it: the handler hears of the invalidation right away, after
        // the current work item (never inside this call).
        auto answer = makeCase<Response>(Response::error{invalidationError()});
        // The closure holds only the handler and the answer, so it still works if the connection
        // is gone by the time it runs.
        queue_->async([replyHandler = std::move(replyHandler), answer] { replyHandler(answer); });
        return;
    }
    // The number is taken here and not in sendMessage(), because the handler must be stored under
    // it before anything is sent. A send that fails on the spot invalidates the connection and
    // needs to find the handler in the map.
    std::uint64_t n = nextMessageSequenceNumber();
    replyHandlers_.emplace(n, std::move(replyHandler));
    // While invalidation runs, it answers this request itself, before the invalidation handler.
    if (invalidateCalled_) return;
    sendMessage(makeCase<Message>(Message::request{std::move(request)}), n);
}

void ControlChannelConnection::sendMessage(Message message, std::optional<std::uint64_t> sequenceNumber) {
    if (invalidateCalled_) {
        log().info("%{public}s: Not sending message to peer on an invalidated connection: %s", id(),
                   messageDescription(message));
        return;
    }
    std::optional<Envelope::Message> body;
    // The presence of a stream alone decides. Once it exists, even messages on the allow-list are
    // sealed, because handleReceivedMessage() refuses plain ones from then on.
    if (encryptionStream_) {
        // Only a starting value: either the call below or the catch replaces it. Both kinds of
        // failure, a returned error and a thrown one, thus reach the same check.
        Result<Bytes> sealed = Error();
        try {
            sealed = encryptionStream_->encryptData(toJSON(message));
        } catch (const Error& e) {
            sealed = e;
        }
        if (!sealed) {
            invalidateWithInternalError(sealed.error());
            return;
        }
        body = makeCase<Envelope::Message>(Envelope::Message::streamEncrypted{std::move(sealed).value()});
    } else if (isAllowedBeforeAuthentication(message)) {
        body = makeCase<Envelope::Message>(Envelope::Message::plain{message});
    } else {
        // A message outside the allow-list does not fall back to plain; the attempt ends the
        // connection. A peerInfo request, for example, can be sent only after the stream has been
        // set.
        invalidateWithInternalError(channelerrors::make(
            Code::internalStateError, "Cannot send message not allowed pre-auth without having set up encryption stream"));
        return;
    }
    // Taken after sealing, so a message that could not be sealed uses up no number here. With the
    // counter at 5, a request is stored and sent as 5, and the event after it gets 6.
    std::uint64_t n = sequenceNumber ? *sequenceNumber : nextMessageSequenceNumber();
    Envelope envelope{localPeerType(), n, std::move(*body)};
    // Describing a message costs more than sealing it: only for a line that is written.
    if (Logger::isEnabled(LogLevel::defaultLevel)) {
        log().log("%{public}s: Sending message (id=%{public}s) to peer: %s", id(), envelope.identifierDescription(),
                  messageDescription(message));
    }
    transportSend(std::move(envelope));
}

void ControlChannelConnection::transportSend(Envelope envelope) {
    // Read now, because the envelope is moved into the send while the callback still needs its
    // identifier.
    std::string identifier = envelope.identifierDescription();
    // Holds the connection until the transport reported on this send.
    auto self = shared_from_this();
    // The queue is passed along because the failure path invalidates, and setState() asserts that
    // it runs there.
    transport_->send(std::move(envelope), queue_, [self, identifier](std::optional<Error> error) {
        if (!error) {
            self->log().debug("%{public}s: Successfully sent message (id=%{public}s) to peer", self->id(), identifier);
            return;
        }
        self->log().error("%{public}s: Failed to send message (id=%{public}s) to peer. Error: %{public}s", self->id(),
                          identifier, error->description());
        self->invalidateWithInternalError(channelerrors::withDefaultMessage(Code::transportError, *error));
    });
}

void ControlChannelConnection::respond(std::uint64_t identifier, Response response) {
    // An answer takes a number of its own and carries the request's number inside. With the
    // counter at 8, the answer to request 3 goes out as message 8 with forRequestIdentifier 3.
    sendMessage(makeCase<Message>(Message::response{identifier, std::move(response)}));
}

ControlChannelConnection::Version::Ptr ControlChannelConnection::peerVersionOrMinimum() const {
    return peerWireProtocolVersion_ ? peerWireProtocolVersion_ : Version::minimumSupported();
}

void ControlChannelConnection::sendErrorResponse(std::uint64_t forRequestIdentifier, const Error& error) {
    // The error is built for the peer's version, so that version should be stored before a request
    // can fail.
    respond(forRequestIdentifier, Response::errorFor(error, *peerVersionOrMinimum()));
}

// --- inbound ---------------------------------------------------------------------------------

void ControlChannelConnection::handleTransportEvent(ControlChannelTransportEvent event) {
    // Whatever a transport still delivers after the end is not acted on.
    if (invalidateCalled_) return;
    if (auto m = event.as<ControlChannelTransportEvent::message>()) {
        // A returned error is turned into an invalidation here. A message refused by policy has
        // already invalidated the connection and comes back as success.
        auto handled = handleReceivedMessage(m->_0);
        if (!handled) invalidateWithInternalError(handled.error());
    } else if (auto e = event.as<ControlChannelTransportEvent::error>()) {
        invalidateWithInternalError(channelerrors::withDefaultMessage(Code::transportError, e->_0));
    } else if (event.as<ControlChannelTransportEvent::transportStarted>()) {
        // A repeated start report is ignored; it would otherwise set the state back and send a
        // second handshake.
        if (!state_.is<State::transportStarting>()) return;
        setState(State::handshakeInProgress{});
        // Only the host speaks first; a device waits for the request. The flag is tested because
        // the state change just above may itself have invalidated the connection.
        if (localPeerType() == PeerType::host && !invalidateCalled_) sendHandshakeRequest();
    } else if (event.as<ControlChannelTransportEvent::peerAppearsUnreachable>()) {
        // The ping probes the link: if it cannot be sent, the error path in transportSend() ends
        // the connection. As an event on the allow-list it also works before a stream exists.
        sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::ping{})}));
    }
}

Result<void> ControlChannelConnection::handleReceivedMessage(const Envelope& envelope) {
    std::optional<Message> message;
    if (auto sealed = envelope.message.as<Envelope::Message::streamEncrypted>()) {
        if (!encryptionStream_)
            return channelerrors::make(Code::internalStateError, "Tried to decrypt message without encryption stream");
        auto opened = encryptionStream_->decryptData(sealed->_0);
        if (!opened) return opened.error();
        // Decoding throws where unsealing returns its error, so the exception is converted to let
        // the caller see one form of failure.
        try {
            message = fromJSON<Message>(opened.value());
        } catch (const Error& e) {
            return e;
        }
    } else {
        // Whatever is not sealed is read as plain here, so a further envelope case would need its
        // own branch before this line.
        const auto& plain = envelope.message.as<Envelope::Message::plain>()->_0;
        // The allow-list matters only until a stream exists. After that even a plain handshake is
        // refused, so nobody can step around the sealing.
        if (encryptionStream_ || !isAllowedBeforeAuthentication(plain)) {
            log().error(
                "%{public}s: Rejecting unencrypted message from peer since we have completed auth or do not accept "
                "this message type pre-auth: %s",
                id(), messageDescription(plain));
            invalidateWithInternalError(channelerrors::make(
                Code::unsupportedOperation,
                "Received unencrypted message from peer after auth complete or of type not allowed pre-auth"));
            return {};
        }
        message = plain;
    }

    if (Logger::isEnabled(LogLevel::defaultLevel)) {
        const char* kind = message->as<Message::event>() ? "event" : message->as<Message::request>() ? "request" : "response";
        log().log("%{public}s: Received %{public}s (id=%{public}s from peer: %s", id(), kind,
                  envelope.identifierDescription(), messageDescription(*message));
    }
    // A request is passed on with its envelope's number, which the answer must quote. A response
    // is matched by the number it carries inside, not by its own sequence number.
    if (auto e = message->as<Message::event>()) handleEvent(e->_0);
    else if (auto r = message->as<Message::request>()) handleRequest(r->_0, envelope.sequenceNumber);
    else if (auto r = message->as<Message::response>()) handleResponse(r->forRequestIdentifier, r->_1);
    return {};
}

void ControlChannelConnection::handleResponse(std::uint64_t forRequestIdentifier, const Response& response) {
    // A second answer to the same request also ends up here as unknown, because the first one
    // removed the entry.
    auto it = replyHandlers_.find(forRequestIdentifier);
    if (it == replyHandlers_.end()) {
        log().error("%{public}s: Received response to unknown message", id());
        return;
    }
    // Taken out of the map before the call, because the handler may send requests or invalidate.
    // With the entry still in place, an invalidation from inside the handler would answer it a
    // second time.
    ReplyHandler handler = std::move(it->second);
    replyHandlers_.erase(it);
    handler(response);
}

void ControlChannelConnection::handleEvent(const Event& event) {
    // A rejection without details is given a fixed error, so both forms of rejection go through
    // the same handler.
    if (auto p = event.as<Event::pairingData>()) handlePairingData(p->_0);
    else if (auto r = event.as<Event::pairingRejectedWithError>()) handlePairingRejected(r->wrappedError.wrappedValue());
    else if (event.as<Event::pairingRejected>()) handlePairingRejected(TandrelError::deviceRejectedPairing());
    else if (event.as<Event::pairVerifyFailed>()) handlePairVerifyFailed();
    else if (event.as<Event::awaitingUserConsent>()) handleAwaitingUserConsent();
    else if (event.as<Event::unpair>()) handleUnpairEvent();
    // ping: logged on arrival, nothing more
}

void ControlChannelConnection::handleRequest(const Request& request, std::uint64_t identifier) {
    // The device gets no answer to such a request. The check also lets handleHandshakeRequest()
    // read the device options without testing for them.
    if (localPeerType() == PeerType::host) {
        log().error("%{public}s: Host received unexpected request from device", id());
        return;
    }
    if (auto h = request.as<Request::handshake>()) handleHandshakeRequest(h->_0, identifier);
    else if (auto c = request.as<Request::createListener>()) handleCreateListenerRequest(*c, identifier);
    else if (auto u = request.as<Request::remoteUnlock>()) handleRemoteUnlockRequest(u->key, identifier);
    else if (request.as<Request::peerInfo>()) handlePeerInfoRequest(identifier);
    else if (request.as<Request::cancelPairSetup>()) handleCancelPairSetupRequest(identifier);
    else if (request.as<Request::createRemoteUnlockKey>()) handleCreateRemoteUnlockKeyRequest(identifier);
}

// Undoes an authenticated device channel without closing the transport. The unpair event is not on
// the allow-list, so it arrives here only through a stream.
void ControlChannelConnection::handleUnpairEvent() {
    const auto* device = options_.as<Options::device>();
    if (!device) {
        log().error("%{public}s: Ignoring unexpected unpaired message from device", id());
        return;
    }
    if (!device->_0.allowsPairSetup) {
        log().error(
            "%{public}s: Invalidating control channel in response to unpair message from host as this channel does not "
            "support PairSetup",
            id());
        invalidate(InvalidationReason::peerUnpaired{});
        return;
    }
    // In any other state there is no authentication to take back, and a pairing in progress is
    // left alone.
    if (!state_.is<State::authenticated>()) return;
    resolvedIdentity_ = nullptr;
    // Without a stream, both directions return to the plain allow-list. The pairing session itself
    // is kept, and the stream is closed through it.
    setEncryptionStream(nullptr);
    setState(State::unauthenticated{});
}

// --- handshake and peer information ----------------------------------------------------------

void ControlChannelConnection::sendHandshakeRequest() {
    const auto* host = options_.as<Options::host>();
    if (!host) TANDREL_BUG(log(), "Only host should send handshake");
    // Captured by the reply handler, so that the response is judged by what this request asked
    // for.
    bool attemptPairVerify = host->_0.attemptPairVerify;
    HandshakeRequest request{Version::current(), host->_0};
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    sendRequest(makeCase<Request>(Request::handshake{std::move(request)}),
                [weak, attemptPairVerify](const Response& response) {
                    if (auto self = weak.lock()) self->handleHandshakeResponse(response, attemptPairVerify);
                });
}

void ControlChannelConnection::handleHandshakeResponse(const Response& response, bool attemptPairVerify) {
    if (auto e = response.as<Response::errorExtended>()) return invalidateWithInternalError(e->_0.wrappedValue());
    // This request may also be answered by invalidate() itself. The call then returns at once,
    // because the connection is already being invalidated.
    if (auto e = response.as<Response::error>()) return invalidateWithInternalError(e->_0);
    const auto* handshake = response.as<Response::handshake>();
    if (!handshake) {
        log().error("%{public}s Received unexpected response to handshake request: %s", id(),
                    std::string(response.caseName()));
        return invalidateWithInternalError(
            channelerrors::withContext(Code::invalidMessageFromPeer, "Invalid response to handshake request"));
    }
    const HandshakeResponse& r = handshake->_0;
    // The peer's data is stored before the version checks, so it stays readable, and the update
    // handler has run, even when the connection is refused below.
    peerWireProtocolVersion_ = r.wireProtocolVersion;
    peerDeviceOptions_ = r.deviceOptions;
    setPeerDeviceInfo(r.peerDeviceInfo);

    std::optional<std::string> model;
    if (r.peerDeviceInfo) model = r.peerDeviceInfo->model;
    // A minimum set on the connection replaces the built-in one, which depends on the device
    // model, if the model is known.
    Version::Ptr hostMinimum = hostMinumumSupportedWireProtocolVersion_
                                   ? hostMinumumSupportedWireProtocolVersion_
                                   : Version::hostMinimumSupported(model, false);
    Version::Ptr current = Version::current();
    // Each side's minimum is inclusive. If this host speaks 10, a device that requires 10 is
    // accepted and one that requires 11 is refused.
    if (*current < *r.minimumSupportedWireProtocolVersion) {
        return invalidateWithInternalError(channelerrors::withContext(
            Code::unsupportedWireProtocol,
            "The device does not support the wire protocol version implemented by this host (host version is " +
                std::to_string(current->rawValue()) + ", device supports >=" +
                std::to_string(r.minimumSupportedWireProtocolVersion->rawValue()) + ")"));
    }
    // The same test the other way round: with a host minimum of 9, a device that speaks 8 is
    // refused and one that speaks 9 passes.
    if (*r.wireProtocolVersion < *hostMinimum) {
        return invalidateWithInternalError(channelerrors::withContext(
            Code::unsupportedWireProtocol,
            "This host does not support the wire protocol version implemented by the device (device version is " +
                std::to_string(r.wireProtocolVersion->rawValue()) + ", host requires >=" +
                std::to_string(hostMinimum->rawValue()) + ")"));
    }
    // No outcome handler is passed, as no caller waits for this attempt. Setup is not marked
    // complete on this path yet.
    if (attemptPairVerify) return configureNewPairingSession(PairingData::Kind::verifyManualPairing, nullptr, std::nullopt,
                                                                std::nullopt, std::nullopt);
    // Without pair-verify the channel is of use only if pairing can follow.
    // handleHandshakeRequest() leaves the description out when pair-setup is not allowed, so the
    // two conditions normally go together.
    if (r.peerDeviceInfo && r.deviceOptions.allowsPairSetup) {
        setState(State::unauthenticated{});
        markConnectionSetupComplete();
        return;
    }
    invalidate(InvalidationReason::pairVerifyFailedUnexpectedly{});
}

void ControlChannelConnection::requestPeerInfo() {
    // The response handler accepts an answer only in this state, so it is set before sending. The
    // stream must already be open, because a peerInfo request may not cross in plain.
    setState(State::hostRequestPeerInfoInProgress{});
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    sendRequest(makeCase<Request>(Request::peerInfo{}), [weak](const Response& response) {
        if (auto self = weak.lock()) self->handlePeerInfoResponse(response);
    });
}

void ControlChannelConnection::handlePeerInfoResponse(const Response& response) {
    // This also catches the error that invalidate() hands to pending requests: the state is
    // already invalidated by then, so it is only logged.
    if (!state_.is<State::hostRequestPeerInfoInProgress>()) {
        log().error("%{public}s: Received peer info but in state %{public}s", id(), state_.description());
        return;
    }
    if (auto e = response.as<Response::errorExtended>()) return invalidateWithInternalError(e->_0.wrappedValue());
    if (auto e = response.as<Response::error>()) return invalidateWithInternalError(e->_0);
    if (auto info = response.as<Response::peerInfo>()) {
        // The description is stored first, so the setup handler can already read it when it runs.
        setPeerDeviceInfo(info->_0);
        setState(State::authenticated{});
        markConnectionSetupComplete();
        return;
    }
    log().error("%{public}s: Received unexpected response to peer info request: %s", id(),
                std::string(response.caseName()));
    invalidateWithInternalError(
        channelerrors::withContext(Code::invalidMessageFromPeer, "Invalid response to peer info request"));
}

void ControlChannelConnection::handleHandshakeRequest(const HandshakeRequest& request, std::uint64_t identifier) {
    const auto& own = options_.as<Options::device>()->_0;
    // Stored first, because an error response further down is built for this version.
    peerWireProtocolVersion_ = request.wireProtocolVersion;
    if (request.hostOptions.attemptPairVerify) {
        // The state changes before the answer leaves, so pairing data the host sends in return
        // finds the device already waiting for it.
        setState(State::deviceAwaitingPairVerify{});
    } else {
        setState(State::unauthenticated{});
        markConnectionSetupComplete();
    }
    // Such a device leaves its description out of this answer, which can cross in plain. The host
    // can ask for it later with a peerInfo request, which needs a stream.
    if (!own.allowsPairSetup) {
        respond(identifier, makeCase<Response>(Response::handshake{
                                HandshakeResponse{Version::current(), Version::minimumSupported(), own, std::nullopt}}));
        return;
    }
    // Capturing by reference is correct only because generateDeviceInfo() completes before it
    // returns; a deferred completion would need copies. A failure is sent as an error response and
    // does not itself end the connection on this side.
    generateDeviceInfo([&](Result<PeerDeviceInfo> info) {
        if (!info) return sendErrorResponse(identifier, info.error());
        respond(identifier, makeCase<Response>(Response::handshake{HandshakeResponse{
                                Version::current(), Version::minimumSupported(), own, std::move(info).value()}}));
    });
}

void ControlChannelConnection::handlePeerInfoRequest(std::uint64_t identifier) {
    generateDeviceInfo([&](Result<PeerDeviceInfo> info) {
        // On the host, handlePeerInfoResponse() turns this error into an invalidation.
        if (!info) return sendErrorResponse(identifier, info.error());
        respond(identifier, makeCase<Response>(Response::peerInfo{std::move(info).value()}));
    });
}

}  // namespace tandrel
