/*
 * Carries one TCP connection from name lookup to teardown, as work on the serial queue given to
 * start(). The endpoint is resolved into candidates that are tried one after another; on success
 * becomeReady() writes the sends queued so far and answers waiting receives. Results from asio,
 * resolvers and readiness waits are posted back to the queue, where a copied generation_ shows
 * whether they still belong to the current attempt or socket. State, error, path, handlers and
 * descriptor number are kept under lock_ for other threads, while the buffer and the pending lists
 * have no lock and depend on the queue.
 */
#include "platform/net/NetConnection.hpp"

#include <fcntl.h>

#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/NoDestructor.hpp"
#include "platform/dnssd/DnssdServiceResolver.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& connLog() {
    static const Logger l(kLogSubsystem, "netconnection");
    return l;
}

const Logger& mutedConnLog() {
    static const Logger l = connLog().faultsOnly();
    return l;
}

// Atomic because connections may be created on several threads at once. The ids run netconn-0,
// netconn-1 and so on.
std::atomic<std::uint64_t> connectionCounter{0};

// Guards the replaceable resolver. resolve() copies it out under this lock and calls the copy
// after releasing it, so a resolver may itself call setServiceResolver().
std::mutex resolverLock;
// Pool threads may still start connections while exit() destroys statics.
NetConnection::ServiceResolver& serviceResolver() {
    static NoDestructor<NetConnection::ServiceResolver> r;
    return *r;
}

constexpr std::size_t kReadChunk = 64 * 1024;
// Below this much free room the buffer is compacted or grown before a read.
constexpr std::size_t kMinReadRoom = 16 * 1024;

// End of stream is asio's own code with no errno behind it, so it is mapped first, to ECONNRESET,
// which netStreamEndOf() reads as closed by the peer. Codes from other categories, such as asio's
// resolver errors, have values that are not errno numbers and become EIO.
Error errorFrom(const std::error_code& ec) {
    if (ec == asio::error::eof) return posixError(ECONNRESET);
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return posixError(ec.value());
    return posixError(EIO);
}

// Whatever is not AF_INET is copied as a sockaddr_in6, so the address has to be of one of these
// two families.
asio::ip::tcp::endpoint toAsio(const sockaddr_storage& ss) {
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return ep;
}

std::optional<NetEndpoint> fromAsio(const asio::ip::tcp::endpoint& ep) {
    return NetEndpoint::fromSocketAddress(ep.data(), static_cast<socklen_t>(ep.size()));
}

}  // namespace

const char* NetConnection::stateName(State state) {
    switch (state) {
    case State::setup: return "setup";
    case State::preparing: return "preparing";
    case State::waiting: return "waiting";
    case State::ready: return "ready";
    case State::failed: return "failed";
    case State::cancelled: return "cancelled";
    }
    return "unknown";
}

// Affects lookups that begin afterwards. An empty function brings back resolveDnssdService, which
// resolve() uses when none is set.
void NetConnection::setServiceResolver(ServiceResolver resolver) {
    std::lock_guard<std::mutex> g(resolverLock);
    serviceResolver() = std::move(resolver);
}

NetConnection::NetConnection(NetEndpoint endpoint, NetParameters parameters)
    : id_("netconn-" + std::to_string(connectionCounter++)), endpoint_(std::move(endpoint)),
      parameters_(std::move(parameters)) {}

std::shared_ptr<NetConnection> NetConnection::create(NetEndpoint endpoint, NetParameters parameters) {
    return std::shared_ptr<NetConnection>(new NetConnection(std::move(endpoint), std::move(parameters)));
}

// Wraps a socket that is already connected. It stays in setup until start(), which then skips
// resolving and connecting. With no candidate to pass, the options are set without binding to an
// interface.
std::shared_ptr<NetConnection> NetConnection::adopt(asio::ip::tcp::socket socket, NetParameters parameters) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    auto endpoint = ec ? std::nullopt : fromAsio(remote);
    auto c = std::shared_ptr<NetConnection>(new NetConnection(
        endpoint.value_or(NetEndpoint(NetHostPort{NetHost::name(""), 0})), std::move(parameters)));
    c->adopted_ = true;
    c->socket_.emplace(std::move(socket));
    c->nativeHandle_ = c->socket_->native_handle();
    c->applySocketOptions(nullptr);
    return c;
}

