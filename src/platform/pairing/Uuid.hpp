#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.hpp"

namespace tandrel {

// Identifiers travel as 16 bytes and are kept as upper-case 36-character text.
std::optional<Bytes> uuidBytes(std::string_view text);
std::string uuidText(ByteView bytes);  // bytes must be 16 long
std::string randomUuidText();

}  // namespace tandrel
