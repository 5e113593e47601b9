#include "platform/pairing/FXPairingIdentity.hpp"

#include "platform/crypto/Curve25519.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/pairing/Uuid.hpp"

namespace tandrel {

FXPairingIdentity::FXPairingIdentity(std::string identifier, Bytes publicKey, Bytes secretKey)
    : identifier(std::move(identifier)), publicKey(std::move(publicKey)), secretKey(std::move(secretKey)) {}

FXPairingIdentity::~FXPairingIdentity() { secureWipe(secretKey); }

std::shared_ptr<FXPairingIdentity> FXPairingIdentity::generate() {
    Ed25519KeyPair pair = ed25519Generate();
    auto identity = std::make_shared<FXPairingIdentity>(randomUuidText(), std::move(pair.publicKey), std::move(pair.secretKey));
    Bytes seed = randomBytes(16);
    identity->altIRK = hkdf(DigestAlgorithm::sha512, seed, {}, {}, 16);
    secureWipe(seed);
    return identity;
}

}  // namespace tandrel