NetConnection::~NetConnection() { closeSocket(); }

// readiness_ was given the number that readinessFd_ owns, so it goes first, while that descriptor
// is still open. The duplicate alone would keep the TCP connection open, so closing socket_ is not
// enough for the peer to see an end.
void NetConnection::closeSocket() {
    readiness_.reset();
    readinessFd_.reset();
    std::error_code ec;
    if (socket_) socket_->close(ec);
}

void NetConnection::setStateUpdateHandler(StateUpdateHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    stateHandler_ = std::move(handler);
}

void NetConnection::setViabilityUpdateHandler(ViabilityUpdateHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    viabilityHandler_ = std::move(handler);
}

QueuePtr NetConnection::queue() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_;
}

NetConnection::State NetConnection::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

std::optional<Error> NetConnection::error() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

std::optional<NetPath> NetConnection::currentPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return path_;
}

int NetConnection::nativeHandle() const {
    std::lock_guard<std::mutex> g(lock_);
    return nativeHandle_;
}

const Logger& NetConnection::log() const { return logMuted_ ? mutedConnLog() : connLog(); }

void NetConnection::setLogMuted(bool muted) { logMuted_ = muted; }

bool NetConnection::onQueue() const { return queue_ && queue_->isCurrent(); }

void NetConnection::setState(State state, std::optional<Error> error) {
    StateUpdateHandler handler;
    QueuePtr queue;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Cancelled is final: a failure or success that arrives later changes nothing and calls no
        // handler. Setting the current state again is ignored too, along with its error.
        if (state_ == state || state_ == State::cancelled) return;
        state_ = state;
        // A change without an error keeps the earlier one, so error() still tells why the
        // connection was waiting or failed.
        if (error) error_ = error;
        // Handler and queue are copied under the lock and used after it, so a handler replaced
        // during the change does not disturb this delivery.
        handler = stateHandler_;
        queue = queue_;
    }
    log().info("%{public}s: state %{public}s", id_, stateName(state));
    // Handlers never run inside the call that changed the state.
    if (handler && queue) queue->async([handler, state, error] { handler(state, error); });
}

void NetConnection::start(QueuePtr queue) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Testing and setting queue_ under one lock lets just one of two concurrent calls to
        // start() win.
        if (queue_ || state_ != State::setup) {
            log().error("%{public}s: started twice or after cancel; ignored", id_);
            return;
        }
        queue_ = queue;
    }
    queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        // cancel() may have come between the call to start() and this item; the connection then
        // stays cancelled.
        if (!self || self->state() != State::setup) return;
        if (self->adopted_) {
            self->becomeReady();
            return;
        }
        self->setState(State::preparing);
        // One timer covers the lookup and all candidates together, not each attempt. It acts only
        // while preparing, so firing late, after the connection is ready, does no harm.
        if (auto drop = self->parameters_.tcp.connectionDropTime) {
            self->dropTimer_ = self->queue_->after(*drop, [weak = self->weak_from_this()] {
                auto me = weak.lock();
                if (!me || me->state() != State::preparing) return;
                me->log().error("%{public}s: connection attempt timed out", me->id_);
                me->stopWaiting(posixError(ETIMEDOUT));
            });
        }
        self->resolve();
    });
}

