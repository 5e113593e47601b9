#pragma once

#include <optional>

#include "platform/Bytes.hpp"

namespace tandrel {

struct Ed25519KeyPair {
    Bytes publicKey;  // 32 bytes
    Bytes secretKey;  // the 32-byte seed
};

Ed25519KeyPair ed25519Generate();
// Absent when the seed is not 32 bytes.
std::optional<Bytes> ed25519PublicKey(ByteView seed);
// 64-byte signature; absent when the seed is not 32 bytes.
std::optional<Bytes> ed25519Sign(ByteView seed, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

struct X25519KeyPair {
    Bytes publicKey;  // 32 bytes
    Bytes secretKey;  // 32 bytes
};

X25519KeyPair x25519Generate();
std::optional<Bytes> x25519PublicKey(ByteView secretKey);
// The shared secret; absent for malformed keys and for an all-zero result (a low-order peer key).
std::optional<Bytes> x25519(ByteView secretKey, ByteView peerPublicKey);

}  // namespace tandrel
