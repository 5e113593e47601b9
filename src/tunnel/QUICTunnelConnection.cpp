/*
 * Runs a tunnel over one QUIC connection, with control messages on a bidirectional stream and
 * packets on a datagram leg, which is either the connection's own datagram flow or a separate UDP
 * tunnel connection. Starting the connection leads, once it is ready, to the extraction of its
 * streams. Each leg that comes up reports to markReady, and the second one makes the tunnel ready
 * and builds the packet path that joins both. Failures of the connection or of a leg end in
 * cancel(), which empties the shared members and reports stopped once. The handlers are started on
 * one queue, and the state has no lock of its own.
 */
#include "tunnel/QUICTunnelConnection.hpp"

#include "platform/crypto/Random.hpp"
#include "shared/net/NetworkConnectionReceive.hpp"
#include "tunnel/TCPTunnelConnection.hpp"
#include "tunnel/TunnelConnectionStates.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kInitialDatagramLength = 1024;
// The answer of maxSupportedMTU when no leg can give a size. 1280 is the smallest link MTU that
// IPv6 permits.
constexpr std::uint16_t kDefaultMTU = 1280;

std::string describe(const std::optional<Error>& error) { return error ? error->description() : std::string("nil"); }

// A packet operation that failed once the QUIC connection had failed reports why it failed: what
// was queued learns only that it was given up.
std::optional<Error> causeOf(const std::weak_ptr<QuicConnection>& group, std::optional<Error> error) {
    // The connection is looked up only when there is an error, so a success passes straight
    // through. If the connection is gone, has not failed or recorded no error, the operation's own
    // error stands.
    auto g = error ? group.lock() : nullptr;
    if (g && g->state() == NetConnection::State::failed)
        if (auto cause = g->error()) return cause;
    return error;
}

}  // namespace

std::shared_ptr<QUICStreamTunnelConnection> QUICStreamTunnelConnection::create(std::string id, std::shared_ptr<QuicStream> stream) {
    return std::shared_ptr<QUICStreamTunnelConnection>(new QUICStreamTunnelConnection(std::move(id), std::move(stream)));
}

std::optional<std::string> QUICStreamTunnelConnection::physicalInterfaceName() const {
    return tunnelPhysicalInterfaceName(stream_->currentPath(), id_);
}

void QUICStreamTunnelConnection::sendContent(ByteView content, SendCompletion completion) {
    // The content is a view of bytes the caller owns, so the stream is given a copy that no longer
    // depends on them.
    stream_->send(Bytes(content.begin(), content.end()), std::move(completion));
}

void QUICStreamTunnelConnection::receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) {
    // Negative lengths become 0 before the cast, since -1 turned into a size_t would ask for the
    // largest possible count.
    auto min = static_cast<std::size_t>(std::max<std::int64_t>(minLength, 0));
    auto max = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
    // The callback keeps min because turning its three values into one result takes the requested
    // minimum too.
    stream_->receive(min, max, [min, completion = std::move(completion)](std::optional<Bytes> content, bool isComplete,
                                                                         std::optional<Error> error) {
        completion(networkConnectionReceiveResult(std::move(content), isComplete, std::move(error), min));
    });
}

void QUICStreamTunnelConnection::cancel() { stream_->cancel(); }

void QUICStreamTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    startReportingTunnelStates(weak_from_this(), stream_, id_, std::move(queue), std::move(handler), &stopError_);
}

std::shared_ptr<QUICTunnelConnection> QUICTunnelConnection::create(std::string id, std::shared_ptr<QuicConnection> group,
                                                                   QuicOptions options, std::shared_ptr<UDPTunnelConnection> udpStream) {
    return std::shared_ptr<QUICTunnelConnection>(
        new QUICTunnelConnection(std::move(id), std::move(group), std::move(options), std::move(udpStream)));
}

