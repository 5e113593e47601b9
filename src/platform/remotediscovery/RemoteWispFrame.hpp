#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// Remote IPC to a simulated device: each message is a 4-byte big-endian length and the CBOR of
// one value.
inline constexpr std::size_t kRemoteWispMaxMessageSize = 1u << 20;
inline constexpr std::size_t kRemoteWispFrameHeaderSize = 4;

// The frame of one value; throws the coder's EncodingError, or EMSGSIZE when the coded form is
// larger than the limit.
Bytes encodeRemoteWispFrame(const Value& value);

// The "k" text of a message of the simulator's own protocol; empty when there is none.
std::string remoteWispMessageKind(const Value& message);

// Splits a received byte stream into messages. Holds at most one incomplete frame; a length
// above the limit ends the stream, since nothing after it can be trusted.
class RemoteWispFrameDecoder {
public:
    void append(ByteView bytes);
    // The next message: absent while a frame is incomplete; an error for a frame whose body is
    // no value (the stream goes on) or for a length above the limit (the stream ends).
    std::optional<Result<Value>> next();
    bool failed() const { return failed_; }
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    Bytes buffer_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

}  // namespace tandrel
