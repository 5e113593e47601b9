/*
 * Implements both sides of the SRP-6a password exchange over OpenSSL big numbers. privateKey()
 * turns salt, user and password into x, and verifier() turns x into v. The sides then swap public
 * values, derive the same secret S with clientSecret() and serverSecret(), hash it with
 * sessionKey() and compare proofs. A wrong password raises no error on the way: the secrets merely
 * differ, and the proofs do not match. Unusable public values from a peer yield nullopt, while a
 * failing OpenSSL call ends in bnFailure().
 */
#include "platform/NoDestructor.hpp"
#include "platform/pairing/Srp.hpp"

#include <openssl/bn.h>

#include <string>

#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

[[noreturn]] void bnFailure(const char* what) {
    static const NoDestructor<Logger> logger(kLogSubsystem, "pairing");
    TANDREL_BUG(*logger, std::string("SRP arithmetic failed: ") + what);
}

struct BnFree {
    // BN_clear_free() wipes the number before releasing it, which matters because many of these
    // hold secrets.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn newBn() {
    Bn b(BN_new());
    if (!b) bnFailure("allocation");
    return b;
}

Bn fromBytes(ByteView bytes) {
    Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!b) bnFailure("decode");
    return b;
}

// The flag asks OpenSSL for its constant-time paths, so use this for private exponents and values
// derived from the password, and fromBytes() for public ones.
Bn secretFromBytes(ByteView bytes) {
    Bn b = fromBytes(bytes);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

Ctx newCtx() {
    Ctx c(BN_CTX_new());
    if (!c) bnFailure("context");
    return c;
}

}  // namespace

// The group's fixed values, filled in by the Srp constructor and only read afterwards. Each
// calculation creates its own BN_CTX as scratch space instead of keeping one here.
struct Srp::Group {
    Bn N;
    Bn g;
    std::size_t length = 0;
    DigestAlgorithm hash;
    BN_MONT_CTX* mont = nullptr;
    Bytes k;
    ~Group() { BN_MONT_CTX_free(mont); }

    // Writes n big-endian, filled with leading zeros to the width of N: in a 384-byte group, 5
    // becomes 383 zero bytes and 05. A number that does not fit ends in bnFailure().
    Bytes toBytes(const BIGNUM* n) const {
        Bytes out(length);
        if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0) bnFailure("encode");
        return out;
    }

    // base^exp mod N with a secret exponent.
    Bn expSecret(const BIGNUM* base, const BIGNUM* exp, BN_CTX* ctx) const {
        Bn r = newBn();
        if (BN_mod_exp_mont_consttime(r.get(), base, exp, N.get(), ctx, mont) != 1) bnFailure("exp");
        return r;
    }
};

Srp::Srp(std::string_view modulusHex, unsigned generator, DigestAlgorithm hash) : g_(std::make_unique<Group>()) {
    BIGNUM* n = nullptr;
    std::string hex(modulusHex);
    if (BN_hex2bn(&n, hex.c_str()) == 0) bnFailure("modulus");
    g_->N.reset(n);
    g_->g = newBn();
    if (BN_set_word(g_->g.get(), generator) != 1) bnFailure("generator");
    g_->length = static_cast<std::size_t>(BN_num_bytes(g_->N.get()));
    g_->hash = hash;
    Ctx ctx = newCtx();
    g_->mont = BN_MONT_CTX_new();
    if (!g_->mont || BN_MONT_CTX_set(g_->mont, g_->N.get(), ctx.get()) != 1) bnFailure("montgomery");
    // k is the hash of N and the padded g. It has to come last, because toBytes() depends on
    // length and the digest on both numbers.
    g_->k = digest(hash, {g_->toBytes(g_->N.get()), g_->toBytes(g_->g.get())});
}

Srp::~Srp() = default;

