#include "platform/net/QuicConnection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/crypto/Random.hpp"
#include "platform/Handle.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/InlinePoller.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/net/PathViabilityMonitor.hpp"
#include "platform/net/QuicPathSize.hpp"
#include "platform/net/UdpBatch.hpp"

namespace tandrel {

namespace {

const Logger& quicLog() {
    static const Logger l(kLogSubsystem, "quic");
    return l;
}

constexpr const char* kQuicErrorDomain = "quic";
constexpr std::size_t kCidLength = 8;
constexpr std::size_t kRxSlot = 4096;
// Coalesced receives of this many runs per system call.
constexpr std::size_t kRxSlots = 16;
constexpr std::size_t kBatch = 64;
// Datagrams that arrived while nothing asked for them; more are dropped, as the network would.
constexpr std::size_t kMaxQueuedDatagrams = 8192;
constexpr std::size_t kInboundBuffer = 256 << 10;
// Datagrams that arrived for a datagram flow nobody took (yet); more are dropped.
constexpr std::size_t kMaxUnclaimedDatagrams = 64;
// Streams the peer opened that wait for a handler to be set; more are left alone.
constexpr std::size_t kHeldInboundStreams = 4;
// Streams of the peer's refused, after which the connection is ended: ngtcp2 0.12 never closes a
// unidirectional stream the peer opened, refused and reset or not, and keeps it (some 240 bytes)
// for the connection's life, while every DATAGRAM packet gives room for one more (kProbeTimerFrame).
constexpr std::size_t kRefusedStreamsLimit = 64;
// How often at most a sample asks whether the path carries the size a datagram connection beside
// this one uses: never more often than a round trip, unless the size is in doubt.
constexpr std::chrono::milliseconds kConfirmationInterval{100};
// How long after the datagram connection beside this one last sent a large record a size in doubt
// is still sampled.
constexpr std::chrono::seconds kFollowerDoubt{5};
// The packet sizes of the DATAGRAM frames in flight, by their number (modulo this): what tells
// a lost large packet from a lost small one.
constexpr std::size_t kDatagramsTracked = 1 << 15;
// How long after a send found no route, none getting through since, the host is asked whether it
// has one now; the path is not viable only when it still has none: one refused send is a loss
// like any other, and a quiet connection may send nothing more to tell.
constexpr std::chrono::milliseconds kNoRouteGrace{300};
// TLS 1.3 only, AEAD suites QUIC allows, raw public keys only in both directions.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now() {
    return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

Error quicError(int liberr, const std::string& what) {
    return Error(kQuicErrorDomain, liberr, what + ": " + ngtcp2_strerror(liberr));
}

std::string nextId() {
    static std::atomic<std::uint64_t> n{0};
    return "quic-" + std::to_string(++n);
}

// ngtcp2 0.12 arms its probe timer only for packets that hold a frame it would send again:
// a flight of DATAGRAM frames alone that the path lost would hold the congestion window for
// good, with nothing allowed to leave. So every packet that carries one also carries a
// MAX_STREAMS frame (one more stream the peer may open, which it needs not use), and ngtcp2's
// own probe timeout covers it; this is what the frame takes of the packet at most.
constexpr std::size_t kProbeTimerFrame = 9;

// Packets that authenticated, counted on the thread that reads them: the AEAD callback has no
// user data, and a connection reads its packets on its own queue, one call at a time.
thread_local std::uint64_t authenticatedPackets = 0;

int decryptCounted(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                   const std::uint8_t* ciphertext, std::size_t ciphertextLength, const std::uint8_t* nonce,
                   std::size_t nonceLength, const std::uint8_t* aad, std::size_t aadLength) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextLength, nonce, nonceLength, aad, aadLength);
    if (rv == 0) ++authenticatedPackets;
    return rv;
}

}  // namespace

struct QuicConnection::Impl {
    struct SendChunk {
        Bytes data;
        std::size_t written = 0;
        NetConnection::SendCompletion completion;
    };
    struct StreamData {
        std::weak_ptr<QuicStream> owner;
        Bytes received;
        std::size_t receivedStart = 0;
        bool finished = false;
        std::deque<SendChunk> sends;  // sent or not; popped once acknowledged
        std::size_t sendIndex = 0;    // first chunk with unwritten bytes
        std::uint64_t sendBase = 0;   // stream offset of sends.front()
        std::uint64_t acked = 0;
        bool blocked = false;
    };
    struct DatagramBatch {
        std::size_t remaining = 0;
        int error = 0;
        DatagramConnection::BatchWriteCompletion completion;
    };
    struct OutDatagram {
        ByteView data;
        std::shared_ptr<DatagramBatch> batch;
    };

    QuicConnection* owner = nullptr;
    int fd = -1;
    // Socket waits run on the tunnel queue's own poller thread, beside the TUN reads.
    std::shared_ptr<InlinePoller> poller;
    sockaddr_storage local{}, remote{};
    socklen_t localLength = 0, remoteLength = 0;
    // The largest UDP payload the outgoing link takes: the stride of tx, and the most ngtcp2 may
    // write (its path-MTU search keeps every packet but a probe to what the path confirmed).
    std::size_t udpPayload = SharedPathSize::base;
    QuicPathSize pathSize;
    SharedPathSize::Value published;
    TimerPtr pathSizeTimer;
    std::optional<std::chrono::steady_clock::time_point> pathSizeTimerAt;
    // DATAGRAM frames are numbered as written; each one's packet size is known once its packet is.
    std::vector<std::uint16_t> datagramPackets = std::vector<std::uint16_t>(kDatagramsTracked);
    std::uint64_t nextDatagram = 0, datagramsInPacket = 0;
    // When a DATAGRAM frame in a packet above 1200 bytes last left; when a sample of the path
    // last left, at most once per interval.
    std::chrono::steady_clock::time_point lastLargeDatagram{}, lastConfirmation{};
    // The size of the last packet with stream data, and when one above 1200 bytes last left; the
    // packets with stream data declared lost so far. ngtcp2 reports no lost packet of a stream
    // itself, only how many there were.
    std::size_t streamPacket = 0;
    std::chrono::steady_clock::time_point lastLargeStream{};
    std::uint64_t streamLosses = 0;
    // When the datagram connection beside this one last sent records above 1200 bytes.
    std::chrono::steady_clock::time_point lastFollowerLarge{};
    TimerPtr confirmationTimer;
    bool confirmationQueued = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    Bytes firstDatagram;
    std::string authenticationFailure;
    bool handshakeDone = false;
    // The peer sent under the handshake keys; who hears of it first, once.
    bool peerAnswered = false;
    std::function<void()> answeredHandler;
    bool keepAlive = false;
    bool reading = false;
    // Packets of the peer's that authenticated; a question is answered once this moves.
    std::uint64_t authenticated = 0;
    // Datagrams that left the socket, that were given up unsent, and that the host itself
    // refused to send.
    std::uint64_t datagramsLeft = 0, datagramsLost = 0, datagramsRefused = 0;
    std::vector<std::int64_t> pendingInbound;
    // Streams of the peer's that nothing here takes, refused once ngtcp2 is out of the way.
    std::vector<std::int64_t> refusedStreams;
    bool refusalLogged = false;
    std::size_t refusedCount = 0;
    std::vector<std::int64_t> closedStreams;
    // What the host says of the path: its link and address (the monitor), and whether its sends
    // found no route for a while with none getting through; what the streams were last told of it.
    std::unique_ptr<PathViabilityMonitor> viability;
    bool pathUp = true, routeGone = false, viable = true;
    // Since when no send got through, from the first refused for want of a route; whether the
    // latest refusal was for want of one too.
    std::optional<std::chrono::steady_clock::time_point> noRouteSince;
    bool lastRefusalNoRoute = false;
    TimerPtr noRouteTimer;
    bool closed = false;
    std::vector<std::weak_ptr<QuicStream>> streams;
    std::map<std::int64_t, StreamData> streamData;
    std::weak_ptr<QuicStream> datagramFlow;
    struct InboundDatagram {
        std::shared_ptr<Bytes> buffer;
        DatagramSlice slice;
    };
    // Arrived datagrams lie back to back in pooled buffers, handed out shared.
    std::deque<InboundDatagram> inboundDatagrams;
    std::shared_ptr<Bytes> inboundBuffer;
    std::size_t inboundUsed = 0;
    SharedBufferPool inboundBuffers{8};
    std::deque<OutDatagram> outboundDatagrams;
    NewStreamHandler newStreamHandler;
    // The connection's timer fires on the poller thread too, so that pacing and acknowledgement
    // timers cost no hand-off to the shared reactor and back.
    UniqueFd timer;
    bool timerWaiting = false;
    ngtcp2_tstamp timerDeadline = UINT64_MAX;
    std::vector<std::uint8_t> tx;
    std::vector<std::size_t> txLengths;
    UdpBatch batch{kRxSlots};