// Turns the endpoint into addresses in one of three ways: a host name goes to asio's resolver, a
// numeric host is used as it is, and a service goes to the service resolver. All of them end in
// resolvedAddresses().
void NetConnection::resolve() {
    if (auto hp = endpoint_.hostPort()) {
        if (auto name = hp->host.hostName()) {
            resolver_.emplace(SerialQueue::ioContext());
            auto gen = generation_;
            resolver_->async_resolve(*name, std::to_string(hp->port),
                [weak = weak_from_this(), gen](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                    auto me = weak.lock();
                    if (!me) return;
                    std::vector<asio::ip::tcp::endpoint> addresses;
                    if (!ec) for (auto& r : results) addresses.push_back(r.endpoint());
                    // This callback runs on an asio thread. It only gathers the addresses and
                    // leaves the members that belong to the queue to the posted item.
                    me->queue_->async([weak, gen, addresses, ec] {
                        auto me = weak.lock();
                        if (!me) return;
                        // stopWaiting() and tearDown() raise generation_, so an answer arriving
                        // after a timeout or a cancel is dropped here, including the aborted one
                        // that resolver_->cancel() brings about.
                        if (me->generation_ != gen || me->state() != State::preparing) return;
                        if (ec) {
                            me->log().error("%{public}s: unable to resolve: %{public}s", me->id_, ec.message());
                            me->stopWaiting(posixError(EHOSTUNREACH));
                            return;
                        }
                        // Looked-up names carry no interface. The list still needs one empty entry
                        // per address, since resolvedAddresses() reads both lists with the same
                        // index.
                        me->resolvedAddresses(addresses, std::vector<std::optional<NetInterface>>(addresses.size()));
                    });
                });
            return;
        }
        resolved({endpoint_});
        return;
    }
    ServiceResolver resolver;
    {
        std::lock_guard<std::mutex> g(resolverLock);
        resolver = serviceResolver();
    }
    if (!resolver) resolver = resolveDnssdService;
    auto gen = generation_;
    resolver(*endpoint_.service(), [weak = weak_from_this(), gen](std::vector<NetEndpoint> endpoints) {
        auto me = weak.lock();
        if (!me) return;
        me->queue_->async([weak, gen, endpoints = std::move(endpoints)] {
            auto me = weak.lock();
            if (!me) return;
            // A service resolver that answers again is ignored once the first answer has produced
            // candidates; otherwise the list would grow while it is being tried.
            if (me->generation_ != gen || me->state() != State::preparing || !me->candidates_.empty()) return;
            me->resolved(endpoints);
        });
    });
}

void NetConnection::resolved(std::vector<NetEndpoint> endpoints) {
    std::vector<asio::ip::tcp::endpoint> addresses;
    std::vector<std::optional<NetInterface>> interfaces;
    // Endpoints without a socket address are left out of both lists alike, so the two stay the
    // same length and in step.
    for (auto& e : endpoints) {
        auto ss = e.socketAddress();
        if (!ss) continue;
        addresses.push_back(toAsio(*ss));
        interfaces.push_back(e.interface());
    }
    resolvedAddresses(addresses, interfaces);
}

// Filters the addresses into candidates_, keeping their order, which is the order they are tried
// in. For each it works out the interface and whether the socket must be bound to it, then starts
// the first attempt or stops with ENETUNREACH when none is left.
void NetConnection::resolvedAddresses(const std::vector<asio::ip::tcp::endpoint>& addresses,
                                      const std::vector<std::optional<NetInterface>>& interfaces) {
    // Once anything is forbidden the socket is tied to the interface chosen here, so the
    // kernel cannot move it onto a forbidden one later.
    bool restricted = !parameters_.prohibitedInterfaces.empty();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto& ep = addresses[i];
        // An interface that came with the endpoint is binding: the third field makes
        // applySocketOptions() tie the socket to it.
        Candidate c{ep, interfaces[i], interfaces[i].has_value()};
        // A scoped IPv6 address names its interface itself: fe80::1 with scope id 3 is bound to
        // interface 3. If no interface has that index the address is skipped, as it means nothing
        // elsewhere.
        if (!c.interface && ep.address().is_v6() && ep.address().to_v6().scope_id() != 0) {
            c.interface = NetInterface::withIndex(ep.address().to_v6().scope_id());
            c.bindToInterface = true;
            if (!c.interface) continue;
        }
        if (!c.interface) {
            sockaddr_storage ss{};
            std::memcpy(&ss, ep.data(), ep.size());
            if (auto na = NetlinkAddress::fromSocketAddress(ss)) {
                // Here the interface is just the one the routing table would pick now. Without
                // prohibitions it is not bound, and the kernel stays free to choose another route.
                if (auto route = netlinkRouteLookup(*na)) c.interface = NetInterface::withIndex(route->outputInterface);
            }
            c.bindToInterface = restricted && c.interface.has_value();
        }
        if (c.interface && parameters_.prohibits(*c.interface)) {
            log().info("%{public}s: skipping %s on prohibited interface %s", id_, fromAsio(ep)->description(),
                           c.interface->description());
            continue;
        }
        candidates_.push_back(std::move(c));
    }
    if (candidates_.empty()) {
        log().error("%{public}s: no address of %s is usable", id_, endpoint_.description());
        stopWaiting(posixError(ENETUNREACH));
        return;
    }
    tryNextCandidate();
}

