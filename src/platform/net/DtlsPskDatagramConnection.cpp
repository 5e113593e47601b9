/*
 * Carries batches of datagrams over one UDP socket as DTLS records keyed by a pre-shared key, for
 * the connecting or the accepting side. start() moves to the connection's queue, where begin()
 * obtains the socket, sets up OpenSSL and drives the handshake. OpenSSL itself does no socket I/O:
 * it reads datagrams that fillSlots() took in, and appends sealed records to out_ for flushOut()
 * to send. A socket that would block arms a poller wait that re-enters the pump it stopped. lock_
 * guards state, handlers, path and queue pointer; the protocol state belongs to the queue.
 * Failure, or cancellation after start, ends in tearDown(), which answers pending calls.
 */
#include "platform/net/DtlsPskDatagramConnection.hpp"
#include "platform/net/BioMethod.hpp"

#include <openssl/err.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& dtlsLog() {
    static const Logger l(kLogSubsystem, "datagramconnection");
    return l;
}

// Numbers connections across the process, giving ids such as "dtls-0" and "dtls-1" that tie log
// lines to one connection. Atomic, so constructors on different threads still get distinct
// numbers.
std::atomic<std::uint64_t> dtlsConnectionCounter{0};

// One record of at most 2^14 plaintext bytes plus its header and AEAD overhead: nothing a peer
// of ours sends is larger.
constexpr std::size_t kMaxPlaintext = 16384;
// Sizes the iovec array flushOut() keeps on its stack. 600 queued records take three calls, of
// 256, 256 and 88, if the socket accepts each whole.
constexpr std::size_t kSendsPerCall = 256;
// Bounds the buffer of one receive.
constexpr std::size_t kMaxBatchRecords = 64;
constexpr int kSocketBuffer = 4 << 20;
// What OpenSSL may ask for before the link is known: the least any IPv6 link carries.
constexpr int kFallbackLinkMtu = 1280;

// Drains this thread's OpenSSL error queue, oldest entry first, joined by "; ". Draining means a
// second call for the same failure finds only the fallback text, so take the result once and keep
// it.
std::string opensslErrorText() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown DTLS error" : text;
}

Error dtlsError(const std::string& what) { return Error(kPosixErrorDomain, EPROTO, "DTLS: " + what); }

// Narrows an error to what a batch completion can carry. Completions read 0 as success, so an
// error of another domain or with a code of 0 or less becomes EIO.
int errnoOf(const Error& error) {
    return error.domain() == kPosixErrorDomain && error.code() > 0 ? static_cast<int>(error.code()) : EIO;
}

// Sets the option forcing past the system's cap where allowed (CAP_NET_ADMIN), else as far as
// the cap goes.
void setBuffer(int fd, int forced, int plain, const std::string& id) {
    int size = kSocketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) == 0) return;
    // A failure here is only logged: the connection works on with the buffer size the socket
    // already had.
    if (::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size) != 0)
        dtlsLog().error("%{public}s: unable to size the socket buffer: %{public}s", id, std::strerror(errno));
}

}  // namespace

// Only stores its arguments; name resolution, the socket and the handshake wait for start().
std::shared_ptr<DtlsPskDatagramConnection> DtlsPskDatagramConnection::create(NetEndpoint remote, Bytes psk, Bytes identity) {
    return std::shared_ptr<DtlsPskDatagramConnection>(
        new DtlsPskDatagramConnection(Role::client, std::move(remote), std::move(psk), std::move(identity)));
}

// Builds the server side around a socket on which the peer's first datagram was already read. The
// socket will not deliver that datagram again, so it is kept for bioRead() to hand to OpenSSL
// ahead of anything received later.
std::shared_ptr<DtlsPskDatagramConnection> DtlsPskDatagramConnection::adopt(UniqueFd socket, const sockaddr_storage& peer,
                                                                          Bytes firstDatagram, Bytes psk, Bytes identity) {
    // Sends and receives go by peer_, not by this endpoint, so an address that does not convert
    // can leave a placeholder here.
    auto remote = NetEndpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&peer), socketAddressLength(peer));
    auto c = std::shared_ptr<DtlsPskDatagramConnection>(new DtlsPskDatagramConnection(
        Role::server, remote.value_or(NetEndpoint(NetHostPort{NetHost::name(""), 0})), std::move(psk), std::move(identity)));
    c->adopted_ = std::move(socket);
    c->peer_ = peer;
    c->peerLength_ = socketAddressLength(peer);
    c->firstDatagram_ = std::move(firstDatagram);
    return c;
}

DtlsPskDatagramConnection::DtlsPskDatagramConnection(Role role, NetEndpoint remote, Bytes psk, Bytes identity)
    : id_("dtls-" + std::to_string(dtlsConnectionCounter++)), role_(role), remote_(std::move(remote)), psk_(std::move(psk)),
      identity_(std::move(identity)) {}

// The poller must let go of the descriptor before the socket member closes it, because the system
// may give the same number to another socket. OPENSSL_cleanse wipes the key where an ordinary
// memset before freeing could be optimised away.
DtlsPskDatagramConnection::~DtlsPskDatagramConnection() {
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    if (retransmitTimer_) retransmitTimer_->cancel();
    if (socket_ && poller_) poller_->forget(socket_.get());
    OPENSSL_cleanse(psk_.data(), psk_.size());
}

// States reached before the handler was set are not repeated to it, except through handOver()
// followed by start().
void DtlsPskDatagramConnection::setStateUpdateHandler(NetConnection::StateUpdateHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    stateHandler_ = std::move(handler);
}

void DtlsPskDatagramConnection::setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    viabilityHandler_ = std::move(handler);
}