    ~Impl() {
        if (timer && poller) poller->forget(timer.get());
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
};

namespace {

QuicConnection::Impl* implOf(void* userData) { return static_cast<QuicConnection::Impl*>(userData); }

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection::Impl*>(ref->user_data)->conn; }

void randomCallback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fillRandom(dest, length); }

int newConnectionIdCallback(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    std::uint8_t data[NGTCP2_MAX_CIDLEN];
    fillRandom(data, cidlen);
    ngtcp2_cid_init(cid, data, cidlen);
    fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// The peer's certificate must be exactly the raw public key we were given for it.
int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* impl = static_cast<QuicConnection::Impl*>(ref->user_data);
    const Bytes& expected = impl->owner->options().peerRawPublicKey;
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
        impl->authenticationFailure = "The peer did not present a raw public key";
        return -1;
    }
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
    if (!list || count != 1) {
        impl->authenticationFailure = "The peer presented no key";
        return impl->owner->options().peerAuthenticationRequired ? -1 : 0;
    }
    if (list[0].size != expected.size() || std::memcmp(list[0].data, expected.data(), expected.size()) != 0) {
        impl->authenticationFailure = "The peer presented a key other than the expected one";
        return -1;
    }
    return 0;
}

}  // namespace

std::shared_ptr<QuicConnection> QuicConnection::create(NetEndpoint endpoint, QuicOptions options) {
    return std::shared_ptr<QuicConnection>(new QuicConnection(std::move(endpoint), std::move(options), false));
}

std::shared_ptr<QuicConnection> QuicConnection::accept(int fd, const sockaddr_storage& peer, Bytes firstDatagram, QuicOptions options) {
    auto remote = NetEndpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&peer), socketAddressLength(peer));
    auto c = std::shared_ptr<QuicConnection>(
        new QuicConnection(remote.value_or(NetEndpoint(NetHostPort{NetHost(IPv6Address{}), 0})), std::move(options), true));
    c->impl_->fd = fd;
    c->impl_->remote = peer;
    c->impl_->remoteLength = socketAddressLength(peer);
    c->impl_->firstDatagram = std::move(firstDatagram);
    return c;
}

QuicConnection::QuicConnection(NetEndpoint endpoint, QuicOptions options, bool server)
    : id_(nextId()), endpoint_(std::move(endpoint)), options_(std::move(options)), server_(server), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->connRef.get_conn = getConn;
    impl_->connRef.user_data = impl_.get();
}

QuicConnection::~QuicConnection() {
    if (impl_->fd < 0) return;
    if (impl_->poller) impl_->poller->forget(impl_->fd);
    ::close(impl_->fd);
}

void QuicConnection::setStateUpdateHandler(NetConnection::StateUpdateHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    stateHandler_ = std::move(handler);
}

void QuicConnection::setNewStreamHandler(NewStreamHandler handler) {
    if (auto q = queue())
        return q->async([self = shared_from_this(), handler = std::move(handler)] {
            self->impl_->newStreamHandler = handler;
            if (!self->impl_->closed) self->deliver();
        });
    impl_->newStreamHandler = std::move(handler);
}

QuicConnection::State QuicConnection::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

std::optional<Error> QuicConnection::error() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

std::optional<NetPath> QuicConnection::currentPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return path_;
}

QueuePtr QuicConnection::queue() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_;
}

std::size_t QuicConnection::maximumDatagramPayload() const {
    std::lock_guard<std::mutex> g(lock_);
    return maxDatagramPayload_;
}

std::size_t QuicConnection::linkDatagramPayload() const {
    std::lock_guard<std::mutex> g(lock_);
    return linkDatagramPayload_;
}

bool QuicConnection::datagramPayloadSettled() const {
    std::lock_guard<std::mutex> g(lock_);
    return datagramPayloadSettled_;
}

void QuicConnection::setState(State state, std::optional<Error> error) {
    NetConnection::StateUpdateHandler handler;
    QueuePtr queue;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ == State::failed || state_ == State::cancelled || state_ == state) return;
        state_ = state;
        error_ = error;
        handler = stateHandler_;
        queue = queue_;
    }
    quicLog().info("%{public}s: state %{public}s%{public}s", id_, NetConnection::stateName(state),
                   error ? " (" + error->description() + ")" : std::string());
    if (handler && queue) queue->async([handler, state, error] { handler(state, error); });
    for (const auto& weak : impl_->streams)
        if (auto stream = weak.lock()) stream->connectionChanged(state, error);
}

void QuicConnection::start(QueuePtr queue) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (queue_ || state_ == State::cancelled) return;
        queue_ = queue;
    }
    queue->async([self = shared_from_this()] { self->open(); });
}

void QuicConnection::cancel() {
    auto q = queue();
    if (!q) {
        setState(State::cancelled, posixError(ECANCELED));
        return;
    }
    q->async([self = shared_from_this()] { self->closeWithError(posixError(ECANCELED), true); });
}

void QuicConnection::fail(Error error) { closeWithError(std::move(error), false); }

void QuicConnection::open() {
    auto& m = *impl_;
    if (state() != State::setup) return;
    setState(State::preparing);
    if (!server_) {
        socklen_t length = 0;
        auto address = endpoint_.socketAddress(&length);
        if (!address) return fail(Error(kQuicErrorDomain, -1, "A QUIC connection needs an address to connect to: " + endpoint_.description()));
        const int fd = openPeerSocket(*address);
        if (fd < 0) return fail(posixError(-fd));
        m.fd = fd;
        m.remote = *address;
        m.remoteLength = length;
    } else if (m.fd >= 0) {
        ::fcntl(m.fd, F_SETFL, ::fcntl(m.fd, F_GETFL) | O_NONBLOCK);
    }
    m.poller = InlinePoller::forQueue(queue());
    m.timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!m.timer) return fail(posixError(errno));
    m.localLength = sizeof m.local;
    ::getsockname(m.fd, reinterpret_cast<sockaddr*>(&m.local), &m.localLength);
    // Never fragment, and never take a size from ICMP, which anyone can forge: packets keep to
    // what the peer acknowledged of the path, up to the link's size.
    if (!ignoreReportedPathMtu(m.fd, m.remote.ss_family))
        quicLog().error("%{public}s: unable to keep the path MTU from ICMP: %{public}s", id_, std::strerror(errno));
    int buffer = 8 << 20;
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(m.fd, SOL_SOCKET, forced, &buffer, sizeof buffer) != 0)
            ::setsockopt(m.fd, SOL_SOCKET, option, &buffer, sizeof buffer);
    }
    const std::size_t mtu = std::size_t(std::max(linkMtu(m.fd, m.remote), 0));
    m.udpPayload = std::clamp<std::size_t>(mtu - std::min(mtu, ipUdpHeaderLength(m.remote)), SharedPathSize::base, kRxSlot);
    m.tx.resize(kBatch * m.udpPayload);
    m.txLengths.resize(kBatch);
    UdpBatch::enableCoalescing(m.fd);
    {
        auto l = NetEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&m.local), m.localLength);
        auto r = NetEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&m.remote), m.remoteLength);
        if (l && r) {
            std::optional<NetInterface> interface;
            if (auto na = NetlinkAddress::fromSocketAddress(m.remote))
                if (auto route = netlinkRouteLookup(*na)) interface = NetInterface::withIndex(route->outputInterface);
            std::lock_guard<std::mutex> g(lock_);
            path_ = NetPath{NetEndpoint(*l->hostPort(), interface), *r};
        }
    }
    setUpTls();
    if (!m.conn) return;
    if (server_) {
        Bytes first = std::move(m.firstDatagram);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&m.local), m.localLength}, {reinterpret_cast<sockaddr*>(&m.remote), m.remoteLength}, nullptr};
        ngtcp2_pkt_info pi{};
        const std::uint64_t before = authenticatedPackets;
        int rv = ngtcp2_conn_read_pkt(m.conn, &path, &pi, first.data(), first.size(), now());
        if (rv != 0) return fail(quicError(rv, "The first packet was refused"));
        // A header anyone can write: a peer whose Initial does not decrypt is nobody's.
        if (authenticatedPackets == before) return fail(Error(kQuicErrorDomain, -1, "The first packet does not decrypt"));
    }
    flush();
    waitForSocket();
}

