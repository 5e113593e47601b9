/*
 * Turns values into length-prefixed CBOR frames and cuts a received byte stream back into values.
 * The decoder is fed with append and read with next until that returns nothing; offset_ marks how
 * much of the buffer next has already used.
 */
#include "platform/remotediscovery/RemoteWispFrame.hpp"

#include <cerrno>


namespace tandrel {

Bytes encodeRemoteWispFrame(const Value& value) {
    Bytes body = encodeCBOR(value);
    if (body.size() > kRemoteWispMaxMessageSize) throw posixError(EMSGSIZE);
    Bytes frame;
    frame.reserve(kRemoteWispFrameHeaderSize + body.size());
    auto n = static_cast<std::uint32_t>(body.size());
    // High byte first: a body of 300 bytes gets the header 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::string remoteWispMessageKind(const Value& message) {
    if (!message.is_object()) return {};
    auto it = message.find("k");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void RemoteWispFrameDecoder::append(ByteView bytes) {
    if (failed_) return;
    // Drop what was consumed before growing, so the buffer never holds more than one frame
    // plus one read.
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Result<Value>> RemoteWispFrameDecoder::next() {
    if (failed_ || buffered() < kRemoteWispFrameHeaderSize) return std::nullopt;
    ByteView rest(buffer_.data() + offset_, buffered());
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kRemoteWispFrameHeaderSize; ++i) length = (length << 8) | rest[i];
    if (length > kRemoteWispMaxMessageSize) {
        failed_ = true;
        buffer_.clear();
        offset_ = 0;
        return Result<Value>(posixError(EMSGSIZE));
    }
    // The check at the top ensured a whole header, so the subtraction cannot wrap.
    if (rest.size() - kRemoteWispFrameHeaderSize < length) return std::nullopt;
    // Moved on before decoding, so a body that fails to decode is skipped and the next call starts
    // at the following frame.
    offset_ += kRemoteWispFrameHeaderSize + length;
    try {
        return Result<Value>(decodeCBOR(rest.subspan(kRemoteWispFrameHeaderSize, length)));
    } catch (const Error& e) {
        return Result<Value>(e);
    }
}

}  // namespace tandrel
