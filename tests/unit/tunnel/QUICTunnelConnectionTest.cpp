// The QUIC tunnel connection against a QUIC peer over loopback: real handshakes with raw
// public keys, real DATAGRAM frames.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <type_traits>

#include "FakeStream.hpp"
#include "HeapInUse.hpp"
#include "TestSupport.hpp"
#include "UdpRelay.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/net/DtlsPskListener.hpp"
#include "platform/log/Logger.hpp"
#include "tunnel/NetworkTunnelManager.hpp"
#include "tunnel/QUICTunnelConnection.hpp"
#include "tunnel/UDPTunnelConnection.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using test::ipv6Packet;

namespace {

struct Identity {
    std::shared_ptr<const TunnelIdentity> identity;
    Bytes publicKey;
};

Identity makeIdentity() {
    PrivateKeyRef key(EVP_RSA_gen(2048), EVP_PKEY_free);
    auto certificate = CertificateManager().createCertificate("quic-test", key);
    EXPECT_TRUE(certificate.ok());
    return {certificate.value().identity, certificate.value().publicKey};
}

const Identity& hostIdentity() {
    static const Identity i = makeIdentity();
    return i;
}
const Identity& deviceIdentity() {
    static const Identity i = makeIdentity();
    return i;
}
const Identity& strangerIdentity() {
    static const Identity i = makeIdentity();
    return i;
}

// A UDP socket bound to loopback; its port.
int loopbackSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// The device's end: a UDP socket on loopback that becomes one QUIC server connection.
class Peer {
public:
    Peer() { fd_ = loopbackSocket(port_); }
    ~Peer() {
        if (connection) connection->cancel();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // Waits for the host's first datagram and answers it as a server with these options; with a
    // datagram flow, unless its packets come on a connection of their own.
    bool accept(QuicOptions options, bool datagramFlow = true) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        Bytes first(65536);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd_, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return false;
        first.resize(std::size_t(n));
        connection = QuicConnection::accept(std::exchange(fd_, -1), from, std::move(first), std::move(options));
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> s) {
            std::lock_guard<std::mutex> g(lock);
            control = s;
            s->start(queue);
        });
        connection->setStateUpdateHandler([this, datagramFlow](NetConnection::State s, const std::optional<Error>&) {
            if (s != NetConnection::State::ready || !datagramFlow) return;
            QuicOptions o = connection->options();
            o.datagram = true;
            auto flow = connection->extractStream(o);
            flow->start(queue);
            std::lock_guard<std::mutex> g(lock);
            datagrams = flow;
        });
        connection->start(queue);
        return true;
    }
    // Every datagram that arrives on the flow, or on the given connection, in order.
    template <typename From = QuicStream>
    void collectDatagrams(std::shared_ptr<From> from = nullptr) {
        if (!from) {
            if constexpr (std::is_same_v<From, QuicStream>) from = datagrams;
        }
        from->receiveDatagrams(1, 16, [this, from](std::optional<Bytes> content, std::optional<Error> error, bool isLast) {
            if (error) return;
            std::lock_guard<std::mutex> g(lock);
            if (content) received.push_back(*content);
            if (isLast) queue->async([this, from] { collectDatagrams(from); });
        });
    }
    std::vector<Bytes> receivedCopy() {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }

    const QueuePtr queue = SerialQueue::create("quic-peer");
    std::shared_ptr<QuicConnection> connection;
    std::mutex lock;
    std::shared_ptr<QuicStream> control;
    std::shared_ptr<QuicStream> datagrams;
    std::vector<Bytes> received;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Stands between the host and the device on loopback and passes each datagram on after a delay,
// each way: a path with a long round trip, which can also go dark (everything dropped, both ways).
class DelayingRelay {
public:
    DelayingRelay(std::uint16_t devicePort, std::chrono::milliseconds delay) : delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), length), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        device_ = a;
        device_.sin_port = htons(devicePort);
        thread_ = std::thread([this] { run(); });
    }
    ~DelayingRelay() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    void setDark(bool dark) { dark_ = dark; }
    // Datagrams larger than this are dropped, both ways, as a narrower path would.
    void setLargest(std::size_t size) { largest_ = size; }

