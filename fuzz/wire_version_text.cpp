#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

using namespace tandrel;

// Version texts come from DNS-SD adverts. Whatever parses is positive and prints back to
// the same number.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = ControlChannelConnectionWireProtocolVersion::fromText(text);
    if (!v) return 0;
    if (v->rawValue() <= 0) __builtin_trap();
    auto again = ControlChannelConnectionWireProtocolVersion::fromText(v->description());
    if (!again || again->rawValue() != v->rawValue()) __builtin_trap();
    return 0;
}
