/*
 * Moves encoded values over one TCP socket in both directions. The public connection forwards to a
 * shared Impl whose socket work runs on its serial io_ queue: open connects or adopts the socket,
 * connected starts the write and read loops, consume takes decoded values and deliver posts them
 * to the target queue. Callers on other threads share the flags, the handler and pending_ with
 * that queue, so lock_ guards them; the decoder and the read buffer belong to io_ once the link is
 * activated. A failure ends in one final error event, a cancel in silence. Set the handler before
 * activating, because an event that finds no handler is dropped.
 */
#include "platform/remotediscovery/RemoteWispPeerConnection.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <cerrno>

#include "platform/remotediscovery/RemoteWispPeerConnectionImpl.hpp"

namespace tandrel {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// Values a peer does not read pile up here; past this much, sending fails instead.
constexpr std::size_t kMaxPendingBytes = 8 * kRemoteWispMaxMessageSize;
}

// End of stream is tested first because it belongs to an asio category of its own and would
// otherwise fall through to EIO. A peer that closes is thus reported as ECONNRESET.
Error remoteWispSocketError(const std::error_code& ec) {
    if (ec == asio::error::eof) return posixError(ECONNRESET);
    // Codes in these categories are errno values and pass through unchanged, so a refused connect
    // stays ECONNREFUSED. Other categories number their errors differently, hence the plain EIO
    // below.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return posixError(ec.value());
    return posixError(EIO);
}

RemoteServiceConnection::RemoteServiceConnection(std::string serviceName, std::int64_t serviceVersion,
                                                 std::optional<asio::ip::tcp::endpoint> remote, QueuePtr handlerQueue)
    : serviceName_(std::move(serviceName)), serviceVersion_(serviceVersion), remote_(std::move(remote)),
      handlerQueue_(std::move(handlerQueue)) {}

std::optional<std::string> RemoteServiceConnection::copyRemoteAddress() const {
    if (!remote_) return std::nullopt;
    return remote_->address().to_string();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<RemoteWispPeerConnection::Impl> RemoteWispPeerConnection::Impl::outgoing(
    std::shared_ptr<RemoteServiceConnection> raw, Value hello, bool awaitAccept) {
    auto impl = std::make_shared<Impl>(std::move(raw));
    impl->outgoing_ = true;
    impl->awaitingAccept_ = awaitAccept;
    // Placed in pending_ before anyone can call sendFrame, so the hello is first on the wire even
    // if values are queued before activation.
    impl->pending_ = encodeRemoteWispFrame(hello);
    return impl;
}

// outgoing_ stays false, which makes open skip the connect step. The decoder may hold part of a
// frame, so it has to come along for the framing to stay in step.
std::shared_ptr<RemoteWispPeerConnection::Impl> RemoteWispPeerConnection::Impl::incoming(
    std::shared_ptr<RemoteServiceConnection> raw, asio::ip::tcp::socket socket, RemoteWispFrameDecoder received) {
    auto impl = std::make_shared<Impl>(std::move(raw));
    impl->socket_ = std::move(socket);
    impl->decoder_ = std::move(received);
    return impl;
}

RemoteWispPeerConnection::Impl::Impl(std::shared_ptr<RemoteServiceConnection> r)
    : raw(std::move(r)), io_(SerialQueue::create("remotewisp.io")), socket_(SerialQueue::ioContext()) {}

void RemoteWispPeerConnection::Impl::setTargetQueue(QueuePtr queue) {
    std::lock_guard<std::mutex> g(lock_);
    target_ = std::move(queue);
}

void RemoteWispPeerConnection::Impl::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    // After cancel has dropped the handler, storing a new one would keep its captures alive for no
    // event.
    if (!cancelled_) handler_ = std::move(handler);
}

void RemoteWispPeerConnection::Impl::activate() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (activated_ || cancelled_) return;
        activated_ = true;
    }
    io_->async([self = shared_from_this()] { self->open(); });
}

// Before the link is open, frames just gather in pending_ and connected flushes them.
void RemoteWispPeerConnection::Impl::sendFrame(Bytes frame) {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_ || ended_) throw posixError(ENOTCONN);
    // Counts waiting bytes alone. A batch being written has already been swapped out of pending_,
    // so a stalled peer can hold that batch plus a full pending_.
    if (pending_.size() + frame.size() > kMaxPendingBytes) throw posixError(ENOBUFS);
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    // With a write in flight nothing needs scheduling, since its completion calls writeMore again
    // and picks these bytes up.
    if (open_ && !writing_) io_->async([self = shared_from_this()] { self->writeMore(); });
}

void RemoteWispPeerConnection::Impl::cancel() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        // The handler may hold the connection's owner; let it go now.
        handler_ = nullptr;
        pending_.clear();
    }
    // The socket is closed on io_ because its other operations run there. Capturing self keeps the
    // Impl alive when the destructor of the owning connection made this call. Reads and writes cut
    // off by the close reach fail, but deliver stays silent once cancelled_ is set.
    io_->async([self = shared_from_this()] {
        std::error_code ignored;
        self->socket_.close(ignored);
    });
}

void RemoteWispPeerConnection::Impl::abort() {
    io_->async([self = shared_from_this()] { self->fail(posixError(ECONNABORTED)); });
}

void RemoteWispPeerConnection::Impl::open() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return;
    }
    if (!outgoing_) {
        connected();
        return;
    }
    const auto& remote = raw->remoteEndpoint();
    if (!remote) {
        fail(posixError(EDESTADDRREQ));
        return;
    }
    // The completion hops to io_, so the steps that follow run in order with sends, aborts and
    // closes.
    socket_.async_connect(*remote, [self = shared_from_this()](const std::error_code& ec) {
        self->io_->async([self, ec] {
            if (ec) self->fail(remoteWispSocketError(ec));
            else self->connected();
        });
    });
}