private:
    void run() {
        struct Pending {
            std::chrono::steady_clock::time_point due;
            Bytes data;
            sockaddr_in to;
        };
        // One delay for all: what arrived first is due first.
        std::deque<Pending> pending;
        sockaddr_in host{};
        while (!stop_) {
            auto t = std::chrono::steady_clock::now();
            int wait = 5;
            if (!pending.empty())
                wait = int(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - t).count(), 0, 5));
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, wait);
            for (;;) {
                Bytes data(65536);
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                data.resize(std::size_t(n));
                t = std::chrono::steady_clock::now();
                const bool fromDevice = from.sin_port == device_.sin_port;
                if (!fromDevice) host = from;
                if (dark_ || data.size() > largest_) continue;
                pending.push_back({t + delay_, std::move(data), fromDevice ? host : device_});
            }
            t = std::chrono::steady_clock::now();
            for (; !pending.empty() && pending.front().due <= t; pending.pop_front())
                ::sendto(fd_, pending.front().data.data(), pending.front().data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&pending.front().to), sizeof(sockaddr_in));
        }
    }

    const std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in device_{};
    std::atomic<bool> stop_{false}, dark_{false};
    std::atomic<std::size_t> largest_{SIZE_MAX};
    std::thread thread_;
};

QuicOptions serverOptions(const Identity& local, const Bytes& expectedHost, std::uint64_t maxDatagramFrameSize = 1500) {
    auto o = makeQUICOptions(local.publicKey, expectedHost, *local.identity);
    EXPECT_TRUE(o.ok());
    o.value().maxDatagramFrameSize = maxDatagramFrameSize;
    return o.value();
}

class QUICTunnelConnectionTest : public ::testing::Test {
protected:
    void connect(const Bytes& expectedDevice, std::optional<std::uint16_t> port = std::nullopt) {
        auto options = makeQUICOptions(hostIdentity().publicKey, expectedDevice, *hostIdentity().identity);
        ASSERT_TRUE(options.ok());
        auto group = QuicConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("127.0.0.1"), port.value_or(peer_.port())}),
                                            options.value());
        tunnel_ = QUICTunnelConnection::create("tunnel-q", group, options.value());
        tunnel_->start(queue_, [this](TunnelConnectionState s) {
            std::lock_guard<std::mutex> g(lock_);
            states_.push_back(tunnelConnectionStateName(s));
        });
    }
    std::vector<std::string> states() {
        std::lock_guard<std::mutex> g(lock_);
        return states_;
    }
    template <class F>
    auto onQueue(F f) {
        return queue_->syncResult(f);
    }
    // Up through the port given, with the peer collecting what arrives on its datagram flow.
    void connectAndCollect(std::uint16_t port) {
        connect(deviceIdentity().publicKey, port);
        ASSERT_TRUE(peer_.accept(serverOptions(deviceIdentity(), hostIdentity().publicKey)));
        ASSERT_TRUE(test::waitUntil([&] { return !states().empty(); }, 30s));
        ASSERT_EQ(states(), std::vector<std::string>{"ready"});
        ASSERT_TRUE(test::waitUntil([&] { std::lock_guard<std::mutex> g(peer_.lock); return peer_.datagrams != nullptr; }, 30s));
        peer_.queue->async([&] { peer_.collectDatagrams(); });
    }
    // Packets of `size` bytes in all, sent as one batch.
    void send(std::size_t count, std::size_t size) {
        onQueue([&] {
            std::vector<TunnelPacket> packets;
            for (std::size_t i = 0; i < count; ++i) packets.emplace_back(ipv6Packet(size - 40, size - 40));
            tunnel_->send(std::move(packets), [](std::optional<Error>) {});
            return 0;
        });
    }
    std::size_t arrived(std::size_t size) {
        auto received = peer_.receivedCopy();
        return std::size_t(std::count_if(received.begin(), received.end(), [&](const Bytes& b) { return b.size() == size; }));
    }

    const QueuePtr queue_ = SerialQueue::create("quic-tunnel");
    Peer peer_;
    std::shared_ptr<QUICTunnelConnection> tunnel_;
    std::mutex lock_;
    std::vector<std::string> states_;
};

