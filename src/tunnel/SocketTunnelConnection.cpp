/*
 * Carries the tunnel's byte stream over a connected socket through an IOChannel. Sends and
 * receives are counted while in hand, and their completions run on the queue, where the count and
 * the close flags are kept. A cancel only asks for the close, which happens when the count reaches
 * zero; without a cancel the destructor closes the channel.
 */
#include "tunnel/SocketTunnelConnection.hpp"

#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

const Logger& socketTunnelLog() {
    static const Logger l(kLogSubsystem, "tunnelconnection");
    return l;
}

}  // namespace

std::shared_ptr<SocketTunnelConnection> SocketTunnelConnection::create(UniqueFd socket, QueuePtr queue,
                                                                       std::optional<std::string> logPrefix) {
    // The descriptor number has to be read before the socket is moved into the channel below.
    std::string prefix = logPrefix ? *logPrefix : "socket " + std::to_string(socket.get());
    return std::shared_ptr<SocketTunnelConnection>(
        new SocketTunnelConnection(IOChannel::create(std::move(socket)), std::move(queue), "SocketTunnelConnection (" + prefix + ")"));
}

SocketTunnelConnection::SocketTunnelConnection(std::shared_ptr<IOChannel> io, QueuePtr queue, std::string logPrefix)
    : io_(std::move(io)), queue_(std::move(queue)), logPrefix_(std::move(logPrefix)) {}

SocketTunnelConnection::~SocketTunnelConnection() {
    // Operations in hand hold the connection, so none is left here.
    socketTunnelLog().info("%s: closing IO on deinit", logPrefix_);
    if (!closed_) closeChannel();
}

void SocketTunnelConnection::closeChannel() {
    // Set whatever the outcome, so a close that failed is not tried a second time.
    closed_ = true;
    // The descriptor is gone either way; a failure is only reported.
    if (int code = io_->close(); code != 0)
        socketTunnelLog().error("%s: IO cleanup error: %d, %s", logPrefix_, code, posixError(code).description());
    else
        socketTunnelLog().info("%s: IO cleanup done", logPrefix_);
}

void SocketTunnelConnection::sendContent(ByteView content, SendCompletion completion) {
    // Counted before the channel gets the work, so a cancel cannot take the connection for idle.
    // The captured self keeps the object alive until the completion has run.
    ++inFlight_;
    auto self = std::static_pointer_cast<SocketTunnelConnection>(shared_from_this());
    io_->write(Bytes(content.begin(), content.end()), queue_, [self, completion = std::move(completion)](std::optional<Error> e) {
        // The count drops before the caller hears of it, so a requested close is not put off by a
        // new operation the completion starts.
        self->finished();
        completion(std::move(e));
    });
}

void SocketTunnelConnection::receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) {
    ++inFlight_;
    auto self = std::static_pointer_cast<SocketTunnelConnection>(shared_from_this());
    io_->read(minLength, maxLength, queue_, [self, completion = std::move(completion)](Result<Bytes> r) {
        self->finished();
        completion(std::move(r));
    });
}

void SocketTunnelConnection::finished() {
    --inFlight_;
    closeIfIdle();
}

void SocketTunnelConnection::closeIfIdle() {
    // With a read and a write in hand, a cancel leaves the channel open at 2 and at 1; the second
    // completion brings 0 and closes it.
    if (!closeRequested_ || closed_ || inFlight_ > 0) return;
    closeChannel();
}

void SocketTunnelConnection::cancel() {
    socketTunnelLog().info("%s: closing IO on cancel()", logPrefix_);
    closeRequested_ = true;
    closeIfIdle();
}

void SocketTunnelConnection::start(QueuePtr, StateHandler) {
    socketTunnelLog().error("%s: starting a QUIC based socket connection", logPrefix_);
}

void SocketTunnelConnection::receiveDatagram(ReceiveCompletion completion) {
    socketTunnelLog().error("%s: receiving a datagram socket connection", logPrefix_);
    // The refusal goes through the queue, so the completion never runs inside the caller's own
    // call.
    queue_->async([completion = std::move(completion)] {
        completion(TandrelError::unimplemented("A socket tunnel connection carries no datagrams"));
    });
}

}  // namespace tandrel
