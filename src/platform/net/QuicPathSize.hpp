#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/net/SharedPathSize.hpp"

namespace tandrel {

// What one QUIC connection's path carries, in UDP payload bytes: ngtcp2's path-MTU search
// followed from outside, and a path that narrows later caught.
//
// ngtcp2 (0.12) probes a few fixed sizes once, after the handshake, with PING and PADDING that
// the peer acknowledges as any packet; it says what the path was confirmed to carry, but not
// whether it still searches, and it never looks again. So the packets written are watched: one
// larger than the confirmed size is a probe, and a size is given up as ngtcp2 gives it up
// (after its third probe and three probe timeouts). The search has settled once no size is left
// to try, or once it has run longer than ngtcp2's search could, counted in probe timeouts: a
// slow path (a loaded peer, the first round trips) stretches it as much as it stretches ngtcp2.
//
// A path that narrows under a live connection (a black hole) shows as DATAGRAM frames in large
// packets lost again and again, over more than a moment, with none as large as the smallest of
// them acknowledged in between; ngtcp2 declares a loss only once a later packet was acknowledged,
// so the peer is there. The connection sees to it that one is: ngtcp2's probe timeout covers
// every packet that carries a DATAGRAM frame, and the probe it lets out goes in a small packet.
// Every packet is then kept to the next lower
// size known to pass (1200 at worst), which ngtcp2 is made to keep to by the buffer it writes
// into, and that size is watched the same way until a packet of it is acknowledged. Losses are
// kept for each size known to pass, so a lower size lost too while the current one was in doubt
// is passed over at once rather than found again. A congestion burst is over within a round
// trip, and large packets acknowledged after it start the count again. An ICMP message has no
// part in any of it.
class QuicPathSize {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t base = SharedPathSize::base;
    // ngtcp2's search: these sizes, in this order, those above the confirmed size and within the
    // hard maximum only, none above a size that failed.
    static constexpr std::array<std::size_t, 4> searchedSizes{1406, 1342, 1232, 1444};
    static constexpr int probesPerSize = 3;
    // Large datagrams lost in a row, and over how many probe timeouts, that make a black hole.
    static constexpr int blackHoleLosses = 4;
    static constexpr int blackHoleTimeouts = 2;
    // A search not seen to end within this many probe timeouts is taken as ended: each size
    // that fails takes ngtcp2 five of them (two between its probes, three after the last).
    static constexpr int searchBoundTimeouts = 8 * int(searchedSizes.size());

    // The handshake is done: hardMax is the largest UDP payload the search may try (the link's,
    // and what the peer takes).
    void start(std::size_t hardMax, Clock::time_point now);
    bool started() const { return started_; }
    // A packet of this size was written while the path was confirmed to carry confirmed.
    void written(std::size_t size, std::size_t confirmed, Clock::time_point now);
    // What ngtcp2 now says the path carries; advances the search.
    void update(std::size_t confirmed, Clock::time_point now, Clock::duration pto);
    // A DATAGRAM frame in a packet of this size was acknowledged, or declared lost; true when
    // this loss made a black hole of the current size.
    void datagramAcknowledged(std::size_t packetSize);
    bool datagramLost(std::size_t packetSize, Clock::time_point now, Clock::duration pto);

    // Packets of the current size were lost and none as large acknowledged since.
    bool doubting() const;
    // Doubting, or a black hole left a size no packet of which was acknowledged since: more of
    // that size would tell.
    bool suspecting() const { return doubting() || (unverified_ && current() > base); }
    // The size a black hole at the current one would fall back to, unless it was lost too.
    std::size_t fallback() const { return knownBelow(current()); }
    // What no packet may exceed; none until a black hole was found.
    std::optional<std::size_t> limit() const { return limit_; }
    // What the path carries now.
    std::size_t current() const { return limit_ ? std::min(confirmed_, *limit_) : confirmed_; }
    // The most the search could confirm on this link.
    std::size_t attainable() const;
    bool settled() const { return ended_ || limit_.has_value(); }
    // When the search next decides something without a packet to show for it.
    std::optional<Clock::time_point> nextDecision(Clock::duration pto) const;
    SharedPathSize::Value value() const { return {current(), attainable(), settled()}; }

private:
    // A size the peer acknowledged, and the packets lost since that were no larger than it and
    // larger than the size below it, none as large as the smallest of them acknowledged since.
    struct Known {
        std::size_t size = base;
        int lost = 0;
        std::size_t smallestLost = 0;
        Clock::time_point firstLoss{}, lastLoss{};
    };

    void next();
    void noteConfirmed(std::size_t confirmed);
    std::size_t knownBelow(std::size_t size) const;
    // Where in known_ the smallest size a packet of this size fits is; the last when none fits.
    std::size_t knownAt(std::size_t size) const;

    bool started_ = false;
    bool ended_ = false;
    Clock::time_point startedAt_{};
    std::size_t hardMax_ = base;
    std::size_t confirmed_ = base;
    std::optional<std::size_t> limit_;
    // The size ngtcp2 probes now (searchedSizes.size() once it has ended), and its probes.
    std::size_t index_ = searchedSizes.size();
    std::size_t smallestFailed_ = SIZE_MAX;
    int probes_ = 0;
    Clock::time_point lastProbe_{};
    // Sizes the peer acknowledged, smallest first.
    std::vector<Known> known_{Known{}};
    bool unverified_ = false;
};

}  // namespace tandrel
