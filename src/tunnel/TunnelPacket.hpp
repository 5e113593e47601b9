#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/Data.hpp"

namespace tandrel {

// The address family number every tunnel packet carries, whatever the host's own AF_INET6.
inline constexpr std::int32_t kTunnelPacketProtocolFamily = 30;
inline constexpr std::size_t kIPv6HeaderLength = 40;

// Read once per process from the setting; the transport header is parsed only while on.
bool tunnelPacketTracingEnabled();

using IPAddressBytes16 = std::array<std::uint8_t, 16>;

// The fixed IPv6 header; the version field is not examined.
struct IPv6Header {
    static constexpr std::int64_t minHeaderLength = 40;
    static constexpr std::int64_t addressLength = 16;

    std::int64_t headerLength = 40;
    std::int64_t payloadLength = 0;
    std::uint8_t ipProtocol = 0;
    IPAddressBytes16 sourceAddress{};
    IPAddressBytes16 destinationAddress{};

    // Throws a dataCorrupted error for fewer than 40 bytes.
    explicit IPv6Header(ByteView data);
    // For the readers that have already checked 40 bytes are there.
    static IPv6Header parseUnchecked(const std::uint8_t* data);

private:
    IPv6Header() = default;
};

struct IPv4Header {
    static constexpr std::int64_t minHeaderLength = 20;
    static constexpr std::int64_t addressLength = 4;

    std::int64_t headerLength = 20;
    std::int64_t payloadLength = 0;
    std::uint8_t ipProtocol = 0;
    std::array<std::uint8_t, 4> sourceAddress{};
    std::array<std::uint8_t, 4> destinationAddress{};

    explicit IPv4Header(ByteView data);
};

class TunnelPacket {
public:
    struct TCPSegmentHeader {
        struct Flags {
            std::uint8_t rawValue = 0;
            std::string description() const;
        };
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
        std::uint32_t sequenceNumber = 0;
        std::uint32_t acknowledgementNumber = 0;
        std::uint16_t windowSize = 0;
        Flags flags;
        explicit TCPSegmentHeader(ByteView data);
    };
    struct UDPDatagramHeader {
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
        std::uint16_t length = 0;
        explicit UDPDatagramHeader(ByteView data);
    };
    struct ICMPv6Header {
        std::uint8_t type = 0;
        std::uint8_t code = 0;
        explicit ICMPv6Header(ByteView data);
    };
    struct Unparseable {
        std::uint8_t protocol;
        Error error;
    };
    struct Unknown {
        std::uint8_t protocol;
    };
    using TransportProtocolHeader = std::variant<TCPSegmentHeader, UDPDatagramHeader, ICMPv6Header, Unparseable, Unknown>;

    // A packet over bytes [offset, offset+length) of a shared buffer: no copy is made, and the
    // buffer lives as long as any packet cut from it. Throws for fewer than 40 bytes.
    TunnelPacket(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length);
    explicit TunnelPacket(std::shared_ptr<const Bytes> buffer);
    explicit TunnelPacket(Bytes data);
    // With a header the caller has already parsed from the same bytes; never throws.
    TunnelPacket(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length, const IPv6Header& header);

    static TransportProtocolHeader parseTransportHeader(const IPv6Header& header, ByteView packet);

    std::int32_t protocolFamily() const { return protocolFamily_; }
    const IPv6Header& ipHeader() const { return ipHeader_; }
    const std::optional<TransportProtocolHeader>& transportProtocolHeader() const { return transport_; }
    ByteView packetData() const { return {buffer_->data() + offset_, length_}; }
    std::int64_t length() const { return static_cast<std::int64_t>(length_); }

    bool isValid() const;
    bool isValidOutboundPacket(const IPv6Address& localAddress, const IPv6Address& remoteAddress) const;
    bool isValidInboundPacket(const IPv6Address& localAddress, const IPv6Address& remoteAddress) const;

private:
    std::int32_t protocolFamily_ = kTunnelPacketProtocolFamily;
    IPv6Header ipHeader_;
    std::optional<TransportProtocolHeader> transport_;
    std::shared_ptr<const Bytes> buffer_;
    std::size_t offset_;
    std::size_t length_;
};

// One line of the packet trace, or absent when the packet has no parsed transport header.
std::optional<std::string> tunnelPacketTraceLine(const TunnelPacket& packet);

}  // namespace tandrel