// Applies the TCP parameters to the current socket. For a new connection this must come before
// async_connect, because binding to a device has to be in place when the kernel picks the route
// for the first packet.
void NetConnection::applySocketOptions(const Candidate* candidate) {
    int fd = socket_->native_handle();
    // A refused option is logged and the connection carries on with the system's default for it.
    auto set = [&](int level, int name, int value, const char* what) {
        if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
            log().error("%{public}s: unable to set %{public}s: %{public}s", id_, what, std::strerror(errno));
    };
    const auto& tcp = parameters_.tcp;
    if (tcp.noDelay) set(IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    if (tcp.keepAlive) {
        set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
        set(IPPROTO_TCP, TCP_KEEPIDLE, tcp.keepAlive->idleSeconds, "TCP_KEEPIDLE");
        set(IPPROTO_TCP, TCP_KEEPINTVL, tcp.keepAlive->intervalSeconds, "TCP_KEEPINTVL");
        set(IPPROTO_TCP, TCP_KEEPCNT, tcp.keepAlive->probeCount, "TCP_KEEPCNT");
    }
    // Linux takes TCP_USER_TIMEOUT in milliseconds, and count() is passed on unconverted, so the
    // duration's unit must stay milliseconds. It limits how long sent data may remain
    // unacknowledged once connected.
    if (tcp.connectionDropTime)
        set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(tcp.connectionDropTime->count()), "TCP_USER_TIMEOUT");
    if (candidate && candidate->bindToInterface && candidate->interface) {
        const auto& name = candidate->interface->name;
        // The length includes the terminating null of the name.
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) != 0)
            log().error("%{public}s: unable to bind to %s: %{public}s", id_, name, std::strerror(errno));
    }
}

// Closes the previous socket and starts connecting to the next candidate. When the list is used
// up, the connection goes to waiting with the error of the last failed attempt.
void NetConnection::tryNextCandidate() {
    if (state() != State::preparing) return;
    if (nextCandidate_ >= candidates_.size()) {
        stopWaiting(lastAttemptError_.value_or(posixError(ENETUNREACH)));
        return;
    }
    const Candidate& c = candidates_[nextCandidate_++];
    // Makes results of the previous attempt stale before its socket is closed, as closing
    // completes its pending operations with an error that must not count against the new attempt.
    ++generation_;
    std::error_code ec;
    closeSocket();
    socket_.emplace(SerialQueue::ioContext());
    socket_->open(c.endpoint.protocol(), ec);
    if (ec) {
        lastAttemptError_ = errorFrom(ec);
        // Posted rather than called, so a long run of candidates whose sockets cannot be opened
        // does not nest one call per candidate.
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tryNextCandidate();
        });
        return;
    }
    {
        // nativeHandle() may read the number from another thread.
        std::lock_guard<std::mutex> g(lock_);
        nativeHandle_ = socket_->native_handle();
    }
    applySocketOptions(&c);
    log().info("%{public}s: connecting to %s", id_, fromAsio(c.endpoint)->description());
    auto gen = generation_;
    // nextCandidate_ has already moved on: for the first attempt it is 1 and index is 0. The
    // callback keeps the index and looks the candidate up again on the queue.
    auto index = nextCandidate_ - 1;
    socket_->async_connect(c.endpoint, [weak = weak_from_this(), gen, index](const std::error_code& ec) {
        auto me = weak.lock();
        if (!me) return;
        me->queue_->async([weak, gen, index, ec] {
            auto me = weak.lock();
            if (!me) return;
            if (me->generation_ != gen || me->state() != State::preparing) return;
            if (ec) {
                me->lastAttemptError_ = errorFrom(ec);
                me->log().info("%{public}s: attempt failed: %{public}s", me->id_, ec.message());
                me->tryNextCandidate();
                return;
            }
            me->connected(me->candidates_[index]);
        });
    });
}