DtlsPskDatagramConnection::State DtlsPskDatagramConnection::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

std::optional<NetPath> DtlsPskDatagramConnection::currentPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return path_;
}

// Null until start(). Callers on other threads use it both to find the queue and to tell that
// there is none yet.
QueuePtr DtlsPskDatagramConnection::startedQueue() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_;
}

bool DtlsPskDatagramConnection::onQueue() const {
    auto queue = startedQueue();
    return queue && queue->isCurrent();
}

// Records a transition and posts it to the handler. The handler is copied under the lock but runs
// later from the queue, so it may call back into the connection without deadlock.
void DtlsPskDatagramConnection::setState(State state, std::optional<Error> error) {
    NetConnection::StateUpdateHandler handler;
    QueuePtr queue;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Cancelled is final: a failure that turns up afterwards cannot replace it, and repeating
        // the present state notifies nobody.
        if (state_ == state || state_ == State::cancelled) return;
        state_ = state;
        // A transition without an error keeps the earlier one, which later sends and receives
        // report as their refusal.
        if (error) error_ = error;
        handler = stateHandler_;
        queue = queue_;
    }
    dtlsLog().info("%{public}s: state %{public}s", id_, NetConnection::stateName(state));
    if (handler && queue) queue->async([handler, state, error] { handler(state, error); });
}

// Marks a connection that is already running so that its next owner can call start() as on a fresh
// one. Without a queue there is nothing to hand over and start() behaves as usual.
void DtlsPskDatagramConnection::handOver() {
    std::lock_guard<std::mutex> g(lock_);
    handedOver_ = queue_ != nullptr;
}

void DtlsPskDatagramConnection::start(QueuePtr queue) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The mark is used up here, so a further start() is refused as a repeat. The new owner's
        // handler is told the present state, as it may have missed the transitions; if the
        // handshake is over it hears ready straight away.
        if (std::exchange(handedOver_, false)) {
            if (queue != queue_) dtlsLog().error("%{public}s: handed over to another queue; it stays on its own", id_);
            if (stateHandler_)
                queue_->async([handler = stateHandler_, state = state_, error = error_] { handler(state, error); });
            return;
        }
        if (queue_ || state_ != State::setup) {
            dtlsLog().error("%{public}s: started twice or after cancel; ignored", id_);
            return;
        }
        queue_ = queue;
    }
    // Held weakly, so a queued start does not keep alive a connection that its owner has dropped.
    queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->begin();
    });
}

// First step on the queue. A cancel() made between start() and this block has already changed the
// state, and then no socket is touched.
void DtlsPskDatagramConnection::begin() {
    if (state() != State::setup) return;
    setState(State::preparing);
    // Armed before name resolution, so the limit covers lookup, connecting and handshake together.
    handshakeDeadline_ = queue_->after(handshakeTimeout_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->handshakeDone_ || self->finished_) return;
        dtlsLog().error("%{public}s: no DTLS handshake within %lld ms", self->id_,
                        static_cast<long long>(self->handshakeTimeout_.count()));
        self->fail(posixError(ETIMEDOUT));
    });
    if (role_ == Role::server) {
        int fd = adopted_.release();
        if (!configureSocket(fd)) {
            // errno is saved before close(), which may overwrite it. The descriptor is still a
            // bare number here, hence the explicit close.
            const int e = errno;
            ::close(fd);
            return fail(posixError(e ? e : EBADF));
        }
        socket_.reset(fd);
        poller_ = InlinePoller::forQueue(queue_);
        recordPath();
        if (!setUpSsl()) return fail(dtlsError("set-up failed: " + opensslErrorText()));
        return continueHandshake();
    }
    const auto* hp = remote_.hostPort();
    // On the client, trouble in finding or reaching the peer ends in the waiting state through
    // stopWaiting(), while trouble in DTLS ends in failed through fail().
    if (!hp) return stopWaiting(posixError(EINVAL));
    if (const auto* name = hp->host.hostName()) {
        resolver_.emplace(SerialQueue::ioContext());
        // The result arrives on the io context, not on the connection's queue, so only the first
        // endpoint is copied out and everything else is done in a block posted to the queue.
        resolver_->async_resolve(*name, std::to_string(hp->port),
            [weak = weak_from_this(), gen = generation_](const std::error_code& ec, asio::ip::udp::resolver::results_type results) {
                auto self = weak.lock();
                if (!self) return;
                std::optional<asio::ip::udp::endpoint> first;
                if (!ec && !results.empty()) first = results.begin()->endpoint();
                self->queue_->async([weak, gen, first] {
                    auto self = weak.lock();
                    // tearDown() raises generation_, so a lookup that answers after the connection
                    // ended no longer matches and is dropped.
                    if (!self || self->generation_ != gen || self->finished_) return;
                    if (!first) {
                        dtlsLog().error("%{public}s: unable to resolve %{public}s", self->id_, self->remote_.description());
                        return self->stopWaiting(posixError(EHOSTUNREACH));
                    }
                    sockaddr_storage ss{};
                    std::memcpy(&ss, first->data(), first->size());
                    self->connectTo(ss, static_cast<socklen_t>(first->size()));
                });
            });
        return;
    }
    socklen_t length = 0;
    auto ss = remote_.socketAddress(&length);
    if (!ss) return stopWaiting(posixError(EINVAL));
    connectTo(*ss, length);
}

