/*
 * Accepts one DTLS peer on a UDP port. HandshakeListener passes each first datagram to
 * startCandidate, which wraps its socket in a connection and reports the handshake's result back
 * through the outcome callback. The first connection to become ready takes the stored handler and
 * goes to the new owner. create must come first, then start, as startCandidate uses the queue and
 * handler stored there.
 */
#include "platform/net/DtlsPskListener.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& dtlsListenLog() {
    static const Logger l(kLogSubsystem, "datagramconnection");
    return l;
}

}  // namespace

Result<std::shared_ptr<DtlsPskListener>> DtlsPskListener::create(const NetHostPort& local, Bytes psk, Bytes identity) {
    socklen_t length = 0;
    auto ss = NetEndpoint(local).socketAddress(&length);
    if (!ss) return posixError(EINVAL);
    auto listener = HandshakeListener::open(*ss, isDtlsClientHello, "DTLS listener");
    if (!listener.ok()) {
        dtlsListenLog().error("Unable to listen for DTLS on %s: %{public}s", NetEndpoint(local).description(),
                              listener.error().description());
        return listener.error();
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<DtlsPskListener>(new DtlsPskListener(std::move(listener).value(), std::move(psk), std::move(identity)));
}

DtlsPskListener::DtlsPskListener(std::shared_ptr<HandshakeListener> listener, Bytes psk, Bytes identity)
    : listener_(std::move(listener)), psk_(std::move(psk)), identity_(std::move(identity)) {}

DtlsPskListener::~DtlsPskListener() {
    listener_->cancel();
    // Wipes this object's own key, which startCandidate copies into each connection;
    // OPENSSL_cleanse is a wipe the compiler does not drop.
    OPENSSL_cleanse(psk_.data(), psk_.size());
}

void DtlsPskListener::start(QueuePtr queue, NewConnectionHandler handler) {
    // Both members are set before listening begins, since startCandidate reads them for the first
    // datagram.
    queue_ = queue;
    handler_ = std::move(handler);
    listener_->start(std::move(queue), handshakeDeadline, [weak = weak_from_this()](FirstDatagram first, HandshakeListener::Outcome outcome) {
        auto self = weak.lock();
        return self ? self->startCandidate(std::move(first), std::move(outcome)) : std::function<void()>();
    });
}

std::function<void()> DtlsPskListener::startCandidate(FirstDatagram first, HandshakeListener::Outcome outcome) {
    // The first datagram is the peer's hello, and the socket the connection's, for it alone.
    auto connection = DtlsPskDatagramConnection::adopt(std::move(first.socket), first.peer, std::move(first.data), psk_, identity_);
    std::weak_ptr<DtlsPskDatagramConnection> weakConnection = connection;
    // The connection stores this handler, so it is captured weakly; a strong capture would be a
    // cycle that keeps it alive.
    connection->setStateUpdateHandler([weak = weak_from_this(), weakConnection, outcome](NetConnection::State state,
                                                                                         const std::optional<Error>&) {
        if (state == NetConnection::State::setup || state == NetConnection::State::preparing) return;
        auto connection = weakConnection.lock();
        if (!outcome(state == NetConnection::State::ready) || !connection) return;
        auto self = weak.lock();
        // Taking the handler out leaves null behind, so at most one connection is handed over; one
        // that finds no handler is cancelled.
        auto handler = self ? std::exchange(self->handler_, nullptr) : nullptr;
        if (!handler) return connection->cancel();
        // Detached before handOver, so that this lambda hears no further states once the new owner
        // has the connection.
        connection->setStateUpdateHandler(nullptr);
        connection->handOver();
        handler(std::move(connection));
    });
    connection->start(queue_);
    // Gives the listener a way to end this candidate; the closure also holds the connection
    // strongly.
    return [connection] { connection->cancel(); };
}

void DtlsPskListener::cancel() {
    listener_->cancel();
    auto queue = queue_;
    // handler_ belongs to queue_, so it is cleared there, or directly when start() has not yet set
    // a queue.
    auto forget = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handler_ = nullptr;
    };
    if (!queue || queue->isCurrent()) forget();
    else queue->async(forget);
}

}  // namespace tandrel