// isUsingUDP_ is read from the udpStream parameter before that is moved from, which holds because
// members are initialised in declaration order and isUsingUDP_ is declared ahead of udpStream_. It
// stays true after cancel() has dropped the UDP leg, so later packet calls still know which mode
// the tunnel was in.
QUICTunnelConnection::QUICTunnelConnection(std::string id, std::shared_ptr<QuicConnection> group, QuicOptions options,
                                           std::shared_ptr<UDPTunnelConnection> udpStream)
    : id_(std::move(id)), isUsingUDP_(udpStream != nullptr), group_(std::move(group)), options_(std::move(options)),
      udpStream_(std::move(udpStream)) {
    // Both legs reach the same host over the same path: the datagrams keep to what the QUIC
    // connection confirmed of it.
    if (udpStream_ && group_) udpStream_->stream()->followPathSize(group_->pathSize());
}

// Sets all handlers first and starts the connection and the UDP leg last, so that no early state
// change goes unseen. The queue is kept because the streams extracted later are started on it as
// well.
void QUICTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    queue_ = queue;
    // The caller's handler runs as its own task on the queue, not inside report(). It may
    // therefore call back into the tunnel, even cancel it, without meeting a half-finished step.
    stateChangeHandler_ = [queue, handler = std::move(handler)](TunnelConnectionState s) { queue->async([handler, s] { handler(s); }); };
    std::weak_ptr<QUICTunnelConnection> weak = weak_from_this();
    // The tunnel owns the connection and the connection holds this handler: strong references here
    // would keep both alive in a circle.
    std::weak_ptr<QuicConnection> weakGroup = group_;
    group_->setStateUpdateHandler([weak, weakGroup, queue](NetConnection::State state, const std::optional<Error>& error) {
        auto self = weak.lock();
        auto group = weakGroup.lock();
        if (!self || !group) return;
        const Logger& log = tunnelConnectionLogger();
        switch (state) {
            case NetConnection::State::setup:
            case NetConnection::State::preparing: log.info("%{public}s: Group tunnel connection setup", self->id_); break;
            case NetConnection::State::waiting:
                log.info("%{public}s: Group tunnel connection waiting, error: %s", self->id_, describe(error));
                break;
            case NetConnection::State::ready:
                // The control stream is needed in both modes. The datagram flow is extracted only
                // when no UDP leg takes its place.
                self->extractStream(false);
                if (!self->isUsingUDP_) self->extractStream(true);
                break;
            case NetConnection::State::failed:
                log.error("%{public}s: Group tunnel connection failed, error: %s", self->id_, describe(error));
                // The first error wins, so a cause recorded earlier is not replaced by its
                // consequences. It is stored before cancel() because that sends out the stopped
                // report.
                if (!self->stopError_) self->stopError_ = error;
                self->cancel();
                break;
            case NetConnection::State::cancelled:
                log.info("%{public}s: Group tunnel connection cancelled", self->id_);
                // This is also reached as the echo of the tunnel's own cancel(). The second pass
                // finds the members empty and the handler gone, so stopped is not reported twice.
                self->cancel();
                break;
        }
    });
    // The device opens no stream: each one it does is refused at once, and the first one logged.
    group_->setNewStreamHandler([weak](std::shared_ptr<QuicStream> stream) {
        // The refusal comes before the lookup of the tunnel, so a stream is turned away even when
        // the tunnel is already gone.
        stream->cancel();
        auto self = weak.lock();
        if (self && !std::exchange(self->unexpectedStreamLogged_, true))
            tunnelConnectionLogger().error("%{public}s: Unexpected stream received", self->id_);
    });
    group_->start(queue);
    if (udpStream_) {
        udpStream_->start(queue, [weak](TunnelConnectionState s) {
            auto self = weak.lock();
            if (!self) return;
            if (s == TunnelConnectionState::ready) {
                tunnelConnectionLogger().info("%{public}s: UDP tunnel connection is ready", self->id_);
                // A ready report can still arrive after cancel() has dropped the leg.
                if (!self->udpStream_) return;
                self->sendInitialDatagram(*self->udpStream_->stream());
                // Only a ready packet path knows its datagram size, which the tunnel's MTU
                // is made of: the tunnel is ready once both paths are.
                self->markReady(true);
                self->report();
            } else {
                tunnelConnectionLogger().info("%{public}s: UDP tunnel connection has stopped", self->id_);
                // The error has to be read before cancel(), which drops udpStream_ and with it the
                // way to ask for it.
                if (!self->stopError_ && self->udpStream_) self->stopError_ = self->udpStream_->stopError();
                self->cancel();
            }
        });
    }
}

