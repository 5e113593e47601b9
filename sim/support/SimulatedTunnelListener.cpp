/*
 * Runs the device's end of one tunnel, from an open port to an established interface with a
 * service port on it. The creator opens a listener, registers it and answers with its port and
 * keys. TCP connections go through accept(), QUIC ones through candidate handshakes and, if asked
 * for, a DTLS path beside them; both meet in started(). connected() then performs the tunnel
 * handshake, and end() tears everything down once. Callbacks are given queue_ and hold weak
 * pointers, so they do not keep the listener alive.
 */
#include "SimulatedTunnelListener.hpp"

#include <atomic>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DeviceQuicTunnelConnection.hpp"

#include "OutputLine.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/net/FirstDatagram.hpp"
#include "platform/net/NetConnection.hpp"
#include "shared/errors/TandrelError.hpp"
#include "platform/Data.hpp"
#include "tunnel/NetworkTunnelManager.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel::sim {

namespace {

// The device's remote-service port announced in the handshake.
constexpr std::uint16_t kServicePort = 49152;
// How long a peer that sent a QUIC Initial has to complete its handshake before the listener
// waits for another: well within the time the host's handshake takes to give up.
constexpr std::chrono::milliseconds kQuicHandshakeDeadline{5000};

}  // namespace

Result<std::shared_ptr<SimulatedTunnelListener>> SimulatedTunnelListener::open(std::string tag, const NetHost& host,
                                                                               std::uint16_t port, Bytes psk) {
    NetParameters parameters;
    parameters.tcp.noDelay = true;
    auto listener = NetListener::create(NetHostPort{host, port}, parameters);
    if (!listener.ok()) return listener.error();
    return std::shared_ptr<SimulatedTunnelListener>(
        new SimulatedTunnelListener(std::move(tag), std::move(listener).value(), std::move(psk)));
}

namespace {

// A fresh P-256 key: its DER SubjectPublicKeyInfo and its PKCS #8 private key.
bool makeDeviceKey(Bytes& publicKey, Bytes& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return false;
    // With a null pointer the i2d functions only return the encoded length, which sizes the
    // buffers. The second calls write the bytes and advance the pointer they are given, hence the
    // separate p.
    int n = i2d_PUBKEY(key.get(), nullptr);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    int m = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
    if (n <= 0 || m <= 0) return false;
    publicKey.resize(std::size_t(n));
    privateKey.resize(std::size_t(m));
    unsigned char* p = publicKey.data();
    i2d_PUBKEY(key.get(), &p);
    p = privateKey.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    return true;
}

}  // namespace

// Leaves listener_ null, which is how start() tells QUIC from TCP. The host is expected to hold
// the private half of hostKey. deviceKey is an output, set once the QUIC port is open; if the DTLS
// port then fails to open, the whole listener is dropped and the error returned.
Result<std::shared_ptr<SimulatedTunnelListener>> SimulatedTunnelListener::openQuic(std::string tag, const NetHost& host,
                                                                                   std::uint16_t port, Bytes hostKey, Bytes& deviceKey,
                                                                                   bool withUDP) {
    QuicOptions options;
    options.applicationProtocols = {"TandrelTunnelProtocol"};
    options.maxDatagramFrameSize = 1500;
    options.initialMaxStreamsBidirectional = 128;
    options.peerRawPublicKey = std::move(hostKey);
    if (!makeDeviceKey(options.localRawPublicKey, options.localPrivateKey))
        return Error("tandrel.sim", 3, "Can't make the device's QUIC key");
    socklen_t length = 0;
    auto address = NetEndpoint(NetHostPort{host, port}).socketAddress(&length);
    if (!address) return Error("tandrel.sim", 3, "The QUIC listener needs an address");
    auto listener = HandshakeListener::open(*address, isQuicInitial, "QUIC listener " + tag);
    if (!listener.ok()) return listener.error();
    auto l = std::shared_ptr<SimulatedTunnelListener>(new SimulatedTunnelListener(std::move(tag), nullptr, {}));
    l->quicListener_ = std::move(listener).value();
    // Copied out before the options are moved into the listener.
    deviceKey = options.localRawPublicKey;
    l->quicOptions_ = std::move(options);
    if (withUDP) {
        // Port 0 lets the system choose the UDP port. The tag is read from l because the parameter
        // has already been moved from.
        auto dtls = SimulatedDtlsListener::open(l->tag_, host, 0);
        if (!dtls.ok()) return dtls.error();
        l->dtls_ = std::move(dtls).value();
    }
    return l;
}

