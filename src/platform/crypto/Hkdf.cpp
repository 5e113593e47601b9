#include "platform/NoDestructor.hpp"
#include "platform/crypto/Hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

// Only out-of-memory or a broken library gets here; nothing sensible can continue.
[[noreturn]] void cryptoFailure(const char* what) {
    static const NoDestructor<Logger> logger(kLogSubsystem, "crypto");
    TANDREL_BUG(*logger, std::string(what) + " failed");
}

const char* mdName(DigestAlgorithm a) {
    switch (a) {
    case DigestAlgorithm::sha1: return "SHA1";
    case DigestAlgorithm::sha256: return "SHA256";
    case DigestAlgorithm::sha512: return "SHA512";
    }
    return "SHA512";
}

// Fetching an algorithm by name looks it up in the provider tables under a lock, and OpenSSL
// does that on every init given a name or a built-in EVP_sha512(); fetch each once.
const EVP_MD* mdOf(DigestAlgorithm a) {
    static EVP_MD* const fetched[] = {EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                      EVP_MD_fetch(nullptr, "SHA512", nullptr)};
    const EVP_MD* md = fetched[static_cast<int>(a)];
    if (!md) cryptoFailure("digest fetch");
    return md;
}

// HMAC with its digest set once; each use keys a copy. (OpenSSL 3.0's HKDF cannot be copied and
// fetches its digest and HMAC by name on every derivation, so HKDF is built here on HMAC.)
class Hmac {
public:
    Hmac(DigestAlgorithm a, ByteView key) : ctx_(EVP_MAC_CTX_dup(hmacTemplate(a))) {
        static const std::uint8_t kEmpty[1] = {0};
        if (!ctx_ || EVP_MAC_init(ctx_, key.empty() ? kEmpty : key.data(), key.size(), nullptr) != 1) cryptoFailure("HMAC");
    }
    ~Hmac() { EVP_MAC_CTX_free(ctx_); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(ByteView part) {
        if (!part.empty() && EVP_MAC_update(ctx_, part.data(), part.size()) != 1) cryptoFailure("HMAC");
    }
    // Writes the whole MAC (capacity must hold it) and returns its length.
    std::size_t final(std::uint8_t* out, std::size_t capacity) {
        std::size_t n = 0;
        if (EVP_MAC_final(ctx_, out, &n, capacity) != 1) cryptoFailure("HMAC");
        return n;
    }

private:
    static const EVP_MAC_CTX* hmacTemplate(DigestAlgorithm a) {
        struct Templates {
            EVP_MAC_CTX* ctx[3] = {};
            Templates() {
                EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
                for (int i = 0; mac && i < 3; ++i) {
                    ctx[i] = EVP_MAC_CTX_new(mac);
                    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(DigestAlgorithm(i))), 0),
                                           OSSL_PARAM_construct_end()};
                    if (ctx[i] && EVP_MAC_CTX_set_params(ctx[i], params) != 1) {
                        EVP_MAC_CTX_free(ctx[i]);
                        ctx[i] = nullptr;
                    }
                }
                EVP_MAC_free(mac);
            }
        };
        static const Templates templates;
        const EVP_MAC_CTX* ctx = templates.ctx[static_cast<int>(a)];
        if (!ctx) cryptoFailure("HMAC fetch");
        return ctx;
    }

    EVP_MAC_CTX* ctx_;
};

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

Bytes hkdfExpand(DigestAlgorithm algorithm, ByteView prk, ByteView info, std::size_t length) {
    const std::size_t hashLength = digestLength(algorithm);
    if (length > 255 * hashLength) cryptoFailure("HKDF length");
    std::uint8_t block[EVP_MAX_MD_SIZE];
    Bytes out(length);
    std::size_t written = 0, blockLength = 0;
    for (std::uint8_t counter = 1; written < length; ++counter) {
        Hmac expand(algorithm, prk);
        expand.update(ByteView(block, blockLength));
        expand.update(info);
        expand.update(ByteView(&counter, 1));
        blockLength = expand.final(block, sizeof block);
        const std::size_t n = std::min(blockLength, length - written);
        std::memcpy(out.data() + written, block, n);
        written += n;
    }
    OPENSSL_cleanse(block, sizeof block);
    return out;
}

Bytes hkdf(DigestAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    // An absent salt and an empty one are the same to HMAC: a key of zeros.
    std::uint8_t prk[EVP_MAX_MD_SIZE];
    Hmac extract(algorithm, salt);
    extract.update(ikm);
    const std::size_t prkLength = extract.final(prk, sizeof prk);
    Bytes out = hkdfExpand(algorithm, ByteView(prk, prkLength), info, length);
    OPENSSL_cleanse(prk, sizeof prk);
    return out;
}

Bytes hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    Hmac mac(DigestAlgorithm::sha256, key);
    for (ByteView p : parts) mac.update(p);
    Bytes out(32);
    out.resize(mac.final(out.data(), out.size()));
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