TEST_F(QUICTunnelConnectionTest, BringsUpOnceCarriesPacketsBothWaysAndStopsOnce) {
    LogCapture log;
    connect(deviceIdentity().publicKey);
    ASSERT_TRUE(peer_.accept(serverOptions(deviceIdentity(), hostIdentity().publicKey)));
    ASSERT_TRUE(test::waitUntil([&] { return !states().empty(); }, 30s));
    EXPECT_EQ(states(), std::vector<std::string>{"ready"});
    EXPECT_TRUE(onQueue([&] { return tunnel_->state() == QUICTunnelConnection::State{QUICTunnelConnection::State::Phase::ready}; }));
    // Loopback's MTU leaves room for far more than the minimum; the interface is no physical one.
    EXPECT_GE(*onQueue([&] { return tunnel_->maxSupportedMTU(); }), 1280);
    EXPECT_EQ(onQueue([&] { return tunnel_->physicalInterfaceName(); }), std::nullopt);
    EXPECT_TRUE(log.contains("tunnel-q: Tunnel stream setting keepalive on"));

    // The datagram flow opens with one random 1024-byte message; packets follow one per datagram.
    ASSERT_TRUE(test::waitUntil([&] { std::lock_guard<std::mutex> g(peer_.lock); return peer_.datagrams != nullptr; }, 30s));
    peer_.queue->async([&] { peer_.collectDatagrams(); });
    std::optional<Error> sendError{Error("unset", 0)};
    onQueue([&] {
        tunnel_->send({TunnelPacket(ipv6Packet(8, 8)), TunnelPacket(ipv6Packet(100, 100))}, [&](std::optional<Error> e) { sendError = e; });
        return 0;
    });
    ASSERT_TRUE(test::waitUntil([&] { return peer_.receivedCopy().size() == 3; }, 30s));
    auto received = peer_.receivedCopy();
    EXPECT_EQ(received[0].size(), 1024u);
    EXPECT_EQ(received[1], ipv6Packet(8, 8));
    EXPECT_EQ(received[2], ipv6Packet(100, 100));
    EXPECT_EQ(onQueue([&] { return sendError; }), std::nullopt);

    // A datagram too short for an IPv6 header costs only itself.
    std::vector<Bytes> toHost{ipv6Packet(4, 4), Bytes(10, 0x60), ipv6Packet(20, 20)};
    peer_.queue->async([&] { peer_.datagrams->sendDatagrams({toHost[0], toHost[1], toHost[2]}, [](int) {}); });
    std::vector<Bytes> packets;
    while (packets.size() < 2) {
        std::optional<Result<std::vector<TunnelPacket>>> result;
        onQueue([&] {
            tunnel_->receivePackets([&](Result<std::vector<TunnelPacket>> r) { result = std::move(r); });
            return 0;
        });
        ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return result.has_value(); }); }, 30s));
        ASSERT_TRUE(result->ok());
        for (const auto& p : result->value()) packets.emplace_back(p.packetData().begin(), p.packetData().end());
    }
    EXPECT_EQ(packets, (std::vector<Bytes>{toHost[0], toHost[2]}));
    EXPECT_EQ(log.count("tunnel-q: Discarding packet data as it is not a valid IPv6 packet"), 1u);

    // A stream the device opens is logged and refused; the tunnel goes on.
    peer_.queue->async([&] {
        auto s = peer_.connection->extractStream(peer_.connection->options());
        s->start(peer_.queue);
        s->send(Bytes(4, 1), [](std::optional<Error>) {});
    });
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("tunnel-q: Unexpected stream received"); }, 30s));
    EXPECT_EQ(states(), std::vector<std::string>{"ready"});

    onQueue([&] {
        tunnel_->cancel();
        tunnel_->cancel();
        return 0;
    });
    ASSERT_TRUE(test::waitUntil([&] { return states().size() == 2; }, 30s));
    // Whatever the group and streams report once they have gone adds nothing.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("tunnel-q: Group tunnel connection cancelled"); }, 30s));
    onQueue([] { return 0; });
    EXPECT_EQ(states(), (std::vector<std::string>{"ready", "stopped"}));

    // Without a target, packet and control operations end at once with the tunnel error.
    std::vector<std::optional<Error>> errors;
    onQueue([&] {
        tunnel_->send({TunnelPacket(ipv6Packet(0, 0))}, [&](std::optional<Error> e) { errors.push_back(e); });
        tunnel_->receivePackets([&](Result<std::vector<TunnelPacket>> r) { errors.push_back(r.ok() ? std::nullopt : std::optional(r.error())); });
        tunnel_->send(TunnelMessage(TunnelMessage::clientHandshakeRequest{1280}), [&](std::optional<Error> e) { errors.push_back(e); });
        tunnel_->receiveControlMessage([&](Result<TunnelMessage> r) { errors.push_back(r.ok() ? std::nullopt : std::optional(r.error())); });
        return 0;
    });
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors) EXPECT_TRUE(e && e->code() == 1007) << (e ? e->description() : "no error");
    EXPECT_EQ(log.count("tunnel-q: Tunnel stream trying to send packets on a nil datagram stream"), 1u);
    EXPECT_EQ(log.count("tunnel-q: Tunnel stream trying to receive packets on a nil datagram stream"), 1u);
}