// Opens and prepares the client's socket, then begins the handshake. Runs on the queue, either
// directly from begin() or after name resolution.
void DtlsPskDatagramConnection::connectTo(const sockaddr_storage& address, socklen_t length) {
    const auto& interface = remote_.interface();
    const int fd = openPeerSocket(address, interface ? interface->name : std::string());
    // openPeerSocket() gives a negative errno on failure, which is negated back for the log and
    // the error.
    if (fd < 0) {
        dtlsLog().error("%{public}s: unable to reach %{public}s: %{public}s", id_, remote_.description(), std::strerror(-fd));
        return stopWaiting(posixError(-fd));
    }
    // Owns the descriptor until it moves into socket_, so the early return below closes it. errno
    // is read into the error before that close happens.
    UniqueFd owned(fd);
    if (!configureSocket(fd)) return stopWaiting(posixError(errno));
    peer_ = address;
    peerLength_ = length;
    socket_ = std::move(owned);
    poller_ = InlinePoller::forQueue(queue_);
    recordPath();
    if (!setUpSsl()) return fail(dtlsError("set-up failed: " + opensslErrorText()));
    continueHandshake();
}

// Prepares a socket of either role. On false, the caller takes the reason from errno, so nothing
// that could change errno belongs between the failing call and the return.
bool DtlsPskDatagramConnection::configureSocket(int fd) {
    setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, id_);
    setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, id_);
    UdpBatch::enableCoalescing(fd);
    // The address is fetched only for its family, which ignoreReportedPathMtu() needs.
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    // Packets leave whole or not at all, sized from the link: an oversize one fails with
    // EMSGSIZE rather than fragmenting, and ICMP shrinks nothing.
    return ignoreReportedPathMtu(fd, own.ss_family);
}

// Works out the local and remote endpoints and the interface for currentPath(). Each failure just
// leaves path_ empty, in which case handshakeDone() starts no viability monitor.
void DtlsPskDatagramConnection::recordPath() {
    int fd = socket_.get();
    sockaddr_storage local{};
    const sockaddr_storage& remote = peer_;
    socklen_t ll = sizeof local, rl = peerLength_;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return;
    auto l = NetEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&local), ll);
    auto r = NetEndpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&remote), rl);
    if (!l || !r) return;
    // The interface is taken from the first source that has one: the endpoint as given, then the
    // scope index of an IPv6 address, then the route the kernel would use.
    std::optional<NetInterface> interface = remote_.interface();
    if (!interface) {
        if (auto v6 = r->hostPort()->host.ipv6(); v6 && v6->interfaceIndex) {
            interface = NetInterface::withIndex(*v6->interfaceIndex);
        } else if (auto na = NetlinkAddress::fromSocketAddress(remote)) {
            if (auto route = netlinkRouteLookup(*na)) interface = NetInterface::withIndex(route->outputInterface);
        }
    }
    // Taken only now, so that the route lookup above does not hold up threads asking for the
    // state.
    std::lock_guard<std::mutex> g(lock_);
    path_ = NetPath{NetEndpoint(*l->hostPort(), interface), *r};
}

// Refreshes the size limits from the link: at set-up, after the handshake, and when a send fails
// with EMSGSIZE. It needs ssl_ and socket_ to exist.
void DtlsPskDatagramConnection::updateMaximumDatagram() {
    // A negative result from linkMtu() counts as 0, which leads to a link payload of 0 instead of
    // wrapping to a huge unsigned value. With an MTU of 1500 and 28 bytes of IPv4 and UDP headers,
    // link is 1472.
    const std::size_t mtu = std::size_t(std::max(linkMtu(socket_.get(), peer_), 0));
    // What one UDP payload carries on this link: the IP and UDP headers come off.
    const std::size_t headers = ipUdpHeaderLength(peer_);
    const std::size_t link = mtu > headers ? mtu - headers : 0;
    linkPayload_.store(link, std::memory_order_relaxed);
    // The handshake's flights keep to what every path carries.
    const std::size_t flights = std::min(link, SharedPathSize::base);
    if (!SSL_set_mtu(ssl_.get(), long(flights))) dtlsLog().error("%{public}s: link MTU %zu is too small for DTLS", id_, mtu);
    // The overhead depends on the cipher, so it can be measured only after the handshake. If
    // flights were 1200 and OpenSSL reported room for 1163 bytes of data, the overhead would be
    // 37. The inner min keeps the unsigned subtraction from wrapping.
    if (!handshakeDone_) return;
    // An AEAD record adds the same to any plaintext.
    recordOverhead_.store(flights - std::min(DTLS_get_data_mtu(ssl_.get()), flights), std::memory_order_relaxed);
    // Raised only after the measurement, which compares the data size against flights and would
    // come out wrong with the larger limit already set.
    SSL_set_mtu(ssl_.get(), long(link));
}

// Turns a UDP payload size into the largest plaintext that fits, limited by the link and by one
// DTLS record. For a payload of 1400, a link of 1472 and an overhead of 37 it gives 1363. The
// inputs are atomics because the size queries may come from other threads.
std::size_t DtlsPskDatagramConnection::datagramFor(std::size_t udpPayload) const {
    const std::size_t overhead = recordOverhead_.load(std::memory_order_relaxed);
    const std::size_t udp = std::min(udpPayload, linkPayload_.load(std::memory_order_relaxed));
    // An overhead of 0 means it has not been measured yet, so every size is 0 until the handshake
    // is done; it is also 0 where the overhead would fill the payload.
    return overhead && udp > overhead ? std::min(udp - overhead, kMaxPlaintext) : 0;
}

std::size_t DtlsPskDatagramConnection::maximumDatagramSize() const {
    // The acquire pairs with the release in followPathSize(), so a non-null pointer leads to a
    // fully visible object.
    const auto* path = followed_.load(std::memory_order_acquire);
    return datagramFor(path ? path->load().udpPayload : SharedPathSize::base);
}

