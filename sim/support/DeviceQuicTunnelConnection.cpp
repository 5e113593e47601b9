/*
 * Runs the two halves of a tunnel side by side and reports them as one. start() sets handlers on
 * the connection: the host's stream becomes control_, while packets_ comes from create() or from
 * the datagram stream taken once the connection is ready. Each half raises its flag and calls
 * readyIfComplete(), which joins them in path_ and reports ready. A half that stops, or a
 * connection that fails, leads to stop(). The callbacks hold weak references, so a late one does
 * not keep the tunnel alive.
 */
#include "DeviceQuicTunnelConnection.hpp"

#include "tunnel/TunnelErrors.hpp"

namespace tandrel::sim {

std::shared_ptr<DeviceQuicTunnelConnection> DeviceQuicTunnelConnection::create(std::string id, std::shared_ptr<QuicConnection> c,
                                                                               std::shared_ptr<UDPTunnelConnection> udp) {
    // The datagrams keep to what the QUIC connection confirmed of the path they share.
    if (udp && c) udp->stream()->followPathSize(c->pathSize());
    // The constructor is private, so make_shared cannot reach it. The object must still be owned
    // by a shared_ptr, since start() relies on weak_from_this().
    return std::shared_ptr<DeviceQuicTunnelConnection>(new DeviceQuicTunnelConnection(std::move(id), std::move(c), std::move(udp)));
}

void DeviceQuicTunnelConnection::startPackets() {
    std::weak_ptr<DeviceQuicTunnelConnection> weak = weak_from_this();
    packets_->start(queue_, [weak](TunnelConnectionState s) {
        auto self = weak.lock();
        if (!self) return;
        if (s == TunnelConnectionState::stopped) return self->stop();
        self->datagramsReady_ = true;
        self->readyIfComplete();
    });
}

void DeviceQuicTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    queue_ = queue;
    handler_ = std::move(handler);
    std::weak_ptr<DeviceQuicTunnelConnection> weak = weak_from_this();
    // May hear the same state twice, from the connection and from the queued call below: a second
    // ready returns at packets_, and a second stop at stopped_.
    auto changed = [weak](NetConnection::State state, const std::optional<Error>&) {
        auto self = weak.lock();
        if (!self) return;
        if (state == NetConnection::State::failed || state == NetConnection::State::cancelled) return self->stop();
        if (state != NetConnection::State::ready || self->packets_) return;
        QuicOptions options = self->connection_->options();
        options.datagram = true;
        self->datagrams_ = self->connection_->extractStream(options);
        if (!self->datagrams_) return self->stop();
        self->packets_ = UDPTunnelConnection::create(self->id_, self->datagrams_);
        self->startPackets();
    };
    connection_->setStateUpdateHandler(changed);
    connection_->setNewStreamHandler([weak](std::shared_ptr<QuicStream> stream) {
        auto self = weak.lock();
        // The host opens one stream for the handshake; any other is refused.
        if (!self || self->control_) return stream->cancel();
        self->control_ = QUICStreamTunnelConnection::create(self->id_, std::move(stream));
        self->control_->start(self->queue_, [weak](TunnelConnectionState s) {
            auto self = weak.lock();
            if (!self) return;
            if (s == TunnelConnectionState::stopped) return self->stop();
            self->controlReady_ = true;
            self->readyIfComplete();
        });
    });
    connection_->start(queue);
    // Its listener started it, and handed it on once its handshake completed: where it stands
    // is told here, once.
    if (auto state = connection_->state(); state != NetConnection::State::setup && state != NetConnection::State::preparing)
        queue->async([changed, state, error = connection_->error()] { changed(state, error); });
    // A UDP connection given to create() needs no datagram stream and starts here; otherwise
    // changed makes packets_ and starts it.
    if (packets_) startPackets();
}

void DeviceQuicTunnelConnection::readyIfComplete() {
    if (stopped_ || reportedReady_ || !controlReady_ || !datagramsReady_) return;
    reportedReady_ = true;
    // Built before ready is queued, so a handler that sends at once finds path_. The handler is
    // copied below, not moved, because stop() needs it later.
    path_ = DatagramTunnelPacketPath::create(packets_, control_);
    queue_->async([handler = handler_] { handler(TunnelConnectionState::ready); });
}

void DeviceQuicTunnelConnection::stop() {
    if (stopped_) return;
    // Set before the cancels, so that a half reporting stopped in answer returns at the check
    // above. Without a start() there is no handler_, and the null queue_ is not touched.
    stopped_ = true;
    connection_->cancel();
    if (control_) control_->cancel();
    if (packets_) packets_->cancel();
    if (handler_) queue_->async([handler = std::move(handler_)] { handler(TunnelConnectionState::stopped); });
    handler_ = nullptr;
}

void DeviceQuicTunnelConnection::cancel() { stop(); }

std::optional<std::uint16_t> DeviceQuicTunnelConnection::maxSupportedMTU() const {
    return packets_ ? packets_->maxSupportedMTU() : std::nullopt;
}

std::optional<std::size_t> DeviceQuicTunnelConnection::packetSizeLimit() const {
    return path_ ? path_->packetSizeLimit() : std::nullopt;
}

void DeviceQuicTunnelConnection::send(std::vector<TunnelPacket> packets, SendCompletion completion) {
    // Packets need both halves: before ready and after stop the completion gets ECANCELED at once,
    // on the caller's thread.
    if (!path_ || stopped_) return completion(posixError(ECANCELED));
    path_->send(std::move(packets), std::move(completion));
}

void DeviceQuicTunnelConnection::receivePackets(PacketsCompletion completion) {
    if (!path_ || stopped_) return completion(posixError(ECANCELED));
    path_->receivePackets(std::move(completion));
}

void DeviceQuicTunnelConnection::send(const TunnelMessage& message, SendCompletion completion) {
    // Needs only the host's stream, not path_, so handshake messages can pass before ready is
    // reported.
    if (!control_ || stopped_) return completion(posixError(ECANCELED));
    control_->send(message, std::move(completion));
}

void DeviceQuicTunnelConnection::receiveControlMessage(MessageCompletion completion) {
    if (!control_ || stopped_) return completion(posixError(ECANCELED));
    control_->receiveControlMessage(std::move(completion));
}

}  // namespace tandrel::sim
