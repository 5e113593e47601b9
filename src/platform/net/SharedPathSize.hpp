#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tandrel {

// What the path to one peer carries, as the QUIC connection over it has found: shared with a
// datagram connection to the same peer beside it (the DTLS leg of a tunnel), which sends no
// probes of its own and keeps its records to what the QUIC side confirmed. Readable from any
// thread; the QUIC connection alone writes it.
class SharedPathSize {
public:
    // What every path of ours carries: QUIC's least datagram, which handshakes keep to.
    static constexpr std::size_t base = 1200;

    struct Value {
        std::size_t udpPayload = base;  // confirmed by the peer, less what a black hole took away
        std::size_t attainable = base;  // the most the search can confirm on this link
        bool settled = false;           // the search has ended: no larger size will be confirmed
        bool operator==(const Value&) const = default;
    };

    Value load() const {
        const std::uint64_t v = packed_.load(std::memory_order_acquire);
        return Value{std::size_t(v & 0xFFFF), std::size_t((v >> 16) & 0xFFFF), ((v >> 32) & 1) != 0};
    }
    void store(const Value& value) {
        packed_.store(std::uint64_t(value.udpPayload & 0xFFFF) | (std::uint64_t(value.attainable & 0xFFFF) << 16) |
                          (std::uint64_t(value.settled) << 32),
                      std::memory_order_release);
    }

    // The follower sent datagrams larger than the path is sure to carry. It hears no
    // acknowledgement, so the QUIC side, which does, keeps watching that size for it: it is
    // woken once per arming, and the follower pays one atomic load per call otherwise.
    void noteLargeSent() {
        if (!armed_.load(std::memory_order_relaxed) || !armed_.exchange(false, std::memory_order_acq_rel)) return;
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> g(lock_);
            wake = wake_;
        }
        if (wake) wake();
    }
    void watchLargeSends(std::function<void()> wake) {
        std::lock_guard<std::mutex> g(lock_);
        wake_ = std::move(wake);
    }
    void armLargeSendWatch() { armed_.store(true, std::memory_order_release); }

private:
    std::atomic<std::uint64_t> packed_{std::uint64_t(base) | (std::uint64_t(base) << 16)};
    std::atomic<bool> armed_{false};
    std::mutex lock_;
    std::function<void()> wake_;
};

}  // namespace tandrel