std::size_t DtlsPskDatagramConnection::linkDatagramSize() const {
    const auto* path = followed_.load(std::memory_order_acquire);
    // Same calculation as maximumDatagramSize(), but from what the path search may still reach.
    // Without a followed path the two sizes are equal.
    return datagramFor(path ? path->load().attainable : SharedPathSize::base);
}

bool DtlsPskDatagramConnection::datagramSizeSettled() const {
    const auto* path = followed_.load(std::memory_order_acquire);
    return !path || path->load().settled;
}

// The first non-null path wins and later calls change nothing. That is what lets readers use the
// raw pointer without a lock: followedPath_ is set before the pointer is published and is not
// replaced, so the object lives as long as the connection.
void DtlsPskDatagramConnection::followPathSize(std::shared_ptr<SharedPathSize> path) {
    if (!path) return;
    std::call_once(following_, [&] {
        followedPath_ = std::move(path);
        followed_.store(followedPath_.get(), std::memory_order_release);
    });
}

// Called by OpenSSL during the client's handshake to obtain identity and key. Returning 0 means
// there is no key and makes the handshake fail.
unsigned DtlsPskDatagramConnection::clientPskCallback(SSL* ssl, const char*, char* identity, unsigned maxIdentity,
                                                      unsigned char* psk, unsigned maxPsk) {
    auto* self = static_cast<DtlsPskDatagramConnection*>(SSL_get_app_data(ssl));
    // The identity travels as a C string, so one byte more than its length is needed for the
    // terminator.
    if (self->identity_.size() + 1 > maxIdentity || self->psk_.size() > maxPsk) return 0;
    std::memcpy(identity, self->identity_.data(), self->identity_.size());
    identity[self->identity_.size()] = '\0';
    std::memcpy(psk, self->psk_.data(), self->psk_.size());
    return static_cast<unsigned>(self->psk_.size());
}

unsigned DtlsPskDatagramConnection::serverPskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPsk) {
    auto* self = static_cast<DtlsPskDatagramConnection*>(SSL_get_app_data(ssl));
    const auto& expected = self->identity_;
    // Lengths are compared first, which keeps memcmp inside both buffers. An expected identity
    // with a zero byte inside can never match, since strlen stops there. Returning 0 refuses the
    // peer.
    if (!identity || std::strlen(identity) != expected.size() || std::memcmp(identity, expected.data(), expected.size()) != 0 ||
        self->psk_.size() > maxPsk)
        return 0;
    std::memcpy(psk, self->psk_.data(), self->psk_.size());
    return static_cast<unsigned>(self->psk_.size());
}

// Builds the context, the session and its BIO for the role. The app data must be set before the
// handshake because the PSK callbacks find the connection through it, and the size update comes
// last because it works on the finished session.
bool DtlsPskDatagramConnection::setUpSsl() {
    ctx_.reset(SSL_CTX_new(role_ == Role::client ? DTLS_client_method() : DTLS_server_method()));
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_.get(), DTLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    // Only PSK suites are offered and no certificate is loaded, so each side proves itself by
    // knowing the key. The last suite adds an ephemeral key exchange.
    if (!SSL_CTX_set_cipher_list(ctx_.get(), "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:"
                                             "PSK-CHACHA20-POLY1305:ECDHE-PSK-CHACHA20-POLY1305"))
        return false;
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return false;
    SSL_set_app_data(ssl_.get(), this);
    // The MTU comes from the socket, never from a guess of OpenSSL's.
    SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
    if (role_ == Role::client) {
        SSL_set_psk_client_callback(ssl_.get(), &DtlsPskDatagramConnection::clientPskCallback);
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_psk_server_callback(ssl_.get(), &DtlsPskDatagramConnection::serverPskCallback);
        SSL_set_accept_state(ssl_.get());
    }
    BIO* bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
    if (!bio) return false;
    // The BIO callbacks get the connection back from this pointer. OpenSSL refuses to read or
    // write a BIO that is not marked initialised.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO serves both directions. SSL_set_bio takes over the single reference, so it must not
    // be freed here.
    SSL_set_bio(ssl_.get(), bio, bio);
    updateMaximumDatagram();
    return true;
}

// Made at the first call and shared by every connection. If creation fails the null stays, and
// each later setUpSsl() in the process returns false.
BIO_METHOD* DtlsPskDatagramConnection::bioMethod() {
    static BIO_METHOD* method = makeSourceSinkBioMethod("tandrel dtls datagrams", &DtlsPskDatagramConnection::bioRead, &DtlsPskDatagramConnection::bioWrite, &DtlsPskDatagramConnection::bioCtrl);
    return method;
}

namespace {

// The shortest sealed record the cipher makes: AES-GCM puts an 8-byte explicit nonce before its
// 16-byte tag, ChaCha20-Poly1305 has the tag only.
std::size_t minimumSealedRecord(const SSL* ssl) {
    // There is no current cipher before one is agreed; the larger minimum, 24, applies then.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    return cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305 ? 16 : 24;
}

// Whether every sealed record (epoch above 0) of the datagram has room for nonce and tag. A
// shorter one can never authenticate, yet OpenSSL 3.0 takes it for an internal error that ends
// the connection, and anyone who knows the addresses can send it.
bool sealedRecordsFit(const std::uint8_t* d, std::size_t n, std::size_t minimum) {
    // A DTLS 1.2 record header is 13 bytes, with the epoch in bytes 3 and 4 and the length in
    // bytes 11 and 12. Length bytes 0 and 20 give 20, so with a minimum of 24 such a record in
    // epoch 1 rejects the whole datagram.
    constexpr std::size_t kHeader = 13;
    while (n >= kHeader) {
        const std::size_t length = (std::size_t(d[11]) << 8) | d[12];
        if ((d[3] | d[4]) != 0 && length < minimum) return false;
        // The datagram ends inside this record. Such a tail, like one shorter than a header, is
        // left for OpenSSL to judge.
        if (kHeader + length > n) break;
        d += kHeader + length;
        n -= kHeader + length;
    }
    return true;
}

}  // namespace