void QuicConnection::setUpTls() {
    auto& m = *impl_;
    auto tlsFail = [&](int rv, const char* what) { fail(Error(kQuicErrorDomain, rv, std::string(what) + ": " + gnutls_strerror(rv))); };
    int rv = gnutls_certificate_allocate_credentials(&m.credentials);
    if (rv < 0) return tlsFail(rv, "Can't allocate TLS credentials");
    gnutls_datum_t pub{const_cast<unsigned char*>(options_.localRawPublicKey.data()), unsigned(options_.localRawPublicKey.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(options_.localPrivateKey.data()), unsigned(options_.localPrivateKey.size())};
    rv = gnutls_certificate_set_rawpk_key_mem(m.credentials, &pub, &key, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
    if (rv < 0) return tlsFail(rv, "The local raw public key or its private key is invalid");
    gnutls_certificate_set_verify_function(m.credentials, verifyPeer);
    rv = gnutls_init(&m.session, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return tlsFail(rv, "Can't create a TLS session");
    const char* errorAt = nullptr;
    rv = gnutls_priority_set_direct(m.session, kPriorities, &errorAt);
    if (rv < 0) return tlsFail(rv, "Can't set the TLS priorities");
    rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(m.session) : ngtcp2_crypto_gnutls_configure_client_session(m.session);
    if (rv != 0) return fail(Error(kQuicErrorDomain, rv, "Can't prepare the TLS session for QUIC"));
    rv = gnutls_credentials_set(m.session, GNUTLS_CRD_CERTIFICATE, m.credentials);
    if (rv < 0) return tlsFail(rv, "Can't set the TLS credentials");
    if (server_)
        gnutls_certificate_server_set_request(m.session, options_.peerAuthenticationRequired ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    std::vector<gnutls_datum_t> alpn;
    for (const auto& p : options_.applicationProtocols)
        alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
    if (!alpn.empty()) {
        rv = gnutls_alpn_set_protocols(m.session, alpn.data(), unsigned(alpn.size()), server_ ? GNUTLS_ALPN_MANDATORY : 0);
        if (rv < 0) return tlsFail(rv, "Can't set the application protocols");
    }
    gnutls_session_set_ptr(m.session, &m.connRef);

    ngtcp2_callbacks cb{};
    // Handshake keys are made with the peer's own key share: what it sends under them is an
    // answer, which a replayed Initial never gets.
    cb.recv_crypto_data = [](ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                             std::size_t length, void* user) {
        if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) implOf(user)->peerAnswered = true;
        return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, user);
    };
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = decryptCounted;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = randomCallback;
    cb.get_new_connection_id = newConnectionIdCallback;
    if (server_) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    // A client is through only once the server confirms: under TLS 1.3 the server checks the
    // client's key after the client has finished.
    if (server_)
        cb.handshake_completed = [](ngtcp2_conn*, void* user) {
            implOf(user)->handshakeDone = true;
            return 0;
        };
    else
        cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
            implOf(user)->handshakeDone = true;
            return 0;
        };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                             std::size_t length, void* user, void*) {
        auto it = implOf(user)->streamData.find(id);
        // A stream refused or let go: what it still brings is dropped, and its room given back.
        if (it == implOf(user)->streamData.end()) {
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        }
        auto& sd = it->second;
        sd.received.insert(sd.received.end(), data, data + length);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) sd.finished = true;
        return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user, void*) {
        auto it = implOf(user)->streamData.find(id);
        if (it == implOf(user)->streamData.end()) return 0;
        auto& sd = it->second;
        auto& m = *implOf(user);
        // As much as a large stream packet carries, acknowledged at once: packets that large pass.
        if (m.streamPacket > SharedPathSize::base && length + 64 >= m.streamPacket) m.pathSize.datagramAcknowledged(m.streamPacket);
        sd.acked = std::max(sd.acked, offset + length);
        while (sd.sendIndex > 0 && sd.sendBase + sd.sends.front().data.size() <= sd.acked) {
            sd.sendBase += sd.sends.front().data.size();
            sd.sends.pop_front();
            --sd.sendIndex;
        }
        return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) {
        auto& m = *implOf(user);
        if (!ngtcp2_is_bidi_stream(id)) {
            m.refusedStreams.push_back(id);
            return 0;
        }
        m.streamData[id].finished = false;
        m.pendingInbound.push_back(id);
        return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
        implOf(user)->closedStreams.push_back(id);
        return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
        implOf(user)->closedStreams.push_back(id);
        return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user) {
        auto& m = *implOf(user);
        if (m.inboundDatagrams.size() >= (m.datagramFlow.expired() ? kMaxUnclaimedDatagrams : kMaxQueuedDatagrams)) return 0;
        if (!m.inboundBuffer || m.inboundBuffer->size() - m.inboundUsed < length) {
            m.inboundBuffer = m.inboundBuffers.take(std::max(kInboundBuffer, length));
            m.inboundUsed = 0;
        }
        std::memcpy(m.inboundBuffer->data() + m.inboundUsed, data, length);
        m.inboundDatagrams.push_back({m.inboundBuffer, {m.inboundUsed, length}});
        m.inboundUsed += length;
        return 0;
    };
    cb.ack_datagram = [](ngtcp2_conn*, std::uint64_t id, void* user) {
        auto& m = *implOf(user);
        m.pathSize.datagramAcknowledged(m.datagramPackets[id % kDatagramsTracked]);
        return 0;
    };
    cb.lost_datagram = [](ngtcp2_conn*, std::uint64_t id, void* user) {
        auto& m = *implOf(user);
        m.owner->largePacketLost(m.datagramPackets[id % kDatagramsTracked]);
        return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        auto it = implOf(user)->streamData.find(id);
        if (it != implOf(user)->streamData.end()) it->second.blocked = false;
        return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    // ngtcp2 searches the path's size itself, with probes any QUIC peer acknowledges; until one
    // is, packets keep to 1200 bytes, handshake included.
    settings.max_tx_udp_payload_size = m.udpPayload;
    settings.handshake_timeout = 10 * NGTCP2_SECONDS;
    settings.max_window = 64 << 20;
    settings.max_stream_window = 32 << 20;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Datagrams are never resent: acknowledgements only pace the sender, so fewer will do.
    settings.ack_thresh = 8;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 16 << 20;
    params.initial_max_stream_data_bidi_local = 4 << 20;
    params.initial_max_stream_data_bidi_remote = 4 << 20;
    params.initial_max_stream_data_uni = 4 << 20;
    params.initial_max_streams_bidi = options_.initialMaxStreamsBidirectional;
    params.initial_max_streams_uni = options_.initialMaxStreamsUnidirectional;
    params.max_idle_timeout = 10 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = options_.maxDatagramFrameSize;
    params.max_udp_payload_size = kRxSlot;

    std::uint8_t scidData[kCidLength];
    fillRandom(scidData, sizeof scidData);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scidData, sizeof scidData);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&m.local), m.localLength}, {reinterpret_cast<sockaddr*>(&m.remote), m.remoteLength}, nullptr};
    if (server_) {
        ngtcp2_pkt_hd hd;
        rv = ngtcp2_accept(&hd, m.firstDatagram.data(), m.firstDatagram.size());
        if (rv != 0) return fail(quicError(rv, "The first datagram is no QUIC Initial packet"));
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        fillRandom(params.stateless_reset_token, sizeof params.stateless_reset_token);
        rv = ngtcp2_conn_server_new(&m.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, &m);
    } else {
        std::uint8_t dcidData[16];
        fillRandom(dcidData, sizeof dcidData);
        ngtcp2_cid dcid;
        ngtcp2_cid_init(&dcid, dcidData, sizeof dcidData);
        rv = ngtcp2_conn_client_new(&m.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, &m);
    }
    if (rv != 0) {
        m.conn = nullptr;
        return fail(quicError(rv, "Can't create the QUIC connection"));
    }
    ngtcp2_conn_set_tls_native_handle(m.conn, m.session);
    if (m.keepAlive) ngtcp2_conn_set_keep_alive_timeout(m.conn, 2 * NGTCP2_SECONDS);
}

void QuicConnection::setPeerAnsweredHandler(std::function<void()> handler) { impl_->answeredHandler = std::move(handler); }