// Starts one handshake and returns the function that cancels it. That function holds the candidate
// strongly, while the candidate's own state handler holds it weakly; a strong pointer there would
// make the candidate own itself.
std::function<void()> SimulatedTunnelListener::startQuicCandidate(FirstDatagram first, HandshakeListener::Outcome outcome) {
    auto candidate = QuicConnection::accept(first.socket.release(), first.peer, std::move(first.data), quicOptions_);
    std::weak_ptr<QuicConnection> weakCandidate = candidate;
    // Shared because the handler must remember across calls that its candidate was chosen, and a
    // plain captured copy could not be changed inside it.
    auto committed = std::make_shared<bool>(false);
    // Until the tunnel's connection takes them over, the listener follows the states.
    candidate->setStateUpdateHandler([weak = weak_from_this(), weakCandidate, outcome, committed](NetConnection::State state,
                                                                                                const std::optional<Error>& error) {
        using State = NetConnection::State;
        if (state == State::setup || state == State::preparing) return;
        auto self = weak.lock();
        // Once chosen, the candidate is no longer reported as an outcome; any later state but
        // ready ends the tunnel.
        if (*committed) {
            if (self && state != State::ready) self->end("connection stopped");
            return;
        }
        // Held before the listener lets go of it.
        auto candidate = weakCandidate.lock();
        // Reports whether the handshake succeeded. The result says whether this candidate is the
        // one to use: a candidate that is not ours is neither kept nor, unless it failed, counted
        // as refused.
        const bool ours = outcome(state == State::ready);
        if (!self) return;
        // One the listener gave up on ends cancelled, and is told then.
        if (!ours && state != State::ready) self->refused(state == State::cancelled ? std::nullopt : error);
        if (!ours || !candidate) return;
        // The host's: its handshake proved it holds the key it was given for.
        *committed = true;
        // end() may have run during the handshake, before quicConnection_ was set, and so could
        // not cancel this connection itself.
        if (self->ended_) return candidate->cancel();
        self->quicConnection_ = std::move(candidate);
        self->startQuicWhenBothPathsArrived();
    });
    candidate->setPeerAnsweredHandler([outcome] { outcome.progressed(); });
    candidate->start(queue_);
    return [candidate] { candidate->cancel(); };
}

// Prints only when the count is a power of two. At 8, 8 & 7 is 0 and a line appears; at 6, 6 & 5
// is 4 and none does, so ten refusals give lines at 1, 2, 4 and 8. An absent error is reported as
// a handshake that did not come in time.
void SimulatedTunnelListener::refused(const std::optional<Error>& error) {
    // Anyone can start a handshake: told at every doubling.
    if (const auto n = ++refusals_; (n & (n - 1)) == 0)
        say("TUNNEL " + tag_ + " refused " + std::to_string(n) + " handshakes, the last: " +
            (error ? error->description() : std::string("no handshake in time")));
}

// Called when either path arrives; whichever comes last gets past the check. Without dtls_ the
// QUIC connection alone is enough and udp stays null. The test of connection_ keeps a further call
// from starting a second tunnel.
void SimulatedTunnelListener::startQuicWhenBothPathsArrived() {
    if (!quicConnection_ || (dtls_ && !dtlsConnection_) || connection_ || ended_) return;
    auto udp = dtlsConnection_ ? UDPTunnelConnection::create("devtunnel" + tag_, dtlsConnection_) : nullptr;
    started(DeviceQuicTunnelConnection::create("devtunnel" + tag_, quicConnection_, std::move(udp)));
}

SimulatedTunnelListener::SimulatedTunnelListener(std::string tag, std::shared_ptr<NetListener> listener, Bytes psk)
    : tag_(std::move(tag)), queue_(SerialQueue::create("devsim-tunnel")), listener_(std::move(listener)), psk_(std::move(psk)) {}

// The registry is stored before any listener starts, because end() needs it to remove this object.
// The DTLS listener is started first, since the QUIC branch returns.
void SimulatedTunnelListener::start(std::weak_ptr<Registry> registry, QueuePtr registryQueue) {
    registry_ = std::move(registry);
    registryQueue_ = std::move(registryQueue);
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    if (dtls_)
        dtls_->start(queue_, [weak](std::shared_ptr<DtlsPskDatagramConnection> c) {
            auto self = weak.lock();
            // After end() nothing else would cancel a connection that arrives late.
            if (!self || self->ended_) return c->cancel();
            self->dtlsConnection_ = std::move(c);
            self->startQuicWhenBothPathsArrived();
        });
    if (!listener_)
        return quicListener_->start(queue_, kQuicHandshakeDeadline, [weak](FirstDatagram first, HandshakeListener::Outcome outcome) {
            auto self = weak.lock();
            return self ? self->startQuicCandidate(std::move(first), std::move(outcome)) : std::function<void()>();
        });
    listener_->start(queue_, [weak](std::shared_ptr<NetConnection> c) {
        if (auto self = weak.lock()) self->accept(std::move(c));
    });
}

