#pragma once

#include <cstddef>
#include <string_view>

#include "platform/Bytes.hpp"

namespace tandrel {

enum class DigestAlgorithm { sha1, sha256, sha512 };

std::size_t digestLength(DigestAlgorithm algorithm);
// One-shot digest of the concatenated parts.
Bytes digest(DigestAlgorithm algorithm, std::initializer_list<ByteView> parts);

// HKDF (RFC 5869), and its second step alone over a key that is already pseudorandom.
Bytes hkdfExpand(DigestAlgorithm algorithm, ByteView prk, ByteView info, std::size_t length);
Bytes hkdf(DigestAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info, std::size_t length);
inline Bytes hkdfSha512(ByteView ikm, std::string_view salt, std::string_view info, std::size_t length) {
    return hkdf(DigestAlgorithm::sha512, ikm,
                ByteView(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
                ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), length);
}

Bytes hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// Overwrites secret bytes in a way the compiler keeps, then empties the buffer.
void secureWipe(Bytes& bytes);
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace tandrel