void RemoteWispPeerConnection::Impl::connected() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // A cancel or abort may have arrived while the connect was under way.
        if (cancelled_ || ended_) return;
        open_ = true;
    }
    std::error_code ignored;
    // Small frames go out without waiting for earlier ones to be acknowledged. Failure costs
    // latency at most, so it is ignored.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    writeMore();
    // Values that came with the hello are delivered before anything read later.
    consume();
    readMore();
}

// Keeps one async_write outstanding, as overlapping ones could interleave their bytes. Frames
// queued meanwhile go out together: three sends during a write become one following batch. The
// completion captures buffer because asio does not copy the data.
void RemoteWispPeerConnection::Impl::writeMore() {
    auto buffer = std::make_shared<Bytes>();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_ || writing_ || ended_ || cancelled_ || pending_.empty()) return;
        writing_ = true;
        buffer->swap(pending_);
    }
    asio::async_write(socket_, asio::buffer(*buffer), [self = shared_from_this(), buffer](const std::error_code& ec, std::size_t) {
        self->io_->async([self, ec] {
            {
                std::lock_guard<std::mutex> g(self->lock_);
                // Cleared before writeMore runs again, which would otherwise return at once and
                // leave pending_ unsent.
                self->writing_ = false;
            }
            if (ec) self->fail(remoteWispSocketError(ec));
            else self->writeMore();
        });
    });
}

void RemoteWispPeerConnection::Impl::readMore() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ended_ || cancelled_) return;
    }
    // The buffer can be reused because the next read starts after consume has finished with the
    // previous bytes.
    readBuffer_.resize(kReadChunk);
    socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
        self->io_->async([self, ec, n] {
            if (ec) {
                self->fail(remoteWispSocketError(ec));
                return;
            }
            self->decoder_.append(ByteView(self->readBuffer_.data(), n));
            self->consume();
            self->readMore();
        });
    });
}

void RemoteWispPeerConnection::Impl::consume() {
    while (auto next = decoder_.next()) {
        if (decoder_.failed()) {
            fail(next->error());
            return;
        }
        // The first item of an awaiting link is the answer to the hello and is not passed to the
        // handler. {"k": "accepted"} is swallowed and the loop goes on; another kind, such as
        // "refused", or an item that failed to decode ends the link with ECONNREFUSED.
        if (awaitingAccept_) {
            awaitingAccept_ = false;
            const auto* value = next->ok() ? &next->value() : nullptr;
            if (!value || remoteWispMessageKind(*value) != "accepted") {
                fail(posixError(ECONNREFUSED));
                return;
            }
            continue;
        }
        deliver(std::move(*next), false);
    }
}

void RemoteWispPeerConnection::Impl::fail(Error error) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The first error wins. Closing the socket below makes outstanding operations complete
        // with errors of their own, which come back here and stop.
        if (ended_) return;
        ended_ = true;
        pending_.clear();
    }
    std::error_code ignored;
    socket_.close(ignored);
    deliver(std::move(error), true);
}

void RemoteWispPeerConnection::Impl::deliver(Result<Value> event, bool final) {
    QueuePtr queue;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return;
        // The queue is chosen when the event is posted, the handler when it runs. With neither a
        // target nor a queue on the raw connection, the event is dropped.
        queue = target_ ? target_ : raw->handlerQueue();
    }
    if (!queue) return;
    queue->async([weak = weak_from_this(), event = std::move(event), final]() mutable {
        auto self = weak.lock();
        if (!self) return;
        EventHandler handler;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            // Checked again because cancel may have come between posting and running.
            if (self->cancelled_) return;
            handler = self->handler_;
            // Nothing follows the final error, so whatever the handler holds can go.
            if (final) self->handler_ = nullptr;
        }
        // Called from a copy and outside lock_, so the handler can call send or cancel on this
        // connection without deadlocking.
        if (handler) handler(std::move(event));
    });
}

// ---------------------------------------------------------------------------------------------

RemoteWispPeerConnection::RemoteWispPeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Outstanding operations hold the Impl, so dropping impl_ alone would leave the socket open.
// Cancelling ends them and lets the Impl go.
RemoteWispPeerConnection::~RemoteWispPeerConnection() { impl_->cancel(); }

void RemoteWispPeerConnection::setTargetQueue(QueuePtr queue) { impl_->setTargetQueue(std::move(queue)); }
void RemoteWispPeerConnection::setEventHandler(EventHandler handler) { impl_->setEventHandler(std::move(handler)); }
void RemoteWispPeerConnection::activate() { impl_->activate(); }
void RemoteWispPeerConnection::send(const Value& value) { impl_->sendFrame(encodeRemoteWispFrame(value)); }
void RemoteWispPeerConnection::cancel() { impl_->cancel(); }

void RemoteWispPeerConnection::withUnsafeUnderlyingConnection(
    const std::function<void(const RemoteServiceConnection&)>& body) const {
    body(*impl_->raw);
}

std::shared_ptr<RemoteWispPeerConnection> RemoteWispConnection::unsafePeer(std::shared_ptr<RemoteServiceConnection> from) {
    // Built before `from` is moved into the connection.
    Value hello = {{"k", "connect"}, {"service", from->serviceName()}};
    return std::shared_ptr<RemoteWispPeerConnection>(
        new RemoteWispPeerConnection(RemoteWispPeerConnection::Impl::outgoing(std::move(from), std::move(hello), true)));
}

}  // namespace tandrel
