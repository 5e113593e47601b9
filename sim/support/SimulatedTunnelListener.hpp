#pragma once

#include <memory>
#include <set>
#include <string>

#include "controlchannel/TunnelListenerCreator.hpp"
#include "SimulatedDtlsListener.hpp"
#include "platform/net/HandshakeListener.hpp"
#include "platform/net/QuicConnection.hpp"
#include "platform/net/NetListener.hpp"
#include "ServicePortResponder.hpp"
#include "tunnel/TCPTunnelConnection.hpp"
#include "tunnel/TunnelEndpoint.hpp"

namespace tandrel::sim {

// The device's end of one TLS-PSK or QUIC tunnel: listens for the host's one connection, runs
// the server side of the endpoint over a TUN interface of its own in the simulator's
// namespace, then pumps until either side ends it. Each tunnel has its own serial queue.
class SimulatedTunnelListener : public std::enable_shared_from_this<SimulatedTunnelListener> {
public:
    // Tunnels alive in the simulator; a tunnel leaves it when it ends.
    using Registry = std::set<std::shared_ptr<SimulatedTunnelListener>>;

    static Result<std::shared_ptr<SimulatedTunnelListener>> open(std::string tag, const NetHost& host, std::uint16_t port,
                                                                 Bytes presharedKey);
    // A QUIC listener that accepts only the host's raw public key and presents a fresh key of
    // its own, given back in deviceRawPublicKey; withUDP adds a DTLS-PSK port for the packets.
    static Result<std::shared_ptr<SimulatedTunnelListener>> openQuic(std::string tag, const NetHost& host, std::uint16_t port,
                                                                     Bytes hostRawPublicKey, Bytes& deviceRawPublicKey,
                                                                     bool withUDP = false);
    std::uint16_t port() const { return listener_ ? listener_->port() : quicListener_->port(); }
    std::optional<std::uint16_t> udpPort() const { return dtls_ ? std::optional(dtls_->port()) : std::nullopt; }
    std::optional<Bytes> udpPSK() const { return dtls_ ? std::optional(dtls_->presharedKey()) : std::nullopt; }
    void start(std::weak_ptr<Registry> registry, QueuePtr registryQueue);
    // Every later tunnel stops answering once its connection is up (a stalled device).
    static void setStallsAfterConnecting(bool stalls);

private:
    SimulatedTunnelListener(std::string tag, std::shared_ptr<NetListener> listener, Bytes psk);
    void accept(std::shared_ptr<NetConnection> connection);
    std::function<void()> startQuicCandidate(FirstDatagram first, HandshakeListener::Outcome outcome);
    void refused(const std::optional<Error>& error);
    void startQuicWhenBothPathsArrived();
    void started(std::shared_ptr<TunnelConnection> connection);
    void connected();
    // The device's remote-service port on its tunnel address.
    void openServicePort();
    void end(const std::string& reason);

    const std::string tag_;
    const QueuePtr queue_;
    const std::shared_ptr<NetListener> listener_;
    Bytes psk_;
    std::weak_ptr<Registry> registry_;
    QueuePtr registryQueue_;
    // On queue_.
    std::shared_ptr<TunnelConnection> connection_;
    std::shared_ptr<HandshakeListener> quicListener_;
    std::uint64_t refusals_ = 0;
    QuicOptions quicOptions_;
    std::unique_ptr<SimulatedDtlsListener> dtls_;
    std::shared_ptr<DtlsPskDatagramConnection> dtlsConnection_;
    std::shared_ptr<QuicConnection> quicConnection_;
    std::shared_ptr<TunnelEndpoint> endpoint_;
    std::shared_ptr<ServicePortResponder> servicePort_;
    bool ended_ = false;
};

// Opens a real listener for every TCP tunnel request.
class SimulatedTunnelListenerCreator final : public TunnelListenerCreator {
public:
    SimulatedTunnelListenerCreator(std::string tag, NetHost host, std::uint16_t port,
                                   std::weak_ptr<SimulatedTunnelListener::Registry> registry, QueuePtr registryQueue)
        : tag_(std::move(tag)), host_(std::move(host)), port_(port), registry_(std::move(registry)),
          registryQueue_(std::move(registryQueue)) {}

    void startListener(bool peerToPeer, const Bytes& withKey, const std::optional<TransportProtocolType>& transportProtocolType,
                       const std::optional<std::vector<PeerConnectionInfo>>& peerConnectionsInfo,
                       const std::shared_ptr<ControlChannelConnection>& forControlChannelConnection, QueuePtr queue,
                       std::function<void(Result<ListenerStartedResponse>)> onComplete) override;

private:
    const std::string tag_;
    const NetHost host_;
    const std::uint16_t port_;
    const std::weak_ptr<SimulatedTunnelListener::Registry> registry_;
    const QueuePtr registryQueue_;
};

}  // namespace tandrel::sim
