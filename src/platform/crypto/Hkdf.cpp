#include "platform/NoDestructor.hpp"
#include "platform/crypto/Hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

// Only out-of-memory or a broken library gets here; nothing sensible can continue.
[[noreturn]] void cryptoFailure(const char* what) {
    static const NoDestructor<Logger> logger(kLogSubsystem, "crypto");
    TANDREL_BUG(*logger, std::string(what) + " failed");
}

const EVP_MD* mdOf(DigestAlgorithm a) {
    switch (a) {
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha512: return EVP_sha512();
    }
    return EVP_sha512();
}

const char* mdName(DigestAlgorithm a) {
    switch (a) {
    case DigestAlgorithm::sha1: return "SHA1";
    case DigestAlgorithm::sha256: return "SHA256";
    case DigestAlgorithm::sha512: return "SHA512";
    }
    return "SHA512";
}

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) { return static_cast<std::size_t>(EVP_MD_get_size(mdOf(algorithm))); }

Bytes digest(DigestAlgorithm algorithm, std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), mdOf(algorithm), nullptr) != 1) cryptoFailure("digest");
    for (ByteView p : parts) {
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) cryptoFailure("digest");
    }
    Bytes out(digestLength(algorithm));
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) cryptoFailure("digest");
    out.resize(n);
    return out;
}

Bytes hkdf(DigestAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) cryptoFailure("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) cryptoFailure("HKDF context");
    static const std::uint8_t kEmpty[1] = {0};
    OSSL_PARAM params[5];
    int i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(mdName(algorithm)), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
    // An absent salt and an empty one are the same to HKDF (a block of zeros).
    if (!salt.empty()) {
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.empty() ? kEmpty : info.data()), info.size());
    params[i] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) cryptoFailure("HKDF");
    return out;
}

Bytes hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!mac) cryptoFailure("HMAC fetch");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    static const std::uint8_t kEmpty[1] = {0};
    if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? kEmpty : key.data(), key.size(), params) != 1) cryptoFailure("HMAC");
    for (ByteView p : parts) {
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) cryptoFailure("HMAC");
    }
    Bytes out(32);
    std::size_t n = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1) cryptoFailure("HMAC");
    out.resize(n);
    return out;
}

void secureWipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

bool constantTimeEqual(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tandrel
