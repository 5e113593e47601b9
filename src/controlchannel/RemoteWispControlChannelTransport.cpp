/*
 * Carries control-channel envelopes over a remote-IPC peer connection, coding each one to a single
 * value on sending and back into an event on receipt. start() binds the connection to the caller's
 * queue, announces the start and only then activates delivery. Events and send results are posted
 * to queues, not run inside the call that caused them. invalidate() cancels the connection and, if
 * the transport was started, reports the end through the stored handler.
 */
#include "controlchannel/RemoteWispControlChannelTransport.hpp"

#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/VuvaroRivezoEndpoint.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/util/Concurrency.hpp"

namespace tandrel {

namespace {

AtomicCounter& transportCounter() {
    static AtomicCounter counter;
    return counter;
}

// Folds both kinds of failure, a broken link and a value that does not decode, into an error
// event, so a decoding Error does not escape into the connection's own handler.
ControlChannelTransportEvent eventFor(Result<Value> received) {
    if (!received.ok()) return ControlChannelTransportEvent::error{received.error()};
    try {
        return ControlChannelTransportEvent::message{
            fromValue<ControlChannelMessageEnvelope>(received.value(), CodingFormat::cbor)};
    } catch (const Error& e) {
        return ControlChannelTransportEvent::error{e};
    }
}

}  // namespace

// The endpoint is built from the member, not from the parameter, which has already been moved
// from. This relies on vuvaroRivezo_ being declared before endpoint_.
RemoteWispControlChannelTransport::RemoteWispControlChannelTransport(
    std::shared_ptr<RemoteWispPeerConnection> wispConnection, std::shared_ptr<VuvaroRivezo> to)
    : id_(transportCounter().nextIdentifier("remotewisp-")), wispConnection_(std::move(wispConnection)),
      vuvaroRivezo_(std::move(to)),
      endpoint_(vuvaroRivezo_ ? std::make_shared<VuvaroRivezoEndpoint>(vuvaroRivezo_) : nullptr) {}

void RemoteWispControlChannelTransport::start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) {
    if (invalidated_) {
        Error error = channelerrors::withText(TandrelError::deviceNotFound(),
                                              "The peer was invalidated before the control channel was started.");
        targetQueue->async([eventHandler, error] { eventHandler(ControlChannelTransportEvent::error{error}); });
        return;
    }
    targetQueue_ = targetQueue;
    eventHandler_ = eventHandler;
    wispConnection_->setTargetQueue(targetQueue);
    wispConnection_->setEventHandler([eventHandler](Result<Value> received) { eventHandler(eventFor(std::move(received))); });
    // Posted before delivery begins: a device's side may already hold values that came with the
    // connection, and those must not overtake this event.
    targetQueue->async([eventHandler] { eventHandler(ControlChannelTransportEvent::transportStarted{}); });
    wispConnection_->activate();
}

// A completion without an error means only that the connection took the value without throwing,
// not that the peer has received it.
void RemoteWispControlChannelTransport::send(ControlChannelMessageEnvelope message, QueuePtr invokingCompletionHandlerOn,
                                             ControlChannelSendCompletion completion) {
    std::optional<Error> failure;
    try {
        wispConnection_->send(toValue(message));
    } catch (const Error& e) {
        failure = e;
    }
    invokingCompletionHandlerOn->async([completion = std::move(completion), failure] { completion(failure); });
}

void RemoteWispControlChannelTransport::invalidate() {
    if (invalidated_) return;
    // Set before cancel(), so a repeated or nested call returns above and the end is reported at
    // most once.
    invalidated_ = true;
    wispConnection_->cancel();
    // Whoever ended the link from outside the channel (a device that was unplugged) needs the
    // channel to hear of it; a channel that is already ending ignores the report.
    if (targetQueue_ && eventHandler_) {
        Error error = channelerrors::withText(TandrelError::deviceNotFound(), "The link to the device was ended.");
        // The posted block owns the handler from here on, so whatever the handler captured is
        // released after this last report instead of living as long as the transport.
        targetQueue_->async([handler = std::move(eventHandler_), error] { handler(ControlChannelTransportEvent::error{error}); });
        eventHandler_ = nullptr;
    }
}

Result<NetworkHost> RemoteWispControlChannelTransport::getHost() {
    std::optional<std::string> address;
    wispConnection_->withUnsafeUnderlyingConnection(
        [&](const RemoteServiceConnection& raw) { address = raw.copyRemoteAddress(); });
    if (!address) {
        return Error(channelerrors::withContext(channelerrors::Code::internalStateError,
                                                "Unable to get address string for remote Wisp connection"));
    }
    // Starts as plain text and is narrowed to an IPv4 or IPv6 address if it parses as one; text
    // that is neither stays as it is.
    NetworkHost host = *address;
    if (auto v4 = IPv4Address::fromText(*address)) host = *v4;
    else if (auto v6 = IPv6Address::fromText(*address)) host = *v6;
    return host;
}

}  // namespace tandrel
