/*
 * Parses IP and transport headers out of raw bytes, and checks and describes tunnel packets. A
 * TunnelPacket is built from a range of a shared buffer: the IPv6 header is read first, then, only
 * while tracing is on, the header that follows it. The size checks throw, but a transport header
 * that cannot be read is stored as a value, so it does not cost the packet. The validity checks
 * compare the parsed header with the range and the two tunnel addresses, and the trace line is
 * built from the stored transport header. IPv4Header stands apart and is not used by TunnelPacket.
 */
#include "tunnel/TunnelPacket.hpp"

#include <cstring>
#include <mutex>

#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {

// The constructor asks this for each packet, so the setting is looked up once and kept. The first
// call may come from any thread, as C++ initializes a local static under a lock.
bool tunnelPacketTracingEnabled() {
    static const bool enabled = Defaults::enableTunnelPacketTracing().wrappedValue();
    return enabled;
}

namespace {

std::string sizeText(const char* what, std::size_t count, std::size_t minimum) {
    return std::string("Received ") + what + " header of size " + std::to_string(count) + ", expected " +
           std::to_string(minimum) + " bytes";
}

// Header fields are in network byte order, so the bytes are joined by hand whatever the host's
// order or the pointer's alignment: 0x01 0xBB gives 256 + 187 = 443. The caller checks that the
// bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

IPv6Header::IPv6Header(ByteView data) {
    if (data.size() < kIPv6HeaderLength) throw TandrelError::dataCorrupted(sizeText("IP", data.size(), 40));
    *this = parseUnchecked(data.data());
}

// Offsets in the fixed header: payload length at 4, next header at 6, source at 8, destination at
// 24, ending at byte 40. The header length keeps its default of 40.
IPv6Header IPv6Header::parseUnchecked(const std::uint8_t* data) {
    IPv6Header h;
    h.payloadLength = be16(data + 4);
    h.ipProtocol = data[6];
    std::memcpy(h.sourceAddress.data(), data + 8, 16);
    std::memcpy(h.destinationAddress.data(), data + 24, 16);
    return h;
}

IPv4Header::IPv4Header(ByteView data) {
    if (data.size() < 20) throw TandrelError::dataCorrupted(sizeText("IP", data.size(), 20));
    if ((data[0] >> 4) != 4) throw TandrelError::dataCorrupted("IP packet has wrong version");
    // The low four bits count 32-bit words: 0x45 is version 4 with 5 words, or 20 bytes, and 0x46
    // means 24 bytes. Fewer than 5 words could not hold the fixed fields, so that is refused
    // below.
    headerLength = (data[0] & 0x0F) * 4;
    if (headerLength < 20) throw TandrelError::dataCorrupted("IP packet has invalid length");
    std::int64_t total = be16(data.data() + 2);
    // The total covers header and payload, so this check keeps the subtraction from going
    // negative. With a total of 60 and a 20-byte header the payload is 40. The total is not
    // compared with the bytes at hand.
    if (total < headerLength) throw TandrelError::dataCorrupted("IP packet has invalid length");
    payloadLength = total - headerLength;
    ipProtocol = data[9];
    std::memcpy(sourceAddress.data(), data.data() + 12, 4);
    std::memcpy(destinationAddress.data(), data.data() + 16, 4);
}

// The acknowledgement bit comes last, as a dot, in the style of tcpdump: 0x12 gives "[S.]", 0x18
// gives "[P.]" and no bits give "[]".
std::string TunnelPacket::TCPSegmentHeader::Flags::description() const {
    static constexpr std::pair<std::uint8_t, char> letters[] = {{0x80, 'C'}, {0x40, 'E'}, {0x20, 'U'}, {0x08, 'P'},
                                                                {0x04, 'R'}, {0x02, 'S'}, {0x01, 'F'}};
    std::string text = "[";
    for (auto [bit, letter] : letters)
        if (rawValue & bit) text += letter;
    if (rawValue & 0x10) text += '.';
    return text + "]";
}

TunnelPacket::TCPSegmentHeader::TCPSegmentHeader(ByteView data) {
    if (data.size() < 20) throw TandrelError::dataCorrupted(sizeText("TCP", data.size(), 20));
    const auto* p = data.data();
    sourcePort = be16(p);
    destinationPort = be16(p + 2);
    sequenceNumber = be32(p + 4);
    acknowledgementNumber = be32(p + 8);
    flags.rawValue = p[13];
    windowSize = be16(p + 14);
}

TunnelPacket::UDPDatagramHeader::UDPDatagramHeader(ByteView data) {
    if (data.size() < 16) throw TandrelError::dataCorrupted(sizeText("UDP", data.size(), 16));
    sourcePort = be16(data.data());
    destinationPort = be16(data.data() + 2);
    length = be16(data.data() + 4);
}

TunnelPacket::ICMPv6Header::ICMPv6Header(ByteView data) {
    if (data.size() < 16) throw TandrelError::dataCorrupted(sizeText("ICMPv6", data.size(), 16));
    type = data[0];
    code = data[1];
}

// Only the next-header byte of the fixed header is looked at. Extension headers are not walked, so
// a packet that starts with one comes back as Unknown with that number.
TunnelPacket::TransportProtocolHeader TunnelPacket::parseTransportHeader(const IPv6Header& header, ByteView packet) {
    // A packet with nothing after the IPv6 header gives an empty view, which the header
    // constructors refuse by size instead of reading past the end.
    ByteView rest = packet.size() > kIPv6HeaderLength ? packet.subspan(kIPv6HeaderLength) : ByteView{};
    try {
        switch (header.ipProtocol) {
            case 6: return TCPSegmentHeader(rest);
            case 17: return UDPDatagramHeader(rest);
            case 58: return ICMPv6Header(rest);
            default: return Unknown{header.ipProtocol};
        }
    } catch (const Error& e) {
        return Unparseable{header.ipProtocol, e};
    }
}

TunnelPacket::TunnelPacket(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length,
                           const IPv6Header& header)
    : ipHeader_(header), buffer_(std::move(buffer)), offset_(offset), length_(length) {
    // The members are already set when the body runs, so packetData() can be used here. With
    // tracing off, transport_ stays absent and tunnelPacketTraceLine() has nothing to print.
    if (tunnelPacketTracingEnabled()) transport_ = parseTransportHeader(ipHeader_, packetData());
}

namespace {
// Runs before the members exist, so a short packet throws and no object is made. Only the length
// is checked: offset + length must already lie within the buffer.
IPv6Header headerOf(const std::shared_ptr<const Bytes>& buffer, std::size_t offset, std::size_t length) {
    if (length < kIPv6HeaderLength) throw TandrelError::dataCorrupted("Packet is too small to fit IP header");
    return IPv6Header(ByteView(buffer->data() + offset, length));
}
}  // namespace

// The buffer is passed on by copy, not moved, because headerOf reads it in the same argument list
// and the order of evaluation is not fixed.
TunnelPacket::TunnelPacket(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length)
    : TunnelPacket(buffer, offset, length, headerOf(buffer, offset, length)) {}

TunnelPacket::TunnelPacket(std::shared_ptr<const Bytes> buffer) : TunnelPacket(buffer, 0, buffer->size()) {}

TunnelPacket::TunnelPacket(Bytes data) : TunnelPacket(std::make_shared<const Bytes>(std::move(data))) {}

// The length must match exactly, so both a cut-off packet and one with trailing bytes fail. A
// payload length of 60 needs a range of 100 bytes.
bool TunnelPacket::isValid() const {
    return protocolFamily_ == kTunnelPacketProtocolFamily &&
           length() == ipHeader_.headerLength + ipHeader_.payloadLength;
}

bool TunnelPacket::isValidOutboundPacket(const IPv6Address& local, const IPv6Address& remote) const {
    return isValid() && ipHeader_.sourceAddress == local.bytes && ipHeader_.destinationAddress == remote.bytes;
}

// The mirror of the outbound check: what arrives must come from the remote address and be meant
// for the local one.
bool TunnelPacket::isValidInboundPacket(const IPv6Address& local, const IPv6Address& remote) const {
    return isValid() && ipHeader_.sourceAddress == remote.bytes && ipHeader_.destinationAddress == local.bytes;
}

std::optional<std::string> tunnelPacketTraceLine(const TunnelPacket& packet) {
    const auto& t = packet.transportProtocolHeader();
    if (!t) return std::nullopt;
    IPv6Address s, d;
    s.bytes = packet.ipHeader().sourceAddress;
    d.bytes = packet.ipHeader().destinationAddress;
    const std::string S = s.text(), D = d.text();
    using P = TunnelPacket;
    if (const auto* tcp = std::get_if<P::TCPSegmentHeader>(&*t))
        return "TCP: " + S + ":" + std::to_string(tcp->sourcePort) + "->" + D + ":" + std::to_string(tcp->destinationPort) +
               " [flags=" + tcp->flags.description() + " seq=" + std::to_string(tcp->sequenceNumber) +
               " ack=" + std::to_string(tcp->acknowledgementNumber) + " window=" + std::to_string(tcp->windowSize) + "]";
    if (const auto* udp = std::get_if<P::UDPDatagramHeader>(&*t))
        return "UDP: " + S + ":" + std::to_string(udp->sourcePort) + "->" + D + ":" + std::to_string(udp->destinationPort);
    if (const auto* icmp = std::get_if<P::ICMPv6Header>(&*t))
        return "ICMP: " + S + "->" + D + " [type=" + std::to_string(icmp->type) + " code=" + std::to_string(icmp->code) + "]";
    if (const auto* u = std::get_if<P::Unparseable>(&*t))
        return "Unparseable " + std::to_string(u->protocol) + ": " + S + "->" + D + " [error=" + u->error.description() + "]";
    // Unknown is the one alternative left here. A new type in the variant needs its own branch
    // above, or std::get throws.
    return "Unknown " + std::to_string(std::get<P::Unknown>(*t).protocol) + ": " + S + "->" + D;
}

}  // namespace tandrel
