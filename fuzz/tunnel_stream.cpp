#include <cstddef>
#include <cstdint>

#include "platform/coding/Coding.hpp"
#include "tunnel/StreamBasedTunnelConnection.hpp"
#include "tunnel/TunnelMessage.hpp"

// A tunnel stream as a peer may send it: the first byte picks how the rest is cut into reads;
// the reads are a handshake body (JSON) or packets reassembled across reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel;
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 97;
    ByteView input(data + 1, size - 1);
    try {
        auto message = fromJSON<TunnelMessage>(input);
        // What decodes must frame and decode to the same message.
        auto frame = StreamBasedTunnelConnection::frame(message);
        if (fromJSON<TunnelMessage>(ByteView(frame).subspan(kTunnelMessageHeaderLength)) != message) __builtin_trap();
    } catch (const Error&) {
    }
    std::optional<Bytes> partial;
    std::int64_t nextMin = 40;
    std::size_t total = 0;
    for (std::size_t at = 0; at < input.size(); at += step) {
        auto chunk = input.subspan(at, std::min(step, input.size() - at));
        for (const auto& p : StreamBasedTunnelConnection::cutPackets(partial, nextMin, Bytes(chunk.begin(), chunk.end()))) {
            if (p.length() != 40 + p.ipHeader().payloadLength) __builtin_trap();
            total += std::size_t(p.length());
        }
        if (nextMin <= 0) __builtin_trap();
    }
    // Every byte is in a packet or held over.
    if (total + (partial ? partial->size() : 0) != input.size()) __builtin_trap();
    return 0;
}
