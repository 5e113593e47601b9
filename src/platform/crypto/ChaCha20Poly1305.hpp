#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Bytes.hpp"

namespace tandrel {

// ChaCha20-Poly1305 AEAD (RFC 8439) with one key; sealed output is ciphertext || 16-byte tag.
// Not safe for concurrent use; the key is wiped when the object goes.
class ChaCha20Poly1305 {
public:
    static constexpr std::size_t kKeyLength = 32;
    static constexpr std::size_t kNonceLength = 12;
    static constexpr std::size_t kTagLength = 16;
    using Nonce = std::array<std::uint8_t, kNonceLength>;

    explicit ChaCha20Poly1305(ByteView key);
    ~ChaCha20Poly1305();
    ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
    ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

    Bytes seal(const Nonce& nonce, ByteView aad, ByteView plain);
    // Absent when the tag does not verify (or the input is shorter than a tag).
    std::optional<Bytes> open(const Nonce& nonce, ByteView aad, ByteView sealed);

    // Nonce of four zero bytes and a little-endian 64-bit counter.
    static Nonce counterNonce(std::uint64_t counter);

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace tandrel
