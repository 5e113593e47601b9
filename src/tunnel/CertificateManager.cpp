/*
 * Makes the self-signed certificate and 2048-bit RSA key that identify a tunnel, and holds the
 * current set behind lock_. A creation takes the spare key or makes a fresh one, has
 * generateSelfSignedCertificate build and sign the certificate, then lets storeCertificate swap in
 * the results. The spare key has a lock of its own and is filled on a worker queue, so slow key
 * generation holds up neither the getters nor takeSpareKey. The overload that takes the caller's
 * key returns its result and leaves the held fields alone. The free functions at the end turn
 * private keys into DER and back.
 */
#include "tunnel/CertificateManager.hpp"

#include <openssl/crypto.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

namespace {

const Logger& logger() {
    static const Logger l(kLogSubsystem, "tunnelcertificate");
    return l;
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not logged with a stale reason. An empty queue gives "none", which also happens when
// a check outside OpenSSL failed.
std::string opensslError() {
    unsigned long e = ERR_get_error();
    if (!e) return "none";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// A null from OpenSSL becomes a pointer that tests false, so callers check the wrapped value; the
// free functions accept null.
PrivateKeyRef wrap(EVP_PKEY* key) { return PrivateKeyRef(key, EVP_PKEY_free); }
CertificateRef wrap(X509* cert) { return CertificateRef(cert, X509_free); }

// Builds an extension from OpenSSL's textual form. The certificate serves as both issuer and
// subject in the context, as it signs itself. X509_add_ext stores a copy, so the local extension
// is freed whether or not the add worked.
bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// TLS server authentication only: SEQUENCE { 1.3.6.1.5.5.7.3.1 }.
bool addServerAuthUsage(X509* cert) {
    static const unsigned char der[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.29.37", 1);
    bool ok = value && oid && ASN1_OCTET_STRING_set(value, der, sizeof der);
    // With a null ext the next step yields false, and the three frees below accept null, so a
    // failure at any step shares this one way out.
    X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value) : nullptr;
    ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
    return ok;
}

// 0 for success, as the log lines show it; otherwise the library's reason code (or -1).
int trustStatus(bool ok) {
    if (ok) return 0;
    unsigned long e = ERR_get_error();
    // Clearing here keeps the errors of the first trust step out of the status logged for the
    // second.
    ERR_clear_error();
    return e ? ERR_GET_REASON(e) : -1;
}

// Only logged: a verification context over the certificate alone, then the certificate as its
// one trust anchor. The context is never used to verify, and neither outcome matters.
void diagnoseTrust(X509* cert) {
    X509_STORE_CTX* trust = X509_STORE_CTX_new();
    const bool created = trust && X509_STORE_CTX_init(trust, nullptr, cert, nullptr) == 1;
    logger().info("Certificate Manager trust creation status: %s", std::to_string(trustStatus(created)));
    STACK_OF(X509)* anchors = sk_X509_new_null();
    bool anchored = created && anchors && sk_X509_push(anchors, cert) > 0;
    if (anchored) X509_STORE_CTX_set0_trusted_stack(trust, anchors);
    logger().info("Certificate Manager set anchor status: %s", std::to_string(trustStatus(anchored)));
    // The context goes first because it still points at the stack, which set0_trusted_stack did
    // not take over.
    X509_STORE_CTX_free(trust);
    // The stack only borrows the certificate.
    sk_X509_free(anchors);
}

}  // namespace

CertificateManager& CertificateManager::shared() {
    static NoDestructor<CertificateManager> instance;
    return *instance;
}

PrivateKeyRef CertificateManager::privateKey() const {
    std::lock_guard<std::mutex> g(lock_);
    return privateKey_;
}
CertificateRef CertificateManager::certificateRef() const {
    std::lock_guard<std::mutex> g(lock_);
    return certificate_;
}
// Returns certificate and key as one matched pair. Calling privateKey() and certificateRef() one
// after the other can straddle a creation on another thread and give halves of two different
// identities.
std::shared_ptr<const TunnelIdentity> CertificateManager::identityRef() const {
    std::lock_guard<std::mutex> g(lock_);
    return identity_;
}

// Each step runs only while ok still holds, so the first failure skips the rest and falls through
// to the shared cleanup. A null key fails at the start. Signing comes last because the signature
// covers the fields and extensions set before it; a later change to any of them would invalidate
// it.
CertificateRef CertificateManager::generateSelfSignedCertificate(const std::string& name, const PrivateKeyRef& key) {
    auto cert = wrap(X509_new());
    X509_NAME* subject = X509_NAME_new();
    bool ok = cert && subject && key;
    // Version 3, a random positive serial, a validity window and a SHA-256 signature: what any
    // verifier expects of a certificate, whatever it is used for.
    unsigned char serial[16];
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        // Clearing the top bit keeps the number positive, and setting the lowest bit of the first
        // byte keeps that byte from being zero, so the serial is always 16 bytes long. A first
        // byte of 0x80 becomes 0x00 and then 0x01; 0xFF becomes 0x7F.
        serial[0] &= 0x7F;
        serial[0] |= 0x01;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
    }
    // Validity starts 3600 seconds in the past, so a peer whose clock runs up to an hour behind
    // still accepts a new certificate. It ends 365 * 24 * 3600 = 31,536,000 seconds from now.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    auto add = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                          -1, -1, 0) == 1;
    };
    // Subject and issuer get the same name, which is what makes the certificate self-issued. The
    // caller's name goes into both the common name and the DNS alternative name, since TLS clients
    // match host names against the latter.
    ok = ok && add("C", "US") && add("O", "Quorvel Inc.") && add("OU", "Tandrel.framework") && add("CN", name) &&
         X509_set_subject_name(cert.get(), subject) && X509_set_issuer_name(cert.get(), subject) &&
         X509_set_pubkey(cert.get(), key.get()) &&
         addExtension(cert.get(), NID_key_usage, "digitalSignature,nonRepudiation,keyEncipherment") &&
         addExtension(cert.get(), NID_subject_alt_name, ("DNS:" + name).c_str()) && addServerAuthUsage(cert.get()) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    // The certificate holds copies of the name, so the local one is freed on success and failure
    // alike.
    X509_NAME_free(subject);
    if (!ok) {
        logger().error("Failed to generate self-signed certificate.");
        ERR_clear_error();
        return nullptr;
    }
    diagnoseTrust(cert.get());
    return cert;
}

