/*
 * Checks how tunnel traffic is turned into bytes and back. The first tests parse IP and transport
 * headers from hand-built arrays, and the next ones cover the control message frame and its JSON.
 * The stream tests then put a framed message and raw IPv6 packets on one byte stream and cut them
 * apart again, which works only if each read takes exactly what belongs to it. Two short tests at
 * the end cover error details and the shared power logger.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "FakeStream.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/log/Logger.hpp"
#include "tunnel/TunnelConnection.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/TunnelMessage.hpp"
#include "tunnel/TunnelPacket.hpp"

namespace tandrel {
namespace {

using test::FakeStream;
using test::addr;
using test::ipv6Packet;

TEST(TunnelPacketTest, ParsingAndValidity) {
    try {
        // 39 bytes is one short of the 40-byte IPv6 header, the smallest input the constructor
        // takes.
        TunnelPacket(Bytes(39, 0));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), "Packet is too small to fit IP header");
    }
    try {
        IPv6Header h(Bytes(12, 0));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), "Received IP header of size 12, expected 40 bytes");
    }
    auto local = addr("fd00::1"), remote = addr("fd00::2");
    // The header's length field must equal the bytes that follow it. A field of 100 over 20 bytes
    // claims data that is not there, and 10 over 20 leaves bytes over; both parse but are not
    // valid.
    struct Case {
        std::uint16_t field;
        std::size_t payload;
        bool valid;
    } cases[] = {{0, 0, true}, {20, 20, true}, {100, 20, false}, {10, 20, false}};
    for (const auto& c : cases) {
        TunnelPacket p(ipv6Packet(c.field, c.payload, 17, 1, 2));
        EXPECT_EQ(p.protocolFamily(), 30);
        EXPECT_EQ(p.isValidOutboundPacket(local, remote), c.valid) << c.field;
        // The packet runs from fd00::1 to fd00::2, so it can only be outbound for this local
        // address; the swapped one below is its inbound mirror.
        EXPECT_FALSE(p.isValidInboundPacket(local, remote));
        TunnelPacket swapped(ipv6Packet(c.field, c.payload, 17, 2, 1));
        EXPECT_EQ(swapped.isValidInboundPacket(local, remote), c.valid);
    }
    // An IPv4 header parses as IPv6 and fails only the length and address tests.
    Bytes v4 = ipv6Packet(0, 0);
    v4[0] = 0x45;
    EXPECT_NO_THROW(TunnelPacket{v4});
}

TEST(TunnelPacketTest, TransportHeadersFlagsAndTraceLines) {
    // Letters go from the highest bit down, except ACK, which is written as a dot at the end: 0x12
    // is ACK (0x10) plus SYN (0x02), hence S and then the dot.
    struct FlagCase {
        std::uint8_t raw;
        const char* text;
    } flags[] = {{0x12, "[S.]"}, {0x10, "[.]"}, {0x00, "[]"}, {0x18, "[P.]"}, {0xFF, "[CEUPRSF.]"}};
    for (const auto& f : flags) EXPECT_EQ(TunnelPacket::TCPSegmentHeader::Flags{f.raw}.description(), f.text);

    // A transport header that is cut short is returned as a value holding the error, not thrown,
    // so the IP packet around it can still be handled.
    Bytes bare = ipv6Packet(0, 0, 6);
    auto h = IPv6Header(bare);
    auto tcp = TunnelPacket::parseTransportHeader(h, bare);
    ASSERT_TRUE(std::holds_alternative<TunnelPacket::Unparseable>(tcp));
    EXPECT_EQ(std::get<TunnelPacket::Unparseable>(tcp).error.description(), "Received TCP header of size 0, expected 20 bytes");
    Bytes udp = ipv6Packet(8, 8, 17);
    auto u = TunnelPacket::parseTransportHeader(IPv6Header(udp), udp);
    EXPECT_EQ(std::get<TunnelPacket::Unparseable>(u).error.description(), "Received UDP header of size 8, expected 16 bytes");
    // Next header 0 is neither TCP nor UDP, so the result is Unknown, whatever the payload holds.
    Bytes hop = ipv6Packet(20, 20, 0);
    EXPECT_TRUE(std::holds_alternative<TunnelPacket::Unknown>(TunnelPacket::parseTransportHeader(IPv6Header(hop), hop)));

    // The TCP header starts at offset 40, right after the IPv6 header. The ports are big-endian at
    // 40 and 42, and the flags are its byte 13, so they sit at 40 + 13 = 53.
    Bytes seg = ipv6Packet(20, 20, 6);
    seg[40] = 0xC3, seg[41] = 0x50;  // 50000
    seg[42] = 0x01, seg[43] = 0xBB;  // 443
    seg[53] = 0x10;
    auto parsed = std::get<TunnelPacket::TCPSegmentHeader>(TunnelPacket::parseTransportHeader(IPv6Header(seg), seg));
    EXPECT_EQ(parsed.sourcePort, 50000);
    EXPECT_EQ(parsed.destinationPort, 443);
    EXPECT_EQ(parsed.flags.description(), "[.]");

    // 0x46 is version 4 with a header of 6 words, 24 bytes. The total length is 24 too, which
    // leaves a payload of 0. The four option bytes are absent from the 20 given, and parsing does
    // not ask for them.
    IPv4Header ok(Bytes{0x46, 0, 0, 24, 0, 0, 0, 0, 0, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ok.payloadLength, 0);
    // Each row breaks one rule: 0x44 gives a header of 16 bytes, under the minimum of 20; a total
    // of 19 is less than its own 20-byte header; 0x65 has good lengths but version 6.
    for (auto [first, total, text] : {std::tuple{0x44, 20, "IP packet has invalid length"},
                                      std::tuple{0x45, 19, "IP packet has invalid length"},
                                      std::tuple{0x65, 20, "IP packet has wrong version"}}) {
        Bytes b(20, 0);
        b[0] = std::uint8_t(first);
        b[3] = std::uint8_t(total);
        try {
            IPv4Header x(b);
            ADD_FAILURE() << first;
        } catch (const Error& e) {
            EXPECT_EQ(e.description(), text);
        }
    }
}

TEST(TunnelMessageTest, FramesAndCoding) {
    Bytes frame = StreamBasedTunnelConnection::frame(TunnelMessage::clientHandshakeRequest{16000});
    // 8 bytes of signature, 2 of big-endian length and 45 of JSON; 0x002D below is that 45. The
    // length counts the JSON alone. The exact text is compared, so the order of the keys matters
    // here.
    ASSERT_EQ(frame.size(), 55u);
    EXPECT_EQ(textOf(ByteView(frame).first(8)), "FLTunnel");
    EXPECT_EQ(frame[8], 0x00);
    EXPECT_EQ(frame[9], 0x2D);
    EXPECT_EQ(textOf(ByteView(frame).subspan(10)), R"({"type":"clientHandshakeRequest","mtu":16000})");

    TunnelMessage response = TunnelMessage::serverHandshakeResponse{
        {addr("fd12:3456:789a::2"), addr("ffff:ffff:ffff:ffff::"), 16000}, addr("fd12:3456:789a::1"), 49152};
    EXPECT_EQ(fromJSON<TunnelMessage>(toJSON(response)), response);

    // In order: an unknown type, a missing mtu, an mtu beyond 65535, and a client address that
    // does not parse. Decoding must throw for each instead of filling in a default.
    const char* bad[] = {R"({"type":"hello","mtu":1})", R"({"type":"clientHandshakeRequest"})",
                         R"({"type":"clientHandshakeRequest","mtu":70000})",
                         R"({"type":"serverHandshakeResponse","clientParameters":{"address":"x","netmask":"::","mtu":1},"serverAddress":"fd::1","serverBCYPort":1})"};
    for (const char* b : bad) EXPECT_THROW(fromJSON<TunnelMessage>(bytesOf(b)), Error) << b;
    // Decoding does not depend on key order, and a key that the message type does not use is
    // ignored.
    auto extra = fromJSON<TunnelMessage>(bytesOf(R"({"mtu":1500,"serverAddress":"fd::1","type":"clientHandshakeRequest"})"));
    ASSERT_TRUE(extra.as<TunnelMessage::clientHandshakeRequest>());
    EXPECT_EQ(extra.as<TunnelMessage::clientHandshakeRequest>()->mtu, 1500);
}

TEST(StreamFramingTest, ControlMessageThenPacketsShareTheStream) {
    auto stream = std::make_shared<FakeStream>();
    TunnelMessage request = TunnelMessage::clientHandshakeRequest{1500};
    stream->feed(StreamBasedTunnelConnection::frame(request));
    Bytes p1 = ipv6Packet(20, 20), p2 = ipv6Packet(0, 0);
    stream->feed(p1);
    stream->feed(p2);
    std::optional<Result<TunnelMessage>> got;
    // The message and both packets are already buffered. This read must stop at the last byte of
    // the JSON, or the first packet would lose its start.
    stream->receiveControlMessage([&](Result<TunnelMessage> r) { got = std::move(r); });
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value(), request);
    std::optional<Result<std::vector<TunnelPacket>>> packets;
    stream->receivePackets([&](Result<std::vector<TunnelPacket>> r) { packets = std::move(r); });
    ASSERT_TRUE(packets && packets->ok());
    ASSERT_EQ(packets->value().size(), 2u);
    EXPECT_EQ(packets->value()[0].length(), 60);
    EXPECT_EQ(packets->value()[1].length(), 40);
    // A read asks for at least 40 bytes, the size of the smallest packet, and at most 0x80000,
    // which is 524288.
    EXPECT_EQ(stream->reads.back(), (std::pair<std::int64_t, std::int64_t>{40, 0x80000}));

    auto bad = std::make_shared<FakeStream>();
    Bytes wrong = bytesOf("FLTunnex");
    wrong.insert(wrong.end(), {0x00, 0x02, '{', '}', 'e', 'x', 't', 'r', 'a'});
    bad->feed(wrong);
    bad->receiveControlMessage([&](Result<TunnelMessage> r) { got = std::move(r); });
    // The variable still holds the success from the first stream, so a failure here also proves
    // that the callback ran.
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().description(), "Tunnel message signature mismatch");
    // 17 bytes were fed and the 10 of signature and length were read, which leaves 7. The body is
    // not read once the signature is wrong.
    EXPECT_EQ(bad->incoming.size(), 7u);  // only the header was taken

    auto empty = std::make_shared<FakeStream>();
    // The outer optional tells whether the completion ran, the inner one whether it brought an
    // error. An empty send must complete without error and write nothing.
    std::optional<std::optional<Error>> sent;
    empty->send(std::vector<TunnelPacket>{}, [&](std::optional<Error> e) { sent = e; });
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(empty->written.empty());
}

// Reads arrive in the chunks given; after each, the packets completed, the bytes held and the
// next minimum.
TEST(StreamFramingTest, ReassemblyAcrossReads) {
    Bytes a = ipv6Packet(20, 20), b = ipv6Packet(100, 100), c = ipv6Packet(0, 0);
    Bytes all;
    for (auto* p : {&a, &b, &c}) all.insert(all.end(), p->begin(), p->end());
    // The packets are 60, 140 and 40 bytes long, and the chunks add up to the same 240. While a
    // header is incomplete, the next minimum is what is missing from its 40 bytes (40 - 10 = 30);
    // after that it is what is missing from the whole packet (140 - 45 = 95).
    struct Step {
        std::size_t chunk;
        std::size_t packets;
        std::size_t held;
        std::int64_t nextMin;
    } steps[] = {
        {70, 1, 10, 30},   // a, then 10 bytes of b
        {35, 0, 45, 95},   // b's header complete, its payload not
        {95, 1, 0, 40},    // b done exactly at a boundary
        {20, 0, 20, 20},   // c's header half there
        {20, 1, 0, 40},    // c done
    };
    // Both variables are updated by each call and carry the state to the next one, so the chunks
    // must be passed in stream order.
    std::optional<Bytes> partial;
    std::int64_t nextMin = 40;
    std::size_t at = 0;
    std::vector<std::int64_t> lengths;
    for (const auto& s : steps) {
        auto packets = StreamBasedTunnelConnection::cutPackets(partial, nextMin, Bytes(all.begin() + at, all.begin() + at + s.chunk));
        at += s.chunk;
        EXPECT_EQ(packets.size(), s.packets) << at;
        EXPECT_EQ(partial ? partial->size() : 0u, s.held) << at;
        EXPECT_EQ(nextMin, s.nextMin) << at;
        for (auto& p : packets) lengths.push_back(p.length());
    }
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{60, 140, 40}));
}

TEST(TunnelErrorsTest, DetailAndUnderlyingTravelWithTheCode) {
    // The detail and the cause are attached to the error without replacing its own code, which
    // stays 1007.
    auto e = withDetail(TandrelError::tunnelError(), "Tunnel virtual interface creation failed.", posixError(1));
    EXPECT_EQ(e.code(), 1007);
    EXPECT_EQ(attachedMessage(e), "Tunnel virtual interface creation failed.");
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->code(), 1);
}

TEST(TunnelConnectionTest, PowerLogIsOneHandleOfItsOwnCategory) {
    const Logger* first = nullptr;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::set<const Logger*> seen;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Fetched outside the lock so that the first calls can overlap; the mutex protects
            // only the set.
            const Logger* l = &powerLog();
            std::lock_guard<std::mutex> g(lock);
            seen.insert(l);
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(seen.size(), 1u);
    first = *seen.begin();
    EXPECT_EQ(first, &powerLog());
    EXPECT_EQ(first->subsystem(), "com.quorvel.dt.tandrel");
    EXPECT_EQ(first->category(), "powerlog");
}

}  // namespace
}  // namespace tandrel