void QuicConnection::setKeepAlive(bool on) {
    auto apply = [self = shared_from_this(), on] {
        self->impl_->keepAlive = on;
        if (self->impl_->conn) ngtcp2_conn_set_keep_alive_timeout(self->impl_->conn, on ? 2 * NGTCP2_SECONDS : 0);
    };
    if (auto q = queue(); q && !q->isCurrent()) q->async(apply);
    else apply();
}

void QuicConnection::waitForSocket() {
    auto& m = *impl_;
    if (m.reading || m.closed || !m.poller || m.fd < 0) return;
    m.reading = true;
    bool watched = m.poller->waitReadable(m.fd, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->impl_->reading = false;
        self->readSocket();
    });
    if (!watched) {
        m.reading = false;
        fail(posixError(EIO));
    }
}

void QuicConnection::readSocket() {
    auto& m = *impl_;
    if (m.closed || !m.conn) return;
    for (int round = 0; round < 8; ++round) {
        long n = m.batch.receive(m.fd, &m.remote);
        if (n < 0) {
            int e = int(-n);
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            return fail(posixError(e));
        }
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&m.local), m.localLength}, {reinterpret_cast<sockaddr*>(&m.remote), m.remoteLength}, nullptr};
        const ngtcp2_tstamp ts = now();
        for (const auto& d : m.batch.received()) {
            ngtcp2_pkt_info pi{};
            const std::uint64_t before = authenticatedPackets;
            int rv = ngtcp2_conn_read_pkt(m.conn, &path, &pi, d.data, d.length, ts);
            m.authenticated += authenticatedPackets - before;
            if (rv == 0) continue;
            if (rv == NGTCP2_ERR_DRAINING) return closeWithError(posixError(ECONNRESET), false);
            if (rv == NGTCP2_ERR_CRYPTO) {
                std::string why = !m.authenticationFailure.empty() ? m.authenticationFailure : "The TLS handshake failed";
                return closeWithError(Error(kQuicErrorDomain, rv, why), true);
            }
            if (rv == NGTCP2_ERR_DROP_CONN) return fail(quicError(rv, "The connection was dropped"));
            if (ngtcp2_err_is_fatal(rv)) return closeWithError(quicError(rv, "Can't read a packet"), true);
        }
    }
    if (m.closed || !m.conn) return;
    if (m.peerAnswered && m.answeredHandler) queue()->async(std::exchange(m.answeredHandler, nullptr));
    noteStreamLosses();
    if (m.closed) return;
    if (m.handshakeDone && state() == State::preparing) {
        if (!server_ && !options_.applicationProtocols.empty()) {
            gnutls_datum_t selected{};
            bool ok = gnutls_alpn_get_selected_protocol(m.session, &selected) == 0 &&
                      std::find(options_.applicationProtocols.begin(), options_.applicationProtocols.end(),
                                std::string(reinterpret_cast<char*>(selected.data), selected.size)) != options_.applicationProtocols.end();
            if (!ok) return closeWithError(Error(kQuicErrorDomain, -1, "The peer chose no application protocol of ours"), true);
        }
        watchPathSize();
        refreshPathSize(true);
        watchViability();
        auto q = queue();
        pathSize_->watchLargeSends([weak = weak_from_this(), q] {
            q->async([weak] {
                if (auto self = weak.lock()) self->confirmPathSize(true);
            });
        });
        pathSize_->armLargeSendWatch();
        // Ready at once: until the search confirms more, packets keep to 1200 bytes.
        setState(State::ready);
    }
    deliver();
    flush();
    waitForSocket();
}

std::size_t QuicConnection::datagramPayloadFor(std::size_t udpPayload) const {
    auto& m = *impl_;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(m.conn);
    if (!remote || remote->max_datagram_frame_size <= 3) return 0;
    // A DATAGRAM frame is its type byte, a two-byte length and the payload; the short-header
    // packet around it adds a byte, the peer's connection ID, up to four bytes of packet number
    // and the AEAD tag.
    std::size_t frameLimit = std::size_t(std::min<std::uint64_t>(remote->max_datagram_frame_size, 16383)) - 3;
    std::size_t packetOverhead = 1 + ngtcp2_conn_get_dcid(m.conn)->datalen + 4 + 16 + 3 + kProbeTimerFrame;
    std::size_t packetLimit = udpPayload > packetOverhead ? udpPayload - packetOverhead : 0;
    return std::min(frameLimit, packetLimit);
}

// ngtcp2's search starts with the handshake complete, before the client hears it confirmed.
void QuicConnection::watchPathSize() {
    auto& m = *impl_;
    if (m.pathSize.started() || !ngtcp2_conn_get_handshake_completed(m.conn)) return;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(m.conn);
    const std::size_t peerLimit = remote ? std::size_t(std::min<std::uint64_t>(remote->max_udp_payload_size, kRxSlot)) : 0;
    m.pathSize.start(std::min(m.udpPayload, std::max(peerLimit, SharedPathSize::base)), std::chrono::steady_clock::now());
}

// Whether the path still carries the size it is taken to carry shows in what the peer
// acknowledges of packets that large. Our own datagrams show it when any left lately; else, while
// the datagram connection beside this one, which hears nothing of its records, sends records that
// large, a sample of the size goes once per interval: never more often than a round trip, unless
// large packets were lost and none as large acknowledged since, or a black hole left a size to
// verify. The round trip is the smoothed one: a probe timeout on a leg this quiet holds the
// variance of a few samples taken under load, and would space them out further still.
void QuicConnection::confirmPathSize(bool followerSentLarge) {
    auto& m = *impl_;
    m.confirmationQueued = false;
    if (m.closed || !m.conn) return;
    const auto t = std::chrono::steady_clock::now();
    if (followerSentLarge) m.lastFollowerLarge = t;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(m.conn, &stat);
    const auto interval = m.pathSize.suspecting()
                              ? std::chrono::nanoseconds(kConfirmationInterval)
                              : std::max<std::chrono::nanoseconds>(kConfirmationInterval, std::chrono::nanoseconds(stat.smoothed_rtt));
    // Samples only stand in for records the follower sends: an idle path needs none. A stream
    // of its that the path stopped carrying sends less and less often (TCP backs off), so the
    // doubt is followed for a while after its last large record.
    const auto lately = m.pathSize.suspecting() ? std::chrono::nanoseconds(kFollowerDoubt) : 2 * interval;
    const bool wanted = t - m.lastFollowerLarge < lately && t - m.lastLargeDatagram >= interval;
    if (wanted && t - m.lastConfirmation >= interval) {
        m.lastConfirmation = t;
        sendPathSample();
        if (m.closed) return;
    }
    if (m.confirmationTimer) m.confirmationTimer->cancel();
    const auto due = wanted ? std::max<std::chrono::nanoseconds>(m.lastConfirmation + interval - t, std::chrono::milliseconds(1))
                            : std::chrono::nanoseconds(interval);
    m.confirmationTimer = queue()->after(due, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->impl_->closed) return;
        self->impl_->confirmationTimer.reset();
        self->pathSize_->armLargeSendWatch();
        if (self->impl_->pathSize.suspecting()) self->confirmPathSize(false);
    });
}

// Takes in what ngtcp2 confirmed of the path and what the watch made of it, and tells the
// datagram flow and the connection beside this one when it changed.
void QuicConnection::refreshPathSize(bool force) {
    auto& m = *impl_;
    if (m.closed || !m.conn || !m.pathSize.started()) return;
    const auto t = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds pto(ngtcp2_conn_get_pto(m.conn));
    m.pathSize.update(ngtcp2_conn_get_path_max_tx_udp_payload_size(m.conn), t, pto);
    const auto value = m.pathSize.value();
    if (force || !(value == m.published)) {
        if (!force && value.udpPayload != m.published.udpPayload)
            quicLog().info("%{public}s: the path carries packets of %zu bytes (%zu before)%{public}s", id_, value.udpPayload,
                           m.published.udpPayload, value.settled ? "" : "; the search goes on");
        else if (!force && value.settled)
            quicLog().info("%{public}s: the path's size is settled at %zu bytes, of %zu attainable", id_, value.udpPayload,
                           value.attainable);
        m.published = value;
        pathSize_->store(value);
        std::lock_guard<std::mutex> g(lock_);
        maxDatagramPayload_ = datagramPayloadFor(value.udpPayload);
        linkDatagramPayload_ = datagramPayloadFor(value.attainable);
        datagramPayloadSettled_ = value.settled;
    }
    const auto at = m.pathSize.nextDecision(pto);
    if (m.pathSizeTimer && at == m.pathSizeTimerAt) return;
    if (m.pathSizeTimer) m.pathSizeTimer->cancel();
    m.pathSizeTimer.reset();
    m.pathSizeTimerAt = at;
    if (!at) return;
    m.pathSizeTimer = queue()->after(std::max<std::chrono::nanoseconds>(*at - t, std::chrono::milliseconds(1)), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->impl_->closed) return;
        self->impl_->pathSizeTimer.reset();
        self->refreshPathSize(false);
    });
}