namespace {

std::string prime3072Hex() {
    Bn p(BN_get_rfc3526_prime_3072(nullptr));
    if (!p) bnFailure("group");
    // The text is allocated by OpenSSL and so must be released with OPENSSL_free().
    std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(p.get()), [](char* h) { OPENSSL_free(h); });
    if (!hex) bnFailure("group");
    return std::string(hex.get());
}

}  // namespace

const Srp& Srp::pairSetup() {
    static const NoDestructor<Srp> group(prime3072Hex(), 5, DigestAlgorithm::sha512);
    return *group;
}

std::size_t Srp::length() const { return g_->length; }
DigestAlgorithm Srp::hash() const { return g_->hash; }

// Brings a number to the fixed width used in the hashes, so that both sides hash the same bytes
// even if one dropped leading zeros. The number must fit the group width.
Bytes Srp::pad(ByteView number) const {
    Bn n = fromBytes(number);
    return g_->toBytes(n.get());
}

Bytes Srp::multiplier() const { return g_->k; }

Bytes Srp::privateKey(ByteView salt, std::string_view user, std::string_view password) const {
    std::string up;
    // Reserving the full size avoids a reallocation while appending, which would leave a copy of
    // the password behind in freed memory.
    up.reserve(user.size() + 1 + password.size());
    up.append(user).append(":").append(password);
    Bytes inner = digest(g_->hash, {bytesOf(up)});
    std::fill(up.begin(), up.end(), '\0');
    return digest(g_->hash, {salt, inner});
}

Bytes Srp::verifier(ByteView x) const {
    Ctx ctx = newCtx();
    Bn xb = secretFromBytes(x);
    return g_->toBytes(g_->expSecret(g_->g.get(), xb.get(), ctx.get()).get());
}

// A is g^a, the same calculation as the verifier with another exponent.
Bytes Srp::clientPublic(ByteView a) const { return verifier(a); }

// B = k*v + g^b mod N. The client can take k*v off again only if it knows x.
Bytes Srp::serverPublic(ByteView b, ByteView v) const {
    Ctx ctx = newCtx();
    Bn bb = secretFromBytes(b);
    Bn vb = secretFromBytes(v);
    Bn kb = fromBytes(g_->k);
    Bn gb = g_->expSecret(g_->g.get(), bb.get(), ctx.get());
    Bn kv = newBn();
    if (BN_mod_mul(kv.get(), kb.get(), vb.get(), g_->N.get(), ctx.get()) != 1) bnFailure("k*v");
    Bn B = newBn();
    if (BN_mod_add(B.get(), kv.get(), gb.get(), g_->N.get(), ctx.get()) != 1) bnFailure("B");
    return g_->toBytes(B.get());
}

Bytes Srp::scrambler(ByteView A, ByteView B) const { return digest(g_->hash, {pad(A), pad(B)}); }

std::optional<Bytes> Srp::clientSecret(ByteView Bbytes, ByteView x, ByteView a) const {
    // Costs one more exponentiation to recompute A; a caller that still has A can pass it to the
    // other overload.
    return clientSecret(Bbytes, x, a, clientPublic(a));
}

