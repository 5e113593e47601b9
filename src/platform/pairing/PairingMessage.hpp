#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// Item types of a pairing message.
enum class PairingItem : std::uint8_t {
    state = 0x01,
    method = 0x02,
    salt = 0x03,
    publicKey = 0x04,
    proof = 0x05,
    encryptedData = 0x06,
    error = 0x07,
    retryAfter = 0x08,
    version = 0x09,
    identifier = 0x10,
    longTermPublicKey = 0x11,
    signature = 0x12,
    irk = 0x13,
    info = 0x14,
    acl = 0x15,
};

// One pairing message: a flat list of items (type u8, length u16 big-endian, value). Decoding
// refuses a repeated type, a wrong length for a fixed-size item and a message over the size
// limit, and skips unknown types.
class PairingMessage {
public:
    static constexpr std::size_t kMaximumSize = 4096;
    static constexpr std::size_t kMaximumEncryptedData = 4000;
    static constexpr std::size_t kMaximumInfo = 3000;
    static constexpr std::size_t kMaximumAcl = 512;

    PairingMessage() = default;

    static Result<PairingMessage> decode(ByteView bytes);
    Bytes encode() const;

    PairingMessage& set(PairingItem type, Bytes value);
    PairingMessage& setByte(PairingItem type, std::uint8_t value) { return set(type, Bytes{value}); }
    bool has(PairingItem type) const { return items_.count(type) != 0; }
    const Bytes* get(PairingItem type) const;
    std::optional<std::uint8_t> byte(PairingItem type) const;
    std::optional<std::uint32_t> u32(PairingItem type) const;
    std::size_t count() const { return items_.size(); }

private:
    // Ordered by type, so encoding is deterministic.
    std::map<PairingItem, Bytes> items_;
};

}  // namespace tandrel