void QuicConnection::deliver() {
    auto& m = *impl_;
    auto self = shared_from_this();
    for (auto id : std::exchange(m.refusedStreams, {})) refuseStream(id);
    // Streams the peer opened before anyone took them (a connection its listener handed on
    // after the handshake) wait for the handler, a few at most; the rest are refused.
    while (!m.newStreamHandler && m.pendingInbound.size() > kHeldInboundStreams) {
        refuseStream(m.pendingInbound.back());
        m.pendingInbound.pop_back();
    }
    if (m.closed) return;
    for (auto id : m.newStreamHandler ? std::exchange(m.pendingInbound, {}) : std::vector<std::int64_t>()) {
        QuicOptions options = options_;
        options.datagram = false;
        auto stream = std::shared_ptr<QuicStream>(new QuicStream(self, std::move(options), id));
        queue()->async([handler = m.newStreamHandler, stream] { handler(stream); });
    }
    for (auto id : std::exchange(m.closedStreams, {})) {
        auto it = m.streamData.find(id);
        if (it == m.streamData.end()) continue;
        auto owner = it->second.owner.lock();
        // Whatever the peer sent before it closed is still handed out; only sends fail.
        it->second.finished = true;
        for (auto& chunk : it->second.sends)
            if (chunk.completion) queue()->async([c = std::move(chunk.completion)] { c(posixError(ECONNRESET)); });
        it->second.sends.clear();
        it->second.sendIndex = 0;
        if (owner) owner->pumpReceives();
    }
    for (const auto& weak : m.streams)
        if (auto stream = weak.lock()) stream->pumpReceives();
    m.streams.erase(std::remove_if(m.streams.begin(), m.streams.end(), [](const auto& w) { return w.expired(); }), m.streams.end());
}

bool QuicConnection::sendPackets(std::size_t count) {
    auto& m = *impl_;
    iovec iov[kBatch];
    for (std::size_t i = 0; i < count; ++i) iov[i] = {m.tx.data() + i * m.udpPayload, m.txLengths[i]};
    std::size_t sent = 0;
    while (sent < count) {
        long n = m.batch.send(m.fd, iov + sent, count - sent, &m.remote);
        if (n >= 0) {
            sent += std::size_t(n);
            m.datagramsLeft += std::size_t(n);
            if (n > 0 && m.noRouteSince) {
                m.noRouteSince.reset();
                if (m.noRouteTimer) m.noRouteTimer->cancel();
                m.noRouteTimer.reset();
                m.routeGone = false;
                updateViability();
            }
            continue;
        }
        const int e = int(-n);
        // A full socket buffer, or a link that shrank under these: they are lost, and QUIC's
        // recovery resends what mattered.
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EMSGSIZE) {
            m.datagramsLost += count - sent;
            return true;
        }
        // Refused by the host (a filter, no route): lost too. No route that persists is the
        // host's word that the way to the peer is gone.
        if (m.handshakeDone && isRefusedSend(e)) {
            m.datagramsRefused += count - sent;
            noteRefusedSend(isNoRouteSend(e));
            return true;
        }
        fail(posixError(e));
        return false;
    }
    return true;
}

// The path is not viable once sends have found no route for the grace period, none getting
// through meanwhile, and then either a send or the kernel asked at its end finds none either; the
// first send that gets through makes it viable again.
void QuicConnection::noteRefusedSend(bool noRoute) {
    auto& m = *impl_;
    const auto t = std::chrono::steady_clock::now();
    m.lastRefusalNoRoute = noRoute;
    if (!m.noRouteSince) {
        if (!noRoute) return;
        m.noRouteSince = t;
    }
    if (noRoute && t - *m.noRouteSince >= kNoRouteGrace) {
        m.routeGone = true;
        return updateViability();
    }
    if (m.noRouteTimer) return;
    m.noRouteTimer = queue()->after(*m.noRouteSince + kNoRouteGrace - t, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->impl_->closed) return;
        auto& m = *self->impl_;
        m.noRouteTimer.reset();
        if (!m.noRouteSince) return;
        const int route = routeToPeer(m.fd, m.remote);
        // A route back: the refusals were a moment's, and nothing sent since could say so. What
        // they refused may be all the peer was to hear (a keep-alive, which ngtcp2 never sends
        // again once lost, and gaps that recur in step with it would refuse every one): a probe
        // goes now, with a frame that starts ngtcp2's probe timer.
        if (route == 0) {
            m.noRouteSince.reset();
            self->sendProbe();
            return self->armTimer();
        }
        // When the kernel cannot be asked, the sends' word stands.
        if (!isNoRouteSend(route) && !m.lastRefusalNoRoute) return;
        m.routeGone = true;
        self->updateViability();
    });
}

void QuicConnection::finishDatagram(int error) {
    auto& m = *impl_;
    auto d = std::move(m.outboundDatagrams.front());
    m.outboundDatagrams.pop_front();
    if (error) d.batch->error = error;
    if (--d.batch->remaining == 0)
        queue()->async([batch = d.batch] { batch->completion(batch->error); });
}

void QuicConnection::flush() {
    auto& m = *impl_;
    if (m.closed || !m.conn) return;
    for (auto& [id, sd] : m.streamData) sd.blocked = false;
    const ngtcp2_tstamp ts = now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t maxPackets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(m.conn) / m.udpPayload, 1, kBatch);
    // ngtcp2 writes no packet larger than its buffer: a black hole's limit holds it, and a probe
    // too large for the buffer is not written.
    watchPathSize();
    const std::size_t room = std::min(m.udpPayload, m.pathSize.limit().value_or(m.udpPayload));
    const std::size_t confirmed = ngtcp2_conn_get_path_max_tx_udp_payload_size(m.conn);
    const auto t = std::chrono::steady_clock::now();
    std::size_t count = 0;
    bool datagramRetried = false;
    // A packet ngtcp2 still fills (WRITE_MORE) already holds its MAX_STREAMS frame.
    bool packetOpen = false;
    while (count < maxPackets) {
        std::uint8_t* dest = m.tx.data() + count * m.udpPayload;
        ngtcp2_ssize written = 0;
        Impl::StreamData* sd = nullptr;
        std::int64_t sid = -1;
        for (auto& [id, data] : m.streamData)
            if (!data.blocked && data.sendIndex < data.sends.size()) {
                sd = &data;
                sid = id;
                break;
            }
        if (sd) {
            ngtcp2_vec vec[16];
            std::size_t n = 0;
            for (std::size_t i = sd->sendIndex; i < sd->sends.size() && n < 16; ++i) {
                auto& chunk = sd->sends[i];
                vec[n++] = {chunk.data.data() + chunk.written, chunk.data.size() - chunk.written};
            }
            ngtcp2_ssize accepted = -1;
            written = ngtcp2_conn_writev_stream(m.conn, &ps.path, &pi, dest, room, &accepted, NGTCP2_WRITE_STREAM_FLAG_MORE,
                                                sid, vec, n, ts);
            for (std::size_t left = accepted > 0 ? std::size_t(accepted) : 0; left > 0;) {
                auto& chunk = sd->sends[sd->sendIndex];
                std::size_t take = std::min(left, chunk.data.size() - chunk.written);
                chunk.written += take;
                left -= take;
                if (chunk.written == chunk.data.size()) {
                    if (chunk.completion) queue()->async([c = std::move(chunk.completion)] { c(std::nullopt); });
                    chunk.completion = nullptr;
                    ++sd->sendIndex;
                }
            }
            packetOpen = written == NGTCP2_ERR_WRITE_MORE;
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                sd->blocked = true;
                continue;
            }
        } else if (!m.outboundDatagrams.empty()) {
            auto& d = m.outboundDatagrams.front();
            // Queued before the path narrowed, it fits no packet now: lost as the path would lose it.
            if (d.data.size() > datagramPayloadFor(room)) {
                finishDatagram(EMSGSIZE);
                continue;
            }
            if (!packetOpen) ngtcp2_conn_extend_max_streams_uni(m.conn, 1);
            ngtcp2_vec vec{const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(m.conn, &ps.path, &pi, dest, room, &accepted,
                                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, m.nextDatagram, &vec, 1, ts);
            if (accepted) {
                ++m.nextDatagram;
                datagramRetried = false;
                finishDatagram(0);
            }
            packetOpen = written == NGTCP2_ERR_WRITE_MORE;
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
                finishDatagram(EMSGSIZE);
                continue;
            }
            if (written > 0 && !accepted && std::size_t(written) <= confirmed) {
                // It did not fit beside what the packet already held (a probe of the path is
                // a packet of its own); on a packet of its own it must, or it never will.
                if (datagramRetried) finishDatagram(EMSGSIZE);
                datagramRetried = !datagramRetried;
            }
        } else {
            written = ngtcp2_conn_write_pkt(m.conn, &ps.path, &pi, dest, room, ts);
            packetOpen = false;
        }
        if (written < 0) {
            if (ngtcp2_err_is_fatal(int(written))) return closeWithError(quicError(int(written), "Can't write a packet"), false);
            break;
        }
        if (written == 0) break;
        noteWritten(std::size_t(written), confirmed, t);
        if (sd) {
            m.streamPacket = std::size_t(written);
            if (m.streamPacket > SharedPathSize::base) m.lastLargeStream = t;
        }
        m.txLengths[count++] = std::size_t(written);
    }
    if (count && !sendPackets(count)) return;
    ngtcp2_conn_update_pkt_tx_time(m.conn, ts);
    refreshPathSize(false);
    armTimer();
}