std::optional<Bytes> Srp::clientSecret(ByteView Bbytes, ByteView x, ByteView a, ByteView A) const {
    // Has to precede scrambler(), whose padding would end in bnFailure() on a number too large for
    // the group.
    if (Bbytes.size() > g_->length) return std::nullopt;
    Ctx ctx = newCtx();
    Bn B = fromBytes(Bbytes);
    Bn Bmod = newBn();
    // Reducing first catches multiples of N as well as plain zero: B = N becomes 0 and is refused.
    if (BN_nnmod(Bmod.get(), B.get(), g_->N.get(), ctx.get()) != 1) bnFailure("B mod N");
    if (BN_is_zero(Bmod.get())) return std::nullopt;
    Bn u = fromBytes(scrambler(A, Bbytes));
    if (BN_is_zero(u.get())) return std::nullopt;
    Bn xb = secretFromBytes(x);
    Bn ab = secretFromBytes(a);
    Bn kb = fromBytes(g_->k);
    Bn gx = g_->expSecret(g_->g.get(), xb.get(), ctx.get());
    Bn kgx = newBn();
    if (BN_mod_mul(kgx.get(), kb.get(), gx.get(), g_->N.get(), ctx.get()) != 1) bnFailure("k*g^x");
    Bn base = newBn();
    // With the right x this leaves g^b.
    if (BN_mod_sub(base.get(), Bmod.get(), kgx.get(), g_->N.get(), ctx.get()) != 1) bnFailure("B-kg^x");
    Bn ux = newBn();
    // The exponent a + u*x stays a full integer. Reducing it modulo N would give a wrong result,
    // since powers of g do not repeat with period N.
    if (BN_mul(ux.get(), u.get(), xb.get(), ctx.get()) != 1) bnFailure("u*x");
    Bn exp = newBn();
    // The flag does not pass from the operands to a sum, so the result needs its own.
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    if (BN_add(exp.get(), ab.get(), ux.get()) != 1) bnFailure("a+ux");
    return g_->toBytes(g_->expSecret(base.get(), exp.get(), ctx.get()).get());
}

std::optional<Bytes> Srp::serverSecret(ByteView Abytes, ByteView v, ByteView b) const {
    return serverSecret(Abytes, v, b, serverPublic(b, v));
}

// Computes S = (A * v^u)^b, which equals the client's (B - k*g^x)^(a + u*x). With the toy values
// N=23, g=5, k=3, x=2, a=4, b=3, u=2: v=2, A=4 and B=16. The server gets (4*4)^3 = 2 mod 23, and
// the client (16-6)^8 = 2 mod 23.
std::optional<Bytes> Srp::serverSecret(ByteView Abytes, ByteView v, ByteView b, ByteView B) const {
    if (Abytes.size() > g_->length) return std::nullopt;
    Ctx ctx = newCtx();
    Bn A = fromBytes(Abytes);
    Bn Amod = newBn();
    if (BN_nnmod(Amod.get(), A.get(), g_->N.get(), ctx.get()) != 1) bnFailure("A mod N");
    // An A that is zero modulo N would make S zero whatever the verifier is, so the result would
    // no longer depend on the password.
    if (BN_is_zero(Amod.get())) return std::nullopt;
    Bn u = fromBytes(scrambler(Abytes, B));
    if (BN_is_zero(u.get())) return std::nullopt;
    Bn vb = secretFromBytes(v);
    Bn bb = secretFromBytes(b);
    Bn vu = g_->expSecret(vb.get(), u.get(), ctx.get());
    Bn base = newBn();
    if (BN_mod_mul(base.get(), Amod.get(), vu.get(), g_->N.get(), ctx.get()) != 1) bnFailure("A*v^u");
    return g_->toBytes(g_->expSecret(base.get(), bb.get(), ctx.get()).get());
}

Bytes Srp::sessionKey(ByteView S) const { return digest(g_->hash, {pad(S)}); }

// Hashes, in this order, H(N) xor H(g), H(user), the salt, A, B and K. Here g is hashed at full
// group width, not as a single byte, and the other side must do the same to get an equal proof.
Bytes Srp::clientProof(std::string_view user, ByteView salt, ByteView A, ByteView B, ByteView K) const {
    Bytes hN = digest(g_->hash, {g_->toBytes(g_->N.get())});
    Bytes hg = digest(g_->hash, {g_->toBytes(g_->g.get())});
    for (std::size_t i = 0; i < hN.size(); ++i) hN[i] ^= hg[i];
    Bytes hI = digest(g_->hash, {bytesOf(user)});
    return digest(g_->hash, {hN, hI, salt, pad(A), pad(B), K});
}

// Covers the client's proof M1, so the answer belongs to this one exchange and shows that the
// server reached the same K.
Bytes Srp::serverProof(ByteView A, ByteView M1, ByteView K) const { return digest(g_->hash, {pad(A), M1, K}); }

}  // namespace tandrel