// A device that opens stream after stream has each refused at once: bidirectional ones, and
// unidirectional ones, one more of which each DATAGRAM packet of the host's allows. The host keeps
// data for none of them and one line of each layer tells of them all; a few leave the tunnel be,
// but before they cost the host's heap much it ends the connection, and the tunnel says why.
TEST_F(QUICTunnelConnectionTest, StreamsTheDeviceKeepsOpeningEndTheTunnelBeforeTheyCostMemory) {
    constexpr std::size_t kBidirectional = 20, kUnidirectional = 2000;
    // Kept, the 2000 streams took over 2 MB of the process (host and device); the datagram
    // buffers in flight, more of which a loaded machine holds, take a few hundred kilobytes.
    constexpr std::size_t kHeapAllowance = 1 << 20;
    LogCapture log;
    connectAndCollect(peer_.port());
    if (HasFatalFailure()) return;
    const auto group = onQueue([&] { return tunnel_->group(); });
    const std::size_t own = onQueue([&] { return group->streamsHeld(); });
    // The datagrams the device collected are let go, so that the heap holds the streams' cost.
    auto heapNow = [&] {
        peer_.queue->syncResult([&] {
            std::lock_guard<std::mutex> g(peer_.lock);
            std::vector<Bytes>().swap(peer_.received);
            return 0;
        });
        onQueue([] { return 0; });
        return test::heapInUse();
    };
    send(1, 100);
    ASSERT_TRUE(test::waitUntil([&] { return arrived(100) > 0; }, 30s));
    const std::size_t heapBefore = heapNow();

    // The device's opener, on its queue: the next stream once one is open, and again a little
    // later when the host allows no more yet, until the device's connection ends. It keeps the
    // stream it is opening, and the bidirectional ones, to hear the host reset them.
    struct Opener {
        std::atomic<std::size_t> unidirectional{0}, bidirectional{0}, bidirectionalReset{0};
        std::vector<std::shared_ptr<QuicStream>> bidirectionalOpen;
        std::atomic<bool> ended{false};
        std::size_t bidirectionalLimit = kBidirectional;
        bool unidirectionalToo = false;
        std::shared_ptr<QuicStream> opening;
        std::function<void()> next;
    };
    auto opener = std::make_shared<Opener>();
    std::weak_ptr<Opener> weakOpener = opener;
    opener->next = [this, weakOpener] {
        auto o = weakOpener.lock();
        if (!o || o->ended) return;
        const bool unidirectional = o->bidirectional >= o->bidirectionalLimit;
        if (unidirectional && (!o->unidirectionalToo || o->unidirectional >= kUnidirectional)) return;
        QuicOptions options = peer_.connection->options();
        options.unidirectional = unidirectional;
        auto stream = peer_.connection->extractStream(options);
        if (!stream) return;
        std::weak_ptr<QuicStream> weakStream = stream;
        stream->setStateUpdateHandler([this, weakOpener, weakStream, unidirectional](NetConnection::State state, const std::optional<Error>&) {
            auto o = weakOpener.lock();
            auto stream = weakStream.lock();
            if (!o) return;
            if (state == NetConnection::State::ready && stream) {
                stream->send(Bytes(1, 7), [](std::optional<Error>) {});
                ++(unidirectional ? o->unidirectional : o->bidirectional);
                if (!unidirectional) {
                    // The host sends nothing on it: the first answer is its reset.
                    stream->receive(1, 16, [weakOpener](std::optional<Bytes>, bool, std::optional<Error>) {
                        if (auto o = weakOpener.lock()) ++o->bidirectionalReset;
                    });
                    o->bidirectionalOpen.push_back(stream);
                }
                o->opening.reset();
                peer_.queue->async(o->next);
            } else if (state == NetConnection::State::failed) {
                o->opening.reset();
                if (peer_.connection->state() != NetConnection::State::ready) {
                    o->ended = true;
                    return;
                }
                peer_.queue->after(2ms, [weakOpener] {
                    if (auto o = weakOpener.lock()) o->next();
                });
            }
        });
        stream->start(peer_.queue);
        o->opening = std::move(stream);
    };

    // A few, all refused: the tunnel goes on.
    peer_.queue->async(opener->next);
    ASSERT_TRUE(test::waitUntil([&] { return opener->bidirectionalReset == kBidirectional; }, 60s));
    EXPECT_TRUE(test::waitUntil([&] { return onQueue([&] { return group->streamsHeld(); }) == own; }, 30s))
        << onQueue([&] { return group->streamsHeld(); }) << " streams held";
    EXPECT_EQ(states(), std::vector<std::string>{"ready"});

    // Stream after stream, as long as the host gives room for them.
    peer_.queue->async([opener] {
        opener->unidirectionalToo = true;
        opener->next();
    });
    std::size_t mostHeld = own;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (opener->unidirectional < kUnidirectional && !opener->ended && states().size() == 1 &&
           std::chrono::steady_clock::now() < until) {
        send(1, 100);
        mostHeld = std::max(mostHeld, onQueue([&] { return group->streamsHeld(); }));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(mostHeld, own) << "the host kept data for streams it refused";
    const std::size_t heapAfter = heapNow();
    EXPECT_LT(heapAfter, heapBefore + kHeapAllowance)
        << "the host's heap grew by " << heapAfter - heapBefore << " bytes over " << opener->unidirectional << " streams";
    ASSERT_TRUE(test::waitUntil([&] { return states().size() == 2; }, 30s))
        << opener->unidirectional << " streams opened, and the tunnel goes on";
    EXPECT_EQ(states(), (std::vector<std::string>{"ready", "stopped"}));
    EXPECT_LT(opener->unidirectional, kUnidirectional / 4);
    const auto reason = onQueue([&] { return tunnel_->stopError(); });
    ASSERT_TRUE(reason.has_value()) << "no reason given";
    EXPECT_NE(reason->description().find("streams that nothing here takes"), std::string::npos) << reason->description();
    EXPECT_EQ(log.count("which nothing here takes: refused"), 1u);
    EXPECT_EQ(log.count("tunnel-q: Unexpected stream received"), 1u);
    peer_.queue->syncResult([&] {
        opener.reset();
        return 0;
    });
}

// A path that goes dark for longer than the tunnel's own questions would wait (yet within the idle
// timeout), both ways, while a burst of large packets fills the congestion window with packets
// that are all lost: once the path is back, the tunnel carries again, and never ended meanwhile.
// Nothing acknowledged, nothing declared lost, so only a probe that leaves whatever the window
// holds can bring it back; without one the tunnel stays silent until the idle timeout ends it.
TEST_F(QUICTunnelConnectionTest, CarriesAgainAfterThePathWentDarkWithAFullWindow) {
    DelayingRelay relay(peer_.port(), 5ms);
    connectAndCollect(relay.port());
    if (HasFatalFailure()) return;
    send(1, 100);
    ASSERT_TRUE(test::waitUntil([&] { return arrived(100) == 1; }, 30s));

    relay.setDark(true);
    // More than any congestion window this connection has opened so far, yet little enough to
    // drain within moments once the path is back.
    send(64, 1100);
    std::this_thread::sleep_for(3500ms);
    relay.setDark(false);
    const auto back = std::chrono::steady_clock::now();
    // Sent until one arrives: the first may still queue behind the burst.
    while (arrived(100) < 2 && std::chrono::steady_clock::now() - back < 8s) {
        send(1, 100);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(arrived(100), 2u) << "nothing arrived in the 8 s after the path came back";
    EXPECT_EQ(states(), std::vector<std::string>{"ready"});
}

// What the host sends to learn whether the path still carries its size never reaches the peer's
// tunnel: every datagram that reaches it is the flow's opening message or a packet the test sent.
// The host sends bursts of large packets with pauses between them, over a path that loses some of
// the QUIC connection's datagrams each way, so that its probe timeouts and its watch of the path's
// size have questions to ask; its packets go as DATAGRAM frames (quic), or as DTLS records beside
// an idle QUIC connection that samples the path for them (quicPlusUDP). There the device opens no
// datagram flow on the QUIC connection, so its tunnel reads only the DTLS records.
TEST(QUICTunnelPathProbeTest, NothingSentToProbeThePathReachesThePeersTunnel) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "quicPlusUDP" : "quic");
        const QueuePtr queue = SerialQueue::create("quic-tunnel");
        Peer peer;
        std::uint16_t relayPort = 0, unused = 0;
        const int hostSide = loopbackSocket(relayPort), deviceSide = loopbackSocket(unused);
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        device.sin_port = htons(peer.port());
        ASSERT_EQ(::connect(deviceSide, reinterpret_cast<sockaddr*>(&device), sizeof device), 0);
        test::UdpRelay relay({{hostSide, deviceSide}}, 0x5eed);
        relay.impair({0.1});

        const Bytes psk = randomBytes(32);
        std::shared_ptr<DtlsPskListener> dtlsListener;
        test::Promise<std::shared_ptr<DtlsPskDatagramConnection>> dtlsPeer;
        std::shared_ptr<UDPTunnelConnection> udp;
        if (beside) {
            auto listener = DtlsPskListener::create(NetHostPort{NetHost::fromText("127.0.0.1"), 0}, psk, tunnelPresharedKeyIdentity());
            ASSERT_TRUE(listener.ok());
            dtlsListener = listener.value();
            dtlsListener->start(peer.queue, [&dtlsPeer, q = peer.queue](std::shared_ptr<DtlsPskDatagramConnection> c) {
                c->setStateUpdateHandler([](NetConnection::State, const std::optional<Error>&) {});
                c->start(q);
                dtlsPeer.set(c);
            });
            udp = UDPTunnelConnection::create(
                "tunnel-q", DtlsPskDatagramConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("127.0.0.1"), dtlsListener->port()}),
                                                              psk, tunnelPresharedKeyIdentity()));
        }
        auto options = makeQUICOptions(hostIdentity().publicKey, deviceIdentity().publicKey, *hostIdentity().identity);
        ASSERT_TRUE(options.ok());
        auto group = QuicConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("127.0.0.1"), relayPort}), options.value());
        auto tunnel = QUICTunnelConnection::create("tunnel-q", group, options.value(), udp);
        std::atomic<int> ready{0}, stopped{0};
        tunnel->start(queue, [&](TunnelConnectionState s) { ++(s == TunnelConnectionState::ready ? ready : stopped); });
        ASSERT_TRUE(peer.accept(serverOptions(deviceIdentity(), hostIdentity().publicKey), !beside));
        ASSERT_TRUE(test::waitUntil([&] { return ready || stopped; }, 30s));
        ASSERT_EQ(ready, 1);
        if (beside) {
            auto c = dtlsPeer.wait(30s);
            ASSERT_TRUE(c);
            peer.queue->async([&peer, c = *c] { peer.collectDatagrams(c); });
        } else {
            ASSERT_TRUE(test::waitUntil([&] { std::lock_guard<std::mutex> g(peer.lock); return peer.datagrams != nullptr; }, 30s));
            peer.queue->async([&] { peer.collectDatagrams(); });
        }

        const Bytes packet = test::ipv6Packet(1260, 1260);
        for (int burst = 0; burst < 40; ++burst) {
            queue->syncResult([&] {
                std::vector<TunnelPacket> packets;
                for (int i = 0; i < 8; ++i) packets.emplace_back(packet);
                tunnel->send(std::move(packets), [](std::optional<Error>) {});
                return 0;
            });
            std::this_thread::sleep_for(100ms);
        }
        std::size_t sent = 0, opening = 0;
        std::vector<std::pair<std::size_t, int>> foreign;  // size and first byte
        const auto received = peer.receivedCopy();
        for (std::size_t i = 0; i < received.size(); ++i) {
            if (received[i] == packet) ++sent;
            else if (i == 0 && received[i].size() == 1024) ++opening;
            else foreign.emplace_back(received[i].size(), received[i].empty() ? -1 : received[i][0]);
        }
        std::fprintf(stderr, "%s: the peer's tunnel read %zu of the packets sent, %zu others; the relay dropped %llu and %llu\n",
                     beside ? "quicPlusUDP" : "quic", sent, foreign.size(), (unsigned long long)relay.dropped(test::UdpRelay::toDevice),
                     (unsigned long long)relay.dropped(test::UdpRelay::toHost));
        EXPECT_EQ(foreign, (std::vector<std::pair<std::size_t, int>>{})) << "datagrams (size, first byte) the test never sent";
        EXPECT_GT(sent, 0u) << "the packets never reached the peer's tunnel";
        EXPECT_EQ(stopped, 0);
        queue->syncResult([&] {
            tunnel->cancel();
            return 0;
        });
        ASSERT_TRUE(test::waitUntil([&] { return stopped == 1; }, 30s));
        if (dtlsListener) dtlsListener->cancel();
        if (auto c = dtlsPeer.wait(0ms)) (*c)->cancel();
    }
}

