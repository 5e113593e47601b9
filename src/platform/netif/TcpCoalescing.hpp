#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Bytes.hpp"

namespace tandrel {

// Internet checksum arithmetic over native-order words: sums combine in any order, and the
// folded value stored as a native 16-bit word is the checksum field's content.
std::uint64_t onesComplementSum(ByteView data, std::uint64_t sum = 0);
std::uint16_t foldOnesComplementSum(std::uint64_t sum);

// The IPv6 pseudo-header sum of an upper-layer packet of the given length.
std::uint64_t ipv6PseudoHeaderSum(const std::uint8_t* source, const std::uint8_t* destination, std::uint32_t length,
                                  std::uint8_t nextHeader);

// Bounds the gather list of one write well below the kernel's limit.
inline constexpr std::size_t kMaxCoalescedRun = 64;

// How many packets from `from` on the kernel can take as one TCP segmentation-offload write:
// consecutive full-sized segments of one IPv6 TCP flow (no extension headers, identical
// headers but for the sequence number, only ACK and a final PSH set, valid checksums), the
// last of them no larger, all within one IPv6 payload. 1 when the packet goes alone.
std::size_t tcpCoalescableRun(std::span<const ByteView> packets, std::size_t from);

// The header of the run's write: the first packet's IPv6 and TCP headers with the run's
// payload length, PSH if the last had it, and the pseudo-header sum in the checksum field (the
// kernel adds the rest). header must hold tcpHeaderEnd(first) bytes.
void tcpCoalescedHeader(std::span<const ByteView> run, std::uint8_t* header);
// Cuts a TCP segmentation-offload packet (an IPv6 TCP packet without extension headers whose
// payload may exceed one segment) in place into segments of at most segmentSize payload bytes,
// back to back from data on, each with its own header and full checksum. Adds each segment's
// length to lengths. False, with nothing added, when it is no such packet or the segments
// would not fit in room bytes.
bool tcpSegmentInPlace(std::uint8_t* data, std::size_t length, std::size_t room, std::size_t segmentSize,
                       std::vector<std::size_t>& lengths);
// The same for a packet whose payload lies spread already: its headerLength bytes of headers,
// then its payload in chunks of segmentSize, each chunk after the first behind headerLength
// bytes of room. False, with nothing added, when the headers are no IPv6 TCP headers of that
// length.
bool tcpSegmentSpread(std::uint8_t* data, std::size_t headerLength, std::size_t payload, std::size_t segmentSize,
                      std::vector<std::size_t>& lengths);
// The room tcpSegmentInPlace may need for a packet read from a descriptor that offloads.
inline constexpr std::size_t kMaxSegmentedRoom = 65575 + (65535 / 48 + 1) * 100;
// Where the TCP header of an IPv6 TCP packet without extension headers ends.
std::size_t tcpHeaderEnd(ByteView packet);

}  // namespace tandrel