void NetConnection::connected(const Candidate& candidate) {
    if (dropTimer_) dropTimer_->cancel();
    // Only a bound socket is sure to use the candidate's interface. Otherwise recordPath() is
    // given none and asks the kernel which way it went.
    recordPath(candidate.bindToInterface ? candidate.interface : std::nullopt);
    becomeReady();
}

// Stores the local and remote address with the interface in use. If either address cannot be read,
// path_ is left as it was, and without a path watchViability() has nothing to watch.
void NetConnection::recordPath(std::optional<NetInterface> interface) {
    std::error_code e1, e2;
    auto local = socket_->local_endpoint(e1);
    auto remote = socket_->remote_endpoint(e2);
    auto l = e1 ? std::nullopt : fromAsio(local);
    auto r = e2 ? std::nullopt : fromAsio(remote);
    if (!l || !r) return;
    if (!interface) {
        // The kernel chose the way (a scoped address names it); ask which one it took.
        if (auto v6 = r->hostPort()->host.ipv6(); v6 && v6->interfaceIndex) {
            interface = NetInterface::withIndex(*v6->interfaceIndex);
        } else if (auto na = NetlinkAddress::fromSocketAddress(*r->socketAddress())) {
            if (auto route = netlinkRouteLookup(*na)) interface = NetInterface::withIndex(route->outputInterface);
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    path_ = NetPath{NetEndpoint(*l->hostPort(), interface), *r};
}

// Brings a connected socket into service, whether it was adopted or connected here. The state must
// be ready before writeNext() and pumpReceives(), since both loops stop in any other state. The
// path must be recorded before watchViability(), which takes the interface and local address from
// it.
void NetConnection::becomeReady() {
    if (adopted_) recordPath(std::nullopt);
    std::error_code ec;
    // The read and write loops run on the queue until the socket would block; in blocking mode
    // they would hold up the whole queue instead.
    socket_->non_blocking(true, ec);
    // The duplicate refers to the same socket, so its readiness is the same, but it has a number
    // of its own to be watched under. If duplicating fails, readiness_ stays empty and
    // waitForSocket() uses asio.
    int dup = ::fcntl(socket_->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
        readinessFd_.reset(dup);
        readiness_ = std::make_unique<EdgeReadiness>(dup);
    }
    setState(State::ready);
    watchViability();
    writeNext();
    pumpReceives();
}

// Ends an attempt that did not succeed. Raising generation_ first turns lookups and connects still
// under way into stale results. Queued sends and receives are not answered here; they stay in
// their lists until tearDown().
void NetConnection::stopWaiting(Error error) {
    ++generation_;
    if (dropTimer_) dropTimer_->cancel();
    if (resolver_) resolver_->cancel();
    closeSocket();
    setState(State::waiting, error);
}

// Must run on the queue, as tearDown() calls the pending completions directly. The state is set
// first, so a completion that calls send() or receive() is refused with the error stored here.
void NetConnection::failReady(Error error) {
    // A peer that closes or resets its end chose to: no error of ours.
    if (netStreamEndOf(error) == NetStreamEnd::failed) log().error("%{public}s: connection failed: %{public}s", id_, error.description());
    else log().info("%{public}s: connection ended: %{public}s", id_, error.description());
    setState(State::failed, error);
    tearDown(error);
}

void NetConnection::tearDown(const Error& pendingError) {
    ++generation_;
    if (dropTimer_) dropTimer_->cancel();
    netlink_.reset();
    if (resolver_) resolver_->cancel();
    closeSocket();
    reading_ = false;
    writing_ = false;
    // The lists are emptied before any completion runs, because a completion may call back into
    // this connection and must not alter the list being walked.
    auto sends = std::move(sends_);
    sends_.clear();
    for (auto& s : sends) s.completion(pendingError);
    auto receives = std::move(receives_);
    receives_.clear();
    for (auto& r : receives) r.completion(std::nullopt, false, pendingError);
}

// On the connection's own queue this takes effect before returning, and pending completions run
// inside the call with ECANCELED. From elsewhere it is posted. A second call finds the state
// already cancelled and does nothing.
void NetConnection::cancel() {
    // A connection released before the posted cancel runs is closed by its destructor.
    auto doCancel = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            if (self->state_ == State::cancelled) return;
        }
        self->setState(State::cancelled);
        self->tearDown(posixError(ECANCELED));
    };
    QueuePtr queue = this->queue();
    // Before start() there is no queue to deliver a state change on, so just the state is set;
    // start() then refuses to run.
    if (!queue) {
        std::lock_guard<std::mutex> g(lock_);
        state_ = State::cancelled;
        return;
    }
    if (queue->isCurrent()) doCancel();
    else queue->async(doCancel);
}