void QUICTunnelConnection::extractStream(bool datagram) {
    // The same options object serves each extraction, so the flag is set anew every time and must
    // not be taken from the previous call.
    options_.datagram = datagram;
    auto stream = group_ ? group_->extractStream(options_) : nullptr;
    if (!stream) {
        tunnelConnectionLogger().error("%{public}s: Can't extract a stream from the group connection", id_);
        // A tunnel with one leg can't become ready, so a failed extraction ends the whole tunnel.
        cancel();
        return;
    }
    startExtractedStream(stream, datagram);
}

// Until a stream is ready no member of the tunnel refers to it, which is why the handlers capture
// the stream itself and pass it on. The tunnel is captured weakly, and its handlers do nothing
// once it is gone. Both are set before the stream starts.
void QUICTunnelConnection::startExtractedStream(const std::shared_ptr<QuicStream>& stream, bool datagram) {
    std::weak_ptr<QUICTunnelConnection> weak = weak_from_this();
    stream->setStateUpdateHandler([weak, datagram, stream](NetConnection::State state, const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->streamStateChanged(stream, datagram, state, error);
    });
    stream->setViabilityUpdateHandler([weak, stream](bool viable) {
        auto self = weak.lock();
        if (!self || viable) return;
        tunnelConnectionLogger().error("%{public}s: Cancelling tunnel connection as it is no longer viable", self->id_);
        // The stream is cancelled by itself because cancel() reaches only the streams stored in
        // members, and this one may not have got that far.
        stream->cancel();
        self->cancel();
    });
    stream->start(queue_);
}

// Takes one stream's state into the tunnel. Only ready goes past the switch: waiting counts as an
// end here, as failed and cancelled do, whereas the QUIC connection itself may wait and is merely
// logged.
void QUICTunnelConnection::streamStateChanged(const std::shared_ptr<QuicStream>& stream, bool d, NetConnection::State state,
                                              const std::optional<Error>& error) {
    const Logger& log = tunnelConnectionLogger();
    switch (state) {
        case NetConnection::State::setup:
        case NetConnection::State::preparing:
            log.info("%{public}s: Tunnel stream (datagram=%{bool}d) connection setup", id_, d);
            return;
        case NetConnection::State::waiting:
            log.info("%{public}s: Tunnel stream (datagram=%{bool}d) connection waiting, error: %s", id_, d, describe(error));
            stream->cancel();
            return cancel();
        case NetConnection::State::failed:
            log.error("%{public}s: Tunnel stream (datagram=%{bool}d) connection failed, error: %s", id_, d, describe(error));
            stream->cancel();
            return cancel();
        case NetConnection::State::cancelled:
            log.info("%{public}s: Tunnel stream (datagram=%{bool}d) connection cancelled", id_, d);
            stream->cancel();
            return cancel();
        case NetConnection::State::ready: break;
    }
    log.info("%{public}s: Tunnel stream (datagram=%{bool}d) connection established", id_, d);
    // A ready that arrives after cancel() must stop here, or it would fill again the members that
    // cancel() emptied.
    if (state_.phase == State::Phase::cancelled) return;
    log.info("%{public}s: Tunnel stream setting keepalive on", id_);
    // Keepalive belongs to the connection, not the stream, so the second stream to come up just
    // repeats the same setting.
    stream->connection()->setKeepAlive(true);
    // With a UDP leg only the control stream is ever extracted, so the datagram flag needs no
    // look.
    if (isUsingUDP_) {
        nonDatagramStream_ = QUICStreamTunnelConnection::create(id_, stream);
        markReady(false);
        report();
    } else if (d) {
        // The flow is kept in two forms: the bare stream answers for path and link size and is
        // what cancel() ends, while the wrapper carries packets.
        datagramStream_ = stream;
        datagramTunnel_ = UDPTunnelConnection::create(id_, stream);
        sendInitialDatagram(*stream);
        markReady(true);
        report();
    } else {
        nonDatagramStream_ = QUICStreamTunnelConnection::create(id_, stream);
        markReady(false);
        report();
    }
}

