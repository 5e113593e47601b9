/*
 * Joins runs of IPv6 TCP segments into one offload write and cuts large TCP packets into segments,
 * with the checksum arithmetic both need. For joining, tcpCoalescableRun sizes a run and
 * tcpCoalescedHeader then builds its single header, without copying payload. For cutting,
 * tcpSegmentInPlace first moves the payload chunks apart, tcpSegmentSpread finds them apart
 * already, and both leave headers and checksums to completeSegments. Sums are taken over
 * native-order words, can be chained through the sum argument, and are folded to 16 bits last.
 */
#include "platform/netif/TcpCoalescing.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tandrel {

namespace {

constexpr std::size_t kIPv6Header = 40;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::size_t kFlags = kIPv6Header + 13;
constexpr std::size_t kChecksum = kIPv6Header + 16;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kMaxIPv6Payload = 65535;

std::uint32_t load32(const std::uint8_t* p) {
    // Copied rather than dereferenced, since packet data need not be aligned to four bytes.
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t sequence(ByteView p) {
    return (std::uint32_t(p[44]) << 24) | (std::uint32_t(p[45]) << 16) | (std::uint32_t(p[46]) << 8) | p[47];
}

// An IPv6 TCP segment with data and nothing but ACK (and perhaps PSH) set.
bool candidate(ByteView p) {
    if (p.size() < kIPv6Header + 20 || (p[0] >> 4) != 6 || p[6] != kTcp) return false;
    // The IPv6 length field must match the real size exactly, so a packet with trailing bytes is
    // never merged.
    if (((std::size_t(p[4]) << 8) | p[5]) != p.size() - kIPv6Header) return false;
    std::size_t end = tcpHeaderEnd(p);
    // A header length below 20 bytes is malformed, and a segment without payload is refused as
    // well.
    if (end < kIPv6Header + 20 || end >= p.size()) return false;
    std::uint8_t flags = p[kFlags];
    return (flags & kAck) && (flags & ~(kAck | kPsh)) == 0;
}

bool checksumValid(ByteView p) {
    std::uint64_t sum = ipv6PseudoHeaderSum(p.data() + 8, p.data() + 24, std::uint32_t(p.size() - kIPv6Header), kTcp);
    // The sum includes the checksum field itself, so a correct segment folds to 0xFFFF.
    return foldOnesComplementSum(onesComplementSum(p.subspan(kIPv6Header), sum)) == 0xFFFF;
}

// Everything but the payload length, sequence number, checksum and PSH matches.
bool sameFlow(ByteView a, ByteView b, std::size_t end) {
    // The gaps between the compared ranges are bytes 4-5 (payload length), 44-47 (sequence number)
    // and 56-57 (checksum); byte 53 is compared with PSH masked out. Both packets must have their
    // TCP header end at the same offset, which the caller checks first.
    const std::uint8_t *x = a.data(), *y = b.data();
    return std::memcmp(x, y, 4) == 0 && std::memcmp(x + 6, y + 6, 38) == 0 && std::memcmp(x + 40, y + 40, 4) == 0 &&
           std::memcmp(x + 48, y + 48, 5) == 0 && (x[kFlags] & ~kPsh) == (y[kFlags] & ~kPsh) &&
           std::memcmp(x + 54, y + 54, 2) == 0 && std::memcmp(x + 58, y + 58, end - 58) == 0;
}

}  // namespace

namespace {

// Keeps the value modulo 2^32 - 1, and so modulo 0xFFFF, which is all a checksum needs. The result
// can still exceed 32 bits: all ones gives 0x1FFFFFFFE.
std::uint64_t fold32(std::uint64_t v) { return (v & 0xFFFFFFFF) + (v >> 32); }

#if defined(__x86_64__)
// 64 bytes a step: the 32-bit words' halves into 64-bit lanes, so no lane can overflow.
__attribute__((target("avx2"))) std::uint64_t sumAvx2(const std::uint8_t*& p, std::size_t& n) {
    // Advances p and n past what it summed and leaves fewer than 64 bytes to the caller, which
    // must have checked for AVX2.
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (; n >= 64; p += 64, n -= 64) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        a = _mm256_add_epi64(a, _mm256_and_si256(x, low));
        b = _mm256_add_epi64(b, _mm256_srli_epi64(x, 32));
        c = _mm256_add_epi64(c, _mm256_and_si256(y, low));
        d = _mm256_add_epi64(d, _mm256_srli_epi64(y, 32));
    }
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
    return fold32(lanes[0]) + fold32(lanes[1]) + fold32(lanes[2]) + fold32(lanes[3]);
}

bool hasAvx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}
#endif

}  // namespace

// To chain calls, pass the previous result as sum. Every piece but the last must have an even
// length, because an odd tail is padded with zeros and would shift the byte pairs that follow.
std::uint64_t onesComplementSum(ByteView data, std::uint64_t sum) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Folded before the vector sum is added, so that a large incoming sum cannot overflow.
    sum = fold32(sum);
