/*
 * Checks that CertificateManager makes RSA keys with self-signed server certificates, and that
 * private keys survive conversion to bytes and back. A manager starts empty; a successful creation
 * fills its key, certificate and identity, and the next one replaces them. Certifying a key passed
 * in returns its result instead and leaves the stored identity alone. The asynchronous form
 * reports through a completion, so the tests wait on a promise before they go on.
 */
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "TestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "tunnel/CertificateManager.hpp"

namespace tandrel {
namespace {

std::string nameText(X509_NAME* name) {
    // OpenSSL cuts the text to fit the buffer and ends it with a null, so a name longer than 255
    // characters would compare as truncated.
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

TEST(CertificateManagerTest, MakesAFreshSelfSignedServerIdentityEachTime) {
    CertificateManager manager;
    EXPECT_FALSE(manager.privateKey());
    EXPECT_FALSE(manager.certificateRef());
    EXPECT_FALSE(manager.identityRef());

    LogCapture logs;
    ASSERT_FALSE(manager.createCertificate("HostTunnelCertificate"));
    // The diagnostic trust step logs both of its outcomes once per certificate.
    EXPECT_EQ(logs.count("Certificate Manager trust creation status: "), 1u);
    EXPECT_EQ(logs.count("Certificate Manager set anchor status: "), 1u);
    auto first = manager.identityRef();
    auto cert = manager.certificateRef();
    ASSERT_TRUE(first && cert);
    X509* x = cert.get();
    EXPECT_EQ(nameText(X509_get_subject_name(x)), "/C=US/O=Quorvel Inc./OU=Tandrel.framework/CN=HostTunnelCertificate");
    // Equal names alone do not prove self-signing; the signature must also verify under the
    // certificate's own key, as checked below.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // The serial belongs to the certificate, but the converted number is a new allocation that has
    // to be freed here.
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_FALSE(BN_is_zero(bn));
    BN_free(bn);
    // The comparison returns 0 on error, so the strict signs also reject a time that cannot be
    // read.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x)), 0);
    // OpenSSL returns all bits set when the extension is absent, so exact equality also proves it
    // is present.
    EXPECT_EQ(X509_get_key_usage(x), std::uint32_t(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(x), std::uint32_t(XKU_SSL_SERVER));
    auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(san);
    ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
    GENERAL_NAME* dns = sk_GENERAL_NAME_value(san, 0);
    ASSERT_EQ(dns->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))), "HostTunnelCertificate");
    GENERAL_NAMES_free(san);
    EXPECT_EQ(EVP_PKEY_get_bits(manager.privateKey().get()), 2048);

    auto raw = CertificateManager::rawPublicKey(cert);
    ASSERT_TRUE(raw.ok());
    auto certified = manager.createCertificate("Other", manager.privateKey());
    ASSERT_TRUE(certified.ok());
    EXPECT_EQ(certified.value().publicKey, raw.value());
    EXPECT_EQ(manager.identityRef(), first);  // certifying a caller's key stores nothing

    ASSERT_FALSE(manager.createCertificate("HostTunnelCertificate"));
    EXPECT_NE(manager.identityRef(), first);
    EXPECT_NE(CertificateManager::rawPublicKey(manager.certificateRef()).value(), raw.value());
}

TEST(CertificateManagerTest, KeyBytesRoundTripAndGarbageIsRefused) {
    CertificateManager manager;
    test::Promise<std::optional<Error>> made;
    auto queue = SerialQueue::create("cert-test");
    manager.createCertificate("HostTunnelCertificate", queue, [&](std::optional<Error> e) { made.set(e); });
    // The outer optional tells whether the completion came at all, the inner one whether it
    // carried an error.
    auto result = made.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    auto bytes = externalRepresentation(manager.privateKey());
    ASSERT_TRUE(bytes.ok());
    auto key = platformKey(bytes.value());
    ASSERT_TRUE(key.ok());
    // A mismatch can also give a negative value, which would pass as true, hence the comparison
    // with 1.
    EXPECT_EQ(EVP_PKEY_eq(key.value().get(), manager.privateKey().get()), 1);
    // Empty input, a short sequence and 300 equal bytes must each give an error, with the same
    // code as exporting a null key.
    for (Bytes garbage : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(300, 0x41)}) {
        auto bad = platformKey(garbage);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().code(), 1031);
    }
    EXPECT_EQ(externalRepresentation(nullptr).error().code(), 1031);
}

// The async creation goes on to make the next key after its completion is handed over; a
// manager let go from that completion must not be written to by it.
TEST(CertificateManagerTest, AManagerLetGoAfterItsCompletionIsNotTouchedByTheKeyMadeAfterIt) {
    auto queue = SerialQueue::create("cert-test");
    auto made = [&](CertificateManager& manager) {
        test::Promise<std::optional<Error>> done;
        manager.createCertificate("HostTunnelCertificate", queue, [&](std::optional<Error> e) { done.set(e); });
        auto result = done.wait();
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    };
    auto gone = std::make_unique<CertificateManager>();
    made(*gone);
    // The completion has been heard by now, but the spare key may still be in the making.
    gone.reset();
    // One worker makes every key in turn: this creation completes after the spare key above.
    CertificateManager other;
    made(other);
}

}  // namespace
}  // namespace tandrel
