/*
 * Signs with an Ed25519 seed and makes and checks short HMAC tags for presence. sign() keeps the
 * library's key object next to the seed it was made from, in a cache that copies of an identity
 * share, and its lock covers both the check and the signing. verifyAuthTag() computes the tag
 * again through authTagForData(), so the two cannot drift apart.
 */
#include "platform/pairing/FXPairingIdentity.hpp"

#include "platform/crypto/Curve25519.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/pairing/PairingError.hpp"
#include "platform/pairing/Uuid.hpp"

#include <mutex>

namespace tandrel {

struct FXPairingIdentity::SigningKeyCache {
    std::mutex lock;
    Bytes seed;
    std::optional<Ed25519SigningKey> key;
    ~SigningKeyCache() { secureWipe(seed); }
};

FXPairingIdentity::FXPairingIdentity() : signingKey_(std::make_shared<SigningKeyCache>()) {}

FXPairingIdentity::FXPairingIdentity(std::string identifier, Bytes publicKey, Bytes secretKey)
    : identifier(std::move(identifier)), publicKey(std::move(publicKey)), secretKey(std::move(secretKey)),
      signingKey_(std::make_shared<SigningKeyCache>()) {}

FXPairingIdentity::~FXPairingIdentity() { secureWipe(secretKey); }

std::optional<Bytes> FXPairingIdentity::sign(ByteView message) const {
    std::lock_guard<std::mutex> g(signingKey_->lock);
    // secretKey is a public field and may have been replaced since the last call, so the cached
    // seed is compared rather than relied on. After a seed that gives no key, the cache is left
    // empty and the next call tries again.
    if (!signingKey_->key || !constantTimeEqual(signingKey_->seed, secretKey)) {
        signingKey_->key = Ed25519SigningKey::fromSeed(secretKey);
        secureWipe(signingKey_->seed);
        if (!signingKey_->key) return std::nullopt;
        signingKey_->seed = secretKey;
    }
    return signingKey_->key->sign(message);
}

Result<Bytes> FXPairingIdentity::authTagForData(ByteView data, std::int64_t type) const {
    if (!deviceIRKData || deviceIRKData->empty()) {
        return pairingError(PairingErrorCode::unavailable, "The identity has no identity resolving key");
    }
    // The type goes into the MAC as one byte: 256 would be cut to 0 and give the same tag as type
    // 0.
    if (type < 0 || type > 0xFF) return pairingError(PairingErrorCode::unavailable, "Unsupported auth tag type");
    const std::uint8_t typeByte = static_cast<std::uint8_t>(type);
    Bytes mac = hmacSha256(*deviceIRKData, {bytesOf("tandrel-authtag-v1"), ByteView(&typeByte, 1), data});
    // Tags are the first 8 of the 32 MAC bytes; a tag of another length is not one made here.
    mac.resize(8);
    return mac;
}

Result<bool> FXPairingIdentity::verifyAuthTag(ByteView tag, ByteView data, std::int64_t type) const {
    auto expected = authTagForData(data, type);
    if (!expected) return expected.error();
    return constantTimeEqual(tag, expected.value());
}

std::shared_ptr<FXPairingIdentity> FXPairingIdentity::generate() {
    Ed25519KeyPair pair = ed25519Generate();
    auto identity = std::make_shared<FXPairingIdentity>(randomUuidText(), std::move(pair.publicKey), std::move(pair.secretKey));
    Bytes seed = randomBytes(16);
    identity->altIRK = hkdf(DigestAlgorithm::sha512, seed, {}, {}, 16);
    secureWipe(seed);
    return identity;
}

}  // namespace tandrel
