#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// This side's pairing identity: an identifier (upper-case UUID text), an Ed25519 long-term
// key pair and an identity resolving key, plus the name and model shown to peers.
class FXPairingIdentity {
public:
    FXPairingIdentity();
    FXPairingIdentity(std::string identifier, Bytes publicKey, Bytes secretKey);
    ~FXPairingIdentity();
    FXPairingIdentity(const FXPairingIdentity&) = default;
    FXPairingIdentity& operator=(const FXPairingIdentity&) = default;

    // A new identity with a random identifier, a fresh key pair and a fresh IRK.
    static std::shared_ptr<FXPairingIdentity> generate();

    std::string identifier;
    Bytes publicKey;  // 32 bytes
    Bytes secretKey;  // 32-byte seed; wiped when the identity is destroyed
    std::optional<Bytes> altIRK;
    std::string name;
    std::string model;

    // Presence: auth tags let peers recognise adverts of this identity. They are keyed by
    // deviceIRKData (set it first); the type is a small code chosen by the caller (0..255).
    std::optional<Bytes> deviceIRKData;

    // Signs with the long-term key; absent when secretKey is no 32-byte seed. The library's key
    // object is made once and reused while secretKey stays the same.
    std::optional<Bytes> sign(ByteView message) const;
    Result<Bytes> authTagForData(ByteView data, std::int64_t type) const;
    Result<bool> verifyAuthTag(ByteView tag, ByteView data, std::int64_t type) const;

private:
    struct SigningKeyCache;
    // Shared by copies: it is keyed by the seed, so a copy given another key makes its own.
    std::shared_ptr<SigningKeyCache> signingKey_;
};

}  // namespace tandrel