#if defined(__x86_64__)
    if (n >= 64 && hasAvx2()) sum += sumAvx2(p, n);
#endif
    // Independent 32-bit lanes into 64-bit sums: no carries to chase until the fold.
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; n >= 16; p += 16, n -= 16) {
        s0 += load32(p);
        s1 += load32(p + 4);
        s2 += load32(p + 8);
        s3 += load32(p + 12);
    }
    for (; n >= 4; p += 4, n -= 4) s0 += load32(p);
    if (n > 0) {
        std::uint8_t tail[4] = {};
        std::memcpy(tail, p, n);
        s0 += load32(tail);
    }
    // Each lane holds at most 2^32 words' worth; fold them before adding so nothing overflows.
    return fold32(sum) + fold32(s0) + fold32(s1) + fold32(s2) + fold32(s3);
}

// One pass can carry again, hence the loop: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, then 1 + 1 = 2.
// A sum that is not zero never folds to zero.
std::uint16_t foldOnesComplementSum(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint64_t ipv6PseudoHeaderSum(const std::uint8_t* source, const std::uint8_t* destination, std::uint32_t length,
                                  std::uint8_t nextHeader) {
    // Source, destination, 32-bit length, three zero bytes and the next header, with the numbers
    // in network order.
    std::uint8_t pseudo[40] = {};
    std::memcpy(pseudo, source, 16);
    std::memcpy(pseudo + 16, destination, 16);
    pseudo[32] = std::uint8_t(length >> 24), pseudo[33] = std::uint8_t(length >> 16);
    pseudo[34] = std::uint8_t(length >> 8), pseudo[35] = std::uint8_t(length);
    pseudo[39] = nextHeader;
    return onesComplementSum(ByteView(pseudo, sizeof pseudo));
}

// The upper four bits of byte 52 count 32-bit words: 5 ends the header at 60, 15 at 100. The
// packet must reach that byte; nothing here checks it.
std::size_t tcpHeaderEnd(ByteView packet) { return kIPv6Header + std::size_t(packet[kIPv6Header + 12] >> 4) * 4; }

std::size_t tcpCoalescableRun(std::span<const ByteView> packets, std::size_t from) {
    ByteView head = packets[from];
    // A first packet with PSH would end its run at once, so it goes alone.
    if (!candidate(head) || (head[kFlags] & kPsh)) return 1;
    const std::size_t end = tcpHeaderEnd(head);
    const std::size_t segment = head.size() - end;
    // Counts what the merged IPv6 length field will hold: one TCP header plus all data. With a
    // 20-byte header and 1440-byte segments, 45 packets make 64820 and a 46th would pass 65535.
    std::size_t payload = head.size() - kIPv6Header;
    bool headChecked = false;
    std::size_t n = 1;
    for (ByteView previous = head; from + n < packets.size() && n < kMaxCoalescedRun; ++n) {
        ByteView next = packets[from + n];
        // Only the last segment may be short, and PSH ends the run.
        if (previous.size() - end != segment || (previous[kFlags] & kPsh)) break;
        if (!candidate(next) || tcpHeaderEnd(next) != end || !sameFlow(previous, next, end)) break;
        // The addition wraps with the 32-bit sequence space: after 0xFFFFFF00, a 1440-byte segment
        // is followed by 0x4A0.
        if (sequence(next) != sequence(previous) + std::uint32_t(segment)) break;
        std::size_t size = next.size() - end;
        if (size > segment || payload + size > kMaxIPv6Payload) break;
        // The kernel trusts the checksum of what it is handed this way: check what it would have.
        if (!headChecked && !checksumValid(head)) return 1;
        // The first packet is summed only once a second one matches, so a packet without a partner
        // costs no checksum pass.
        headChecked = true;
        if (!checksumValid(next)) break;
        payload += size;
        previous = next;
    }
    return n;
}

void tcpCoalescedHeader(std::span<const ByteView> run, std::uint8_t* header) {
    ByteView head = run.front();
    const std::size_t end = tcpHeaderEnd(head);
    std::memcpy(header, head.data(), end);
    // The TCP header counts once, the data of each packet in full: 32 bytes of header with 1440,
    // 1440 and 500 of data give 3412, stored as 0x0D 0x54.
    std::size_t payload = end - kIPv6Header;
    for (const auto& p : run) payload += p.size() - end;
    header[4] = std::uint8_t(payload >> 8), header[5] = std::uint8_t(payload);
    header[kFlags] |= run.back()[kFlags] & kPsh;
    // Stored without complement, because whoever completes the checksum sums over this field too
    // and complements at the end.
    std::uint16_t pseudo =
        foldOnesComplementSum(ipv6PseudoHeaderSum(head.data() + 8, head.data() + 24, std::uint32_t(payload), kTcp));
    std::memcpy(header + kChecksum, &pseudo, 2);
}

namespace {

// The headers at data, then the payload in chunks of segmentSize, each after the first at
// room for a header: every segment completed with its header and full checksum.
void completeSegments(std::uint8_t* data, std::size_t end, std::size_t payload, std::size_t segmentSize,
                      std::vector<std::size_t>& lengths) {
    const std::size_t count = payload == 0 ? 1 : (payload + segmentSize - 1) / segmentSize;
    const std::size_t stride = end + segmentSize;
    std::uint8_t header[kIPv6Header + 60];
    // Saved before the loop, which changes the first header where it lies; later segments must
    // start from the original.
    std::memcpy(header, data, end);
    const std::uint32_t firstSequence = sequence(ByteView(data, end));
    const std::uint8_t flags = data[kFlags];
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* at = data + i * stride;
        if (i > 0) std::memcpy(at, header, end);
        // With 60 bytes of headers, 3000 of payload and segmentSize 1440, the three segments start
        // at 0, 1500 and 3000 and are 1500, 1500 and 180 bytes long. The inner min keeps the
        // subtraction from going below zero.
        std::size_t size = end + std::min(segmentSize, payload - std::min(payload, i * segmentSize));
        std::size_t upper = size - kIPv6Header;
        at[4] = std::uint8_t(upper >> 8), at[5] = std::uint8_t(upper);
        std::uint32_t seq = firstSequence + std::uint32_t(i * segmentSize);
        at[44] = std::uint8_t(seq >> 24), at[45] = std::uint8_t(seq >> 16);
        at[46] = std::uint8_t(seq >> 8), at[47] = std::uint8_t(seq);
        // FIN and PSH belong to the end of the data and stay on the last segment alone; CWR stays
        // on the first alone.
        at[kFlags] = std::uint8_t(flags & (i + 1 < count ? ~(kFin | kPsh) : 0xFF) & (i > 0 ? ~kCwr : 0xFF));
        // The field must be zero while the segment is summed, or the old value would enter the new
        // checksum.
        at[kChecksum] = at[kChecksum + 1] = 0;
        std::uint64_t sum = ipv6PseudoHeaderSum(at + 8, at + 24, std::uint32_t(upper), kTcp);
        std::uint16_t checksum = ~foldOnesComplementSum(onesComplementSum(ByteView(at + kIPv6Header, upper), sum));
        std::memcpy(at + kChecksum, &checksum, 2);
        lengths.push_back(size);
    }
}

// The end of the TCP header of an IPv6 TCP packet of at least length bytes, or 0.
std::size_t tcpEnd(const std::uint8_t* data, std::size_t length) {
    if (length < kIPv6Header + 20 || (data[0] >> 4) != 6 || data[6] != kTcp) return 0;
    const std::size_t end = tcpHeaderEnd(ByteView(data, length));
    // Unlike candidate, this accepts a packet without payload, which then yields a single segment.
    return end < kIPv6Header + 20 || end > length ? 0 : end;
}

}  // namespace

