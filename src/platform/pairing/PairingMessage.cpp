/*
 * Reads and writes the flat item list that carries pairing data. decode() enforces the limits on
 * size, length and repetition, so later code can rely on the shape of a received message; set()
 * and encode() apply none of them. The getters report an absent item as null or nothing.
 */
#include "platform/pairing/PairingMessage.hpp"

#include "platform/pairing/PairingError.hpp"

namespace tandrel {
namespace {

// Must cover exactly the enumerators of PairingItem: a new type outside these ranges would be
// skipped as unknown.
bool known(std::uint8_t type) {
    return (type >= 0x01 && type <= 0x09) || (type >= 0x10 && type <= 0x15);
}

// Whether length is allowed for the item type.
bool lengthFits(PairingItem type, std::size_t length) {
    switch (type) {
    case PairingItem::state:
    case PairingItem::method:
    case PairingItem::error:
    case PairingItem::version: return length == 1;
    case PairingItem::salt:
    case PairingItem::identifier:
    case PairingItem::irk: return length == 16;
    // 384 bytes is the width of a number in the 3072-bit SRP group. Code that needs one of the two
    // sizes in particular has to check for it.
    case PairingItem::publicKey: return length == 384 || length == 32;
    case PairingItem::proof:
    case PairingItem::signature: return length == 64;
    case PairingItem::retryAfter: return length == 4;
    case PairingItem::longTermPublicKey: return length == 32;
    case PairingItem::encryptedData: return length >= 16 && length <= PairingMessage::kMaximumEncryptedData;
    // An empty value passes here and for acl, as there is only an upper bound.
    case PairingItem::info: return length <= PairingMessage::kMaximumInfo;
    case PairingItem::acl: return length <= PairingMessage::kMaximumAcl;
    }
    return false;
}

}  // namespace

Result<PairingMessage> PairingMessage::decode(ByteView bytes) {
    if (bytes.size() > kMaximumSize) return pairingError(PairingErrorCode::invalidMessage, "Pairing message too long");
    PairingMessage m;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 3) return pairingError(PairingErrorCode::invalidMessage, "Truncated pairing item");
        const std::uint8_t type = bytes[pos];
        // Big-endian: the bytes 0x01 0x80 give 384.
        const std::size_t length = (static_cast<std::size_t>(bytes[pos + 1]) << 8) | bytes[pos + 2];
        pos += 3;
        // Compares with what is left instead of adding length to pos, so a declared length cannot
        // carry the read past the end.
        if (bytes.size() - pos < length) return pairingError(PairingErrorCode::invalidMessage, "Truncated pairing item");
        ByteView value = bytes.subspan(pos, length);
        pos += length;
        // The position has already moved past the value, so skipping keeps the walk aligned.
        // Unknown types may also repeat.
        if (!known(type)) continue;
        auto item = static_cast<PairingItem>(type);
        if (m.items_.count(item)) return pairingError(PairingErrorCode::invalidMessage, "Repeated pairing item");
        if (!lengthFits(item, length)) return pairingError(PairingErrorCode::invalidMessage, "Pairing item of wrong length");
        m.items_.emplace(item, Bytes(value.begin(), value.end()));
    }
    return m;
}

// Each value must fit the 16-bit length field, that is, be at most 65535 bytes.
Bytes PairingMessage::encode() const {
    Bytes out;
    for (const auto& [type, value] : items_) {
        out.push_back(static_cast<std::uint8_t>(type));
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

PairingMessage& PairingMessage::set(PairingItem type, Bytes value) {
    items_[type] = std::move(value);
    return *this;
}

// The pointer refers into the message: it stays usable while the message lives, but a later set()
// of the same type changes what it shows.
const Bytes* PairingMessage::get(PairingItem type) const {
    auto it = items_.find(type);
    return it == items_.end() ? nullptr : &it->second;
}

std::optional<std::uint8_t> PairingMessage::byte(PairingItem type) const {
    const Bytes* v = get(type);
    // A message built with set() may hold any length, so the size is checked here too.
    if (!v || v->size() != 1) return std::nullopt;
    return (*v)[0];
}

std::optional<std::uint32_t> PairingMessage::u32(PairingItem type) const {
    const Bytes* v = get(type);
    if (!v || v->size() != 4) return std::nullopt;
    // The bytes 00 00 01 2C give 300. Widening before the shift keeps a high first byte out of the
    // sign bit of int.
    return (std::uint32_t((*v)[0]) << 24) | (std::uint32_t((*v)[1]) << 16) | (std::uint32_t((*v)[2]) << 8) | (*v)[3];
}

}  // namespace tandrel
