/*
 * Converts between raw bytes and text or socket forms: hex strings, six-byte hardware addresses,
 * big-endian integers, and IPv4 and IPv6 addresses. Parsers return nothing on malformed input
 * instead of a partial result, and the hex ones share one digit decoder. IP addresses are held as
 * bytes in network order, so they are copied to and from the socket structures without swapping.
 * An IPv6 address may also carry an interface index, which is written as a zone after '%' and read
 * back from either a number or an interface name.
 */
#include "platform/Data.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>

namespace tandrel {

const HexStringEncodingOptions HexStringEncodingOptions::authTag{" ", false};
const HexStringEncodingOptions HexStringEncodingOptions::macAddress{":", false};
const HexStringEncodingOptions HexStringEncodingOptions::bluetoothAddress{":", true};

std::string hexEncodedString(ByteView bytes, const HexStringEncodingOptions& options) {
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    const char* digits = options.uppercase ? upper : lower;
    std::string out;
    std::size_t sep = options.separator ? options.separator->size() : 0;
    // Counts a separator for each byte, one more than is written, so the appends below never
    // reallocate.
    out.reserve(bytes.size() * (2 + sep));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && sep) out += *options.separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<HardwareAddress> hardwareAddressFromText(std::string_view text) {
    HardwareAddress bytes{};
    // Without a separator, only the full twelve digits will do, since shorter groups could not be
    // told apart.
    if (text.find_first_of(":-") == std::string_view::npos) {
        if (text.size() != 2 * bytes.size()) return std::nullopt;
        auto digits = hexDecoded(text);
        if (!digits) return std::nullopt;
        std::copy(digits->begin(), digits->end(), bytes.begin());
        return bytes;
    }
    char separator = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            if (pos >= text.size() || (text[pos] != ':' && text[pos] != '-')) return std::nullopt;
            // The first separator found fixes the kind for the rest, so "1:2-3:4:5:6" fails at the
            // '-'.
            if (separator == 0) separator = text[pos];
            if (text[pos] != separator) return std::nullopt;
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        // Takes at most two digits: "1f" gives 1 * 16 + 15 = 31, and "a" alone gives 10. A third
        // digit is left in place and fails the separator check, or the end check after the last
        // group.
        for (; pos < text.size() && digits < 2 && nibble(text[pos]) >= 0; ++pos, ++digits) value = value * 16 + nibble(text[pos]);
        if (digits == 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return bytes;
}

std::optional<Bytes> hexDecoded(std::string_view text) {
    // Empty text passes and decodes to an empty buffer, not to an absent result.
    if (text.size() % 2) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

void appendBE16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void appendBE32(Bytes& out, std::uint32_t v) {
    // The shift must be signed: it ends the loop by going from 0 to -8.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

sockaddr_in IPv4Address::copy_sockaddr_in() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    std::memcpy(&sa.sin_addr, bytes.data(), 4);
    return sa;
}

std::uint32_t IPv4Address::addressWord() const {
    std::uint32_t w;
    std::memcpy(&w, bytes.data(), 4);
    return w;
}

std::string IPv4Address::text() const {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<IPv4Address> IPv4Address::fromText(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(text);
    IPv4Address a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

sockaddr_in6 IPv6Address::copy_sockaddr_in6() const {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = 0;
    sa.sin6_flowinfo = 0;
    std::memcpy(&sa.sin6_addr, bytes.data(), 16);
    sa.sin6_scope_id = interfaceIndex.value_or(0);
    return sa;
}

std::string IPv6Address::text() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    std::string out = buf;
    // Index 0 means no scope, so it prints like an absent one.
    if (interfaceIndex && *interfaceIndex != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        // An index with no interface name now is printed as a number, which fromText also accepts.
        if (if_indextoname(*interfaceIndex, name)) out += name;
        else out += std::to_string(*interfaceIndex);
    }
    return out;
}

std::optional<IPv6Address> IPv6Address::fromText(std::string_view text) {
    std::string addr(text);
    std::optional<std::uint32_t> scope;
    if (auto pct = addr.find('%'); pct != std::string::npos) {
        std::string zone = addr.substr(pct + 1);
        addr.resize(pct);
        if (zone.empty()) return std::nullopt;
        std::uint32_t idx = 0;
        auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
        // Only a zone that is a number to its last character counts as an index: "3" is index 3,
        // while "3x" is looked up as a name.
        if (ec == std::errc() && p == zone.data() + zone.size()) {
            scope = idx;
        } else {
            // IF_NAMESIZE includes the terminating null, so a name this long cannot exist.
            if (zone.size() >= IF_NAMESIZE) return std::nullopt;
            idx = if_nametoindex(zone.c_str());
            if (idx == 0) return std::nullopt;
            scope = idx;
        }
    }
    IPv6Address a;
    if (inet_pton(AF_INET6, addr.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.interfaceIndex = scope;
    return a;
}

}  // namespace tandrel
