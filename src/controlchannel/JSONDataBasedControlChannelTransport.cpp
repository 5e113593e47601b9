#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"

#include <algorithm>

#include "controlchannel/ChannelErrors.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetConnection.hpp"

namespace tandrel {

namespace {

const Logger& transportLog() {
    static const Logger l(kLogSubsystem, "controlchanneltransport");
    return l;
}

const Logger& mutedTransportLog() {
    static const Logger l = transportLog().faultsOnly();
    return l;
}

}  // namespace

Result<Bytes> frameControlChannelMessage(const ControlChannelMessageEnvelope& message) {
    // The JSON goes straight behind the room left for the header.
    Bytes frame(controlChannelMessageHeaderLength);
    try {
        appendJSON(message, frame);
    } catch (const Error& e) {
        return e;
    }
    const std::size_t length = frame.size() - controlChannelMessageHeaderLength;
    if (length > controlChannelMessageMaxBodyLength) {
        return channelerrors::withContext(channelerrors::Code::unsupportedOperation,
                                          "JSON payload is too large, can't send " + std::to_string(length) +
                                              " bytes");
    }
    std::copy(controlChannelMessageSignature.begin(), controlChannelMessageSignature.end(), frame.begin());
    frame[controlChannelMessageSignature.size()] = static_cast<std::uint8_t>(length >> 8);
    frame[controlChannelMessageSignature.size() + 1] = static_cast<std::uint8_t>(length & 0xFF);
    return frame;
}

Result<std::uint16_t> parseControlChannelMessageHeader(ByteView header) {
    const std::size_t n = controlChannelMessageSignature.size();
    if (header.size() < n || !std::equal(controlChannelMessageSignature.begin(), controlChannelMessageSignature.end(),
                                         header.begin())) {
        return channelerrors::withContext(channelerrors::Code::invalidMessageFromPeer, "Message signature mismatch");
    }
    if (header.size() < n + 2) {
        return channelerrors::withContext(channelerrors::Code::invalidMessageFromPeer, "Unable to get message length");
    }
    return static_cast<std::uint16_t>((header[n] << 8) | header[n + 1]);
}

Result<ControlChannelMessageEnvelope> decodeControlChannelMessageBody(ByteView body) {
    try {
        return fromJSON<ControlChannelMessageEnvelope>(body);
    } catch (const Error& e) {
        return e;
    }
}

void JSONDataBasedControlChannelTransport::send(ControlChannelMessageEnvelope message,
                                                QueuePtr invokingCompletionHandlerOn,
                                                ControlChannelSendCompletion completion) {
    auto frame = frameControlChannelMessage(message);
    if (!frame) {
        completion(frame.error());
        return;
    }
    send(std::move(frame).value(),
         [queue = std::move(invokingCompletionHandlerOn), completion = std::move(completion)](std::optional<Error> e) mutable {
             queue->async([completion = std::move(completion), e = std::move(e)] { completion(e); });
         });
}

void JSONDataBasedControlChannelTransport::setLogMuted(bool muted) { logMuted_ = muted; }

const Logger& JSONDataBasedControlChannelTransport::log() const { return logMuted_ ? mutedTransportLog() : transportLog(); }

void JSONDataBasedControlChannelTransport::startReceivingMessages(ControlChannelTransportEventHandler eventHandler) {
    readFrame(weak_from_this(), std::move(eventHandler));
}

// Both continuations hold the transport weakly: a pending read must not keep a released
// transport (and, through its handler, its owner) alive.
void JSONDataBasedControlChannelTransport::readFrame(std::weak_ptr<JSONDataBasedControlChannelTransport> weak,
                                                     ControlChannelTransportEventHandler handler) {
    auto self = weak.lock();
    if (!self) return;
    const auto headerLength = static_cast<std::int64_t>(controlChannelMessageHeaderLength);
    self->receive(headerLength, headerLength, [weak, handler](Result<Bytes> header) {
        if (!header) return deliver(weak, handler, header.error());
        auto length = parseControlChannelMessageHeader(header.value());
        if (!length) return deliver(weak, handler, length.error());
        auto self = weak.lock();
        if (!self) return;
        self->receive(length.value(), length.value(), [weak, handler](Result<Bytes> body) {
            if (!body) return deliver(weak, handler, body.error());
            deliver(weak, handler, decodeControlChannelMessageBody(body.value()));
        });
    });
}

void JSONDataBasedControlChannelTransport::deliver(const std::weak_ptr<JSONDataBasedControlChannelTransport>& weak,
                                                   const ControlChannelTransportEventHandler& handler,
                                                   Result<ControlChannelMessageEnvelope> result) {
    auto self = weak.lock();
    if (!self) return;
    if (result) {
        handler(ControlChannelTransportEvent::message{std::move(result).value()});
        readFrame(weak, handler);
        return;
    }
    // A stream that ends as its peer or this side chose is no error of the channel's.
    if (netStreamEndOf(result.error()) == NetStreamEnd::failed)
        self->log().error("%{public}s: received error reading message: %s", self->id(), result.error().description());
    else
        self->log().info("%{public}s: received error reading message: %s", self->id(), result.error().description());
    handler(ControlChannelTransportEvent::error{result.error()});
}

}  // namespace tandrel
