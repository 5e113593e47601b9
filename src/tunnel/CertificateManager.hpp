#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

using PrivateKeyRef = std::shared_ptr<EVP_PKEY>;
using CertificateRef = std::shared_ptr<X509>;

// The local TLS identity of a secured connection: a certificate and its private key.
struct TunnelIdentity {
    CertificateRef certificate;
    PrivateKeyRef privateKey;
};

// The host's tunnel identity: a fresh RSA 2048 key and a self-signed certificate for it, made
// anew before every tunnel. Safe to use from any thread.
class CertificateManager {
public:
    struct Certificate {
        std::shared_ptr<const TunnelIdentity> identity;
        Bytes publicKey;  // DER SubjectPublicKeyInfo
    };

    static CertificateManager& shared();

    PrivateKeyRef privateKey() const;
    CertificateRef certificateRef() const;
    std::shared_ptr<const TunnelIdentity> identityRef() const;

    // Makes a new key, certificate and identity and replaces the three held ones. A failure
    // keeps the fields as they were and is returned, so that no bring-up goes on with an
    // identity that was not made for it.
    [[nodiscard]] std::optional<Error> createCertificate(const std::string& name);
    // The same, generated on a worker queue (a 2048-bit key takes a while); the completion runs
    // on completionQueue.
    void createCertificate(const std::string& name, QueuePtr completionQueue,
                           std::function<void(std::optional<Error>)> completion);
    // Makes, on the worker queue, the key the next creation uses, so that a bring-up does not
    // wait for it. The async creation makes the next one by itself.
    void prepareSpareKey();
    bool hasSpareKey() const;
    // The same as the creation above with the key made ahead of time, which takes a moment
    // only; fails, changing nothing, when there is none yet.
    [[nodiscard]] std::optional<Error> createCertificateWithSpareKey(const std::string& name);
    // Certifies the caller's key without storing anything.
    Result<Certificate> createCertificate(const std::string& name, const PrivateKeyRef& privateKey);

    static Result<Bytes> rawPublicKey(const CertificateRef& certificate);
    static CertificateRef generateSelfSignedCertificate(const std::string& name, const PrivateKeyRef& privateKey);


    CertificateManager() = default;

private:
    PrivateKeyRef takeSpareKey();
    std::optional<Error> storeCertificate(const std::string& name, PrivateKeyRef key);

    mutable std::mutex lock_;
    PrivateKeyRef privateKey_;
    CertificateRef certificate_;
    std::shared_ptr<const TunnelIdentity> identity_;
    // Shared with the worker, which may still be making a key when this manager is gone.
    struct SpareKey {
        std::mutex lock;
        PrivateKeyRef key;
    };
    std::shared_ptr<SpareKey> spare_ = std::make_shared<SpareKey>();
};

// PKCS #1 RSAPrivateKey DER of a key, and back (RSA 2048 only); both fail with 1031.
Result<Bytes> externalRepresentation(const PrivateKeyRef& key);
Result<PrivateKeyRef> platformKey(ByteView bytes);

}  // namespace tandrel
