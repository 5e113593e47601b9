/*
 * Checks the checksum sums, the search for TCP packets that can be merged, the merged header, and
 * the cutting of a large packet back into segments. Expected checksums come from an independent
 * reference in the test helpers. Flow produces consecutive segments, which the tests alter, merge
 * or cut, reading the results at fixed offsets: the IPv6 header takes 40 bytes and the TCP header
 * with its options 32, so payload starts at 72.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "FakeStream.hpp"
#include "Ipv6Packets.hpp"
#include "TestSupport.hpp"
#include "platform/netif/TcpCoalescing.hpp"

namespace tandrel {
namespace {

using test::addr;
using test::TcpSegment;

TEST(TcpCoalescingTest, ChecksumMatchesTheReferenceForEveryLengthAndStart) {
    std::mt19937 random(7);
    // Every short length and start, and lengths where the wide lanes run long.
    std::vector<std::size_t> lengths(300);
    for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = i;
    lengths.insert(lengths.end(), {1500, 16001, 65535});
    for (std::size_t length : lengths) {
        Bytes p = test::ipv6Packet(addr("fd00::1"), addr("fd00::2"), 17, length);
        for (std::size_t i = 40; i < p.size(); ++i) p[i] = std::uint8_t(random());
        // Summed whole, or in two even-sized parts, the sum completes to the reference.
        std::size_t cut = (length / 3) & ~std::size_t(1);
        // The cut is rounded down to an even offset because the sum works on 16-bit words: an odd
        // first part would shift every later byte into the other half of its word. Length 16001
        // gives 5333, rounded to 5332.
        ByteView body(p.data() + 40, length);
        // Source and destination addresses start at bytes 8 and 24 of the IPv6 header; 17 is the
        // next-header value the packet was built with.
        std::uint64_t pseudo = ipv6PseudoHeaderSum(p.data() + 8, p.data() + 24, std::uint32_t(length), 17);
        std::uint16_t whole = ~foldOnesComplementSum(onesComplementSum(body, pseudo));
        std::uint64_t first = onesComplementSum(body.first(cut), pseudo);
        std::uint16_t parts = ~foldOnesComplementSum(onesComplementSum(body.subspan(cut), first));
        std::uint16_t expected = test::referenceChecksum(p);
        Bytes stored(2);
        // The folded sum is in memory byte order, so it is stored as it stands and read back as
        // two network-order bytes before being compared with the reference.
        std::memcpy(stored.data(), &whole, 2);
        ASSERT_EQ((stored[0] << 8) | stored[1], expected) << length;
        ASSERT_EQ(whole, parts) << length;
    }
}

// Hands out segments whose sequence numbers follow on from each other. The start lies 4096 bytes
// before the wrap, so with 1000-byte segments the fifth one crosses zero.
struct Flow {
    IPv6Address src = addr("fd00:1::2"), dst = addr("fd00:1::1");
    std::uint32_t seq = 0xFFFFF000;  // the run crosses the sequence wrap
    TcpSegment next(std::size_t size) {
        TcpSegment s;
        s.seq = seq;
        s.ack = 77;
        // Two one-byte paddings and a ten-byte timestamp option make 12 bytes, which brings the
        // TCP header from 20 to 32.
        s.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps
        s.data.assign(size, char('a' + seq % 26));
        seq += std::uint32_t(size);
        return s;
    }
    Bytes packet(const TcpSegment& s) const { return test::tcpPacket(src, dst, s); }
};

// Runs of a flow of full segments of 1000 bytes, each case changing one packet.
TEST(TcpCoalescingTest, RunsStopWhereTheKernelCouldNotTakeThePacketsAsOne) {
    // The expected run counts packets from index 0, including the first, so 1 means nothing could
    // be joined to it.
    struct Case {
        const char* name;
        std::size_t count;
        std::function<void(std::vector<Bytes>&, Flow&)> change;
        std::size_t run;
        std::size_t size = 1000;
    };
    // Reads the sequence number and payload back out of a built packet, applies the edit and
    // builds it again, so the checksum fits the edited content and the edit itself is what ends
    // the run. Cases about damaged packets flip bytes directly instead.
    auto rebuild = [](Flow& f, std::vector<Bytes>& ps, std::size_t i, const std::function<void(TcpSegment&)>& edit) {
        TcpSegment s;
        s.seq = (std::uint32_t(ps[i][44]) << 24) | (std::uint32_t(ps[i][45]) << 16) | (std::uint32_t(ps[i][46]) << 8) | ps[i][47];
        s.ack = 77;
        s.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
        s.data.assign(ps[i].begin() + 72, ps[i].end());
        edit(s);
        ps[i] = f.packet(s);
    };
    // A shorter or pushing packet may close a run but not continue it: a short one at index 2
    // gives 3, a push at index 1 gives 2. A longer packet, a FIN or a changed header field stays
    // out, so the same index 2 gives 2. The last two cases reach the limits: 54 payloads of 1200
    // bytes make 64800, while a 55th would make 66000 and overflow the 16-bit length field; with
    // small payloads the run stops at 64 packets.
    const std::vector<Case> cases = {
        {"in order", 5, [](auto&, auto&) {}, 5},
        {"short last", 5, [&](auto& ps, auto& f) { rebuild(f, ps, 4, [](TcpSegment& s) { s.data.resize(10); }); }, 5},
        {"short middle", 5, [&](auto& ps, auto& f) { rebuild(f, ps, 2, [](TcpSegment& s) { s.data.resize(10); }); }, 3},
        {"longer last", 3, [&](auto& ps, auto& f) { rebuild(f, ps, 2, [](TcpSegment& s) { s.data.resize(1001, 'x'); }); }, 2},
        {"sequence gap", 5, [&](auto& ps, auto& f) { rebuild(f, ps, 3, [](TcpSegment& s) { s.seq += 1; }); }, 3},
        {"other ack", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 1, [](TcpSegment& s) { s.ack = 78; }); }, 1},
        {"other window", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 2, [](TcpSegment& s) { s.window = 100; }); }, 2},
        {"other port", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 2, [](TcpSegment& s) { s.sport = 1; }); }, 2},
        {"other timestamp", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 3, [](TcpSegment& s) { s.options[11] = 3; }); }, 3},
        {"push ends the run", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 1, [](TcpSegment& s) { s.flags |= 0x08; }); }, 2},
        {"push first", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 0, [](TcpSegment& s) { s.flags |= 0x08; }); }, 1},
        {"fin", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 2, [](TcpSegment& s) { s.flags |= 0x01; }); }, 2},
        {"syn first", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 0, [](TcpSegment& s) { s.flags = 0x12; }); }, 1},
        {"no data", 4, [&](auto& ps, auto& f) { rebuild(f, ps, 1, [](TcpSegment& s) { s.data.clear(); }); }, 1},
        {"bad checksum", 5, [](auto& ps, auto&) { ps[2][100] ^= 1; }, 2},
        {"bad checksum first", 5, [](auto& ps, auto&) { ps[0][100] ^= 1; }, 1},
        {"other address", 4, [](auto& ps, auto&) { ps[2][23] ^= 1; }, 2},
        {"other traffic class", 4, [](auto& ps, auto&) { ps[1][1] ^= 0x10; }, 1},
        {"length field off", 4, [](auto& ps, auto&) { ps[1][5] ^= 1; }, 1},
        {"header past the end", 2, [](auto& ps, auto&) { ps[1].resize(62); ps[1][5] = 22; }, 1},
        {"not tcp", 3, [](auto& ps, auto&) { ps[1][6] = 17; }, 1},
        {"longest payload", 60, [](auto&, auto&) {}, 54, 1200},
        {"most packets", 70, [](auto&, auto&) {}, 64, 100},
    };
    for (const auto& c : cases) {
        Flow flow;
        std::vector<Bytes> packets;
        for (std::size_t i = 0; i < c.count; ++i) packets.push_back(flow.packet(flow.next(c.size)));
        c.change(packets, flow);
        // Taken only after the change, since a change may replace or resize the packets these
        // views point into.
        std::vector<ByteView> views(packets.begin(), packets.end());
        EXPECT_EQ(tcpCoalescableRun(views, 0), c.run) << c.name;
    }
}

// What the kernel completes from the merged header is the checksum of the merged packet.
TEST(TcpCoalescingTest, MergedHeaderCompletesToAValidPacket) {
    Flow flow;
    std::vector<Bytes> packets;
    for (std::size_t size : {1200, 1200, 1200}) packets.push_back(flow.packet(flow.next(size)));
    // Shorter than the others and carrying PSH, both of which are allowed only in the packet that
    // closes a run.
    TcpSegment last = flow.next(700);
    last.flags |= 0x08;
    packets.push_back(flow.packet(last));
    std::vector<ByteView> views(packets.begin(), packets.end());
    ASSERT_EQ(tcpCoalescableRun(views, 0), 4u);
    ASSERT_EQ(tcpHeaderEnd(views[0]), 72u);

    Bytes merged(72);
    // Fills in just the 72 header bytes; the payloads are appended afterwards without their own
    // headers.
    tcpCoalescedHeader(views, merged.data());
    for (const auto& p : packets) merged.insert(merged.end(), p.begin() + 72, p.end());
    // The IPv6 length leaves out its own 40-byte header: 32 + 3 * 1200 + 700 = 4332.
    EXPECT_EQ((merged[4] << 8) | merged[5], int(merged.size() - 40));
    // ACK and PSH: the push of the last packet has to survive in the merged header.
    EXPECT_EQ(merged[53], 0x18);
    // The kernel's completion: the sum from the TCP header on, with the pseudo sum in place.
    std::uint16_t done = ~foldOnesComplementSum(onesComplementSum(ByteView(merged).subspan(40)));
    // The TCP checksum lies 16 bytes into the TCP header, at 40 + 16 = 56.
    std::memcpy(merged.data() + 56, &done, 2);
    // The reference sums the checksum field as it finds it, so the field is zeroed in a copy to
    // obtain the value that belongs there.
    std::uint16_t expected = test::referenceChecksum([&] {
        Bytes zeroed = merged;
        zeroed[56] = zeroed[57] = 0;
        return zeroed;
    }());
    EXPECT_EQ((merged[56] << 8) | merged[57], expected);
}

// A large packet as the kernel hands it over is cut into valid segments that coalesce again.
TEST(TcpCoalescingTest, LargePacketIsCutIntoValidSegmentsInPlace) {
    Flow flow;
    TcpSegment large = flow.next(3500);
    large.flags |= 0x08 | 0x80;  // PSH belongs to the last segment, CWR to the first
    for (std::size_t i = 0; i < large.data.size(); ++i) large.data[i] = char(i * 7);
    Bytes p = flow.packet(large);
    // Spoils the stored checksum, so the segments can only verify if the cut computes theirs
    // afresh.
    p[56] ^= 0x5A;  // the kernel leaves only a partial sum there
    Bytes buffer(10000);
    std::copy(p.begin(), p.end(), buffer.begin());
    std::vector<std::size_t> lengths;
    // 3500 bytes at 1000 each make four segments, so three more headers of 72 bytes are needed:
    // 3572 + 216 = 3788. One byte less room must be refused, with no lengths reported.
    EXPECT_FALSE(tcpSegmentInPlace(buffer.data(), p.size(), p.size() + 3 * 72 - 1, 1000, lengths));
    EXPECT_TRUE(lengths.empty());
    ASSERT_TRUE(tcpSegmentInPlace(buffer.data(), p.size(), buffer.size(), 1000, lengths));
    ASSERT_EQ(lengths, (std::vector<std::size_t>{1072, 1072, 1072, 572}));

    std::vector<ByteView> segments;
    std::string data;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Bytes s(buffer.begin() + std::ptrdiff_t(at), buffer.begin() + std::ptrdiff_t(at + lengths[i]));
        // Summed over a segment that includes its stored checksum, the reference comes to 0 when
        // that checksum is right.
        EXPECT_EQ(test::referenceChecksum(s), 0) << i;
        // 0x90 is ACK with CWR, 0x18 is ACK with PSH, and 0x10 is ACK alone for the segments
        // between.
        EXPECT_EQ(s[53], i == 0 ? 0x90 : i == 3 ? 0x18 : 0x10) << i;
        std::uint32_t seq = (std::uint32_t(s[44]) << 24) | (std::uint32_t(s[45]) << 16) | (std::uint32_t(s[46]) << 8) | s[47];
        EXPECT_EQ(seq, large.seq + std::uint32_t(i * 1000)) << i;
        data.append(s.begin() + 72, s.end());
        segments.emplace_back(buffer.data() + at, lengths[i]);
        at += lengths[i];
    }
    EXPECT_EQ(data, large.data);
    // CWR on the first keeps it out of a run; the rest coalesce again.
    EXPECT_EQ(tcpCoalescableRun(segments, 1), 3u);

    // The same packet read spread out, with room for a header before each later segment, is
    // cut into the same segments without moving its payload.
    Bytes spread(10000, 0xEE);
    std::copy(p.begin(), p.begin() + 72 + 1000, spread.begin());
    // Payload i goes to i * 1072 + 72, so the second starts at 1144 and leaves bytes 1072 to 1143
    // free for its header. The last piece is only 500 bytes long.
    for (std::size_t i = 1; i * 1000 < large.data.size(); ++i) {
        std::size_t n = std::min<std::size_t>(1000, large.data.size() - i * 1000);
        std::copy_n(p.begin() + std::ptrdiff_t(72 + i * 1000), n, spread.begin() + std::ptrdiff_t(i * 1072 + 72));
    }
    std::vector<std::size_t> spreadLengths;
    // A header length of 60 disagrees with this packet, whose TCP header ends at 72, and is
    // refused.
    EXPECT_FALSE(tcpSegmentSpread(spread.data(), 60, large.data.size(), 1000, spreadLengths));
    ASSERT_TRUE(tcpSegmentSpread(spread.data(), 72, large.data.size(), 1000, spreadLengths));
    EXPECT_EQ(spreadLengths, lengths);
    // Here at has reached 3788, the total of all segments, so both ways of cutting must agree byte
    // for byte, headers included.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + std::ptrdiff_t(at), spread.begin()));
}

}  // namespace
}  // namespace tandrel
