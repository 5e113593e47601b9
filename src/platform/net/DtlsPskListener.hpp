#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/Result.hpp"
#include "platform/net/DtlsPskDatagramConnection.hpp"
#include "platform/net/HandshakeListener.hpp"

namespace tandrel {

// A UDP port that waits for one DTLS peer: the first whose handshake completes (and only a peer
// with the key can complete one) gets the socket, for it alone, and the listener ends. A
// datagram that is no ClientHello, and a handshake that fails or takes longer than
// handshakeDeadline, leave the listener waiting for the next.
class DtlsPskListener : public std::enable_shared_from_this<DtlsPskListener> {
public:
    using NewConnectionHandler = std::function<void(std::shared_ptr<DtlsPskDatagramConnection>)>;
    static constexpr std::chrono::milliseconds handshakeDeadline{5000};

    // port 0 picks a free one. psk and identity go to the connection and are never logged.
    static Result<std::shared_ptr<DtlsPskListener>> create(const NetHostPort& local, Bytes psk, Bytes identity);
    ~DtlsPskListener();
    DtlsPskListener(const DtlsPskListener&) = delete;
    DtlsPskListener& operator=(const DtlsPskListener&) = delete;

    std::uint16_t port() const { return listener_->port(); }
    // The connection, ready and running on queue, is handed to the handler there; its owner
    // sets its handlers and starts it, which tells it the state it is in.
    void start(QueuePtr queue, NewConnectionHandler handler);
    // Safe from any thread.
    void cancel();

private:
    DtlsPskListener(std::shared_ptr<HandshakeListener> listener, Bytes psk, Bytes identity);
    std::function<void()> startCandidate(FirstDatagram first, HandshakeListener::Outcome outcome);

    const std::shared_ptr<HandshakeListener> listener_;
    Bytes psk_;
    const Bytes identity_;
    QueuePtr queue_;
    // On queue_.
    NewConnectionHandler handler_;
};

}  // namespace tandrel