// A large packet was declared lost: again and again, where smaller ones pass, is a path that
// narrowed (QuicPathSize).
void QuicConnection::largePacketLost(std::size_t size) {
    auto& m = *impl_;
    if (m.pathSize.datagramLost(size, std::chrono::steady_clock::now(), std::chrono::nanoseconds(ngtcp2_conn_get_pto(m.conn))))
        quicLog().info("%{public}s: packets of %zu bytes are lost again and again where smaller ones pass; keeping to %zu", id_, size,
                       m.pathSize.current());
    // Not from inside ngtcp2: samples are written by a flush of their own.
    if (m.pathSize.suspecting() && !m.confirmationTimer && !m.confirmationQueued) {
        m.confirmationQueued = true;
        queue()->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->confirmPathSize(false);
        });
    }
}

// Packets with stream data lost while those that left lately were large count as large ones lost:
// a tunnel's packets above the datagram size travel on a stream.
void QuicConnection::noteStreamLosses() {
    auto& m = *impl_;
    if (!m.conn) return;
    std::uint64_t losses = 0;
    for (const auto& [id, sd] : m.streamData) losses += ngtcp2_conn_get_stream_loss_count(m.conn, id);
    const std::uint64_t lost = losses > m.streamLosses ? losses - m.streamLosses : 0;
    m.streamLosses = losses;
    const auto recent = std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), 4 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(m.conn)));
    if (!lost || m.streamPacket <= SharedPathSize::base || std::chrono::steady_clock::now() - m.lastLargeStream > recent) return;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(lost, QuicPathSize::blackHoleLosses); ++i) largePacketLost(m.streamPacket);
}

void QuicConnection::noteWritten(std::size_t size, std::size_t confirmed, std::chrono::steady_clock::time_point t) {
    auto& m = *impl_;
    m.pathSize.written(size, confirmed, t);
    if (m.datagramsInPacket == m.nextDatagram) return;
    if (size > SharedPathSize::base) m.lastLargeDatagram = t;
    for (; m.datagramsInPacket < m.nextDatagram; ++m.datagramsInPacket)
        m.datagramPackets[m.datagramsInPacket % kDatagramsTracked] = std::uint16_t(size);
}

// What ngtcp2 has to send, in a packet of at most 1200 bytes into slot `count` of tx, with a frame
// that starts its probe timer; true when one was written (count then moves on). A fatal error
// closes the connection.
bool QuicConnection::writeSmallPacket(std::size_t& count, ngtcp2_tstamp ts, std::size_t confirmed) {
    auto& m = *impl_;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_conn_extend_max_streams_uni(m.conn, 1);
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(m.conn, &ps.path, &pi, m.tx.data() + count * m.udpPayload, SharedPathSize::base, ts);
    if (n < 0 && ngtcp2_err_is_fatal(int(n))) {
        closeWithError(quicError(int(n), "Can't write a packet"), false);
        return false;
    }
    if (n <= 0) return false;
    noteWritten(std::size_t(n), confirmed, std::chrono::steady_clock::now());
    m.txLengths[count++] = std::size_t(n);
    return true;
}

// ngtcp2's probe timeout lets up to two packets leave whatever its congestion window holds: they
// go first, and in 1200 bytes, which every path of ours carries. Their acknowledgement is what has
// the large packets before them declared lost when the path narrowed below them (QuicPathSize),
// and what frees the window those hold; probes as large would vanish with them. Each carries a
// frame of its own: left with nothing to send, ngtcp2 would take back the frames of the newest
// packets for its probe, and the DATAGRAM frame of a packet so taken back is never reported lost.
void QuicConnection::sendProbe() {
    auto& m = *impl_;
    if (m.closed || !m.conn) return;
    const ngtcp2_tstamp ts = now();
    const std::size_t confirmed = ngtcp2_conn_get_path_max_tx_udp_payload_size(m.conn);
    std::size_t count = 0;
    while (count < 2 && writeSmallPacket(count, ts, confirmed)) {}
    if (m.closed) return;
    if (count && !sendPackets(count)) return;
    ngtcp2_conn_update_pkt_tx_time(m.conn, ts);
}

// A DATAGRAM frame of zeros filling a packet of the size the path is taken to carry, when that is
// more than 1200 bytes and the peer takes such frames; while that size is in doubt, another of the
// size a black hole would fall back to, so that one verdict covers both. Like every DATAGRAM packet
// each starts ngtcp2's probe timer, so its loss is never left undeclared.
void QuicConnection::sendPathSample() {
    auto& m = *impl_;
    if (m.closed || !m.conn) return;
    const std::size_t size = m.pathSize.current();
    if (datagramPayloadFor(size) <= datagramPayloadFor(SharedPathSize::base)) return;
    static const std::vector<std::uint8_t> zeros(kRxSlot);
    const ngtcp2_tstamp ts = now();
    const std::size_t confirmed = ngtcp2_conn_get_path_max_tx_udp_payload_size(m.conn);
    std::size_t count = 0;
    for (const std::size_t sampled : {size, m.pathSize.doubting() ? m.pathSize.fallback() : SharedPathSize::base}) {
        const std::size_t payload = datagramPayloadFor(sampled);
        if (payload <= datagramPayloadFor(SharedPathSize::base)) break;
        // The second only beside the first, and where the window leaves room for the small
        // packet behind it.
        if (sampled != size && (!count || ngtcp2_conn_get_cwnd_left(m.conn) < sampled + SharedPathSize::base)) break;
        ngtcp2_vec vec{const_cast<std::uint8_t*>(zeros.data()), payload};
        // Once more when what ngtcp2 had to send first left it no room.
        for (int attempt = 0; attempt < 2 && count < kBatch; ++attempt) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            int accepted = 0;
            ngtcp2_conn_extend_max_streams_uni(m.conn, 1);
            const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(m.conn, &ps.path, &pi, m.tx.data() + count * m.udpPayload,
                                                               sampled, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                                               m.nextDatagram, &vec, 1, ts);
            if (accepted) ++m.nextDatagram;
            if (n < 0 && ngtcp2_err_is_fatal(int(n))) return closeWithError(quicError(int(n), "Can't write a packet"), false);
            if (n <= 0) break;
            noteWritten(std::size_t(n), confirmed, std::chrono::steady_clock::now());
            m.txLengths[count++] = std::size_t(n);
            if (accepted) break;
        }
    }
    // A small packet behind them, whose acknowledgement has them declared lost within a round
    // trip when the path no longer carries them, rather than at the next probe timeout.
    if (count && count < kBatch) writeSmallPacket(count, ts, confirmed);
    if (m.closed) return;
    if (count && !sendPackets(count)) return;
    ngtcp2_conn_update_pkt_tx_time(m.conn, ts);
    armTimer();
}

