#pragma once

#include <memory>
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

// Library key objects of a private key, made once and used for every operation with that key:
// making one from raw bytes costs a scalar multiplication of its own. Immutable, so they may be
// shared between threads.
class Curve25519PrivateKey {
public:
    const Bytes& publicKey() const { return publicKey_; }
    ~Curve25519PrivateKey();

protected:
    struct Handle;
    Curve25519PrivateKey(std::shared_ptr<Handle> handle, Bytes publicKey);
    // The key object of a 32-byte secret of the library's key type, and its public key.
    static bool load(int type, ByteView secret, std::shared_ptr<Handle>& handle, Bytes& publicKey);
    std::shared_ptr<Handle> handle_;
    Bytes publicKey_;
};

class Ed25519SigningKey : public Curve25519PrivateKey {
public:
    // Absent when the seed is not 32 bytes.
    static std::optional<Ed25519SigningKey> fromSeed(ByteView seed);
    // 64-byte signature; absent only when the library fails.
    std::optional<Bytes> sign(ByteView message) const;

private:
    using Curve25519PrivateKey::Curve25519PrivateKey;
};

class X25519PrivateKey : public Curve25519PrivateKey {
public:
    static X25519PrivateKey generate();
    // Absent when the secret is not 32 bytes.
    static std::optional<X25519PrivateKey> fromSecret(ByteView secretKey);
    // The shared secret; absent for a malformed peer key and for an all-zero result.
    std::optional<Bytes> sharedSecret(ByteView peerPublicKey) const;

private:
    using Curve25519PrivateKey::Curve25519PrivateKey;
};

}  // namespace tandrel
