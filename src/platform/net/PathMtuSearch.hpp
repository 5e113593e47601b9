#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tandrel {

// How a probe's payload begins (and its answer's, where the protocol acknowledges nothing of
// its own): the receiving connection takes it for itself. A datagram of a user that begins so
// is refused.
inline constexpr std::uint8_t kPathProbeMarker[4] = {0x00, 'P', 'L', 'P'};
inline bool beginsAsPathProbe(const std::uint8_t* data, std::size_t length) {
    return length >= sizeof kPathProbeMarker && std::memcmp(data, kPathProbeMarker, sizeof kPathProbeMarker) == 0;
}

// Packetization-layer path MTU discovery for one datagram path (RFC 8899), sizes being UDP
// payloads. A size counts only once the peer acknowledged a probe of it: an ICMP message, which
// anyone on the path can forge, neither raises nor lowers it. The search starts at a base every
// path of ours carries and looks up to the outgoing link's size, trying the whole link first and
// then halving the range. Once done it confirms the size now and then while datagrams of more
// than the base leave (a path that narrowed is found: the search starts again from the base),
// and looks above it again after a long while (a path that widened).
//
// The owner sends the probes and hears their acknowledgements: it calls poll() at nextPoll(),
// sends a probe of the size poll() names (a probe a few bytes short of it is as good) and says
// so with probeSent(). Not thread-safe: one owner, one queue.
class PathMtuSearch {
public:
    using Clock = std::chrono::steady_clock;
    struct Timing {
        // A probe unanswered this long is lost; three lost in a row fail their size.
        std::chrono::milliseconds probeTimeout{200};
        std::chrono::milliseconds confirmInterval{2000};
        std::chrono::milliseconds raiseInterval{600000};
    };
    static constexpr int maxProbes = 3;
    // The search ends once what may still pass is at most this much above what did.
    static constexpr std::size_t granularity = 8;

    PathMtuSearch(std::size_t base, std::size_t ceiling, Timing timing);

    // The largest size confirmed now: nothing larger is sent but probes.
    std::size_t confirmed() const { return confirmed_; }
    std::size_t ceiling() const { return ceiling_; }
    // Still looking (the first search, or again after a black hole or the raise timer).
    bool searching() const { return phase_ == Phase::searching; }
    // Times the confirmed size was found to pass no more.
    unsigned blackHoles() const { return blackHoles_; }

    // Moves the search on to now: the size to probe now, or 0 when nothing is due.
    std::size_t poll(Clock::time_point now);
    // When poll() has something to do next (a timeout, a confirmation, a raise, or now).
    Clock::time_point nextPoll() const;
    void probeSent(std::size_t size, Clock::time_point now);
    // The peer acknowledged a datagram (a probe or not) of this size.
    void acknowledged(std::size_t size, Clock::time_point now);
    // Datagrams larger than the base left: the confirmed size is worth confirming.
    void sentAboveBase() { sentAboveBase_ = true; }
    // Datagrams of about the confirmed size went unanswered: confirm it at once.
    void suspectBlackHole(Clock::time_point now);

private:
    enum class Phase { searching, confirming, complete };
    void chooseTarget(Clock::time_point now);
    void complete(Clock::time_point now);
    void lost();

    const std::size_t base_;
    const std::size_t ceiling_;
    const Timing timing_;
    Phase phase_ = Phase::searching;
    std::size_t confirmed_;
    std::size_t failedAt_;  // the least size known not to pass; ceiling_ + 1 when none is
    bool triedTop_ = false;
    std::size_t target_ = 0;  // the size being probed; 0 before one is chosen
    std::size_t sent_ = 0;    // the size of the probe in flight, as it left
    int attempts_ = 0;
    std::optional<Clock::time_point> deadline_;  // of the probe in flight
    Clock::time_point nextConfirm_{};
    Clock::time_point nextRaise_{};
    bool sentAboveBase_ = false;
    unsigned blackHoles_ = 0;
};

}  // namespace tandrel
