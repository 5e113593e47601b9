/*
 * Signs and verifies with Ed25519 and agrees on secrets with X25519, using OpenSSL key objects.
 * Private keys take one of two routes: the free functions build a key object from raw bytes for
 * each call, while the key classes build it once in load and keep it. Both routes end in signWith
 * or deriveWith, so they follow the same checks. Verification goes through a process-wide cache of
 * public key objects guarded by a mutex. Keys of the wrong length give an absent value or false.
 */
#include "platform/NoDestructor.hpp"
#include "platform/crypto/Curve25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Random.hpp"

namespace tandrel {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Null stands both for a wrong length and for a refusal by the library, so callers need a single
// test.
PKey privateKey(int type, ByteView secret) {
    if (secret.size() != 32) return PKey(nullptr, EVP_PKEY_free);
    return PKey(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
}

PKey publicKey(int type, ByteView key) {
    if (key.size() != 32) return PKey(nullptr, EVP_PKEY_free);
    return PKey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()), EVP_PKEY_free);
}

std::optional<Bytes> rawPublicOf(EVP_PKEY* k);

// The same few peers verify again and again, and making a key object from a key's bytes costs a
// good part of a verification: the objects of the keys used last are kept. They are public and
// only read once made, so threads may share them.
std::shared_ptr<EVP_PKEY> verifyingKey(ByteView key) {
    struct Cache {
        // Guards slots and next; the key objects themselves are used outside it.
        std::mutex lock;
        std::array<std::pair<std::array<std::uint8_t, 32>, std::shared_ptr<EVP_PKEY>>, 16> slots{};
        std::size_t next = 0;
    };
    static NoDestructor<Cache> cache;
    if (key.size() != 32) return nullptr;
    {
        // Held for the search only, so that building a key does not block other threads. Two
        // threads that miss on the same key may each store an object for it; either one serves.
        std::lock_guard<std::mutex> g(cache->lock);
        // A slot not yet filled has a null object and is passed over before its bytes are
        // compared.
        for (const auto& [bytes, object] : cache->slots)
            if (object && std::equal(bytes.begin(), bytes.end(), key.begin())) return object;
    }
    // Ownership moves from the unique pointer to a shared one that frees with the same function.
    std::shared_ptr<EVP_PKEY> object(publicKey(EVP_PKEY_ED25519, key).release(), EVP_PKEY_free);
    if (!object) return nullptr;
    std::lock_guard<std::mutex> g(cache->lock);
    // Slots are replaced in the order they were filled, and a hit does not change that order: the
    // 17th stored key gets 16 % 16 = 0 and pushes out the first. A thread still verifying with a
    // replaced object keeps it alive through its own shared pointer.
    auto& slot = cache->slots[cache->next++ % cache->slots.size()];
    std::copy(key.begin(), key.end(), slot.first.begin());
    slot.second = object;
    return object;
}

std::optional<Bytes> rawPublic(int type, ByteView secret) {
    PKey k = privateKey(type, secret);
    if (!k) return std::nullopt;
    return rawPublicOf(k.get());
}

std::optional<Bytes> rawPublicOf(EVP_PKEY* k) {
    Bytes out(32);
    std::size_t n = out.size();
    // n goes in as the capacity and comes back as the length written.
    if (EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1 || n != 32) return std::nullopt;
    return out;
}

std::optional<Bytes> signWith(EVP_PKEY* k, ByteView message) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest must be null: Ed25519 does its own hashing and takes the message in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k) != 1) return std::nullopt;
    Bytes sig(64);
    std::size_t n = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64) return std::nullopt;
    return sig;
}

std::optional<Bytes> deriveWith(EVP_PKEY* own, ByteView peerPublicKey) {
    PKey peer = publicKey(EVP_PKEY_X25519, peerPublicKey);
    if (!peer) return std::nullopt;
    PKeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return std::nullopt;
    }
    Bytes out(32);
    std::size_t n = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) return std::nullopt;
    const Bytes zero(32, 0);
    // The result is still secret here, so the comparison takes the same time wherever the bytes
    // differ.
    if (constantTimeEqual(out, zero)) return std::nullopt;
    return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Copies of a key class share one Handle.
