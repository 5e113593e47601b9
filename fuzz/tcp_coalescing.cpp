#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/netif/TcpCoalescing.hpp"

// Packets as a peer may send them into the interface: each is a 2-byte length and its bytes.
// Every run found must be one the kernel can take: one header length, within one IPv6 payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel;
    std::vector<ByteView> packets;
    for (std::size_t at = 0; at + 2 <= size;) {
        std::size_t n = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        packets.emplace_back(data + at + 2, n);
        at += 2 + n;
    }
    for (std::size_t i = 0; i < packets.size();) {
        std::size_t run = tcpCoalescableRun(packets, i);
        if (run == 0 || i + run > packets.size()) __builtin_trap();
        if (run > 1) {
            std::size_t end = tcpHeaderEnd(packets[i]), payload = end - 40;
            for (std::size_t k = i; k < i + run; ++k) {
                if (tcpHeaderEnd(packets[k]) != end || packets[k].size() <= end) __builtin_trap();
                payload += packets[k].size() - end;
            }
            if (payload > 65535) __builtin_trap();
            std::uint8_t header[100];
            tcpCoalescedHeader(std::span<const ByteView>(packets).subspan(i, run), header);
            if (((std::size_t(header[4]) << 8) | header[5]) != payload) __builtin_trap();
        }
        i += run;
    }
    return 0;
}