// Hands the bare descriptor to the caller, who must close it. It is refused with -1 unless the
// connection is ready, nothing is pending and the read buffer is empty, since bytes already read
// from the socket would be lost to the new owner.
int NetConnection::releaseSocket() {
    if (!socket_ || state() != State::ready || !sends_.empty() || !receives_.empty() || readEnd_ != readStart_) return -1;
    // The duplicate has to go as well, or the connection would stay open after the new owner
    // closes its descriptor.
    readiness_.reset();
    readinessFd_.reset();
    std::error_code ec;
    int fd = socket_->release(ec);
    if (ec) return -1;
    socket_.reset();
    released_ = true;
    // Waits posted earlier become stale, so they cannot touch socket_, which is now empty. The
    // state remains ready; released_ is what makes later sends and receives fail with EBADF.
    ++generation_;
    reading_ = writing_ = false;
    return fd;
}

// Before the connection is ready the content is just queued, and becomeReady() writes it in order.
// sends_ has no lock, so calls belong on the queue.
void NetConnection::send(Bytes content, SendCompletion completion) {
    State s = state();
    if (s == State::cancelled || s == State::failed || s == State::waiting || released_) {
        auto err = s == State::cancelled ? posixError(ECANCELED) : released_ ? posixError(EBADF) : error().value_or(posixError(ENOTCONN));
        // Without a queue, as after a cancel before start(), the completion can only run inside
        // this call.
        if (auto q = queue()) q->async([completion = std::move(completion), err] { completion(err); });
        else completion(err);
        return;
    }
    sends_.push_back(PendingSend{std::move(content), 0, std::move(completion)});
    if (s == State::ready) writeNext();
}

// Writes straight from the queue while the socket takes the bytes; only a full socket buffer
// waits for the reactor. Completions and failures still come as queue items of their own.
void NetConnection::writeNext() {
    while (!writing_ && !sends_.empty() && state() == State::ready) {
        auto& s = sends_.front();
        // written keeps the place across partial writes. If the socket takes 65536 of 100000 bytes
        // and then would block, the next round asks for the remaining 34464. Empty content skips
        // the loop and completes at once without touching the socket.
        while (s.written < s.content.size()) {
            std::error_code ec;
            std::size_t n = socket_->write_some(asio::buffer(s.content.data() + s.written, s.content.size() - s.written), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                writing_ = true;
                waitForSocket(true);
                return;
            }
            if (ec) {
                // The failure is posted, so until it runs writing_ keeps further sends from trying
                // the broken socket; tearDown() clears it.
                writing_ = true;
                queue_->async([weak = weak_from_this(), gen = generation_, error = errorFrom(ec)] {
                    auto me = weak.lock();
                    if (me && me->generation_ == gen) me->failReady(error);
                });
                return;
            }
            s.written += n;
        }
        // Success means the socket's buffer took all the bytes, not that the peer received them.
        queue_->async([completion = std::move(s.completion)] { completion(std::nullopt); });
        sends_.pop_front();
    }
}

// Arms one wait in the given direction and resumes the matching loop when it ends. The callers set
// reading_ or writing_ first, which keeps each direction to a single wait at a time.
void NetConnection::waitForSocket(bool forWrite) {
    auto gen = generation_;
    auto handler = [weak = weak_from_this(), gen, forWrite](const std::error_code&) {
        SerialQueue::CompletionScope scope;
        auto me = weak.lock();
        if (!me) return;
        me->queue_->async([weak, gen, forWrite] {
            auto me = weak.lock();
            // A stale wait leaves the flags alone: tearDown() and releaseSocket() have already
            // reset them.
            if (!me || me->generation_ != gen) return;
            // The next read or write finds any error of the socket itself.
            if (forWrite) {
                me->writing_ = false;
                me->writeNext();
            } else {
                me->reading_ = false;
                me->pumpReceives();
            }
        });
    };
    if (readiness_ && forWrite) readiness_->waitWritable(std::move(handler));
    else if (readiness_) readiness_->waitReadable(std::move(handler));
    else socket_->async_wait(forWrite ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read, std::move(handler));
}