bool tcpSegmentInPlace(std::uint8_t* data, std::size_t length, std::size_t room, std::size_t segmentSize,
                       std::vector<std::size_t>& lengths) {
    const std::size_t end = tcpEnd(data, length);
    if (end == 0 || segmentSize == 0) return false;
    const std::size_t payload = length - end;
    const std::size_t count = payload == 0 ? 1 : (payload + segmentSize - 1) / segmentSize;
    // Tested before any byte moves, so a refusal leaves the packet as it was. Three segments of
    // 3000 bytes with 60-byte headers need 3 * 60 + 3000 = 3180.
    if (count * end + payload > room) return false;
    // Going backwards keeps a chunk from overwriting one not yet moved. In the 3000-byte example,
    // chunk 2 goes from 2940 to 3060, then chunk 1 from 1500 to 1560.
    const std::size_t stride = end + segmentSize;
    // From the last payload chunk back, each moves up by the headers put before it.
    for (std::size_t i = count - 1; i > 0; --i)
        std::memmove(data + i * stride + end, data + end + i * segmentSize, std::min(segmentSize, payload - i * segmentSize));
    // Comes after the moves, because the later headers are written where payload lay before.
    completeSegments(data, end, payload, segmentSize, lengths);
    return true;
}

bool tcpSegmentSpread(std::uint8_t* data, std::size_t headerLength, std::size_t payload, std::size_t segmentSize,
                      std::vector<std::size_t>& lengths) {
    // There is no room argument to test against: the caller vouches for the layout and for the
    // space behind data.
    if (segmentSize == 0 || tcpEnd(data, headerLength) != headerLength) return false;
    completeSegments(data, headerLength, payload, segmentSize, lengths);
    return true;
}

}  // namespace tandrel
