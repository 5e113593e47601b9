#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controlchannel/ControlChannelConnection.hpp"
#include "platform/Result.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"
#include "shared/controlchannel/TransportProtocolType.hpp"
#include "tunnel/CertificateManager.hpp"

namespace tandrel {

// What every channel a device object holds offers. Used on the device-management queue.
class ControlChannel {
public:
    virtual ~ControlChannel() = default;
    virtual std::string id() const = 0;
    // The channel runs over a physically attached link (a cable).
    virtual bool physicallyConnected() const = 0;
    virtual PeerDeviceInfo peerInfo() const = 0;
    // Called after the peer's device information changed; channels that never report one drop it.
    virtual void setMetadataUpdatedHandler(std::function<void()> handler) = 0;
    virtual std::shared_ptr<ControlChannelConnection> controlChannelConnection() const = 0;
    virtual std::string description() const = 0;
};

// A channel to a device that is not paired with this host.
class UnauthenticatedControlChannel : public ControlChannel {};

// What a tunnel-listener request takes.
struct StartTunnelOptions {
    struct TCPOptions {
        Bytes presharedKey;
    };
    struct QUICOptions {
        Bytes quicRawPublicKey;
        std::shared_ptr<const TunnelIdentity> quicHostIdentity;
    };
    TCPOptions tcpOptions;
    QUICOptions quicOptions;
    TransportProtocolType preferredTransportProtocol = TransportProtocolType::tcp;
    std::vector<PeerConnectionInfo> peerConnectionsInfo;
};

// The device's listener reply as connection parameters.
struct StartTunnelResponse {
    struct quic {
        Bytes deviceRawPublicKey;
    };
    struct quicPlusUDP {
        Bytes deviceRawPublicKey;
        std::uint16_t udpPort = 0;
        Bytes dtlsPSK;
    };
    struct tcp {};
    using ProtocolOptions = std::variant<quic, quicPlusUDP, tcp>;

    std::uint16_t port = 0;
    NetworkHost host;
    ProtocolOptions protocolOptions;
};

// A channel to a paired device, over which tunnels are requested.
class AuthenticatedControlChannel : public ControlChannel {
public:
    virtual void startTunnel(StartTunnelOptions options, std::function<void(Result<StartTunnelResponse>)> completion) = 0;
    virtual void requestRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) = 0;
    virtual std::shared_ptr<FXPairedPeer> pairing() const = 0;
    // The channel to go on with after telling the device, or nothing when the channel closed.
    virtual std::shared_ptr<UnauthenticatedControlChannel> unpair() = 0;
};

// What an unauthenticated channel reports while pairing.
struct UnauthenticatedControlChannelPairingOutcome {
    struct failure {
        Error error;
    };
    struct success {
        std::shared_ptr<AuthenticatedControlChannel> channel;
    };
    struct challenge {
        bool lastAttemptIncorrect = false;
        std::optional<std::int64_t> throttleSeconds;
    };
    struct awaitingUserConsent {};
    using Value = std::variant<failure, success, challenge, awaitingUserConsent>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    UnauthenticatedControlChannelPairingOutcome(Case c) : value(std::move(c)) {}
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    Value value;
};

}  // namespace tandrel