// Joins the two legs, whichever comes first. If the stream is up first, only
// nonDatagramStreamReady is set; markReady(true) then finds it and moves the phase to ready. The
// same side reported twice changes nothing, and once the phase is ready or cancelled the call is
// ignored.
void QUICTunnelConnection::markReady(bool datagramSide) {
    if (state_.phase != State::Phase::waitingForStreamBringup) return;
    bool other = datagramSide ? state_.nonDatagramStreamReady : state_.datagramStreamReady;
    if (other) {
        state_ = State{State::Phase::ready, false, false};
        auto datagrams = isUsingUDP_ ? udpStream_ : datagramTunnel_;
        // Callers store their leg before calling markReady, since this is the only place where the
        // packet path is built and it needs both.
        if (datagrams && nonDatagramStream_) packetPath_ = DatagramTunnelPacketPath::create(datagrams, nonDatagramStream_);
    } else {
        state_.datagramStreamReady = datagramSide;
        state_.nonDatagramStreamReady = !datagramSide;
    }
}

// Tells the caller about the current phase, and is called after each step that may have changed
// it. While a leg is still missing it does nothing, and before start() there is no handler to
// call.
void QUICTunnelConnection::report() {
    if (state_.phase == State::Phase::ready && stateChangeHandler_) {
        // ready goes out once: the later bring-up steps of the same connection report nothing.
        stateChangeHandler_(TunnelConnectionState::ready);
        auto handler = stateChangeHandler_;
        stateChangeHandler_ = [handler](TunnelConnectionState s) {
            if (s == TunnelConnectionState::stopped) handler(s);
        };
    } else if (state_.phase == State::Phase::cancelled && stateChangeHandler_) {
        // The handler is moved out before it is called, so any later cancel() finds none and stays
        // silent.
        auto handler = std::move(stateChangeHandler_);
        stateChangeHandler_ = nullptr;
        handler(TunnelConnectionState::stopped);
    }
}

// Sends one datagram of random bytes over a leg that has just come up. The outcome is only logged:
// a failure here does not stop the tunnel.
void QUICTunnelConnection::sendInitialDatagram(DatagramConnection& connection) {
    auto bytes = std::make_shared<Bytes>(randomBytes(kInitialDatagramLength));
    std::weak_ptr<QUICTunnelConnection> weak = weak_from_this();
    // The connection gets only a view, so the completion shares ownership of the bytes and keeps
    // them alive until the send is over.
    connection.sendDatagrams({ByteView(*bytes)}, [weak, bytes](int errorNumber) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Error> error;
        if (errorNumber) error = posixError(errorNumber);
        tunnelConnectionLogger().info("%{public}s: Tunnel datagram stream initial send completed with error %s", self->id_, describe(error));
    });
}

// The callers have already tried the packet path and the UDP leg. In UDP mode that means the leg
// is gone, hence an error without further checks; otherwise an empty result promises that
// datagramTunnel_ can be used.
std::optional<Error> QUICTunnelConnection::missingPacketTarget(bool sending) const {
    std::string message;
    if (isUsingUDP_)
        message = sending ? "Tunnel stream trying to send packets on a nil udp and non-datagram stream"
                          : "Tunnel stream trying to receive packets on a nil udp and a non-datagram stream";
    else if (!datagramTunnel_)
        message = sending ? "Tunnel stream trying to send packets on a nil datagram stream"
                          : "Tunnel stream trying to receive packets on a nil datagram stream";
    else
        return std::nullopt;
    tunnelConnectionLogger().error("%{public}s: " + message, id_);
    return withDetail(TandrelError::tunnelError(), message);
}

// Picks the best route there is: the joined packet path once both legs are ready, before that the
// datagram leg alone. The connection is held weakly in the completion, so a pending send does not
// keep it alive.
void QUICTunnelConnection::send(std::vector<TunnelPacket> packets, SendCompletion completion) {
    SendCompletion done = [group = std::weak_ptr<QuicConnection>(group_), completion = std::move(completion)](std::optional<Error> e) {
        completion(causeOf(group, std::move(e)));
    };
    if (packetPath_) return packetPath_->send(std::move(packets), std::move(done));
    if (udpStream_ && isUsingUDP_) return udpStream_->send(std::move(packets), std::move(done));
    if (auto error = missingPacketTarget(true)) return done(error);
    datagramTunnel_->send(std::move(packets), std::move(done));
}

