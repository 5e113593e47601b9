#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel::test {

// The upper-layer checksum of an IPv6 packet, word by word as the RFC has it: the reference
// the packets below are built with and the offload code is checked against.
inline std::uint16_t referenceChecksum(const Bytes& p) {
    std::uint32_t sum = 0;
    auto add = [&](const std::uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 2) sum += (std::uint32_t(b[i]) << 8) | (i + 1 < n ? b[i + 1] : 0);
    };
    std::size_t length = p.size() - 40;
    add(p.data() + 8, 32);
    sum += std::uint32_t(length >> 16) + std::uint32_t(length & 0xFFFF) + p[6];
    add(p.data() + 40, length);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

inline Bytes ipv6Packet(const IPv6Address& src, const IPv6Address& dst, std::uint8_t nextHeader, std::size_t payload) {
    Bytes p(40 + payload, 0);
    p[0] = 0x60;
    p[4] = std::uint8_t(payload >> 8), p[5] = std::uint8_t(payload);
    p[6] = nextHeader, p[7] = 64;
    std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
    std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
    return p;
}

inline void put16(Bytes& p, std::size_t at, std::uint32_t v) { p[at] = std::uint8_t(v >> 8), p[at + 1] = std::uint8_t(v); }

// A UDP datagram from src:sport to dst:dport with a correct checksum.
inline Bytes udpPacket(const IPv6Address& src, const IPv6Address& dst, std::uint16_t sport, std::uint16_t dport,
                       const std::string& text) {
    Bytes p = ipv6Packet(src, dst, 17, 8 + text.size());
    put16(p, 40, sport), put16(p, 42, dport), put16(p, 44, std::uint32_t(8 + text.size()));
    std::copy(text.begin(), text.end(), p.begin() + 48);
    std::uint16_t c = referenceChecksum(p);
    put16(p, 46, c == 0 ? 0xFFFF : c);
    return p;
}

struct TcpSegment {
    std::uint16_t sport = 40000, dport = 5001;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0x10;  // ACK
    std::uint16_t window = 65535;
    Bytes options;  // a multiple of 4 bytes
    std::string data;
};

// A TCP segment with a correct checksum.
inline Bytes tcpPacket(const IPv6Address& src, const IPv6Address& dst, const TcpSegment& s) {
    std::size_t header = 20 + s.options.size();
    Bytes p = ipv6Packet(src, dst, 6, header + s.data.size());
    put16(p, 40, s.sport), put16(p, 42, s.dport);
    put16(p, 44, s.seq >> 16), put16(p, 46, s.seq);
    put16(p, 48, s.ack >> 16), put16(p, 50, s.ack);
    p[52] = std::uint8_t((header / 4) << 4), p[53] = s.flags;
    put16(p, 54, s.window);
    std::copy(s.options.begin(), s.options.end(), p.begin() + 60);
    std::copy(s.data.begin(), s.data.end(), p.begin() + std::ptrdiff_t(40 + header));
    put16(p, 56, referenceChecksum(p));
    return p;
}

}  // namespace tandrel::test