namespace {

// Keys are made on a worker that may still run while the process exits: OpenSSL must not tear
// itself down under it.
[[maybe_unused]] const bool noOpenSSLCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// One serial queue for the whole process: key generations run one after another, and a spare
// requested by an asynchronous creation is made after that creation. NoDestructor keeps the queue
// alive while static objects are destroyed at exit.
const QueuePtr& certificateWorker() {
    static NoDestructor<QueuePtr> worker(SerialQueue::create("com.quorvel.tandrel.tunnelcertificate"));
    return *worker;
}

}  // namespace

void CertificateManager::prepareSpareKey() {
    // The task captures the shared spare and not this, so it may outlive the manager.
    certificateWorker()->async([spare = spare_] {
        {
            std::lock_guard<std::mutex> g(spare->lock);
            // Repeated requests cost nothing: with two queued, the second finds the key of the
            // first and stops here.
            if (spare->key) return;
        }
        // Generated with the lock released, so hasSpareKey and takeSpareKey need not wait for it.
        // If generation fails the spare stays empty, and a later request tries again.
        auto key = wrap(EVP_RSA_gen(2048));
        std::lock_guard<std::mutex> g(spare->lock);
        if (!spare->key) spare->key = std::move(key);
    });
}

bool CertificateManager::hasSpareKey() const {
    std::lock_guard<std::mutex> g(spare_->lock);
    return spare_->key != nullptr;
}

// Empties the spare under its lock, so two callers can't get the same key. Returns null when none
// is ready.
PrivateKeyRef CertificateManager::takeSpareKey() {
    std::lock_guard<std::mutex> g(spare_->lock);
    auto key = std::move(spare_->key);
    spare_->key.reset();
    return key;
}

std::optional<Error> CertificateManager::createCertificateWithSpareKey(const std::string& name) {
    auto key = takeSpareKey();
    if (!key) return withDetail(TandrelError::tunnelError(), "No tunnel identity key was made ahead of time");
    // Asked for before the certificate is made, so the next spare is on its way even if storing
    // this one fails.
    prepareSpareKey();
    return storeCertificate(name, std::move(key));
}

