#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/FirstDatagram.hpp"

namespace tandrel {

// A UDP port that waits for the one peer whose handshake completes. Anyone can send to the port:
// a datagram that cannot open a handshake is dropped (and counted), and the sender of one that
// can is only a candidate. One candidate at a time runs its handshake over a socket of its own
// (FirstDatagram), for no longer than the deadline; the first whose handshake completes is the
// listener's peer, and the listener ends. One that fails or runs out of time is dropped, and
// the listener waits on.
class HandshakeListener : public std::enable_shared_from_this<HandshakeListener> {
public:
    // How a candidate's handshake ended, told once, on the listener's queue: true once it
    // completed. Gives back whether the candidate is the listener's peer; false when the
    // listener dropped it already (its deadline passed, or the listener was cancelled).
    using Outcome = std::function<bool(bool completed)>;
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
    HandshakeListener(int fd, std::uint16_t port, FirstDatagram::Opens opens, std::string what);
    void waitForPeer();
    void readable();
    bool candidateEnded(std::uint64_t candidate, bool completed);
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
    std::uint64_t candidate_ = 0;  // the number of the running one; 0 while none runs
    std::uint64_t candidates_ = 0;
    std::function<void()> cancelCandidate_;
    TimerPtr candidateTimer_;
    std::chrono::steady_clock::time_point lastCandidate_{};
    std::uint64_t skipped_ = 0, failed_ = 0;
};

}  // namespace tandrel