struct Curve25519PrivateKey::Handle {
    PKey key{nullptr, EVP_PKEY_free};
};

Curve25519PrivateKey::Curve25519PrivateKey(std::shared_ptr<Handle> handle, Bytes publicKey)
    : handle_(std::move(handle)), publicKey_(std::move(publicKey)) {}

Curve25519PrivateKey::~Curve25519PrivateKey() = default;

// Both outputs are meaningful only when this returns true: handle is replaced before the secret is
// checked, so after a failure it may point to a Handle without a key. The factories drop it in
// that case.
bool Curve25519PrivateKey::load(int type, ByteView secret, std::shared_ptr<Handle>& handle, Bytes& publicKey) {
    handle = std::make_shared<Handle>();
    handle->key = privateKey(type, secret);
    if (!handle->key) return false;
    auto pub = rawPublicOf(handle->key.get());
    if (!pub) return false;
    publicKey = std::move(*pub);
    return true;
}

std::optional<Ed25519SigningKey> Ed25519SigningKey::fromSeed(ByteView seed) {
    std::shared_ptr<Handle> handle;
    Bytes publicKey;
    if (!load(EVP_PKEY_ED25519, seed, handle, publicKey)) return std::nullopt;
    return Ed25519SigningKey(std::move(handle), std::move(publicKey));
}

std::optional<Bytes> Ed25519SigningKey::sign(ByteView message) const { return signWith(handle_->key.get(), message); }

X25519PrivateKey X25519PrivateKey::generate() {
    Bytes secret = randomBytes(32);
    auto key = fromSecret(secret);
    // The key object has its own copy of the secret, so this buffer can be wiped as soon as the
    // object is made.
    secureWipe(secret);
    return std::move(*key);
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromSecret(ByteView secretKey) {
    std::shared_ptr<Handle> handle;
    Bytes publicKey;
    if (!load(EVP_PKEY_X25519, secretKey, handle, publicKey)) return std::nullopt;
    return X25519PrivateKey(std::move(handle), std::move(publicKey));
}

std::optional<Bytes> X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    return deriveWith(handle_->key.get(), peerPublicKey);
}

Ed25519KeyPair ed25519Generate() {
    Ed25519KeyPair pair;
    pair.secretKey = randomBytes(32);
    // The random 32 bytes are the seed itself, and the public key is derived from them.
    pair.publicKey = *ed25519PublicKey(pair.secretKey);
    return pair;
}

std::optional<Bytes> ed25519PublicKey(ByteView seed) { return rawPublic(EVP_PKEY_ED25519, seed); }

std::optional<Bytes> ed25519Sign(ByteView seed, ByteView message) {
    PKey k = privateKey(EVP_PKEY_ED25519, seed);
    if (!k) return std::nullopt;
    return signWith(k.get(), message);
}

bool ed25519Verify(ByteView key, ByteView message, ByteView signature) {
    // Checked before the cache is consulted, so a signature of the wrong length cannot push out a
    // cached key.
    if (signature.size() != 64) return false;
    std::shared_ptr<EVP_PKEY> k = verifyingKey(key);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!k || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
    // The library can return a negative value for errors besides 0 for a mismatch, so only 1
    // counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

X25519KeyPair x25519Generate() {
    X25519KeyPair pair;
    pair.secretKey = randomBytes(32);
    pair.publicKey = *x25519PublicKey(pair.secretKey);
    return pair;
}

std::optional<Bytes> x25519PublicKey(ByteView secretKey) { return rawPublic(EVP_PKEY_X25519, secretKey); }

std::optional<Bytes> x25519(ByteView secretKey, ByteView peerPublicKey) {
    PKey own = privateKey(EVP_PKEY_X25519, secretKey);
    if (!own) return std::nullopt;
    return deriveWith(own.get(), peerPublicKey);
}

}  // namespace tandrel
