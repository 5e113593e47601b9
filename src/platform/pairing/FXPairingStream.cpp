/*
 * Turns one shared secret into a two-way sealed channel. The constructor derives one key per
 * direction, and isHost decides which of the two seals and which opens, so the ends mirror each
 * other. encryptData() and decryptData() each take the nonce from their own counter and move it on
 * after success, which ties a message to its place in the order. One mutex guards counters,
 * ciphers and the closed flag.
 */
#include "platform/pairing/FXPairingStream.hpp"

#include <limits>

#include "platform/crypto/ChaCha20Poly1305.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/pairing/PairingError.hpp"

namespace tandrel {

FXPairingStream::FXPairingStream(std::string name, ByteView secret, bool isHost) : name_(std::move(name)) {
    // The stream name is part of the derivation input, so both ends must use the same name, and
    // two names under one secret give unrelated keys.
    Bytes h2d = hkdfSha512(secret, "tandrel-stream-v1", name_ + " h2d", ChaCha20Poly1305::kKeyLength);
    Bytes d2h = hkdfSha512(secret, "tandrel-stream-v1", name_ + " d2h", ChaCha20Poly1305::kKeyLength);
    sealer_ = std::make_unique<ChaCha20Poly1305>(isHost ? h2d : d2h);
    opener_ = std::make_unique<ChaCha20Poly1305>(isHost ? d2h : h2d);
    secureWipe(h2d);
    secureWipe(d2h);
}

FXPairingStream::~FXPairingStream() = default;

Result<Bytes> FXPairingStream::encryptData(ByteView plain, ByteView aad) {
    std::lock_guard<std::mutex> g(lock_);
    // This check must come before the ciphers are used, as close() leaves both pointers null.
    if (closed_) return pairingError(PairingErrorCode::streamFailure, "Stream is closed");
    if (sendCounter_ == std::numeric_limits<std::uint64_t>::max()) {
        return pairingError(PairingErrorCode::streamFailure, "Stream message counter exhausted");
    }
    Bytes sealed = sealer_->seal(ChaCha20Poly1305::counterNonce(sendCounter_), aad, plain);
    ++sendCounter_;
    return sealed;
}

Result<Bytes> FXPairingStream::decryptData(ByteView sealed, ByteView aad) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return pairingError(PairingErrorCode::streamFailure, "Stream is closed");
    if (receiveCounter_ == std::numeric_limits<std::uint64_t>::max()) {
        return pairingError(PairingErrorCode::streamFailure, "Stream message counter exhausted");
    }
    auto plain = opener_->open(ChaCha20Poly1305::counterNonce(receiveCounter_), aad, sealed);
    if (!plain) return pairingError(PairingErrorCode::streamFailure, "Stream message failed to open");
    // Reached only after a message has opened: a failed one leaves the counter as it was, so the
    // expected message can still be opened next.
    ++receiveCounter_;
    return std::move(*plain);
}

void FXPairingStream::close() {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    // Destroying the ciphers wipes their keys.
    sealer_.reset();
    opener_.reset();
}

bool FXPairingStream::isClosed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

}  // namespace tandrel