void NetConnection::receive(std::size_t minLength, std::size_t maxLength, ReceiveCompletion completion) {
    State s = state();
    if (s == State::cancelled || s == State::failed || s == State::waiting || released_) {
        auto err = s == State::cancelled ? posixError(ECANCELED) : released_ ? posixError(EBADF) : error().value_or(posixError(ENOTCONN));
        if (auto q = queue()) q->async([completion = std::move(completion), err] { completion(std::nullopt, false, err); });
        else completion(std::nullopt, false, err);
        return;
    }
    // The maximum is raised to at least the minimum: asking for 10 to 4 bytes becomes 10 to 10, so
    // an answer is not cut below what was required.
    receives_.push_back(PendingReceive{minLength, std::max(minLength, maxLength), std::move(completion)});
    if (s == State::ready) {
        // Answered from the queue, never from inside this call.
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pumpReceives();
        });
    }
}

// Answers receives in order, from the buffer first and from the socket when the buffer holds too
// little. A minimum of 0 is met at once with whatever is buffered, possibly empty content. The
// state is tested on each round, because a completion may cancel the connection.
void NetConnection::pumpReceives() {
    while (!receives_.empty() && state() == State::ready) {
        auto& r = receives_.front();
        std::size_t buffered = readEnd_ - readStart_;
        // After the peer has closed no more bytes can come, so a short remainder is handed out:
        // with a minimum of 4 and 3 bytes left, the receive gets 3.
        if (buffered < r.minLength && !peerClosed_) {
            // On false the connection may already be torn down and receives_ emptied, so r must
            // not be used again.
            if (!readNow()) return;
            continue;
        }
        std::size_t n = std::min(buffered, r.maxLength);
        std::optional<Bytes> content;
        // Absent content thus means that the stream has ended with nothing left, while empty
        // content answers a minimum of 0 on an open stream.
        if (n > 0 || (!peerClosed_ && r.minLength == 0)) {
            const std::uint8_t* from = readStorage_.get() + readStart_;
            content.emplace(from, from + n);
            readStart_ += n;
            if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
        }
        // The end is reported only with the last bytes. With 10 buffered after a close and a
        // maximum of 6, the first receive gets 6 and false, the next gets 4 and true.
        bool complete = peerClosed_ && readStart_ == readEnd_;
        // The entry is removed before its completion runs, since that may call receive() or
        // cancel() and change the list.
        auto done = std::move(r.completion);
        receives_.pop_front();
        done(std::move(content), complete, std::nullopt);
    }
}

// Reads what the socket holds now into the buffer. False when nothing came yet (a wait is
// armed) or the connection failed.
bool NetConnection::readNow() {
    // A wait is already armed and will call pumpReceives() itself; reading now would arm a second
    // one.
    if (reading_) return false;
    // With 65536 bytes of capacity and data from 50000 to 60000, 5536 are free at the end, too
    // few. Moving the 10000 buffered bytes to the front frees 55536. Had the data begun at 5000,
    // moving would free just 10536, so the buffer doubles to 131072 instead.
    if (readCapacity_ - readEnd_ < kMinReadRoom) {
        std::size_t buffered = readEnd_ - readStart_;
        if (readCapacity_ - buffered < kMinReadRoom) {
            std::size_t capacity = std::max(kReadChunk, readCapacity_ * 2);
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (buffered) std::memcpy(grown.get(), readStorage_.get() + readStart_, buffered);
            readStorage_ = std::move(grown);
            readCapacity_ = capacity;
        } else if (buffered) {
            std::memmove(readStorage_.get(), readStorage_.get() + readStart_, buffered);
        }
        readStart_ = 0;
        readEnd_ = buffered;
    }
    std::error_code ec;
    const std::size_t room = readCapacity_ - readEnd_;
    std::size_t n = socket_->read_some(asio::buffer(readStorage_.get() + readEnd_, room), ec);
    readEnd_ += n;
    // A short read does not mean the next one finds the socket empty: an end of stream that
    // came with the data raises no new edge, so only EAGAIN leads to a wait.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        reading_ = true;
        waitForSocket(false);
        return false;
    }
    if (ec == asio::error::eof) {
        // Still returns true, so that pumpReceives() goes round again and hands out what is left
        // together with the end.
        peerClosed_ = true;
    } else if (ec) {
        // Called directly, so the pending receives, including the one being served, get the error
        // before this returns.
        failReady(errorFrom(ec));
        return false;
    }
    return true;
}