// One received datagram per read, as a datagram BIO gives them.
int DtlsPskDatagramConnection::bioRead(BIO* bio, char* out, int length) {
    // Feeds OpenSSL from memory only: first the datagram that came with an adopted socket, then
    // the slots filled by fillSlots().
    auto* self = static_cast<DtlsPskDatagramConnection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const std::size_t minimum = minimumSealedRecord(self->ssl_.get());
    if (!self->firstDatagram_.empty()) {
        // Emptied whether or not it is accepted, so it is considered once. A rejected one falls
        // through to the slots.
        const Bytes first = std::exchange(self->firstDatagram_, {});
        if (sealedRecordsFit(first.data(), first.size(), minimum)) {
            // What does not fit in the caller's buffer is dropped with the datagram, not kept for
            // the next read.
            std::size_t n = std::min(first.size(), static_cast<std::size_t>(length));
            std::memcpy(out, first.data(), n);
            return static_cast<int>(n);
        }
    }
    // Passes over datagrams holding a sealed record too short for the cipher. The count is logged
    // when it is a power of two: 4 & 3 is 0, so the fourth is reported, while 6 & 5 is 4, so the
    // sixth is silent.
    while (self->slotNext_ < self->slotCount_) {
        const auto& slot = self->batch_.received()[self->slotNext_];
        if (sealedRecordsFit(slot.data, slot.length, minimum)) break;
        ++self->slotNext_;
        // Counted, and told at every doubling: outside input must not flood the log.
        if (const auto n = ++self->unauthenticDatagrams_; (n & (n - 1)) == 0)
            dtlsLog().error("%{public}s: dropped %llu datagrams that cannot authenticate", self->id_, (unsigned long long)n);
    }
    // Surfaces as SSL_ERROR_WANT_READ, on which continueHandshake() and pumpReceive() call
    // fillSlots() and try again.
    if (self->slotNext_ == self->slotCount_) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const auto& slot = self->batch_.received()[self->slotNext_++];
    std::size_t n = std::min(slot.length, static_cast<std::size_t>(length));
    std::memcpy(out, slot.data, n);
    return static_cast<int>(n);
}

// Each write is one record, and goes out as one datagram.
int DtlsPskDatagramConnection::bioWrite(BIO* bio, const char* in, int length) {
    auto* self = static_cast<DtlsPskDatagramConnection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    // Records are kept as offsets because out_ may reallocate while it grows. Writes of 100 and 60
    // bytes become (0, 100) and (100, 60); the offset must therefore be taken before the insert.
    self->records_.emplace_back(self->out_.size(), static_cast<std::size_t>(length));
    self->out_.insert(self->out_.end(), in, in + length);
    // A running total that is not reset when the buffers are, so sendDatagrams() can mark where
    // its batch ends.
    ++self->recordsSealed_;
    return length;
}

long DtlsPskDatagramConnection::bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        // Nothing is held back in the BIO itself, so a flush succeeds at once; 0 would read as a
        // failed flush and stop the handshake.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        // 1280 less 40 bytes of IPv6 header and 8 of UDP header leaves 1232.
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kFallbackLinkMtu - 48;
        default: return 0;
    }
}

// Steps the handshake until it completes, fails or runs out of input. In the last case fillSlots()
// has armed a wait, and waitSocket() calls back here once the socket is readable.
void DtlsPskDatagramConnection::continueHandshake() {
    while (!finished_) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
        // would pass for a failure of this step.
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_.get());
        // Sent before the result is examined, so that the last flight, or the alert of a failed
        // handshake, still leaves. The send can itself end the connection, hence the check after
        // it.
        flushOut();
        if (finished_) return;
        if (rc == 1) return handshakeDone();
        if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ)
            return fail(dtlsError("handshake failed: " + opensslErrorText()));
        armRetransmission();
        // Datagrams already taken in are used up first, because fillSlots() overwrites the slots.
        if (slotNext_ < slotCount_) continue;
        if (!fillSlots()) return;
    }
}

// Mirrors OpenSSL's retransmission timer on the queue, since nothing else would wake a handshake
// whose packets were lost. It replaces the earlier timer, and does nothing when OpenSSL has none
// running.
void DtlsPskDatagramConnection::armRetransmission() {
    timeval left{};
    if (!DTLSv1_get_timeout(ssl_.get(), &left)) return;
    if (retransmitTimer_) retransmitTimer_->cancel();
    auto delay = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    retransmitTimer_ = queue_->after(delay, [weak = weak_from_this(), gen = generation_] {
        auto self = weak.lock();
        if (!self || self->generation_ != gen || self->finished_ || self->handshakeDone_) return;
        // Resends the last flight once the timer OpenSSL keeps has run out.
        if (DTLSv1_handle_timeout(self->ssl_.get()) < 0) return self->fail(dtlsError("handshake failed: " + opensslErrorText()));
        // The repeated flight is only in out_ so far. Once it is sent, the timer is set again from
        // the time OpenSSL now reports.
        self->flushOut();
        if (!self->finished_) self->armRetransmission();
    });
}

