#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.hpp"

namespace tandrel {

// Standard base64 with padding and no line breaks.
std::string base64Encoded(ByteView bytes);
void appendBase64(ByteView bytes, Bytes& out);
// Strict inverse: standard alphabet, padding required, no whitespace, zero unused bits.
std::optional<Bytes> base64Decoded(std::string_view text);

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(std::string_view text);
// Text from a peer for a log or output line: control characters become '?', so that it cannot
// start a line of its own.
std::string printableText(std::string_view text);

}  // namespace tandrel