// The path narrows under a busy tunnel, silently (no ICMP): the packets above the new size are
// lost, which the acknowledgements of smaller ones show, and the tunnel keeps to a size that
// passes and carries again, never ending.
TEST_F(QUICTunnelConnectionTest, CarriesAgainWhenThePathNarrowsSilently) {
    LogCapture log;
    DelayingRelay relay(peer_.port(), 5ms);
    connectAndCollect(relay.port());
    if (HasFatalFailure()) return;
    // Full-size packets, once the path's search has settled on the size it confirmed.
    const auto settled = [&] {
        for (const auto& e : log.entries())
            if (e.message.find("is settled") != std::string::npos ||
                (e.message.find("the path carries packets of") != std::string::npos && e.message.find("search goes on") == std::string::npos))
                return true;
        return false;
    };
    ASSERT_TRUE(test::waitUntil([&] {
        send(1, 100);
        return settled();
    }, 30s));
    const std::size_t full = *onQueue([&] { return tunnel_->maxSupportedMTU(); });
    for (auto until = std::chrono::steady_clock::now() + 30s; arrived(full) == 0 && std::chrono::steady_clock::now() < until;) {
        send(1, full);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(arrived(full), 0u) << "the path never carried packets of " << full << " bytes";

    relay.setLargest(full - 60);
    const auto narrowed = std::chrono::steady_clock::now();
    while (!log.contains("are lost again and again") && std::chrono::steady_clock::now() - narrowed < 8s) {
        send(8, full);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log.contains("are lost again and again")) << "the narrowing went unnoticed for 8 s";
    // What the tunnel keeps to, read again at each send: losses a loaded machine adds can take it
    // below the new size, and the search may still be lowering it when the narrowing is noticed.
    std::map<std::size_t, std::size_t> before;  // packets of each size sent that had arrived
    const auto carried = [&] {
        return std::any_of(before.begin(), before.end(), [&](const auto& sent) { return arrived(sent.first) > sent.second; });
    };
    std::size_t small = 0;
    // The search for the narrower size runs on timers that a loaded machine stretches: the
    // bound only ends the wait.
    for (auto until = std::chrono::steady_clock::now() + 30s; !carried() && std::chrono::steady_clock::now() < until;) {
        small = std::min<std::size_t>(full - 200, *onQueue([&] { return tunnel_->maxSupportedMTU(); }));
        before.try_emplace(small, arrived(small));
        send(1, small);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(carried()) << "packets of " << small << " bytes (of " << full << " before); the tunnel keeps to "
                           << onQueue([&] { return tunnel_->maxSupportedMTU(); }).value_or(0);
    EXPECT_EQ(states(), std::vector<std::string>{"ready"});
}

// Each end accepts only the key it was given for the other; a peer without DATAGRAM frames is
// refused at bring-up. None of them reports ready.
TEST_F(QUICTunnelConnectionTest, WrongKeyOrNoDatagramsStopsWithoutReady) {
    struct Case {
        const char* name;
        bool hostExpectsStranger;
        bool deviceExpectsStranger;
        std::uint64_t deviceDatagramFrameSize;
        const char* logged;
    };
    const Case cases[] = {
        {"device key differs from the delivered one", true, false, 1500, "Group tunnel connection failed"},
        {"device expects another host", false, true, 1500, "Group tunnel connection failed"},
        {"device takes no datagrams", false, false, 0, "Tunnel stream (datagram=true) connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Peer peer;
        auto options = makeQUICOptions(hostIdentity().publicKey,
                                       c.hostExpectsStranger ? strangerIdentity().publicKey : deviceIdentity().publicKey,
                                       *hostIdentity().identity);
        auto group = QuicConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("127.0.0.1"), peer.port()}), options.value());
        auto tunnel = QUICTunnelConnection::create("tunnel-q", group, options.value());
        std::vector<std::string> seen;
        std::mutex m;
        tunnel->start(queue_, [&](TunnelConnectionState s) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(tunnelConnectionStateName(s));
        });
        ASSERT_TRUE(peer.accept(serverOptions(deviceIdentity(),
                                              c.deviceExpectsStranger ? strangerIdentity().publicKey : hostIdentity().publicKey,
                                              c.deviceDatagramFrameSize)));
        ASSERT_TRUE(test::waitUntil([&] { std::lock_guard<std::mutex> g(m); return !seen.empty(); }, 30s));
        EXPECT_TRUE(log.contains(c.logged));
        onQueue([] { return 0; });
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(seen, std::vector<std::string>{"stopped"});
    }
}

}  // namespace
