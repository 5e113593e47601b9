/*
 * Seals and opens messages through OpenSSL's EVP interface, holding one key per object. The
 * constructor only copies the key; the first seal and the first open each build a cipher context
 * for their direction, and later messages reuse it with a new nonce. Sealed input of a bad size or
 * with a wrong tag comes back as an absent value, while a wrong key length or a failed setup ends
 * in aeadFailure. No record is kept of nonces, so the caller must not use one twice for sealing
 * under the same key.
 */
#include "platform/NoDestructor.hpp"
#include "platform/crypto/ChaCha20Poly1305.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

[[noreturn]] void aeadFailure(const char* what) {
    static const NoDestructor<Logger> logger(kLogSubsystem, "crypto");
    TANDREL_BUG(*logger, std::string("ChaCha20-Poly1305 ") + what + " failed");
}

// Naming the cipher at each init looks it up in the provider tables under a lock.
const EVP_CIPHER* cipher() {
    // A static local is initialised once even when several threads arrive together; the cipher
    // then stays for the life of the process and is never freed.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!fetched) aeadFailure("fetch");
    return fetched;
}

// Most users only seal or only open with a key, so each direction is keyed on first use; each
// message then only sets its nonce.
EVP_CIPHER_CTX* keyed(EVP_CIPHER_CTX*& c, const std::uint8_t* key, int encrypt) {
    // c refers to the pointer inside Context, so the context made below is kept there and later
    // calls return here without looking at key or encrypt.
    if (c) return c;
    c = EVP_CIPHER_CTX_new();
    if (!c || EVP_CipherInit_ex(c, cipher(), nullptr, key, nullptr, encrypt) != 1) aeadFailure("init");
    return c;
}

}  // namespace

struct ChaCha20Poly1305::Context {
    std::array<std::uint8_t, kKeyLength> key{};
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;
    // Freeing a null context does nothing, so a direction that was never used needs no check.
    ~Context() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
        OPENSSL_cleanse(key.data(), key.size());
    }
};

ChaCha20Poly1305::ChaCha20Poly1305(ByteView key) : ctx_(std::make_unique<Context>()) {
    if (key.size() != kKeyLength) aeadFailure("key length");
    std::copy(key.begin(), key.end(), ctx_->key.begin());
}

// Defined here because unique_ptr can delete Context only where the type is complete.
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

ChaCha20Poly1305::Nonce ChaCha20Poly1305::counterNonce(std::uint64_t counter) {
    Nonce n{};
    // The lowest byte goes first, from index 4: counter 0x0102 gives n[4] = 0x02 and n[5] = 0x01,
    // with the other bytes zero.
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

Bytes ChaCha20Poly1305::seal(const Nonce& nonce, ByteView aad, ByteView plain) {
    // EVP takes lengths as int; leaving room for the tag keeps the whole output within that range
    // too.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kTagLength || aad.size() > static_cast<std::size_t>(INT_MAX)) {
        aeadFailure("length");
    }
    EVP_CIPHER_CTX* c = keyed(ctx_->seal, ctx_->key.data(), 1);
    Bytes out(plain.size() + kTagLength);
    int n = 0;
    // Null cipher and key keep those already set, so this starts a new message with just the
    // nonce.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) aeadFailure("nonce");
    // A null output marks the input as associated data, which has to go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) aeadFailure("aad");
    int written = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) aeadFailure("seal");
        written = n;
    }
    if (EVP_EncryptFinal_ex(c, out.data() + written, &n) != 1) aeadFailure("final");
    // The tag exists only after the final step. Ciphertext is as long as the plaintext, so the tag
    // starts at plain.size().
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLength, out.data() + plain.size()) != 1) aeadFailure("tag");
    return out;
}

std::optional<Bytes> ChaCha20Poly1305::open(const Nonce& nonce, ByteView aad, ByteView sealed) {
    if (sealed.size() < kTagLength || sealed.size() > static_cast<std::size_t>(INT_MAX) ||
        aad.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX* c = keyed(ctx_->open, ctx_->key.data(), 0);
    // The size check above keeps this from wrapping: 20 sealed bytes are 4 of ciphertext and 16 of
    // tag.
    const std::size_t cipherLength = sealed.size() - kTagLength;
    Bytes out(cipherLength);
    int n = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) aeadFailure("nonce");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLength,
                            const_cast<std::uint8_t*>(sealed.data() + cipherLength)) != 1) {
        aeadFailure("tag");
    }
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return std::nullopt;
    int written = 0;
    if (cipherLength > 0) {
        if (EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(cipherLength)) != 1) return std::nullopt;
        written = n;
    }
    // The tag is compared only here. Until then out holds unverified plaintext, which is wiped so
    // that none of it outlives a failed check.
    if (EVP_DecryptFinal_ex(c, out.data() + written, &n) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace tandrel