void SimulatedTunnelListener::accept(std::shared_ptr<NetConnection> net) {
    // One host connection per listener.
    listener_->cancel();
    // Covers a second connection that was already on its way when the listener was cancelled.
    if (connection_ || ended_) return net->cancel();
    auto stream = TlsPskStream::create(std::move(net), TlsPskStream::Role::server, psk_, tunnelPresharedKeyIdentity());
    started(TCPTunnelConnection::create("devtunnel" + tag_, std::move(stream)));
}

// Takes the finished transport of either kind and follows its state: ready leads to connected(),
// any other state ends the tunnel.
void SimulatedTunnelListener::started(std::shared_ptr<TunnelConnection> connection) {
    connection_ = std::move(connection);
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    connection_->start(queue_, [weak](TunnelConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        if (state == TunnelConnectionState::ready) self->connected();
        else self->end("connection stopped");
    });
}

namespace {
// Shared by all listeners in the process, and atomic because it can be set from a different thread
// than the queues that read it.
std::atomic<bool> stallsAfterConnecting{false};
}  // namespace

void SimulatedTunnelListener::setStallsAfterConnecting(bool stalls) { stallsAfterConnecting = stalls; }

// Does nothing if the tunnel has ended or an endpoint exists, so a repeated ready state cannot
// begin a second handshake. When stalling is on, the connection stays up but the tunnel handshake
// is never begun, which leaves the host waiting.
void SimulatedTunnelListener::connected() {
    if (ended_ || endpoint_) return;
    if (stallsAfterConnecting) return say("TUNNEL " + tag_ + " stalled");
    // A fresh unique local /64 per tunnel: the device ::1, the host ::2.
    Bytes prefix = randomBytes(5);
    IPv6Address server, client, netmask;
    // Random bytes 01 02 03 04 05 give the device fd01:203:405::1 and the host fd01:203:405::2.
    // The eight 0xFF bytes of the netmask make the /64.
    server.bytes[0] = 0xFD;
    std::copy(prefix.begin(), prefix.end(), server.bytes.begin() + 1);
    client = server;
    server.bytes[15] = 1;
    client.bytes[15] = 2;
    for (int i = 0; i < 8; ++i) netmask.bytes[i] = 0xFF;
    endpoint_ = TunnelEndpoint::create("devtunnel" + tag_, VirtualInterface::type(), connection_, queue_);
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    // The device's own packet path bounds the MTU too: the handshake settles on the smaller.
    std::uint16_t mtu = std::min<std::uint16_t>(VirtualInterface::maxSupportedMTU,
                                                connection_->maxSupportedMTU().value_or(VirtualInterface::maxSupportedMTU));
    TunnelInterfaceParameters local{server, netmask, mtu};
    // The steps are nested because each depends on the one before: establish, finish, open the
    // service port, transfer packets. Each callback checks ended_ before using endpoint_, which
    // end() resets.
    endpoint_->establishServerTunnel(local, client, [weak](std::optional<Error> e) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (e) return self->end("handshake failed: " + tunnelErrorText(*e));
        self->endpoint_->finishEstablishingServerTunnel(kServicePort, [weak](std::optional<Error> e) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (e) return self->end("handshake failed: " + tunnelErrorText(*e));
            // Open before it is announced: whoever waits for the line may reach the port at once.
            self->openServicePort();
            // Announced once the interface's link is up, for the same reason.
            self->endpoint_->startPacketTransfer(
                [weak](const Error& e) {
                    auto self = weak.lock();
                    if (!self) return;
                    // The host ends a tunnel it no longer uses by closing it.
                    if (netStreamEndOf(e) == NetStreamEnd::closedByPeer) return self->end("closed by the host");
                    self->end("transfer failed: " + tunnelErrorText(e));
                },
                [weak] {
                    auto self = weak.lock();
                    if (!self || self->ended_) return;
                    auto& ep = *self->endpoint_;
                    say("TUNNEL " + self->tag_ + " established interface=" + ep.localTunnelInterface()->interfaceName() +
                        " local=" + ep.localTunnelInterface()->address().text() + " remote=" + ep.remoteAddress()->text());
                });
        });
    });
}