std::optional<Error> CertificateManager::createCertificate(const std::string& name) {
    // A key made ahead of time is used once, like a fresh one.
    auto key = takeSpareKey();
    // Runs on the calling thread, which waits for the whole generation when no spare is ready.
    // Unlike the asynchronous form, this one does not order a new spare.
    if (!key) key = wrap(EVP_RSA_gen(2048));
    if (!key) {
        logger().info("Certificate Manager generate sec key error: %@", opensslError());
        return withDetail(TandrelError::tunnelError(), "Could not generate the tunnel identity key");
    }
    return storeCertificate(name, std::move(key));
}

// The slow part, building and signing, happens before lock_ is taken. The three fields then change
// under one lock, and a failure returns before any of them is touched.
std::optional<Error> CertificateManager::storeCertificate(const std::string& name, PrivateKeyRef key) {
    auto cert = generateSelfSignedCertificate(name, key);
    if (!cert) return withDetail(TandrelError::tunnelError(), "Failed to generate self-signed certificate.");
    // The identity takes its own references to certificate and key here, before the moves below
    // empty the local ones.
    auto identity = std::make_shared<const TunnelIdentity>(TunnelIdentity{cert, key});
    std::lock_guard<std::mutex> g(lock_);
    privateKey_ = std::move(key);
    certificate_ = std::move(cert);
    identity_ = std::move(identity);
    return std::nullopt;
}

void CertificateManager::createCertificate(const std::string& name, QueuePtr completionQueue,
                                           std::function<void(std::optional<Error>)> completion) {
    // Captures this without keeping it alive, so the manager must exist until the completion runs.
    certificateWorker()->async([this, name, completionQueue, completion = std::move(completion)]() mutable {
        auto result = createCertificate(name);
        // Before the completion: once it runs, the caller may let this manager go.
        prepareSpareKey();
        completionQueue->async([completion = std::move(completion), result = std::move(result)] { completion(result); });
    });
}

Result<CertificateManager::Certificate> CertificateManager::createCertificate(const std::string& name, const PrivateKeyRef& key) {
    auto cert = generateSelfSignedCertificate(name, key);
    if (!cert) return withDetail(TandrelError::tunnelError(), "Failed to create identity from certificate/private key");
    // The public key is read back from the finished certificate, so it is the very key a peer will
    // see there.
    auto spki = rawPublicKey(cert);
    if (!spki.ok()) return spki.error();
    return Certificate{std::make_shared<const TunnelIdentity>(TunnelIdentity{cert, key}), std::move(spki).value()};
}

Result<Bytes> CertificateManager::rawPublicKey(const CertificateRef& certificate) {
    // The key is borrowed from the certificate and must not be freed here. A null certificate ends
    // in the error below.
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    int n = key ? i2d_PUBKEY(key, nullptr) : -1;
    if (n <= 0) return withDetail(TandrelError::tunnelError(), "Can't obtain the PublicKeyInfo from certificate");
    Bytes out(static_cast<std::size_t>(n));
    // The encoder advances the pointer it is given past the bytes written, so it gets a copy of
    // the buffer's start. The earlier call with a null output only measured the length.
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

Result<Bytes> externalRepresentation(const PrivateKeyRef& key) {
    int n = key ? i2d_PrivateKey(key.get(), nullptr) : -1;
    if (n <= 0) {
        logger().info("Certificate Manager couldn't get the public representation of the private key: %@", opensslError());
        return TandrelError::platformKeyIsInvalid();
    }
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PrivateKey(key.get(), &p);
    return out;
}

Result<PrivateKeyRef> platformKey(ByteView bytes) {
    const unsigned char* p = bytes.data();
    auto key = wrap(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.size())));
    // Three conditions: the bytes parse as an RSA key, the modulus has 2048 bits, and the parser
    // stopped at the very end of the input. A valid key with even one byte after it is therefore
    // refused, so a key has a single accepted length.
    if (!key || EVP_PKEY_get_bits(key.get()) != 2048 || p != bytes.data() + bytes.size()) {
        logger().info("Certificate Manager couldn't create a platform key from Data: %@", opensslError());
        return TandrelError::platformKeyIsInvalid();
    }
    return key;
}

}  // namespace tandrel
