#pragma once

#include <netinet/in.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Bytes.hpp"

namespace tandrel {

struct HexStringEncodingOptions {
    std::optional<std::string> separator;
    bool uppercase = false;

    static const HexStringEncodingOptions authTag;
    static const HexStringEncodingOptions macAddress;
    static const HexStringEncodingOptions bluetoothAddress;
};

std::string hexEncodedString(ByteView bytes, const HexStringEncodingOptions& options = {});
// Strict inverse of the plain form (no separator); absent for odd length or a non-hex digit.
std::optional<Bytes> hexDecoded(std::string_view text);

using HardwareAddress = std::array<std::uint8_t, 6>;
// A 6-byte hardware address from the whole text: six groups of one or two hex digits
// separated by ':' or '-' (one kind throughout), or twelve hex digits in a row. Absent for
// anything else, surrounding blanks included.
std::optional<HardwareAddress> hardwareAddressFromText(std::string_view text);

// The value of T stored big-endian at offset; absent when it does not fit.
template <class T>
std::optional<T> parseBE(ByteView bytes, std::int64_t offset) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    constexpr std::size_t n = sizeof(T);
    if (offset < 0) return std::nullopt;
    auto off = static_cast<std::uint64_t>(offset);
    if (off > bytes.size() || bytes.size() - off < n) return std::nullopt;
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < n; ++i) v = static_cast<std::make_unsigned_t<T>>((v << 8) | bytes[off + i]);
    return static_cast<T>(v);
}

void appendBE16(Bytes& out, std::uint16_t v);
void appendBE32(Bytes& out, std::uint32_t v);

struct IPv4Address {
    std::array<std::uint8_t, 4> bytes{};

    sockaddr_in copy_sockaddr_in() const;
    // The four bytes as one word in memory order (network order when stored back).
    std::uint32_t addressWord() const;
    std::string text() const;
    static std::optional<IPv4Address> fromText(std::string_view text);
    bool operator==(const IPv4Address&) const = default;
};

struct IPv6Address {
    std::array<std::uint8_t, 16> bytes{};
    std::optional<std::uint32_t> interfaceIndex;

    sockaddr_in6 copy_sockaddr_in6() const;
    bool isUniqueLocalAddress() const { return bytes[0] == 0xFD; }
    bool isLinkLocal() const { return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80; }
    // Standard text form; a scoped address carries "%" and its interface name (or index).
    std::string text() const;
    static std::optional<IPv6Address> fromText(std::string_view text);
    bool operator==(const IPv6Address&) const = default;
};

inline constexpr const char* kInvalidIPv6AddressPrefix = "Invalid IPv6 address: ";

}  // namespace tandrel