// Follows the link and the local address that the connection uses, as found in path_. Without an
// interface there is nothing to follow, and the viability handler is not called.
void NetConnection::watchViability() {
    auto path = currentPath();
    if (!path || !path->localEndpoint.interface()) return;
    auto index = path->localEndpoint.interface()->index;
    if (auto ss = path->localEndpoint.socketAddress()) localAddress_ = NetlinkAddress::fromSocketAddress(*ss);
    netlink_ = NetlinkMonitor::subscribe(queue_, [weak = weak_from_this(), index](const NetlinkEvent& event) {
        auto me = weak.lock();
        if (!me || me->state() != State::ready) return;
        if (auto link = std::get_if<NetlinkLinkEvent>(&event)) {
            if (link->index != index) return;
            me->linkOperational_ = link->isOperational();
        } else if (auto addr = std::get_if<NetlinkAddressEvent>(&event)) {
            // Only the connection's own local address matters; others coming or going on the same
            // interface are ignored.
            if (addr->index != index || !me->localAddress_ || !(addr->address == *me->localAddress_)) return;
            me->localAddressPresent_ = !addr->removed;
        } else {
            return;
        }
        me->onNetlink(event);
    });
    // A change between connecting and subscribing would otherwise go unseen.
    auto flags = netlinkLinkFlags(index);
    // A link whose flags cannot be read, for instance because the interface is gone, counts as not
    // operational.
    linkOperational_ = flags && (*flags & IFF_UP) && (*flags & IFF_RUNNING);
    // The event's content is not looked at; the call just evaluates the flags set above.
    onNetlink(NetlinkLinkEvent{});
}

// The path is viable while the link is operational and the local address is present. The handler
// runs directly on the queue, and only when the combined result changes, so losing the address
// after the link is already down is not reported again.
void NetConnection::onNetlink(const NetlinkEvent&) {
    bool viable = linkOperational_ && localAddressPresent_;
    if (viable == viable_) return;
    viable_ = viable;
    log().info("%{public}s: path is %{public}s", id_, viable ? "viable" : "not viable");
    ViabilityUpdateHandler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        handler = viabilityHandler_;
    }
    if (handler) handler(viable);
}

// Walks from the error through its underlying causes and lets the first telling POSIX code decide.
// An error of another domain that wraps ECONNRESET therefore counts as closed by the peer, while a
// chain with none of the three codes is a failure.
NetStreamEnd netStreamEndOf(const Error& error) {
    for (const Error* e = &error; e; e = e->underlying().get()) {
        if (e->domain() != kPosixErrorDomain) continue;
        if (e->code() == ECONNRESET || e->code() == EPIPE) return NetStreamEnd::closedByPeer;
        if (e->code() == ECANCELED) return NetStreamEnd::cancelled;
    }
    return NetStreamEnd::failed;
}

// Describes a receive that brought less than asked for without an error, and gives nullopt when
// enough came. For 3 bytes of 4 with isFinal set, the text ends in "closed with 3 of 4 requested
// bytes, and no error".
std::optional<std::string> netConnectionShortReadText(const std::optional<Bytes>& content, bool isFinal,
                                                      std::size_t minLength) {
    if (!content) {
        return isFinal ? "Tunnel NetworkConnection closed by remote side with no error"
                       : "Tunnel NetworkConnection received no content and no error";
    }
    if (content->size() >= minLength) return std::nullopt;
    return std::string(isFinal ? "Tunnel NetworkConnection closed with " : "Tunnel NetworkConnection received only ") +
           std::to_string(content->size()) + " of " + std::to_string(minLength) + " requested bytes, and no error";
}

}  // namespace tandrel
