#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "controlchannel/ControlChannelTransport.hpp"
#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

class Logger;

// Frames on a byte stream: "TDPairing", a 16-bit big-endian body length, and the JSON of one
// envelope.
inline constexpr std::array<std::uint8_t, 9> controlChannelMessageSignature{'T', 'D', 'P', 'a', 'i',
                                                                            'r', 'i', 'n', 'g'};
inline constexpr std::size_t controlChannelMessageHeaderLength = controlChannelMessageSignature.size() + 2;
inline constexpr std::size_t controlChannelMessageMaxBodyLength = 0xFFFF;

// The whole frame of one envelope, or the encoder's error, or unsupportedOperation when the JSON
// does not fit the length field.
Result<Bytes> frameControlChannelMessage(const ControlChannelMessageEnvelope& message);
// The body length a header announces, or invalidMessageFromPeer.
Result<std::uint16_t> parseControlChannelMessageHeader(ByteView header);
// The envelope a body holds, or the decoder's own error.
Result<ControlChannelMessageEnvelope> decodeControlChannelMessageBody(ByteView body);

// A stream transport supplies exact-length reads and whole writes; this class builds on them the
// sending of envelopes and the receive loop that reports every envelope as a transport event.
//
// Conforming classes are made with std::make_shared (the loop holds the transport weakly) and
// call startReceivingMessages on their target queue when their stream is up.
class JSONDataBasedControlChannelTransport : public ControlChannelTransport,
                                             public std::enable_shared_from_this<JSONDataBasedControlChannelTransport> {
public:
    using ReceiveCompletion = std::function<void(Result<Bytes>)>;

    // Exactly minLength bytes (the loop always passes minLength == maxLength), or an error.
    virtual void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) = 0;
    // No error once every byte was accepted.
    virtual void send(Bytes content, ControlChannelSendCompletion completion) = 0;

    // Frames the envelope and writes it in one send. An envelope that cannot be framed fails
    // the completion at once, in the caller's context; otherwise the completion is posted onto
    // invokingCompletionHandlerOn.
    void send(ControlChannelMessageEnvelope message, QueuePtr invokingCompletionHandlerOn,
              ControlChannelSendCompletion completion) override;

    // Reads frames until the first failure, reporting message events and, last, one error
    // event. Ends silently when the transport is released.
    void startReceivingMessages(ControlChannelTransportEventHandler eventHandler);

    // A muted transport logs faults only: its peer's share of the log is spent. Set before
    // start.
    virtual void setLogMuted(bool muted);

protected:
    const Logger& log() const;
    bool logMuted() const { return logMuted_; }

private:
    static void readFrame(std::weak_ptr<JSONDataBasedControlChannelTransport> weak,
                          ControlChannelTransportEventHandler handler);
    static void deliver(const std::weak_ptr<JSONDataBasedControlChannelTransport>& weak,
                        const ControlChannelTransportEventHandler& handler,
                        Result<ControlChannelMessageEnvelope> result);

    std::atomic<bool> logMuted_{false};
};

}  // namespace tandrel