void QuicConnection::armTimer() {
    auto& m = *impl_;
    if (m.closed || !m.conn || !m.timer) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(m.conn);
    // A timer that fires no later is kept: firing early costs one look at the clock, while
    // re-arming on every flush costs a system call each time.
    if (m.timerDeadline <= expiry) return;
    m.timerDeadline = expiry;
    // The timestamps are the monotonic clock's, which the timer takes as they are.
    itimerspec when{};
    when.it_value.tv_sec = time_t(expiry / 1000000000);
    when.it_value.tv_nsec = long(expiry % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (::timerfd_settime(m.timer.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) return fail(posixError(errno));
    if (m.timerWaiting) return;
    m.timerWaiting = true;
    bool watched = m.poller->waitReadable(m.timer.get(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->impl_->closed) return;
        auto& m = *self->impl_;
        m.timerWaiting = false;
        std::uint64_t expirations = 0;
        if (::read(m.timer.get(), &expirations, sizeof expirations) < 0 && errno != EAGAIN) return self->fail(posixError(errno));
        m.timerDeadline = UINT64_MAX;
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(m.conn, &stat);
        const std::size_t timeouts = stat.pto_count;
        int rv = ngtcp2_conn_handle_expiry(m.conn, now());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            const auto* local = ngtcp2_conn_get_local_transport_params(m.conn);
            const auto seconds = local ? local->max_idle_timeout / NGTCP2_SECONDS : 0;
            return self->fail(Error(kPosixErrorDomain, ETIMEDOUT,
                                    "Nothing was heard from the peer for the idle timeout (" + std::to_string(seconds) + " s)"));
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return self->fail(posixError(ETIMEDOUT));
        if (rv != 0) return self->closeWithError(quicError(rv, "Can't handle a timer"), true);
        ngtcp2_conn_get_conn_stat(m.conn, &stat);
        self->noteStreamLosses();
        if (m.closed) return;
        if (m.handshakeDone && stat.pto_count > timeouts) self->sendProbe();
        if (m.closed) return;
        self->flush();
        // Nothing to send leaves the deadline unset: the clock still has to be watched.
        self->armTimer();
    });
    if (!watched) {
        m.timerWaiting = false;
        fail(posixError(EIO));
    }
}

void QuicConnection::closeWithError(const Error& error, bool sendClose) {
    auto& m = *impl_;
    if (m.closed) return;
    m.closed = true;
    if (sendClose && m.conn && !ngtcp2_conn_is_in_closing_period(m.conn) && !ngtcp2_conn_is_in_draining_period(m.conn) &&
        m.fd >= 0 && !m.tx.empty()) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (error.domain() == kQuicErrorDomain && error.code() == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(m.conn), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(m.conn, &ps.path, &pi, m.tx.data(), m.udpPayload, &ccerr, now());
        if (n > 0)
            (void)::sendto(m.fd, m.tx.data(), std::size_t(n), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&m.remote), m.remoteLength);
    }
    if (m.pathSizeTimer) m.pathSizeTimer->cancel();
    m.pathSizeTimer.reset();
    if (m.confirmationTimer) m.confirmationTimer->cancel();
    m.confirmationTimer.reset();
    if (m.noRouteTimer) m.noRouteTimer->cancel();
    m.noRouteTimer.reset();
    if (m.timer) {
        m.poller->forget(m.timer.get());
        m.timer.reset();
    }
    if (m.fd >= 0) {
        if (m.poller) m.poller->forget(m.fd);
        ::close(m.fd);
    }
    m.fd = -1;
    m.viability.reset();
    // What was queued fails with what ended the connection, as far as a number tells it.
    const int pending = error.domain() == kPosixErrorDomain ? error.code() : ECONNABORTED;
    while (!m.outboundDatagrams.empty()) finishDatagram(pending);
    for (auto& [id, sd] : m.streamData)
        for (auto& chunk : sd.sends)
            if (chunk.completion) queue()->async([c = std::move(chunk.completion), error] { c(error); });
    m.streamData.clear();
    const bool cancelled = error.domain() == kPosixErrorDomain && error.code() == ECANCELED;
    setState(cancelled ? State::cancelled : State::failed, error);
}

// The streams hear of the path only when the host's word on it changes.
void QuicConnection::watchViability() {
    auto path = currentPath();
    if (!path) return;
    impl_->viability = PathViabilityMonitor::watch(queue(), *path, [weak = weak_from_this()](bool up) {
        auto self = weak.lock();
        if (!self || self->impl_->closed) return;
        self->impl_->pathUp = up;
        self->updateViability();
    });
}

void QuicConnection::updateViability() {
    auto& m = *impl_;
    const bool viable = m.pathUp && !m.routeGone;
    if (viable == m.viable || m.closed) return;
    m.viable = viable;
    quicLog().info("%{public}s: path is %{public}s", id_, viable ? "viable" : "not viable");
    for (const auto& weak : m.streams)
        if (auto stream = weak.lock()) stream->viabilityChanged(viable);
}

// STOP_SENDING, and RESET_STREAM where we could send too: ngtcp2 forgets the stream once the
// peer has reset it. However many a peer opens, one line tells of them.
void QuicConnection::refuseStream(std::int64_t id) {
    auto& m = *impl_;
    forgetStream(id);
    if (m.conn && !m.closed) ngtcp2_conn_shutdown_stream(m.conn, id, 0);
    if (!std::exchange(m.refusalLogged, true))
        quicLog().info("%{public}s: the peer opened stream %lld, which nothing here takes: refused, as any more will be", id_,
                       static_cast<long long>(id));
    noteRefused();
}

// No peer of ours opens streams that nothing takes: one that goes on is ended before they add up.
void QuicConnection::noteRefused() {
    auto& m = *impl_;
    if (m.closed || ++m.refusedCount < kRefusedStreamsLimit) return;
    const std::string why = "The peer opened " + std::to_string(m.refusedCount) + " streams that nothing here takes";
    quicLog().error("%{public}s: %{public}s: the connection is closed", id_, why.c_str());
    closeWithError(Error(kQuicErrorDomain, -1, why), true);
}

// Lets go of a stream's data: its sends fail, and what it received that nobody read gives its room
// back to the connection.
void QuicConnection::forgetStream(std::int64_t id) {
    auto& m = *impl_;
    auto it = m.streamData.find(id);
    if (it == m.streamData.end()) return;
    for (auto& chunk : it->second.sends)
        if (chunk.completion) queue()->async([c = std::move(chunk.completion)] { c(posixError(ECANCELED)); });
    if (m.conn && !m.closed) ngtcp2_conn_extend_max_offset(m.conn, it->second.received.size() - it->second.receivedStart);
    m.streamData.erase(it);
}

std::size_t QuicConnection::streamsHeld() const { return impl_->streamData.size(); }

std::shared_ptr<QuicStream> QuicConnection::extractStream(const QuicOptions& options) {
    if (state() == State::failed || state() == State::cancelled) return nullptr;
    return std::shared_ptr<QuicStream>(new QuicStream(shared_from_this(), options, std::nullopt));
}

// QuicStream

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection, QuicOptions options, std::optional<std::int64_t> inboundId)
    : connection_(std::move(connection)), options_(std::move(options)), inbound_(inboundId.has_value()), streamId_(inboundId) {}

NetConnection::State QuicStream::state() const { return state_; }

void QuicStream::setStateUpdateHandler(NetConnection::StateUpdateHandler handler) { stateHandler_ = std::move(handler); }
void QuicStream::setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) { viabilityHandler_ = std::move(handler); }

void QuicStream::viabilityChanged(bool viable) {
    if (state_ != NetConnection::State::ready || !viabilityHandler_) return;
    if (auto q = connection_->queue()) q->async([handler = viabilityHandler_, viable] { handler(viable); });
}

void QuicStream::setState(NetConnection::State state, std::optional<Error> error) {
    if (state_ == NetConnection::State::failed || state_ == NetConnection::State::cancelled || state_ == state) return;
    state_ = state;
    if (stateHandler_) {
        auto q = connection_->queue();
        if (q) q->async([handler = stateHandler_, state, error] { handler(state, error); });
    }
    // Ready on a path already gone: told at once, as a change would be.
    if (state == NetConnection::State::ready && !connection_->impl_->viable) viabilityChanged(false);
    if (state == NetConnection::State::failed || state == NetConnection::State::cancelled) {
        failPending(error.value_or(posixError(ECANCELED)));
        // Handlers may hold this stream: the last report lets them go.
        stateHandler_ = nullptr;
        viabilityHandler_ = nullptr;
    }
}

void QuicStream::start(QueuePtr queue) {
    auto self = shared_from_this();
    // The stream lives on its connection's queue; a connection not yet started starts there.
    connection_->start(queue);
    connection_->queue()->async([self] {
        if (self->started_) return;
        self->started_ = true;
        self->connection_->impl_->streams.push_back(self);
        self->setState(NetConnection::State::preparing);
        self->connectionChanged(self->connection_->state(), self->connection_->error());
    });
}

