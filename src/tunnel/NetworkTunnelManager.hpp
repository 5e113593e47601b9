#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetTypes.hpp"
#include "shared/controlchannel/TransportProtocolType.hpp"
#include "platform/net/QuicConnection.hpp"
#include "tunnel/CertificateManager.hpp"
#include "tunnel/TunnelConnection.hpp"
#include "tunnel/TunnelEndpoint.hpp"

namespace tandrel {

// The key material of one tunnel bring-up, by transport.
struct TunnelProtocolSecurityOptions {
    struct tcp {
        Bytes presharedKey;
    };
    struct quic {
        Bytes hostRawPublicKey;
        Bytes deviceRawPublicKey;
        std::shared_ptr<const TunnelIdentity> hostIdentity;
    };
    struct quicPlusUDP {
        Bytes hostRawPublicKey;
        Bytes deviceRawPublicKey;
        std::shared_ptr<const TunnelIdentity> hostIdentity;
        std::uint16_t udpPort = 0;
        Bytes udpDTLSPSK;
    };
    std::variant<tcp, quic, quicPlusUDP> value;
    // Names the case and the key lengths, never a key byte.
    std::string description() const;
};

// The PSK identity both ends of a TLS-PSK tunnel use.
const Bytes& tunnelPresharedKeyIdentity();

// The QUIC options of a tunnel: the host presents hostPublicKey, proven with the identity's
// private key, and accepts only a peer presenting devicePublicKey. Fails when the identity's
// key cannot be exported.
Result<QuicOptions> makeQUICOptions(const Bytes& hostPublicKey, const Bytes& devicePublicKey, const TunnelIdentity& identity);

// The host's owner of one tunnel to one device: connects, runs the client handshake, starts
// the pumps and reports every state to its owner's queue. One manager serves one attempt.
class NetworkTunnelManager : public std::enable_shared_from_this<NetworkTunnelManager> {
public:
    struct State {
        struct connectionInProgress { std::shared_ptr<TunnelConnection> connection; };
        struct connectionEstablished { std::shared_ptr<TunnelConnection> connection; };
        struct tunnelInProgress {
            std::shared_ptr<TunnelConnection> connection;
            std::shared_ptr<TunnelEndpoint> endpoint;
        };
        struct tunnelEstablished {
            std::shared_ptr<TunnelConnection> connection;
            std::shared_ptr<TunnelEndpoint> endpoint;
        };
        struct cancelled { std::optional<Error> error; };
        struct inactive {};
        std::variant<connectionInProgress, connectionEstablished, tunnelInProgress, tunnelEstablished, cancelled, inactive> value;

        template <class T>
        const T* as() const { return std::get_if<T>(&value); }
        std::string description() const;
    };
    using StateHandler = std::function<void(const std::shared_ptr<NetworkTunnelManager>&, const State&)>;

    static std::shared_ptr<NetworkTunnelManager> create(QueuePtr handlingStateChangeOn, StateHandler onStateDidChange);

    const std::string& id() const { return id_; }
    const QueuePtr& tunnelQueue() const { return tunnelQueue_; }
    // Readable from any queue; written only on the tunnel queue.
    State state() const;
    TransportProtocolType transportProtocolType() const;
    std::optional<IPv6Address> tunnelDeviceAddress() const;

    void startConnection(NetHost peerHost, std::uint16_t port, TunnelProtocolSecurityOptions protocolSecurityOptions);
    void cancelTunnel(std::string message, std::optional<Error> underlyingError = std::nullopt);

private:
    NetworkTunnelManager(QueuePtr ownerQueue, StateHandler handler);
    void setState(State state);
    void performStartConnection(const NetHost& host, std::uint16_t port, const TunnelProtocolSecurityOptions& options);
    void performCancelTunnel(const std::string& message, const std::optional<Error>& error);
    void startTunnelConnection(std::shared_ptr<TunnelConnection> connection);
    void handleConnectionStateChange(TunnelConnectionState state, const std::shared_ptr<TunnelConnection>& connection);
    void establishTunnel(const std::shared_ptr<TunnelConnection>& connection);
    void handleTunnelSetupResult(const std::optional<Error>& error, const std::shared_ptr<TunnelConnection>& connection,
                                 const std::shared_ptr<TunnelEndpoint>& endpoint);
    void handleTunnelTransferError(const Error& error);

    const QueuePtr tunnelQueue_;
    const std::string id_;
    const QueuePtr ownerQueue_;
    const StateHandler onStateDidChange_;

    mutable std::mutex lock_;  // guards the three fields below for readers on other queues
    State state_{State::inactive{}};
    TransportProtocolType transportProtocolType_ = TransportProtocolType::tcp;
    std::optional<IPv6Address> tunnelDeviceAddress_;
};

}  // namespace tandrel