// Binds to the device's address inside the tunnel, so it needs the endpoint's interface to exist.
// A failure is only reported; the tunnel carries on without the service port.
void SimulatedTunnelListener::openServicePort() {
    std::error_code ec;
    auto address = asio::ip::make_address_v6(endpoint_->localTunnelInterface()->address().text(), ec);
    auto responder = ec ? Result<std::shared_ptr<ServicePortResponder>>(Error(kPosixErrorDomain, EINVAL, ec.message()))
                        : ServicePortResponder::open(asio::ip::tcp::endpoint(address, kServicePort), "Simulated Device", tag_);
    if (!responder.ok()) return say("TUNNEL " + tag_ + " service port failed " + responder.error().description());
    servicePort_ = responder.value();
    servicePort_->start();
}

void SimulatedTunnelListener::end(const std::string& reason) {
    if (ended_) return;
    // Set before anything is cancelled, since cancelling can bring state callbacks that call end()
    // again; those return at the check above. The members tested below are null when the transport
    // in use, or the stage reached, never set them.
    ended_ = true;
    if (servicePort_) servicePort_->cancel();
    say("TUNNEL " + tag_ + " ended " + reason);
    if (listener_) listener_->cancel();
    if (quicListener_) quicListener_->cancel();
    if (dtls_) dtls_->cancel();
    if (dtlsConnection_) dtlsConnection_->cancel();
    if (quicConnection_) quicConnection_->cancel();
    if (connection_) connection_->cancel();
    // The interface goes with the endpoint once its last batch in flight has completed.
    endpoint_.reset();
    connection_.reset();
    // registryQueue_ is set by start(), so a listener that was not started has no entry to remove.
    // The erase runs on the registry's own queue, and the captured self keeps this object alive
    // until then.
    if (registryQueue_)
        registryQueue_->async([registry = registry_, self = shared_from_this()] {
            if (auto r = registry.lock()) r->erase(self);
        });
}

// Opens the listener for the requested protocol and answers on queue through onComplete, on
// failure as well as success. An absent type means TCP; any other type uses QUIC, and udp adds the
// DTLS path to it.
void SimulatedTunnelListenerCreator::startListener(bool peerToPeer, const Bytes& withKey,
                                                   const std::optional<TransportProtocolType>& transportProtocolType,
                                                   const std::optional<std::vector<PeerConnectionInfo>>&,
                                                   const std::shared_ptr<ControlChannelConnection>&, QueuePtr queue,
                                                   std::function<void(Result<ListenerStartedResponse>)> onComplete) {
    auto type = transportProtocolType.value_or(TransportProtocolType::tcp);
    auto finish = [queue, onComplete = std::move(onComplete)](Result<ListenerStartedResponse> r) {
        // Held by shared pointer so that the queued work can be copied without copying the result.
        auto shared = std::make_shared<Result<ListenerStartedResponse>>(std::move(r));
        queue->async([onComplete, shared] { onComplete(*shared); });
    };
    Bytes deviceKey;
    auto listener = type == TransportProtocolType::tcp
                        ? SimulatedTunnelListener::open(tag_, host_, port_, withKey)
                        : SimulatedTunnelListener::openQuic(tag_, host_, port_, withKey, deviceKey, type == TransportProtocolType::udp);
    if (!listener.ok()) {
        say("LISTENER " + tag_ + " failed " + listener.error().description());
        return finish(listener.error());
    }
    auto l = listener.value();
    // For QUIC the host needs the device's public key to recognise it. The TCP stream is keyed
    // with withKey alone, so there the 32 random bytes only fill the key field of the reply.
    Bytes key = type == TransportProtocolType::tcp ? randomBytes(32) : deviceKey;
    say("LISTENER " + tag_ + " port=" + std::to_string(l->port()) + " key=" + hexEncodedString(key) +
        " hostKeyBytes=" + std::to_string(withKey.size()) + " protocol=" + std::string(rawValue(type)) +
        " peerToPeer=" + (peerToPeer ? "yes" : "no"));
    // Inserted before it starts, and on the same queue that end() uses for its erase, so the
    // removal cannot come ahead of the insertion. If the registry is already gone, the listener is
    // dropped without being started.
    registryQueue_->async([registry = registry_, l, queue = registryQueue_] {
        if (auto r = registry.lock()) {
            r->insert(l);
            l->start(registry, queue);
        }
    });
    // Does not wait for the queued start: the ports and keys are known as soon as the listener is
    // open.
    finish(ListenerStartedResponse(l->port(), l->udpPort(), l->udpPSK(), std::move(key)));
}

}  // namespace tandrel::sim
