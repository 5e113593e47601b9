/*
 * Traps when an accepted IPv6 address, printed and parsed again, fails or changes its bytes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = tandrel::IPv6Address::fromText(text)) {
        auto back = tandrel::IPv6Address::fromText(a->text());
        if (!back || back->bytes != a->bytes) __builtin_trap();
    }
    // The results are dropped: these two parsers need only survive any input.
    tandrel::IPv4Address::fromText(text);
    tandrel::hexDecoded(text);
    return 0;
}
