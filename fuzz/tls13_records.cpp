#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crypto/Hkdf.hpp"
#include "platform/net/Tls13Records.hpp"

// What a peer may send after the handshake. The input is a list of records, each a flag byte,
// a 2-byte length and that many bytes: with bit 0 of the flag the bytes are sent as they are,
// otherwise they are the inner plaintext (content, type, padding) sealed here with the peer's
// key, so that the fuzzer reaches content types, alerts and handshake messages.
namespace {

using namespace tandrel;

const Bytes kSecret(32, 0x5a);

Bytes label(const char* name, std::size_t length) {
    Bytes info{0, std::uint8_t(length), std::uint8_t(6 + std::strlen(name))};
    for (const char* p = "tls13 "; *p; ++p) info.push_back(std::uint8_t(*p));
    for (const char* p = name; *p; ++p) info.push_back(std::uint8_t(*p));
    info.push_back(0);
    return hkdfExpand(DigestAlgorithm::sha256, kSecret, info, length);
}

void sealInner(const std::uint8_t* inner, std::size_t length, std::uint64_t sequence, Bytes& out) {
    static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static const Bytes key = label("key", 16), iv = label("iv", 12);
    std::array<std::uint8_t, 12> nonce;
    std::memcpy(nonce.data(), iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= std::uint8_t(sequence >> (8 * i));
    const std::size_t body = length + 16;
    const std::uint8_t header[5] = {23, 3, 3, std::uint8_t(body >> 8), std::uint8_t(body)};
    out.insert(out.end(), header, header + 5);
    std::size_t at = out.size();
    out.resize(at + body);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, aes, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, header, 5);
    EVP_EncryptUpdate(c, out.data() + at, &n, inner, int(length));
    EVP_EncryptFinal_ex(c, out.data() + at + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + length);
    EVP_CIPHER_CTX_free(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes stream;
    std::uint64_t sequence = 0;
    for (std::size_t at = 0; at + 3 <= size;) {
        const bool raw = data[at] & 1;
        std::size_t n = std::min<std::size_t>((std::size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        if (raw) stream.insert(stream.end(), data + at + 3, data + at + 3 + n);
        else sealInner(data + at + 3, n, sequence++, stream);
        at += 3 + n;
    }
    Tls13Records records(Tls13Records::Suite::aes128GcmSha256, kSecret, Bytes(32, 0xa5));
    std::vector<std::uint8_t> plain(Tls13Records::kOpenRoom);
    Bytes out;
    for (std::size_t at = 0; at < stream.size();) {
        auto r = records.open(stream.data() + at, stream.size() - at, plain.data(), out);
        if (r.consumed > stream.size() - at || (r.produced > 0 && r.produced + 22 > r.consumed)) __builtin_trap();
        if (r.status != Tls13Records::Status::opened) break;
        if (r.consumed == 0) __builtin_trap();
        at += r.consumed;
    }
    return 0;
}