// Order matters: the flag lets updateMaximumDatagram() measure the overhead, and the sizes must be
// known before ready is announced, or a handler could see a maximum of 0.
void DtlsPskDatagramConnection::handshakeDone() {
    handshakeDone_ = true;
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    if (retransmitTimer_) retransmitTimer_->cancel();
    updateMaximumDatagram();
    dtlsLog().info("%{public}s: DTLS established with %{public}s, %zu bytes per datagram", id_,
                   SSL_get_cipher_name(ssl_.get()), maximumDatagramSize());
    setState(State::ready);
    if (auto path = currentPath()) {
        auto monitor = PathViabilityMonitor::watch(queue_, *path, [weak = weak_from_this()](bool viable) {
            auto self = weak.lock();
            if (!self || self->finished_) return;
            dtlsLog().info("%{public}s: path is %{public}s", self->id_, viable ? "viable" : "not viable");
            NetConnection::ViabilityUpdateHandler handler;
            {
                std::lock_guard<std::mutex> g(self->lock_);
                handler = self->viabilityHandler_;
            }
            // Called on a copy outside the lock, so the handler may set another handler or query
            // the connection.
            if (handler) handler(viable);
        });
        // If the connection ended during watch(), tearDown() has already run and would not release
        // a monitor stored now.
        if (!finished_) viability_ = std::move(monitor);
    }
    // A receive requested during the handshake has been waiting in receive_. Datagrams left in the
    // slots by the handshake are read first.
    if (receive_ && !finished_) pumpReceive();
}

// Reads what the socket holds now into the slots; false when nothing came (a wait is armed)
// or the socket failed.
bool DtlsPskDatagramConnection::fillSlots() {
    // Call only when the slots are used up, as each receive overwrites them. A result of 0 brought
    // no datagram and no error, so the socket is tried again until it has data or would block.
    while (true) {
        long n = batch_.receive(socket_.get(), &peer_);
        slotNext_ = 0;
        slotCount_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n > 0) return true;
        if (n == 0) continue;
        int e = static_cast<int>(-n);
        if (e == EAGAIN || e == EWOULDBLOCK) {
            waitSocket(false);
            return false;
        }
        dtlsLog().error("%{public}s: receive failed: %{public}s", id_, std::strerror(e));
        fail(posixError(e));
        return false;
    }
}

void DtlsPskDatagramConnection::receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) {
    receiveDatagramBatch(minimumCount, maximumCount, perDatagram(std::move(handler)));
}

// Takes one receive at a time and answers it through pumpReceive(). Called off the queue it
// reposts itself; before start() there is no queue, so the refusal is given directly on the
// caller's thread.
void DtlsPskDatagramConnection::receiveDatagramBatch(std::size_t minimumCount, std::size_t maximumCount, BatchHandler handler) {
    if (!onQueue()) {
        auto queue = startedQueue();
        if (!queue) return handler(nullptr, {}, posixError(ENOTCONN));
        queue->async([weak = weak_from_this(), minimumCount, maximumCount, handler = std::move(handler)]() mutable {
            if (auto self = weak.lock()) self->receiveDatagramBatch(minimumCount, maximumCount, std::move(handler));
            else handler(nullptr, {}, posixError(ECANCELED));
        });
        return;
    }
    std::optional<Error> refusal;
    // A second receive while one is pending gets EBUSY. After the end, a cancelled connection
    // gives ECANCELED and a failed one the error it stored.
    if (finished_) refusal = state() == State::cancelled ? posixError(ECANCELED) : error_.value_or(posixError(ENOTCONN));
    else if (receive_) refusal = posixError(EBUSY);
    if (refusal) {
        queue_->async([handler = std::move(handler), error = *refusal] { handler(nullptr, {}, error); });
        return;
    }
    maximumCount = std::max<std::size_t>(maximumCount, 1);
    // The minimum is forced into 1 to maximumCount: a request for (0, 0) becomes (1, 1), and (10,
    // 4) becomes (4, 4).
    receive_ = PendingReceive{std::min(std::max<std::size_t>(minimumCount, 1), maximumCount), maximumCount, std::move(handler), {}, {}};
    // Before the handshake ends, handshakeDone() starts the pump. A pump already posted will find
    // this receive when it runs, so a second one is not needed.
    if (!handshakeDone_ || receivePosted_) return;
    // Answered from the queue, never from inside this call.
    receivePosted_ = true;
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->receivePosted_ = false;
        self->pumpReceive();
    });
}

// Decrypts datagrams into one shared buffer until the request is met. Progress is kept in
// receive_, so after a wait for the socket it goes on where it stopped. While that wait is armed
// it returns at once.
void DtlsPskDatagramConnection::pumpReceive() {
    if (!receive_ || finished_ || !handshakeDone_ || waitingReadable_) return;
    auto& r = *receive_;
    // A maximum of 8 asks for 128 KiB; 64 or more asks for 1 MiB.
    if (!r.buffer) r.buffer = receiveBuffers_.take(std::min(r.maximumCount, kMaxBatchRecords) * kMaxPlaintext);
    // A read that succeeds leaves the error queue as it found it: clearing it once per batch
    // is enough for SSL_get_error to read the truth.
    ERR_clear_error();
    // Room for a full record is required before each read, since a smaller space would split one
    // datagram over two reads. Datagrams are packed back to back, so short ones can number more
    // than the 64 full-size ones the buffer is sized for.
    while (r.datagrams.size() < r.maximumCount && r.buffer->size() - r.used >= kMaxPlaintext) {
        int n = SSL_read(ssl_.get(), r.buffer->data() + r.used, int(kMaxPlaintext));
        if (n > 0) {
            r.datagrams.push_back({r.used, std::size_t(n)});
            r.used += std::size_t(n);
            continue;
        }
        int e = SSL_get_error(ssl_.get(), n);
        // Taken before anything else uses the thread's error queue.
        const std::string why = e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL ? opensslErrorText() : std::string();
        // Reading may have answered a retransmitted handshake flight.
        flushOut();
        // A failed flush has run tearDown(), which reset receive_ and left r dangling, so nothing
        // below may touch it.
        if (finished_) return;
        if (e == SSL_ERROR_WANT_READ) {
            // The slots are empty now. With the minimum reached, the batch is delivered as it
            // stands and does not wait to fill up to the maximum.
            if (r.datagrams.size() >= r.minimumCount) break;
            if (!fillSlots()) return;
            ERR_clear_error();
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            dtlsLog().log("%{public}s: the peer closed the connection", id_);
            return fail(posixError(ECONNRESET));
        }
        return fail(dtlsError("read failed: " + (why.empty() ? opensslErrorText() : why)));
    }
    // Moved out and cleared before the handler runs, so that the handler can ask for the next
    // receive without getting EBUSY.
    auto done = std::move(*receive_);
    receive_.reset();
    done.handler(std::move(done.buffer), std::move(done.datagrams), std::nullopt);
}

