/*
 * Encodes bytes as padded base64, decodes it strictly, and checks or cleans text. Both encoders
 * size their output with base64Length and then let writeBase64 fill it in place, so the two must
 * agree on the length. Decoding reports bad input as an absent result and accepts no whitespace or
 * missing padding. The text functions work byte by byte and keep no state.
 */
#include "platform/coding/Text.hpp"

#include <array>
#include <cstdint>

namespace tandrel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' among them, map to -1. The decoder relies on that sign to
// detect them.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> r{};
    for (auto& v : r) v = -1;
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto kReverse = makeReverse();

}  // namespace

namespace {

// Writes the base64 of bytes at out, which has room for base64Length(bytes.size()) characters.
template <class Char>
void writeBase64(ByteView bytes, Char* out) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[0] = static_cast<Char>(kAlphabet[(v >> 18) & 63]);
        out[1] = static_cast<Char>(kAlphabet[(v >> 12) & 63]);
        out[2] = static_cast<Char>(kAlphabet[(v >> 6) & 63]);
        out[3] = static_cast<Char>(kAlphabet[v & 63]);
        out += 4;
    }
    // One or two bytes remain. They fill the top of the 24 bits and '=' stands for the missing
    // ones: 4D 61 gives 0x4D6100 and the text "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out[0] = static_cast<Char>(kAlphabet[(v >> 18) & 63]);
        out[1] = static_cast<Char>(kAlphabet[(v >> 12) & 63]);
        out[2] = static_cast<Char>(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out[3] = static_cast<Char>('=');
    }
}

// Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

std::string base64Encoded(ByteView bytes) {
    std::string out(base64Length(bytes.size()), '\0');
    writeBase64(bytes, out.data());
    return out;
}

void appendBase64(ByteView bytes, Bytes& out) {
    const std::size_t at = out.size();
    // Resizing may move the storage, so the write position is computed afterwards, and bytes must
    // not be a view into out.
    out.resize(at + base64Length(bytes.size()));
    writeBase64(bytes, out.data() + at);
}

std::optional<Bytes> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // The length check above guarantees at least four characters when the text is not empty, so
    // looking at the last two is within bounds. Empty text decodes to empty bytes.
    const std::size_t pad = text.empty() ? 0 : text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out(text.size() / 4 * 3 - pad);
    std::uint8_t* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full = pad ? text.size() - 4 : text.size();
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = kReverse[p[i]], b = kReverse[p[i + 1]], c = kReverse[p[i + 2]], d = kReverse[p[i + 3]];
        // A single -1 makes the combined value negative, so one test covers all four characters.
        // It also refuses '=' before the last group.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
    }
    if (pad) {
        const unsigned char* q = p + full;
        const int a = kReverse[q[0]], b = kReverse[q[1]], c = pad == 1 ? kReverse[q[2]] : 0;
        if ((a | b | c) < 0) return std::nullopt;
        // "TWE=" gives 0x4D6100, whose low byte is zero, and passes the check below; "TWF=" gives
        // 0x4D6140 and is refused.
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6);
        // Bits below the last full byte must be zero, so each text has exactly one decoding.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead byte before it, or a byte from 0xF8 up, cannot
            // start a character.
            return false;
        }
        // The lead byte and its n continuation bytes must all be present before the loop reads
        // them.
        if (end - p <= n) return false;
        for (int k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // The smallest code point for each count of continuation bytes, which refuses overlong
        // forms: C0 80 decodes to 0, below 0x80. The same test refuses surrogates, such as ED A0
        // 80 for 0xD800.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

std::string printableText(std::string_view text) {
    // Replaces control bytes, tabs and line breaks included, one for one, so the length stays the
    // same. The unsigned cast keeps bytes from 0x80 up, and so multi-byte characters, from
    // counting as negative and being replaced.
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace tandrel
