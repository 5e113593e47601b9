#pragma once

#include <deque>

#include "tunnel/StreamBasedTunnelConnection.hpp"

namespace tandrel::test {

// A byte stream in memory: reads take what the test fed, up to the maximum, and fail as the
// network adapter would when fewer than the minimum are there.
class FakeStream final : public StreamBasedTunnelConnection {
public:
    Bytes written;
    std::deque<std::uint8_t> incoming;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // (min, max) of every receive
    std::optional<Error> failSends;
    // With nothing left to read, a receive never answers (an idle peer) instead of failing.
    bool idleWhenEmpty = false;

    void feed(ByteView bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

    void sendContent(ByteView content, SendCompletion completion) override {
        if (failSends) return completion(failSends);
        written.insert(written.end(), content.begin(), content.end());
        completion(std::nullopt);
    }
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override {
        reads.emplace_back(minLength, maxLength);
        if (idleWhenEmpty && std::int64_t(incoming.size()) < std::max<std::int64_t>(minLength, 1)) return;
        if (std::int64_t(incoming.size()) < minLength || incoming.empty())
            return completion(Error(kPosixErrorDomain, 32, "short read"));
        std::size_t n = std::min<std::size_t>(incoming.size(), std::size_t(maxLength));
        Bytes out(incoming.begin(), incoming.begin() + std::ptrdiff_t(n));
        incoming.erase(incoming.begin(), incoming.begin() + std::ptrdiff_t(n));
        completion(std::move(out));
    }
    void cancel() override {}
    void start(QueuePtr, StateHandler) override {}
    std::optional<std::uint16_t> maxSupportedMTU() const override { return std::nullopt; }
    std::optional<std::string> physicalInterfaceName() const override { return std::nullopt; }
};

inline IPv6Address addr(const char* text) { return *IPv6Address::fromText(text); }

// An IPv6 packet with the given payload length field and actual payload bytes.
inline Bytes ipv6Packet(std::uint16_t payloadLengthField, std::size_t payloadBytes, std::uint8_t nextHeader = 17,
                        std::uint8_t srcLast = 1, std::uint8_t dstLast = 2, std::uint8_t fill = 0xAB) {
    Bytes p(40 + payloadBytes, fill);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = std::uint8_t(payloadLengthField >> 8);
    p[5] = std::uint8_t(payloadLengthField);
    p[6] = nextHeader;
    p[7] = 64;
    for (int i = 8; i < 40; ++i) p[i] = 0;
    p[8] = 0xfd;
    p[23] = srcLast;
    p[24] = 0xfd;
    p[39] = dstLast;
    return p;
}

}  // namespace tandrel::test
