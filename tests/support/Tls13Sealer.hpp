/*
 * Derives an AES key and IV once from a traffic secret, then appends one encrypted record to the
 * caller's buffer for each inner plaintext, numbering the records so that the receiver must open
 * them in the order they were sealed.
 */
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

#include "platform/crypto/Hkdf.hpp"

namespace tandrel::test {

// Seals TLS 1.3 records as a peer would (AES-128-GCM over a SHA-256 traffic secret), with any
// inner plaintext: content, content type, padding.
class Tls13Sealer {
public:
    explicit Tls13Sealer(ByteView secret) : key_(label(secret, "key", 16)), iv_(label(secret, "iv", 12)) {}

    void seal(ByteView inner, Bytes& out) {
        static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        std::array<std::uint8_t, 12> nonce;
        std::memcpy(nonce.data(), iv_.data(), 12);
        // The sequence number goes big-endian into the last eight nonce bytes: 258 flips nonce[11]
        // by 2 and nonce[10] by 1.
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= std::uint8_t(sequence_ >> (8 * i));
        ++sequence_;
        // The length counts the 16-byte tag: 20 inner bytes give a body of 36.
        const std::size_t body = inner.size() + 16;
        const std::uint8_t header[5] = {23, 3, 3, std::uint8_t(body >> 8), std::uint8_t(body)};
        out.insert(out.end(), header, header + 5);
        const std::size_t at = out.size();
        out.resize(at + body);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, aes, nullptr, key_.data(), nonce.data());
        // A null output makes the header authenticated data, so it must match the bytes sent.
        EVP_EncryptUpdate(c, nullptr, &n, header, 5);
        EVP_EncryptUpdate(c, out.data() + at, &n, inner.data(), int(inner.size()));
        EVP_EncryptFinal_ex(c, out.data() + at + n, &n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + inner.size());
        EVP_CIPHER_CTX_free(c);
    }

    // For "key" the info is 0, 16, 9, "tls13 key", 0. The length must fit one byte.
    static Bytes label(ByteView secret, std::string_view name, std::size_t length) {
        Bytes info{0, std::uint8_t(length), std::uint8_t(6 + name.size()), 't', 'l', 's', '1', '3', ' '};
        info.insert(info.end(), name.begin(), name.end());
        info.push_back(0);
        return hkdfExpand(DigestAlgorithm::sha256, secret, info, length);
    }

private:
    Bytes key_, iv_;
    std::uint64_t sequence_ = 0;
};

}  // namespace tandrel::test
