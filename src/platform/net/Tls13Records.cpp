/*
 * Seals and opens TLS 1.3 records once a handshake has produced the two traffic secrets. Each
 * direction keeps its own key, IV and record count, so records must be opened in the order the
 * peer sealed them and sent in the order they were sealed here. Opening a record can also write:
 * KeyUpdate answers and fatal alerts are appended to the caller's output buffer under the sending
 * key. Nothing here locks, so opening and sealing on one object must not overlap. After a failure,
 * every later open reports failure again.
 */
#include "platform/net/Tls13Records.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

#include "platform/NoDestructor.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr std::uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr std::uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22,
                       kIllegalParameter = 47, kDecodeError = 50, kUserCanceled = 90;
// Marks a failure the peer is not told of: it ended the session itself.
constexpr std::uint8_t kNoAlert = 0xff;
constexpr std::size_t kTagLength = 16, kIvLength = 12, kSecretLength = 32;
// Tickets are the only long message that may come; nothing sane is larger.
constexpr std::size_t kMaxHandshakeMessage = 1 << 17;

// For failures of the crypto library on our own side. Bad input from the peer goes through fail()
// instead, which ends only the session.
[[noreturn]] void recordFailure(const char* what) {
    static const NoDestructor<Logger> logger(kLogSubsystem, "crypto");
    TANDREL_BUG(*logger, std::string("TLS record ") + what + " failed");
}

const EVP_CIPHER* cipherOf(Tls13Records::Suite suite) {
    // Fetched once and kept for the life of the process, as a fetch is costly compared with
    // setting up a context. A failed fetch is kept too, so the null check below runs on every
    // call.
    static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const EVP_CIPHER* c = suite == Tls13Records::Suite::aes128GcmSha256 ? aes : chacha;
    if (!c) recordFailure("cipher fetch");
    return c;
}

// HKDF-Expand-Label with an empty context; both suites hash with SHA-256.
Bytes expandLabel(ByteView secret, std::string_view label, std::size_t length) {
    constexpr std::string_view kPrefix = "tls13 ";
    // Two bytes of output length, then the length-prefixed label. For "key" and 16 bytes this
    // gives 0, 16, 9, then "tls13 key", and the final 0 is the length of the empty context.
    Bytes info{std::uint8_t(length >> 8), std::uint8_t(length), std::uint8_t(kPrefix.size() + label.size())};
    info.insert(info.end(), kPrefix.begin(), kPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    return hkdfExpand(DigestAlgorithm::sha256, secret, info, length);
}

}  // namespace

// The state of one direction. Key, IV and sequence number belong together: changing one without
// the others leaves the two ends unable to read each other.
struct Tls13Records::Direction {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes secret;
    std::array<std::uint8_t, kIvLength> iv{};
    std::uint64_t sequence = 0;
    const int encrypt;
    const Suite suite;

    Direction(Suite s, ByteView trafficSecret, bool encrypting)
        : secret(trafficSecret.begin(), trafficSecret.end()), encrypt(encrypting ? 1 : 0), suite(s) {
        // Only the cipher and the direction are fixed here. Later calls pass null for what stays
        // as it is, so a new key or nonce reuses the same context.
        if (!ctx || EVP_CipherInit_ex(ctx, cipherOf(suite), nullptr, nullptr, nullptr, encrypt) != 1) recordFailure("init");
        keyFromSecret();
    }
    ~Direction() {
        EVP_CIPHER_CTX_free(ctx);
        secureWipe(secret);
        OPENSSL_cleanse(iv.data(), iv.size());
    }
    void keyFromSecret() {
        Bytes key = expandLabel(secret, "key", suite == Suite::aes128GcmSha256 ? 16 : 32);
        Bytes ivBytes = expandLabel(secret, "iv", kIvLength);
        std::memcpy(iv.data(), ivBytes.data(), kIvLength);
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt) != 1) recordFailure("key");
        secureWipe(key);
        secureWipe(ivBytes);
        // Record numbers restart with each key, on both ends. They are not sent, so a count that
        // differs from the peer's fails authentication.
        sequence = 0;
    }
    // Each secret is derived from the one before it, which is wiped, so earlier keys cannot be
    // worked out from the current state.
    void update() {
        Bytes next = expandLabel(secret, "traffic upd", kSecretLength);
        secureWipe(secret);
        secret = std::move(next);
        keyFromSecret();
    }
    // The record's nonce: the IV with the sequence number folded into its low bytes.
    void begin() {
        std::array<std::uint8_t, kIvLength> nonce = iv;
        // Sequence 258 (0x0102) changes the last byte by 2 and the one before it by 1; the first
        // four IV bytes are never touched.
        for (int i = 0; i < 8; ++i) nonce[kIvLength - 1 - i] ^= std::uint8_t(sequence >> (8 * i));
        ++sequence;
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) recordFailure("nonce");
    }
};

