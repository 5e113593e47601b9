#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/Bytes.hpp"
#include "platform/crypto/Hkdf.hpp"

namespace tandrel {

// SRP-6a arithmetic (RFC 2945 / RFC 5054) over one group and hash. Numbers cross the
// interface as big-endian bytes; PAD() widens to the modulus length. Secret exponentiations
// are constant-time.
class Srp {
public:
    // The 3072-bit group of RFC 5054 with g = 5 and SHA-512: what pair-setup uses.
    static const Srp& pairSetup();
    // Any group and hash, from the modulus in hex (for known-answer tests of other groups).
    Srp(std::string_view modulusHex, unsigned generator, DigestAlgorithm hash);
    ~Srp();
    Srp(const Srp&) = delete;
    Srp& operator=(const Srp&) = delete;

    std::size_t length() const;  // bytes of N
    DigestAlgorithm hash() const;
    Bytes pad(ByteView number) const;

    Bytes multiplier() const;                                                    // k = H(N | PAD(g))
    Bytes privateKey(ByteView salt, std::string_view user, std::string_view password) const;  // x
    Bytes verifier(ByteView x) const;                                            // v = g^x
    Bytes clientPublic(ByteView a) const;                                        // A = g^a
    Bytes serverPublic(ByteView b, ByteView v) const;                            // B = k*v + g^b
    Bytes scrambler(ByteView A, ByteView B) const;                               // u = H(PAD(A) | PAD(B))
    // S on the client; absent when B = 0 mod N or u = 0.
    std::optional<Bytes> clientSecret(ByteView B, ByteView x, ByteView a) const;
    // The same with the client's A = g^a already at hand, which saves its exponentiation.
    std::optional<Bytes> clientSecret(ByteView B, ByteView x, ByteView a, ByteView A) const;
    // S on the server; absent when A = 0 mod N or u = 0.
    std::optional<Bytes> serverSecret(ByteView A, ByteView v, ByteView b) const;
    // The same with the server's B already at hand, which saves the exponentiation g^b.
    std::optional<Bytes> serverSecret(ByteView A, ByteView v, ByteView b, ByteView B) const;
    Bytes sessionKey(ByteView S) const;  // K = H(PAD(S))
    Bytes clientProof(std::string_view user, ByteView salt, ByteView A, ByteView B, ByteView K) const;  // M1
    Bytes serverProof(ByteView A, ByteView M1, ByteView K) const;                                       // M2

private:
    struct Group;
    std::unique_ptr<Group> g_;
};

}  // namespace tandrel
