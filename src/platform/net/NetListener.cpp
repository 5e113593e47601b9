/*
 * Opens a listening TCP socket and turns what it accepts into unstarted NetConnections for a
 * handler. The socket already listens when create() returns, so peers can wait in the kernel's
 * backlog until start() begins the accept loop. An accept completes on an I/O thread and moves to
 * the listener's queue, where cancellation, the per-address caps and the backoff are dealt with.
 * The next accept is armed there once the last one is handled, which keeps a single accept
 * outstanding.
 */
#include "platform/net/NetListener.hpp"

#include <sys/socket.h>

#include <cstring>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& listenLog() {
    static const Logger l(kLogSubsystem, "netconnection");
    return l;
}

// The listeners face the network: no one address may hold more than a share of them.
constexpr ConnectionCaps::Limits kLimits{256, 32};

}  // namespace

Result<std::shared_ptr<NetListener>> NetListener::create(const NetHostPort& local, NetParameters parameters) {
    auto ss = NetEndpoint(local).socketAddress();
    // A host name or a DNS-SD service has no socket address and ends here with EINVAL; names are
    // not resolved for listening.
    if (!ss) return posixError(EINVAL);
    asio::ip::tcp::endpoint ep;
    // The endpoint takes its protocol from the family field copied here, so this must come before
    // open().
    std::memcpy(ep.data(), &*ss, ss->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    asio::ip::tcp::acceptor acceptor(SerialQueue::ioContext());
    std::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure. Address
    // reuse has to be set before bind() to have an effect on it.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        listenLog().error("Unable to listen on %s: %{public}s", NetEndpoint(local).description(), ec.message());
        return posixError(ec.value());
    }
    return std::shared_ptr<NetListener>(new NetListener(std::move(acceptor), std::move(parameters)));
}

NetListener::NetListener(asio::ip::tcp::acceptor acceptor, NetParameters parameters)
    : acceptor_(std::move(acceptor)), parameters_(std::move(parameters)), caps_(kLimits) {
    std::error_code ec;
    // Asks the socket rather than the caller, because a requested port 0 has become a real one by
    // now. If the query fails, port_ is 0.
    port_ = acceptor_.local_endpoint(ec).port();
}

NetListener::~NetListener() {
    std::error_code ec;
    acceptor_.close(ec);
}

void NetListener::start(QueuePtr queue, NewConnectionHandler handler) {
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->acceptNext();
    });
}

// Before start() there is no queue and no accept in flight, so the work runs in place; cancelled_
// then makes a later start() accept nothing.
void NetListener::cancel() {
    auto work = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->cancelled_ = true;
        if (self->backoffTimer_) self->backoffTimer_->cancel();
        std::error_code ec;
        self->acceptor_.close(ec);
    };
    if (!queue_ || queue_->isCurrent()) work();
    else queue_->async(work);
}

void NetListener::acceptNext() {
    if (cancelled_) return;
    acceptor_.async_accept([weak = weak_from_this()](const std::error_code& ec, asio::ip::tcp::socket socket) {
        auto me = weak.lock();
        if (!me) return;
        // The move-only socket goes into a shared_ptr so that the queued closure can be copied. If
        // the listener is gone by then, dropping the last reference closes the socket.
        auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        me->queue_->async([weak, ec, s] {
            auto me = weak.lock();
            if (!me) return;
            if (me->cancelled_) return;
            if (ec == asio::error::operation_aborted) return;
            if (ec && AcceptBackoff::isResourceExhaustion(ec.value())) {
                // The connection waits in the backlog; trying again at once would only spin.
                auto delay = me->backoff_.failed(listenLog(), "Listener on port " + std::to_string(me->port_), ec.value());
                me->backoffTimer_ = me->queue_->after(delay, [weak] {
                    if (auto again = weak.lock()) again->acceptNext();
                });
                return;
            }
            if (ec) {
                me->refusedLog_.error(listenLog(), "accept", "Accept failed: %{public}s", ec.message());
            } else {
                me->backoff_.succeeded(listenLog(), "Listener on port " + std::to_string(me->port_));
                // The limits and the handler run before the next accept is armed, so a slow
                // handler holds up later connections.
                me->accepted(std::move(*s));
            }
            me->acceptNext();
        });
    });
}

void NetListener::accepted(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    const std::string peer = remote.address().to_string();
    auto slot = caps_.admit(peer);
    if (!slot) {
        refusedLog_.error(listenLog(), peer, "Too many connections; closing new ones from %{private}s at once", peer);
        socket.close(ec);
        return;
    }
    auto connection = NetConnection::adopt(std::move(socket), parameters_);
    std::weak_ptr<NetConnection> weakConnection = connection;
    // The slot holds a test of whether the connection still counts. It captures a weak pointer, so
    // the cap does not keep a connection alive, and it answers false once the connection is
    // destroyed, failed or cancelled.
    slot.hold({[weakConnection] {
        auto c = weakConnection.lock();
        return c && c->state() != NetConnection::State::failed && c->state() != NetConnection::State::cancelled;
    }});
    handler_(std::move(connection));
}

}  // namespace tandrel