Tls13Records::Tls13Records(Suite suite, ByteView readSecret, ByteView writeSecret)
    : read_(std::make_unique<Direction>(suite, readSecret, false)),
      write_(std::make_unique<Direction>(suite, writeSecret, true)) {}

Tls13Records::~Tls13Records() = default;

// The real type travels encrypted, as the last byte after the content, while the header always
// claims application data. Five bytes of content make a body of 5 + 1 + 16 = 22, so the length
// bytes are 0 and 22.
void Tls13Records::sealRecord(std::uint8_t type, const std::uint8_t* data, std::size_t length, RawBuffer& out) {
    const std::size_t body = length + 1 + kTagLength;
    std::uint8_t* header = out.extend(kHeaderLength + body);
    header[0] = kApplicationData;
    header[1] = 3;
    header[2] = 3;
    header[3] = std::uint8_t(body >> 8);
    header[4] = std::uint8_t(body);
    std::uint8_t* sealed = header + kHeaderLength;
    EVP_CIPHER_CTX* c = write_->ctx;
    write_->begin();
    int n = 0, written = 0;
    // A null output feeds the header in as authenticated but unencrypted data. It has to come
    // before any content.
    if (EVP_EncryptUpdate(c, nullptr, &n, header, kHeaderLength) != 1) recordFailure("seal");
    if (length > 0) {
        if (EVP_EncryptUpdate(c, sealed, &n, data, int(length)) != 1) recordFailure("seal");
        written += n;
    }
    if (EVP_EncryptUpdate(c, sealed + written, &n, &type, 1) != 1) recordFailure("seal");
    written += n;
    if (EVP_EncryptFinal_ex(c, sealed + written, &n) != 1) recordFailure("seal");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLength, sealed + length + 1) != 1) recordFailure("tag");
}

void Tls13Records::seal(ByteView plaintext, RawBuffer& out) {
    std::size_t done = 0;
    // Runs at least once, so empty plaintext still yields one record. One byte more than
    // kMaxPlaintext yields two, the second holding a single byte.
    do {
        std::size_t n = std::min(plaintext.size() - done, kMaxPlaintext);
        sealRecord(kApplicationData, plaintext.data() + done, n, out);
        done += n;
    } while (done < plaintext.size());
}

// The alert is sealed like any other record, so the caller still has to send what is in out after
// a failure.
Tls13Records::Result Tls13Records::fail(std::uint8_t alert, std::string why, std::size_t consumed, RawBuffer& out) {
    failed_ = true;
    failure_ = std::move(why);
    if (alert != kNoAlert) {
        const std::uint8_t fatal[2] = {2, alert};
        sealRecord(kAlert, fatal, sizeof fatal, out);
    }
    return {Status::failed, consumed, 0};
}

// How much space open() needs at plain for the record at the front. Zero means the header is
// incomplete; the cap holds because open() refuses a larger body before writing anything.
std::size_t Tls13Records::openRoom(const std::uint8_t* sealed, std::size_t length) {
    if (length < kHeaderLength) return 0;
    const std::size_t body = (std::size_t(sealed[3]) << 8) | sealed[4];
    return std::min(body, kMaxBody);
}