// Seals a batch and queues it for sending. Off the queue it reposts itself, and the caller's views
// must stay alive until the completion in that case too.
void DtlsPskDatagramConnection::sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) {
    if (!onQueue()) {
        auto queue = startedQueue();
        if (!queue) return completion(ENOTCONN);
        queue->async([weak = weak_from_this(), datagrams = std::move(datagrams), completion = std::move(completion)]() mutable {
            if (auto self = weak.lock()) self->sendDatagrams(std::move(datagrams), std::move(completion));
            else completion(ECANCELED);
        });
        return;
    }
    int refusal = 0;
    if (finished_) refusal = state() == State::cancelled ? ECANCELED : errnoOf(error_.value_or(posixError(ENOTCONN)));
    else if (!handshakeDone_) refusal = ENOTCONN;
    // most is what the path carries now, sure what the base size allows. If these were 1363 and
    // 1163, a datagram of 1300 would pass and mark the batch as large.
    const std::size_t most = maximumDatagramSize(), sure = datagramFor(SharedPathSize::base);
    bool large = false;
    // The whole batch is checked before any of it is sealed, so a refused batch puts nothing on
    // the wire.
    for (std::size_t i = 0; i < datagrams.size() && !refusal; ++i) {
        if (datagrams[i].empty()) refusal = EINVAL;
        else if (datagrams[i].size() > most) refusal = EMSGSIZE;
        large = large || datagrams[i].size() > sure;
    }
    if (refusal) {
        queue_->async([completion = std::move(completion), refusal] { completion(refusal); });
        return;
    }
    ERR_clear_error();
    for (auto d : datagrams) {
        // bioWrite() takes each record whole into memory, so a short result means failure and not
        // a full socket.
        if (SSL_write(ssl_.get(), d.data(), static_cast<int>(d.size())) != static_cast<int>(d.size())) {
            Error error = dtlsError("write failed: " + opensslErrorText());
            // This batch is not in writes_ yet, so tearDown() would not find its completion; it
            // has to be answered here.
            queue_->async([completion = std::move(completion), code = errnoOf(error)] { completion(code); });
            return fail(error);
        }
    }
    // With 10 records sealed before a batch of 3, recordsEnd is 13, and the batch is done once
    // recordsSent_ reaches 13. It is queued before the flush so that the flush can complete or
    // fail it.
    writes_.push_back(PendingWrite{recordsSealed_, std::move(completion)});
    // Only the QUIC side hears whether the path still carries these.
    if (auto* path = followed_.load(std::memory_order_acquire); path && large) path->noteLargeSent();
    flushOut();
    // A flush that stopped at a full socket returns before its own completion step; batches that
    // did leave whole are reported here.
    completeWrites();
}

// Sends the queued records in order, and is called after OpenSSL work that may have produced some.
// While a write wait is armed it returns at once, and the new records stay behind the older ones.
void DtlsPskDatagramConnection::flushOut() {
    if (!socket_ || waitingWritable_) return;
    iovec vectors[kSendsPerCall];
    while (recordNext_ < records_.size()) {
        std::size_t count = std::min(records_.size() - recordNext_, kSendsPerCall);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& [offset, length] = records_[recordNext_ + i];
            vectors[i] = {out_.data() + offset, length};
        }
        // May take fewer records than offered; the indexes advance by what was sent and the loop
        // offers the rest.
        long sent = batch_.send(socket_.get(), vectors, count, &peer_);
        if (sent < 0) {
            int e = static_cast<int>(-sent);
            if (e == EINTR) continue;
            // The host refused (no route, the link down): the batch is lost as on a path that
            // lost it. Nothing tells of the peer here: the QUIC leg beside this one does.
            if (handshakeDone_ && isRefusedSend(e)) sent = static_cast<long>(count);
        }
        if (sent < 0) {
            int e = static_cast<int>(-sent);
            // The socket or the host is out of buffer space. The records stay queued, and the next
            // call resumes at recordNext_.
            if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return waitSocket(true);
            if (e != EMSGSIZE) {
                dtlsLog().error("%{public}s: send failed: %{public}s", id_, std::strerror(e));
                return fail(posixError(e));
            }
            // The link's MTU shrank under a batch: that batch fails whole, the next ones fit.
            std::uint64_t end = recordsSent_ + 1;
            // Finds the end of the batch being sent. With 4 records sent and batches ending at 6
            // and 9, end becomes 6, so two records are skipped and the batch ending at 9 goes on.
            // A record that belongs to no batch is skipped alone.
            for (const auto& w : writes_)
                if (w.recordsEnd > recordsSent_) {
                    end = w.recordsEnd;
                    break;
                }
            recordNext_ += std::size_t(end - recordsSent_);
            recordsSent_ = end;
            for (auto& w : writes_)
                if (w.recordsEnd == end && w.completion) {
                    queue_->async([completion = std::move(w.completion)] { completion(EMSGSIZE); });
                    // An empty completion tells completeWrites() that this batch was answered
                    // already, so it is not also reported as a success.
                    w.completion = nullptr;
                }
            updateMaximumDatagram();
            continue;
        }
        recordNext_ += std::size_t(sent);
        recordsSent_ += std::uint64_t(sent);
    }
    // Cleared only when everything has left, because the offsets in records_ refer to positions in
    // out_.
    out_.clear();
    records_.clear();
    recordNext_ = 0;
    completeWrites();
}

