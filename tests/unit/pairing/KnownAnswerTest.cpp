// Known answers from the published standards, to prove the glue around the crypto library.
#include <gtest/gtest.h>

#include "platform/crypto/ChaCha20Poly1305.hpp"
#include "platform/crypto/Curve25519.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/pairing/Srp.hpp"
#include "platform/Data.hpp"

namespace tandrel {
namespace {

// Spaces and line breaks are dropped so that long constants can be laid out freely. Bad digits
// fail the test but give empty bytes, as ASSERT macros cannot be used in a function that returns a
// value.
Bytes hex(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != ' ' && c != '\n') clean.push_back(c);
    }
    auto b = hexDecoded(clean);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

// Expected texts compared through this are written in lower case, while hex() is given both cases.
std::string hexOf(ByteView b) { return hexEncodedString(b); }

// RFC 5054 Appendix B: the 1024-bit group, g = 2, SHA-1.
TEST(KnownAnswer, SrpRfc5054AppendixB) {
    Srp srp("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8"
            "E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C0572"
            "6CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3",
            2, DigestAlgorithm::sha1);
    const Bytes salt = hex("BEB25379D1A8581EB5A727673A2441EE");
    // The two private values are fixed here, which makes both public values and the secret
    // repeatable.
    const Bytes a = hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
    const Bytes b = hex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");

    // Each step feeds the next, from private key to verifier to public values to secret, so the
    // first failing line points at the broken step. SHA-1 results such as this one are 20 bytes,
    // or 40 hex digits.
    EXPECT_EQ(hexOf(srp.multiplier()), "7556aa045aef2cdd07abaf0f665c3e818913186f");
    const Bytes x = srp.privateKey(salt, "alice", "password123");
    EXPECT_EQ(hexOf(x), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
    const Bytes v = srp.verifier(x);
    EXPECT_EQ(v, hex("7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59"
                     "F105B4787E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04"
                     "E058AD51CC72BFC9033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB"));
    const Bytes A = srp.clientPublic(a);
    EXPECT_EQ(A, hex("61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E"
                     "0BFCF99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261"
                     "EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B"));
    // Unlike the client's value, which needs only a, the server's also mixes in the verifier.
    const Bytes B = srp.serverPublic(b, v);
    EXPECT_EQ(B, hex("BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9"
                     "B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A"
                     "00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58"));
    // The client's value goes in first; swapping the two would give another scrambler, and the
    // secrets would no longer match.
    EXPECT_EQ(hexOf(srp.scrambler(A, B)), "ce38b9593487da98554ed47d70a7ae5f462ef019");
    // Both sides must reach this secret from different inputs: the client from its
    // password-derived key x, the server from the verifier v.
    const Bytes S = hex("B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F"
                        "0876E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB3394"
                        "3CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A");
    EXPECT_EQ(srp.clientSecret(B, x, a), S);
    EXPECT_EQ(srp.serverSecret(A, v, b), S);
    // The same with the public values the caller already holds.
    EXPECT_EQ(srp.clientSecret(B, x, a, A), S);
    EXPECT_EQ(srp.serverSecret(A, v, b, B), S);
}

TEST(KnownAnswer, SrpRefusesDegeneratePublicKeys) {
    const Srp& srp = Srp::pairSetup();
    // 384 bytes are 3072 bits, the size of this group.
    EXPECT_EQ(srp.length(), 384u);
    const Bytes zero(384, 0);
    // Despite its letter, this is not the modulus but the number 1 at full length. It serves below
    // as an acceptable public value.
    const Bytes N = srp.pad(srp.serverPublic(Bytes{0}, Bytes{0}));  // k*0 + g^0 = 1, just a valid number
    // The modulus itself is also 0 once reduced, so a check for zero bytes alone would let it
    // through. With a client value of 0, the server's secret (A * v^u)^b would be 0 whatever the
    // password.
    Bytes modulus = hex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
        "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
        "49286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D"
        "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
        "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7D"
        "B3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
        "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
    // A digit lost from the constant would leave some other number, and the loop below would then
    // not test the modulus.
    ASSERT_EQ(modulus.size(), 384u);
    const Bytes a(32, 7);
    const Bytes x(64, 9);
    for (const Bytes& bad : {zero, modulus}) {
        // Each bad value goes to both sides, with and without the caller's own public value, so
        // neither form may skip the check.
        EXPECT_FALSE(srp.clientSecret(bad, x, a).has_value());
        EXPECT_FALSE(srp.serverSecret(bad, srp.verifier(x), a).has_value());
        EXPECT_FALSE(srp.clientSecret(bad, x, a, srp.clientPublic(a)).has_value());
        EXPECT_FALSE(srp.serverSecret(bad, srp.verifier(x), a, N).has_value());
    }
    // The same x and a work with a valid number, so the refusals above come from the public value
    // alone.
    EXPECT_TRUE(srp.clientSecret(N, x, a).has_value());
}

// RFC 8439 section 2.8.2.
TEST(KnownAnswer, ChaCha20Poly1305Rfc8439) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    ChaCha20Poly1305::Nonce nonce{};
    const Bytes n = hex("070000004041424344454647");
    // The nonce is a fixed-size array, so the 12 decoded bytes are copied into it.
    std::copy(n.begin(), n.end(), nonce.begin());
    const Bytes plain = bytesOf(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
    // The ciphertext is as long as the 114-byte text, and the 16-byte tag on the last line follows
    // it, which makes 130 bytes.
    const Bytes expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
        "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
        "6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    ChaCha20Poly1305 aead(key);
    EXPECT_EQ(aead.seal(nonce, aad, plain), expected);
    EXPECT_EQ(aead.open(nonce, aad, expected), plain);
    Bytes altered = expected;
    // One flipped bit in the ciphertext must be enough for the tag to fail.
    altered[10] ^= 1;
    EXPECT_FALSE(aead.open(nonce, aad, altered).has_value());
    // The additional data is not part of the output but is covered by the tag, so leaving it out
    // must fail too.
    EXPECT_FALSE(aead.open(nonce, {}, expected).has_value());
    // 15 bytes cannot even hold the tag, so this must be refused before any split into text and
    // tag.
    EXPECT_FALSE(aead.open(nonce, aad, ByteView(expected).first(15)).has_value());
}

// RFC 7748 section 6.1.
TEST(KnownAnswer, X25519Rfc7748) {
    const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hexOf(*x25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexOf(*x25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must get the
    // same secret.
    EXPECT_EQ(hexOf(*x25519(alice, *x25519PublicKey(bob))), shared);
    EXPECT_EQ(hexOf(*x25519(bob, *x25519PublicKey(alice))), shared);
    // A low-order point gives an all-zero secret, which is refused.
    EXPECT_FALSE(x25519(alice, Bytes(32, 0)).has_value());
    // This one is refused for its length: 31 bytes where the curve takes 32.
    EXPECT_FALSE(x25519(alice, Bytes(31, 9)).has_value());

    // The key object made once answers the same, and refuses the same.
    auto key = X25519PrivateKey::fromSecret(alice);
    ASSERT_TRUE(key);
    EXPECT_EQ(hexOf(key->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Asking twice shows that the first use leaves the key object fit for another.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(hexOf(*key->sharedSecret(*x25519PublicKey(bob))), shared);
    EXPECT_FALSE(key->sharedSecret(Bytes(32, 0)).has_value());
    EXPECT_FALSE(key->sharedSecret(Bytes(31, 9)).has_value());
    EXPECT_FALSE(X25519PrivateKey::fromSecret(Bytes(31, 1)).has_value());
    auto fresh = X25519PrivateKey::generate();
    // A generated key is random and has no known answer, so the test checks that both sides agree.
    EXPECT_EQ(fresh.sharedSecret(key->publicKey()), key->sharedSecret(fresh.publicKey()));
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(KnownAnswer, Ed25519Rfc8032) {
    struct Case {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Case& c : cases) {
        const Bytes seed = hex(c.seed), message = hex(c.message);
        EXPECT_EQ(hexOf(*ed25519PublicKey(seed)), c.publicKey);
        // Ed25519 signatures are deterministic, with no random part, so the bytes can be compared
        // with the published ones.
        const Bytes sig = *ed25519Sign(seed, message);
        EXPECT_EQ(hexOf(sig), c.signature);
        EXPECT_TRUE(ed25519Verify(hex(c.publicKey), message, sig));
        Bytes other = message;
        // One added zero byte makes another message, 72 becoming 72 00 in the second case, and the
        // old signature must not fit it.
        other.push_back(0);
        EXPECT_FALSE(ed25519Verify(hex(c.publicKey), other, sig));
        // The key object must give the same public key and signature as the free functions above.
        auto key = Ed25519SigningKey::fromSeed(seed);
        ASSERT_TRUE(key);
        EXPECT_EQ(hexOf(key->publicKey()), c.publicKey);
        EXPECT_EQ(hexOf(*key->sign(message)), c.signature);
    }
    // A seed is 32 bytes, and a longer one is refused, not cut short.
    EXPECT_FALSE(Ed25519SigningKey::fromSeed(Bytes(33, 1)).has_value());

    // An identity signs with the key it holds now, also after its key was replaced.
    FXPairingIdentity identity("00000000-0000-0000-0000-000000000001", hex(cases[0].publicKey), hex(cases[0].seed));
    EXPECT_EQ(hexOf(*identity.sign(Bytes{})), cases[0].signature);
    FXPairingIdentity copy = identity;
    // Only the secret key is replaced; the copy still holds the first case's public key. Getting
    // the second case's signature shows that signing goes by the secret key.
    copy.secretKey = hex(cases[1].seed);
    EXPECT_EQ(hexOf(*copy.sign(hex(cases[1].message))), cases[1].signature);
    // The original still signs with its own key, so a change to the copy has not reached it.
    EXPECT_EQ(hexOf(*identity.sign(Bytes{})), cases[0].signature);
    // This identity has already signed, so anything kept from the earlier key must give way to the
    // new one.
    identity.secretKey = hex(cases[2].seed);
    EXPECT_EQ(hexOf(*identity.sign(hex(cases[2].message))), cases[2].signature);
    // With one byte missing the key is unusable, and signing must fail instead of falling back on
    // the previous key.
    identity.secretKey.resize(31);
    EXPECT_FALSE(identity.sign(Bytes{}).has_value());
}

// RFC 5869 appendix A.1 (SHA-256), A.2 (long inputs, output over several blocks) and A.3 (empty
// salt and info).
TEST(KnownAnswer, HkdfRfc5869) {
    const Bytes ikm(22, 0x0b);
    // The arguments are key material, salt, info and length. SHA-256 gives 32 bytes a block, so 42
    // bytes take one full block and 10 bytes of a second.
    EXPECT_EQ(hexOf(hkdf(DigestAlgorithm::sha256, ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // The end is not included: range(0, 0x50) gives the 80 bytes 00 to 4f. The bounds are int
    // because the end 0x100 does not fit in a byte.
    auto range = [](int from, int to) {
        Bytes b;
        for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    };
    // 82 bytes are two full blocks and 18 bytes of a third, so the chaining from block to block is
    // tested as well.
    EXPECT_EQ(hexOf(hkdf(DigestAlgorithm::sha256, range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
              "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    EXPECT_EQ(hexOf(hkdf(DigestAlgorithm::sha256, ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // The SHA-512 variant the pairing keys use: deterministic and sized as asked.
    EXPECT_EQ(hkdfSha512(ikm, "s", "i", 32), hkdfSha512(ikm, "s", "i", 32));
    // Only the info differs, by one letter, so it must take part in the result.
    EXPECT_NE(hkdfSha512(ikm, "s", "i", 32), hkdfSha512(ikm, "s", "j", 32));
    EXPECT_EQ(hkdfSha512(ikm, "", "", 16).size(), 16u);
    // RFC 4231 test case 2, the message given in two parts.
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // The parts must be hashed as if joined, with nothing between them; the space at the end of
    // the first part belongs to the message.
    EXPECT_EQ(hexOf(hmacSha256(text("Jefe"), {text("what do ya want "), text("for nothing?")})),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tandrel