// Handles at most one record; the caller advances by the consumed count and calls again. On
// needMore nothing was consumed or changed, so the same bytes are passed again with more after
// them.
Tls13Records::Result Tls13Records::open(const std::uint8_t* sealed, std::size_t length, std::uint8_t* plain, RawBuffer& out) {
    if (failed_) return {Status::failed};
    if (length < kHeaderLength) return {Status::needMore};
    const std::size_t body = (std::size_t(sealed[3]) << 8) | sealed[4];
    if (sealed[0] != kApplicationData)
        return fail(kUnexpectedMessage, "unprotected record of type " + std::to_string(sealed[0]) + " after the handshake", 0, out);
    if (body > kMaxBody) return fail(kRecordOverflow, "record of " + std::to_string(body) + " bytes", 0, out);
    if (length < kHeaderLength + body) return {Status::needMore};
    const std::size_t consumed = kHeaderLength + body;
    // The smallest body is 17 bytes: the tag and a lone type byte.
    if (body < kTagLength + 1) return fail(kBadRecordMac, "record too short", consumed, out);

    const std::size_t cipherLength = body - kTagLength;
    EVP_CIPHER_CTX* c = read_->ctx;
    // Must wait until the whole record is here: counting an incomplete one would put the sequence
    // number ahead of the peer's.
    read_->begin();
    int n = 0, written = 0;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLength, const_cast<std::uint8_t*>(sealed + consumed - kTagLength)) != 1)
        recordFailure("tag");
    if (EVP_DecryptUpdate(c, nullptr, &n, sealed, kHeaderLength) != 1 ||
        EVP_DecryptUpdate(c, plain, &n, sealed + kHeaderLength, int(cipherLength)) != 1)
        return fail(kBadRecordMac, "record failed authentication", consumed, out);
    written = n;
    // The tag is checked only here, after plaintext was already written, hence the wipe before
    // failing.
    if (EVP_DecryptFinal_ex(c, plain + written, &n) != 1) {
        OPENSSL_cleanse(plain, cipherLength);
        return fail(kBadRecordMac, "record failed authentication", consumed, out);
    }
    // The content type is the last byte that is not padding.
    std::size_t end = cipherLength;
    while (end > 0 && plain[end - 1] == 0) --end;
    if (end == 0) return fail(kUnexpectedMessage, "record without a content type", consumed, out);
    // With plain holding 'h', 'i', 23, 0, 0, end is 3, the type is 23 and the content is 2 bytes.
    const std::uint8_t type = plain[end - 1];
    const std::size_t content = end - 1;
    if (type != kHandshake && !handshake_.empty())
        return fail(kUnexpectedMessage, "handshake message split by another record", consumed, out);
    switch (type) {
    case kApplicationData: return {Status::opened, consumed, content};
    case kHandshake: {
        std::string why;
        std::uint8_t alert = kNoAlert;
        // An empty record is caught before takeHandshake runs; every false return from that sets
        // both why and alert.
        if (content == 0 || !takeHandshake(plain, content, out, why, alert)) {
            return fail(content == 0 ? kUnexpectedMessage : alert, content == 0 ? "empty handshake record" : why, consumed, out);
        }
        // Reports no content although plain was written to: handshake bytes are not for the
        // caller.
        return {Status::opened, consumed, 0};
    }
    case kAlert:
        if (content != 2) return fail(kDecodeError, "malformed alert", consumed, out);
        if (plain[1] == kCloseNotify) return {Status::closed, consumed, 0};
        if (plain[1] == kUserCanceled) return {Status::opened, consumed, 0};
        return fail(kNoAlert, "the peer sent alert " + std::to_string(plain[1]), consumed, out);
    case kChangeCipherSpec:
    default:
        return fail(kUnexpectedMessage, "protected record of type " + std::to_string(type), consumed, out);
    }
}

// Collects handshake bytes across records and acts on each complete message. An unfinished one
// stays in handshake_ for the next call.
bool Tls13Records::takeHandshake(const std::uint8_t* data, std::size_t length, RawBuffer& out, std::string& why,
                                 std::uint8_t& alert) {
    handshake_.insert(handshake_.end(), data, data + length);
    std::size_t at = 0;
    while (handshake_.size() - at >= 4) {
        const std::uint8_t* m = handshake_.data() + at;
        const std::size_t size = (std::size_t(m[1]) << 16) | (std::size_t(m[2]) << 8) | m[3];
        // Checked on the header alone, so an oversized message is refused before its body is
        // gathered.
        if (size > kMaxHandshakeMessage) {
            alert = kDecodeError;
            why = "handshake message of " + std::to_string(size) + " bytes";
            return false;
        }
        if (handshake_.size() - at < 4 + size) break;
        at += 4 + size;
        // Tickets are dropped unread.
        if (m[0] == kNewSessionTicket) continue;
        if (m[0] != kKeyUpdate) {
            alert = kUnexpectedMessage;
            why = "handshake message of type " + std::to_string(m[0]) + " after the handshake";
            return false;
        }
        if (size != 1 || m[4] > 1) {
            alert = size != 1 ? kDecodeError : kIllegalParameter;
            why = "malformed KeyUpdate";
            return false;
        }
        // What follows was sealed under the new key, so it cannot share this record.
        if (at != handshake_.size()) {
            alert = kUnexpectedMessage;
            why = "KeyUpdate not at the end of its record";
            return false;
        }
        const bool requested = m[4] == 1;
        // The peer's next record is already under its new key, so the reading side changes at
        // once.
        read_->update();
        if (requested) {
            // The last byte, 0, asks for no update in return; otherwise the two ends would keep
            // answering each other.
            static constexpr std::uint8_t kAnswer[] = {kKeyUpdate, 0, 0, 1, 0};
            sealRecord(kHandshake, kAnswer, sizeof kAnswer, out);
            // Only after the answer is sealed: the peer reads it with the old key and changes keys
            // on receiving it.
            write_->update();
        }
    }
    handshake_.erase(handshake_.begin(), handshake_.begin() + std::ptrdiff_t(at));
    return true;
}

}  // namespace tandrel
