#include <cstddef>
#include <cstdint>

#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"
#include "platform/coding/Coding.hpp"

// A received frame as the receive loop reads it: the header, then the announced body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel;
    ByteView input(data, size);
    ByteView header = input.first(std::min(size, controlChannelMessageHeaderLength));
    auto length = parseControlChannelMessageHeader(header);
    if (!length) return 0;
    ByteView rest = input.subspan(header.size());
    ByteView body = rest.first(std::min<std::size_t>(rest.size(), length.value()));
    auto envelope = decodeControlChannelMessageBody(body);
    if (!envelope) return 0;
    // What decodes must frame again and decode to the same JSON.
    auto frame = frameControlChannelMessage(envelope.value());
    if (frame) {
        auto again = decodeControlChannelMessageBody(ByteView(frame.value()).subspan(controlChannelMessageHeaderLength));
        if (!again || toJSON(again.value()) != toJSON(envelope.value())) __builtin_trap();
    }
    return 0;
}
