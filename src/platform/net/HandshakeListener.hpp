#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Handle.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/FirstDatagram.hpp"

namespace tandrel {

// A UDP port that waits for the one peer whose handshake completes. Anyone can send to the port:
// a datagram that cannot open a handshake is dropped (and counted), and the sender of one that
// can is only a candidate. Candidates run their handshakes at once, each over a socket of its
// own (FirstDatagram) that takes only its own peer's datagrams, each for no longer than the
// deadline; the first whose handshake completes is the listener's peer, the others are
// cancelled and the listener ends. One that fails or runs out of time is dropped, and the
// listener waits on.
//
// What strangers can hold is bounded. The port is read dry at each wake into a table that holds
// a few datagrams per source address (one per source port, the first it sent), and candidates
// start from it an address at a time in turn, one per kCandidateSpacing at most: a sender that
// changes its port only ever holds its address's places, and the kernel's queue never fills
// behind it. When an address's places are full, a newcomer takes one of them at random: a
// sender that shares its address with a stranger who keeps them full still gets its turn. Running
// candidates are kMaxCandidates at most; past that, the oldest whose peer has not answered past
// its first flight (which a replayed or spoofed datagram never does) gives way to a newcomer,
// taken from the address that runs the most (the newcomer counted in its own, its own on a tie)
// and never from one that runs fewer than the newcomer's; where there is none, the newcomer is
// dropped. So one sender cannot push the others out, a candidate of a busy address lives while
// kMaxCandidates others start (long enough for a loaded host to answer), a handshake under way
// is never cut short by newcomers, and a failing one's lines in the log come no faster.
class HandshakeListener : public std::enable_shared_from_this<HandshakeListener> {
public:
    static constexpr std::size_t kMaxCandidates = 16;
    static constexpr std::chrono::milliseconds kCandidateSpacing{100};
    // Addresses with a datagram waiting, and the bytes they hold at most: about what the
    // kernel's default queue holds.
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::size_t kMaxWaitingBytes = 208 << 10;
    static constexpr std::size_t kMaxWaitingPerAddress = 4;

    // What a candidate tells its listener. Either may be told from any thread.
    class Outcome {
    public:
        Outcome() = default;
        // How its handshake ended, told once: true once it completed. Gives back whether the
        // candidate is the listener's peer; false when the listener dropped it already (its
        // deadline passed, it gave way, another completed first, or the listener was
        // cancelled). On the listener's queue only.
        bool operator()(bool completed) const;
        // Its peer answered past its first flight: a peer that holds the keys of its handshake.
        void progressed() const;

    private:
        friend class HandshakeListener;
        Outcome(std::weak_ptr<HandshakeListener> listener, std::uint64_t number) : listener_(std::move(listener)), number_(number) {}
        std::weak_ptr<HandshakeListener> listener_;
        std::uint64_t number_ = 0;
    };
    // Starts a candidate's handshake over the datagram's socket; gives back what cancels it.
    using StartCandidate = std::function<std::function<void()>(FirstDatagram first, Outcome outcome)>;

    // port 0 picks a free one; what names the listener in the log.
    [[nodiscard]] static Result<std::shared_ptr<HandshakeListener>> open(const sockaddr_storage& local, FirstDatagram::Opens opens,
                                                                         std::string what);
    ~HandshakeListener();
    HandshakeListener(const HandshakeListener&) = delete;
    HandshakeListener& operator=(const HandshakeListener&) = delete;

    std::uint16_t port() const { return port_; }
    void start(QueuePtr queue, std::chrono::milliseconds deadline, StartCandidate startCandidate);
    // Ends the wait, and a candidate's handshake with it. Safe from any thread.
    void cancel();

private:
    struct Candidate {
        std::uint64_t number;
        sockaddr_storage peer;
        // The same socket as its connection's, to disconnect it should it win.
        UniqueFd socket;
        std::function<void()> cancel;
        TimerPtr deadline;
        bool progressed = false;
    };

    HandshakeListener(int fd, std::uint16_t port, FirstDatagram::Opens opens, std::string what);
    void waitForPeer();
    void readable();
    void keep(FirstDatagram first);
    void startNext();
    void startCandidate(FirstDatagram first);
    // Makes room for a newcomer of the address; false when the newcomer ranks lowest.
    bool makeRoom(const sockaddr_storage& peer);
    bool candidateEnded(std::uint64_t candidate, bool completed);
    void candidateProgressed(std::uint64_t candidate);
    // Takes the candidate out before it is cancelled: a cancel may tell its outcome at once.
    void drop(std::vector<Candidate>::iterator candidate);
    void failed();
    void close();
    void closeSocket();

    const std::uint16_t port_;
    const FirstDatagram::Opens opens_;
    const std::string what_;
    QueuePtr queue_;
    std::chrono::milliseconds deadline_{0};
    StartCandidate startCandidate_;
    // On queue_.
    std::optional<asio::posix::stream_descriptor> socket_;
    std::vector<Candidate> candidates_;  // oldest first
    struct Waiting {
        sockaddr_storage address;
        std::deque<FirstDatagram> datagrams;  // in the order they came
    };
    std::deque<Waiting> waiting_;  // addresses in turn
    std::minstd_rand random_;
    std::size_t waitingBytes_ = 0;
    std::uint64_t started_ = 0;
    TimerPtr spacingTimer_;
    std::chrono::steady_clock::time_point nextStart_{};
    std::uint64_t skipped_ = 0, failed_ = 0, crowded_ = 0;
};

}  // namespace tandrel
