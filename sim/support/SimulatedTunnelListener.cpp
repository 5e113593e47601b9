#include "SimulatedTunnelListener.hpp"

#include "OutputLine.hpp"
#include "platform/crypto/Random.hpp"
#include "shared/errors/TandrelError.hpp"
#include "platform/Data.hpp"
#include "tunnel/NetworkTunnelManager.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel::sim {

namespace {

// The device's remote-service port announced in the handshake.
constexpr std::uint16_t kServicePort = 49152;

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

SimulatedTunnelListener::SimulatedTunnelListener(std::string tag, std::shared_ptr<NetListener> listener, Bytes psk)
    : tag_(std::move(tag)), queue_(SerialQueue::create("devsim-tunnel")), listener_(std::move(listener)), psk_(std::move(psk)) {}

void SimulatedTunnelListener::start(std::weak_ptr<Registry> registry, QueuePtr registryQueue) {
    registry_ = std::move(registry);
    registryQueue_ = std::move(registryQueue);
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    listener_->start(queue_, [weak](std::shared_ptr<NetConnection> c) {
        if (auto self = weak.lock()) self->accept(std::move(c));
    });
}

void SimulatedTunnelListener::accept(std::shared_ptr<NetConnection> net) {
    // One host connection per listener.
    listener_->cancel();
    if (connection_ || ended_) return net->cancel();
    auto stream = TlsPskStream::create(std::move(net), TlsPskStream::Role::server, psk_, tunnelPresharedKeyIdentity());
    connection_ = TCPTunnelConnection::create("devtunnel" + tag_, std::move(stream));
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    connection_->start(queue_, [weak](TunnelConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        if (state == TunnelConnectionState::ready) self->connected();
        else self->end("connection stopped");
    });
}

void SimulatedTunnelListener::connected() {
    if (ended_ || endpoint_) return;
    // A fresh unique local /64 per tunnel: the device ::1, the host ::2.
    Bytes prefix = randomBytes(5);
    IPv6Address server, client, netmask;
    server.bytes[0] = 0xFD;
    std::copy(prefix.begin(), prefix.end(), server.bytes.begin() + 1);
    client = server;
    server.bytes[15] = 1;
    client.bytes[15] = 2;
    for (int i = 0; i < 8; ++i) netmask.bytes[i] = 0xFF;
    endpoint_ = TunnelEndpoint::create("devtunnel" + tag_, VirtualInterface::type(), connection_, queue_);
    std::weak_ptr<SimulatedTunnelListener> weak = weak_from_this();
    TunnelInterfaceParameters local{server, netmask, VirtualInterface::maxSupportedMTU};
    endpoint_->establishServerTunnel(local, client, [weak](std::optional<Error> e) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (e) return self->end("handshake failed: " + tunnelErrorText(*e));
        self->endpoint_->finishEstablishingServerTunnel(kServicePort, [weak](std::optional<Error> e) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (e) return self->end("handshake failed: " + tunnelErrorText(*e));
            auto& ep = *self->endpoint_;
            // Open before it is announced: whoever waits for the line may reach the port at once.
            self->openServicePort();
            say("TUNNEL " + self->tag_ + " established interface=" + ep.localTunnelInterface()->interfaceName() +
                " local=" + ep.localTunnelInterface()->address().text() + " remote=" + ep.remoteAddress()->text());
            ep.startPacketTransfer([weak](const Error& e) {
                if (auto self = weak.lock()) self->end("transfer failed: " + tunnelErrorText(e));
            });
        });
    });
}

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
    ended_ = true;
    if (servicePort_) servicePort_->cancel();
    say("TUNNEL " + tag_ + " ended " + reason);
    listener_->cancel();
    if (connection_) connection_->cancel();
    // The interface goes with the endpoint once its last batch in flight has completed.
    endpoint_.reset();
    connection_.reset();
    if (registryQueue_)
        registryQueue_->async([registry = registry_, self = shared_from_this()] {
            if (auto r = registry.lock()) r->erase(self);
        });
}

void SimulatedTunnelListenerCreator::startListener(bool peerToPeer, const Bytes& withKey,
                                                   const std::optional<TransportProtocolType>& transportProtocolType,
                                                   const std::optional<std::vector<PeerConnectionInfo>>&,
                                                   const std::shared_ptr<ControlChannelConnection>&, QueuePtr queue,
                                                   std::function<void(Result<ListenerStartedResponse>)> onComplete) {
    auto type = transportProtocolType.value_or(TransportProtocolType::tcp);
    auto finish = [queue, onComplete = std::move(onComplete)](Result<ListenerStartedResponse> r) {
        auto shared = std::make_shared<Result<ListenerStartedResponse>>(std::move(r));
        queue->async([onComplete, shared] { onComplete(*shared); });
    };
    if (type != TransportProtocolType::tcp) {
        say("LISTENER " + tag_ + " refused protocol=" + std::string(rawValue(type)));
        return finish(TandrelError::unimplemented("Only TLS-PSK tunnels over TCP are simulated"));
    }
    auto listener = SimulatedTunnelListener::open(tag_, host_, port_, withKey);
    if (!listener.ok()) {
        say("LISTENER " + tag_ + " failed " + listener.error().description());
        return finish(listener.error());
    }
    auto l = listener.value();
    Bytes key = randomBytes(32);
    say("LISTENER " + tag_ + " port=" + std::to_string(l->port()) + " key=" + hexEncodedString(key) +
        " hostKeyBytes=" + std::to_string(withKey.size()) + " protocol=" + std::string(rawValue(type)) +
        " peerToPeer=" + (peerToPeer ? "yes" : "no"));
    registryQueue_->async([registry = registry_, l, queue = registryQueue_] {
        if (auto r = registry.lock()) {
            r->insert(l);
            l->start(registry, queue);
        }
    });
    finish(ListenerStartedResponse(l->port(), std::nullopt, std::nullopt, std::move(key)));
}

}  // namespace tandrel::sim
