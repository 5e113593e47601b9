#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

using namespace tandrel;

namespace {

// Whatever decodes must encode again and decode to the same tree.
template <class Decode, class Encode>
void check(ByteView data, Decode decode, Encode encode) {
    std::optional<ControlChannelMessageEnvelope> envelope;
    try {
        envelope.emplace(decode(data));
    } catch (const Error&) {
        // Decoding errors, and the property-list parser's errors for pairing options.
        return;
    }
    Value tree = toValue(*envelope);
    if (toValue(decode(encode(*envelope))) != tree) __builtin_trap();
}

}  // namespace

// The first byte picks the coder: the JSON of a stream socket or the CBOR of the remote IPC.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView body(data + 1, size - 1);
    if (data[0] & 1)
        check(body, [](ByteView b) { return fromCBOR<ControlChannelMessageEnvelope>(b); },
              [](const ControlChannelMessageEnvelope& e) { return toCBOR(e); });
    else
        check(body, [](ByteView b) { return fromJSON<ControlChannelMessageEnvelope>(b); },
              [](const ControlChannelMessageEnvelope& e) { return toJSON(e); });
    return 0;
}