void QuicStream::connectionChanged(NetConnection::State state, const std::optional<Error>& error) {
    if (!started_) return;
    switch (state) {
        case NetConnection::State::failed:
        case NetConnection::State::cancelled:
        case NetConnection::State::waiting: return setState(state, error);
        case NetConnection::State::ready: break;
        default: return;
    }
    if (state_ != NetConnection::State::preparing) return;
    auto& m = *connection_->impl_;
    if (options_.datagram) {
        if (connection_->maximumDatagramPayload() == 0)
            return setState(NetConnection::State::failed,
                            Error("quic", -1, "The peer does not accept DATAGRAM frames"));
        m.datagramFlow = shared_from_this();
        return setState(NetConnection::State::ready);
    }
    if (!streamId_) {
        std::int64_t id = -1;
        int rv = options_.unidirectional ? ngtcp2_conn_open_uni_stream(m.conn, &id, nullptr)
                                         : ngtcp2_conn_open_bidi_stream(m.conn, &id, nullptr);
        if (rv != 0) return setState(NetConnection::State::failed, quicError(rv, "Can't open a stream"));
        streamId_ = id;
    }
    m.streamData[*streamId_].owner = shared_from_this();
    setState(NetConnection::State::ready);
}

void QuicStream::cancel() {
    auto q = connection_->queue();
    auto work = [self = shared_from_this()] {
        auto& m = *self->connection_->impl_;
        // The peer's stream, let go by its taker before it started it: refused.
        const bool refused = self->inbound_ && !self->started_ && self->state_ == NetConnection::State::setup;
        if (self->streamId_ && m.conn && !m.closed) {
            ngtcp2_conn_shutdown_stream(m.conn, *self->streamId_, 0);
            self->connection_->forgetStream(*self->streamId_);
            self->connection_->flush();
        }
        self->setState(NetConnection::State::cancelled, posixError(ECANCELED));
        if (refused) self->connection_->noteRefused();
    };
    if (q) q->async(work);
    else state_ = NetConnection::State::cancelled;
}

void QuicStream::failPending(const Error& error) {
    auto q = connection_->queue();
    if (!q) return;
    for (auto& r : std::exchange(receives_, {})) q->async([c = std::move(r.completion), error] { c(std::nullopt, false, error); });
    for (auto& r : std::exchange(datagramReceives_, {})) q->async([h = std::move(r.handler), error] { h(nullptr, {}, error); });
}

void QuicStream::send(Bytes content, SendCompletion completion) {
    connection_->queue()->async([self = shared_from_this(), content = std::move(content), completion = std::move(completion)]() mutable {
        auto& m = *self->connection_->impl_;
        if (self->state_ != NetConnection::State::ready || !self->streamId_ || m.closed) {
            auto error = self->connection_->error().value_or(posixError(ENOTCONN));
            return completion(self->state_ == NetConnection::State::cancelled ? posixError(ECANCELED) : error);
        }
        if (content.empty()) return completion(std::nullopt);
        auto it = m.streamData.find(*self->streamId_);
        if (it == m.streamData.end()) return completion(posixError(ECONNRESET));
        it->second.sends.push_back({std::move(content), 0, std::move(completion)});
        self->connection_->flush();
    });
}

void QuicStream::receive(std::size_t minLength, std::size_t maxLength, ReceiveCompletion completion) {
    connection_->queue()->async([self = shared_from_this(), minLength, maxLength, completion = std::move(completion)]() mutable {
        if (self->state_ == NetConnection::State::failed || self->state_ == NetConnection::State::cancelled)
            return completion(std::nullopt, false, self->connection_->error().value_or(posixError(ECANCELED)));
        self->receives_.push_back({minLength, std::max<std::size_t>(maxLength, 1), std::move(completion)});
        self->pumpReceives();
        self->connection_->flush();
    });
}

void QuicStream::sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) {
    connection_->queue()->async([self = shared_from_this(), datagrams = std::move(datagrams), completion = std::move(completion)]() mutable {
        auto& m = *self->connection_->impl_;
        if (self->state_ != NetConnection::State::ready || m.closed) return completion(ECANCELED);
        if (datagrams.empty()) return completion(0);
        auto batch = std::make_shared<QuicConnection::Impl::DatagramBatch>();
        batch->remaining = datagrams.size();
        batch->completion = std::move(completion);
        for (auto d : datagrams) m.outboundDatagrams.push_back({d, batch});
        self->connection_->flush();
    });
}

void QuicStream::receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) {
    receiveDatagramBatch(minimumCount, maximumCount, perDatagram(std::move(handler)));
}

void QuicStream::receiveDatagramBatch(std::size_t minimumCount, std::size_t maximumCount, BatchHandler handler) {
    connection_->queue()->async([self = shared_from_this(), minimumCount, maximumCount, handler = std::move(handler)]() mutable {
        if (self->state_ == NetConnection::State::failed || self->state_ == NetConnection::State::cancelled)
            return handler(nullptr, {}, self->connection_->error().value_or(posixError(ECANCELED)));
        self->datagramReceives_.push_back({std::max<std::size_t>(minimumCount, 1), std::max<std::size_t>(maximumCount, 1), std::move(handler)});
        self->pumpReceives();
    });
}

void QuicStream::pumpReceives() {
    auto& m = *connection_->impl_;
    auto q = connection_->queue();
    if (state_ != NetConnection::State::ready) return;
    if (options_.datagram) {
        while (!datagramReceives_.empty() && m.inboundDatagrams.size() >= datagramReceives_.front().minimumCount) {
            auto r = std::move(datagramReceives_.front());
            datagramReceives_.pop_front();
            std::size_t n = std::min(r.maximumCount, m.inboundDatagrams.size());
            std::shared_ptr<Bytes> buffer = m.inboundDatagrams.front().buffer;
            std::vector<DatagramSlice> slices;
            slices.reserve(n);
            bool oneBuffer = true;
            for (std::size_t i = 0; i < n; ++i) oneBuffer = oneBuffer && m.inboundDatagrams[i].buffer == buffer;
            if (!oneBuffer) {
                // A batch across two buffers is rare enough to be copied into one of its own.
                buffer = std::make_shared<Bytes>();
                for (std::size_t i = 0; i < n; ++i) {
                    const auto& d = m.inboundDatagrams[i];
                    slices.push_back({buffer->size(), d.slice.length});
                    buffer->insert(buffer->end(), d.buffer->begin() + std::ptrdiff_t(d.slice.offset),
                                   d.buffer->begin() + std::ptrdiff_t(d.slice.offset + d.slice.length));
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (oneBuffer) slices.push_back(m.inboundDatagrams.front().slice);
                m.inboundDatagrams.pop_front();
            }
            q->async([handler = std::move(r.handler), buffer = std::move(buffer), slices = std::move(slices)]() mutable {
                handler(std::move(buffer), std::move(slices), std::nullopt);
            });
        }
        return;
    }
    if (!streamId_) return;
    auto it = m.streamData.find(*streamId_);
    if (it == m.streamData.end()) return;
    auto& sd = it->second;
    while (!receives_.empty()) {
        auto& r = receives_.front();
        std::size_t available = sd.received.size() - sd.receivedStart;
        if (available < std::max<std::size_t>(r.minLength, 1) && !sd.finished) break;
        std::size_t n = std::min(available, r.maxLength);
        std::optional<Bytes> content;
        if (n) content.emplace(sd.received.begin() + std::ptrdiff_t(sd.receivedStart),
                               sd.received.begin() + std::ptrdiff_t(sd.receivedStart + n));
        sd.receivedStart += n;
        if (sd.receivedStart == sd.received.size()) {
            sd.received.clear();
            sd.receivedStart = 0;
        } else if (sd.receivedStart > (1u << 20)) {
            sd.received.erase(sd.received.begin(), sd.received.begin() + std::ptrdiff_t(sd.receivedStart));
            sd.receivedStart = 0;
        }
        if (n && m.conn && !m.closed) {
            ngtcp2_conn_extend_max_stream_offset(m.conn, *streamId_, n);
            ngtcp2_conn_extend_max_offset(m.conn, n);
        }
        bool complete = sd.finished && sd.receivedStart == sd.received.size();
        q->async([c = std::move(r.completion), content = std::move(content), complete]() mutable { c(std::move(content), complete, std::nullopt); });
        receives_.pop_front();
    }
}

}  // namespace tandrel
