/*
 * Converts identifiers between 36-character dashed hex text and 16 raw bytes, and makes random
 * ones. Parsing takes either letter case while output is upper-case, so text that passes through
 * uuidBytes and then uuidText comes back normalised.
 */
#include "platform/pairing/Uuid.hpp"

#include "platform/crypto/Random.hpp"

namespace tandrel {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool dashAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Bytes> uuidBytes(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes out;
    out.reserve(16);
    for (std::size_t i = 0; i < 36;) {
        if (dashAt(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The hex groups have 8, 4, 4, 4 and 12 digits, all even, so i + 1 is 35 at most and stays
        // inside the text.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0 || dashAt(i + 1)) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

std::string uuidText(ByteView bytes) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

std::string randomUuidText() {
    Bytes b = randomBytes(16);
    // Version nibble 4 and variant bits binary 10 mark a random UUID: 0xFF becomes 0x4F here and
    // 0xBF in the next step.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(b);
}

}  // namespace tandrel