// Reports success for the batches at the front whose last record has left. Ends are recorded in
// rising order, so the first unfinished one stops the search and completions keep the order of the
// sends.
void DtlsPskDatagramConnection::completeWrites() {
    std::vector<BatchWriteCompletion> done;
    while (!writes_.empty() && writes_.front().recordsEnd <= recordsSent_) {
        if (writes_.front().completion) done.push_back(std::move(writes_.front().completion));
        writes_.pop_front();
    }
    if (done.empty()) return;
    // Completions never run inside the call that asked for them.
    queue_->async([done = std::move(done)] {
        for (const auto& completion : done) completion(0);
    });
}

// Arms at most one wait per direction and resumes the matching pump when it fires.
void DtlsPskDatagramConnection::waitSocket(bool forWrite) {
    bool& waiting = forWrite ? waitingWritable_ : waitingReadable_;
    if (waiting || !socket_) return;
    waiting = true;
    auto ready = [weak = weak_from_this(), gen = generation_, forWrite] {
        auto self = weak.lock();
        // tearDown() raised the generation and reset the flags, so a late wake-up must not touch
        // them.
        if (!self || self->generation_ != gen) return;
        // The next read or write finds any error of the socket itself.
        if (forWrite) {
            self->waitingWritable_ = false;
            return self->flushOut();
        }
        // Cleared first, as pumpReceive() returns at once while it is set.
        self->waitingReadable_ = false;
        if (self->handshakeDone_) self->pumpReceive();
        else self->continueHandshake();
    };
    if (forWrite ? poller_->waitWritable(socket_.get(), ready) : poller_->waitReadable(socket_.get(), ready)) return;
    waiting = false;
    fail(posixError(EIO));
}

// Ends a connection that never got as far as DTLS. It reports waiting instead of failed, but is
// just as final here: finished_ is set and nothing in this class tries again.
void DtlsPskDatagramConnection::stopWaiting(Error error) {
    if (finished_) return;
    finished_ = true;
    setState(State::waiting, error);
    tearDown(error);
}

// Ends the connection once; setting finished_ first turns nested calls into no-ops. The state is
// set before tearDown(), so the state handler is posted ahead of the pending completions.
void DtlsPskDatagramConnection::fail(Error error) {
    if (finished_) return;
    finished_ = true;
    dtlsLog().error("%{public}s: connection failed: %{public}s", id_, error.description());
    setState(State::failed, error);
    tearDown(error);
}

// Needs an established session. The alert is queued behind records already sealed and gets one
// attempt: what the socket does not take now is dropped by tearDown().
void DtlsPskDatagramConnection::sendCloseAlert() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    flushOut();
}

// Releases what the running connection holds and answers pending calls. Safe to run again after an
// earlier end, since it then finds nothing left to answer.
void DtlsPskDatagramConnection::tearDown(const Error& pendingError) {
    // Raised first, so that lookups, timers and socket waits still under way recognise themselves
    // as outdated.
    ++generation_;
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    if (retransmitTimer_) retransmitTimer_->cancel();
    viability_.reset();
    if (resolver_) resolver_->cancel();
    // Before the close below, for the poller must not keep a number the system can reuse.
    if (socket_ && poller_) poller_->forget(socket_.get());
    socket_.reset();
    waitingReadable_ = waitingWritable_ = false;
    out_ = Bytes();
    records_.clear();
    recordNext_ = 0;
    slotNext_ = slotCount_ = 0;
    int code = errnoOf(pendingError);
    std::vector<BatchWriteCompletion> writes;
    for (auto& w : writes_)
        if (w.completion) writes.push_back(std::move(w.completion));
    writes_.clear();
    BatchHandler receiveHandler;
    if (receive_) receiveHandler = std::move(receive_->handler);
    receive_.reset();
    if (writes.empty() && !receiveHandler) return;
    // Posted so that callers' code does not run in the middle of the teardown. The block captures
    // values and no reference to the connection, so the answers arrive even if the connection is
    // gone by then.
    queue_->async([writes = std::move(writes), receiveHandler = std::move(receiveHandler), code, pendingError] {
        for (const auto& completion : writes) completion(code);
        if (receiveHandler) receiveHandler(nullptr, {}, pendingError);
    });
}

// Usable from other threads and more than once. On the queue it takes effect before returning,
// elsewhere it is posted. A connection that already failed still moves on to cancelled.
void DtlsPskDatagramConnection::cancel() {
    auto doCancel = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state() == State::cancelled) return;
        // Over UDP nothing else tells the peer; sealed data still queued goes out before it.
        if (self->handshakeDone_ && !self->finished_) self->sendCloseAlert();
        self->finished_ = true;
        self->setState(State::cancelled);
        self->tearDown(posixError(ECANCELED));
    };
    QueuePtr queue;
    {
        std::lock_guard<std::mutex> g(lock_);
        queue = queue_;
        // Never started, so there is no queue to notify on and nothing to release; the stored
        // state makes a later start() refuse.
        if (!queue) {
            state_ = State::cancelled;
            return;
        }
    }
    if (queue->isCurrent()) doCancel();
    else queue->async(doCancel);
}

}  // namespace tandrel