void QUICTunnelConnection::receivePackets(PacketsCompletion completion) {
    PacketsCompletion done = [group = std::weak_ptr<QuicConnection>(group_),
                              completion = std::move(completion)](Result<std::vector<TunnelPacket>> result) {
        if (result.ok()) return completion(std::move(result));
        // causeOf returns an error whenever it is given one, so there is a value to dereference.
        completion(*causeOf(group, result.error()));
    };
    if (packetPath_) return packetPath_->receivePackets(std::move(done));
    if (udpStream_ && isUsingUDP_) return udpStream_->receivePackets(std::move(done));
    if (auto error = missingPacketTarget(false)) return done(*error);
    datagramTunnel_->receivePackets(std::move(done));
}

void QUICTunnelConnection::send(const TunnelMessage& controlMessage, SendCompletion completion) {
    // Control messages don't wait for the tunnel to be ready, only for the stream to be up. Before
    // that, and after cancel(), the completion gets its error within this very call.
    if (nonDatagramStream_) return nonDatagramStream_->send(controlMessage, std::move(completion));
    completion(withDetail(TandrelError::tunnelError(), "Tunnel stream trying to send a control message on a nil stream"));
}

void QUICTunnelConnection::receiveControlMessage(MessageCompletion completion) {
    if (nonDatagramStream_) return nonDatagramStream_->receiveControlMessage(std::move(completion));
    completion(withDetail(TandrelError::tunnelError(), "Tunnel stream trying to receive a control message on a nil stream"));
}

// Ends the tunnel, and may be called repeatedly. The transports are cancelled while the members
// still refer to them, then dropped. group_ is kept, since packet operations still ask it why it
// failed. The phase is set before report(), which reads it.
void QUICTunnelConnection::cancel() {
    if (group_) group_->cancel();
    if (nonDatagramStream_) nonDatagramStream_->stream()->cancel();
    if (datagramStream_) datagramStream_->cancel();
    if (udpStream_) udpStream_->cancel();
    nonDatagramStream_.reset();
    datagramStream_.reset();
    datagramTunnel_.reset();
    udpStream_.reset();
    packetPath_.reset();
    state_ = State{State::Phase::cancelled, false, false};
    report();
}

std::optional<std::size_t> QUICTunnelConnection::packetSizeLimit() const {
    // There is no limit to give until both legs are ready, nor after cancel().
    return packetPath_ ? packetPath_->packetSizeLimit() : std::nullopt;
}

std::optional<std::uint16_t> QUICTunnelConnection::maxSupportedMTU() const {
    // The most the search of the path can confirm on this link: until it has, or where the path
    // is narrower, larger packets take the stream or are answered with packet-too-big.
    if (datagramStream_) {
        // The cap comes before the narrowing: 70000 would otherwise wrap round to 4464, while with
        // it the result is 65535.
        auto size = static_cast<std::uint16_t>(std::min<std::size_t>(datagramStream_->linkDatagramSize(), 0xFFFF));
        tunnelConnectionLogger().info("%{public}s: Tunnel MTU datagaram = %ld", id_, static_cast<long>(size));
        return size == 0 ? kDefaultMTU : size;
    }
    if (udpStream_) return udpStream_->maxSupportedMTU();
    return kDefaultMTU;
}

std::optional<std::string> QUICTunnelConnection::physicalInterfaceName() const {
    // The path is asked of whichever datagram leg is in use. With neither, before bring-up or
    // after cancel(), there is no interface to name.
    if (datagramStream_) return tunnelPhysicalInterfaceName(datagramStream_->currentPath(), id_);
    if (udpStream_) return udpStream_->physicalInterfaceName();
    tunnelConnectionLogger().fault("Tunnel connection path is nil");
    return std::nullopt;
}

}  // namespace tandrel
