#pragma once

#include <cstddef>

#include "platform/Bytes.hpp"

namespace tandrel {

// Bytes from the secure random source, in one request; stops the process when it fails.
Bytes randomBytes(std::size_t length);
void fillRandom(std::uint8_t* data, std::size_t length);

}  // namespace tandrel
