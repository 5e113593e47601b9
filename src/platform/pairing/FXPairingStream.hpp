#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

class ChaCha20Poly1305;

// One named stream of a completed pairing session: each direction has its own key and its
// own message counter, so every message opens exactly once, in order, on the other side only.
class FXPairingStream {
public:
    enum class Direction { hostToDevice, deviceToHost };

    // secret: the session's shared secret; isHost: which side this end is.
    FXPairingStream(std::string name, ByteView secret, bool isHost);
    ~FXPairingStream();
    FXPairingStream(const FXPairingStream&) = delete;
    FXPairingStream& operator=(const FXPairingStream&) = delete;

    const std::string& name() const { return name_; }

    // Seals the next outgoing message; call once per message, in send order.
    Result<Bytes> encryptData(ByteView plain, ByteView aad = {});
    // Opens the next incoming message; call once per message, in receive order. A replayed,
    // reordered, dropped, reflected or altered message fails.
    Result<Bytes> decryptData(ByteView sealed, ByteView aad = {});

    // Wipes both keys; every later call fails.
    void close();
    bool isClosed() const;

private:
    std::string name_;
    mutable std::mutex lock_;
    std::unique_ptr<ChaCha20Poly1305> sealer_;
    std::unique_ptr<ChaCha20Poly1305> opener_;
    std::uint64_t sendCounter_ = 0;
    std::uint64_t receiveCounter_ = 0;
    bool closed_ = false;
};

}  // namespace tandrel
