/*
 * Takes one tunnel attempt from connecting to established or cancelled, as a state machine on its
 * own serial queue. The security options choose QUIC, QUIC with a DTLS datagram connection beside
 * it, or TLS-PSK over TCP. Once that connection is ready, an endpoint runs the client handshake
 * and starts packet transfer, and the tunnel counts as established when the link-up callback
 * arrives. State changes go through setState, which stores the state under a lock for readers on
 * other queues and posts a copy to the owner's queue. Setup and transfer errors end in
 * cancelTunnel, which does its work in a separate queue job.
 */
#include "tunnel/NetworkTunnelManager.hpp"

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/DtlsPskDatagramConnection.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/TlsPskStream.hpp"
#include "shared/settings/Defaults.hpp"
#include "shared/util/Concurrency.hpp"
#include "tunnel/FlowrinChannelVirtualInterface.hpp"
#include "tunnel/QUICTunnelConnection.hpp"
#include "tunnel/TCPTunnelConnection.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel {

namespace {

const Logger& tunnelManagerLog() {
    static const Logger l(kLogSubsystem, "networktunnelmanager");
    return l;
}

AtomicCounter& managerCounter() {
    // Never destroyed, so a manager created while the process exits can still draw an identifier.
    static NoDestructor<AtomicCounter> counter;
    return *counter;
}

// Read for each tunnel as its endpoint is created, so a changed default affects later tunnels and
// not a running one.
TunnelInterfaceType interfaceType() {
    return Defaults::tunnelUseFlowrin().wrappedValue() ? FlowrinChannelVirtualInterface::type() : VirtualInterface::type();
}

NetParameters tcpParameters() {
    NetParameters p;
    p.tcp.keepAlive = NetTcpKeepAlive{2, 2, 2};
    p.tcp.connectionDropTime = std::chrono::seconds(10);
    // Turns off Nagle's algorithm, so small packets are not held back until earlier data is
    // acknowledged.
    p.tcp.noDelay = true;
    return p;
}

}  // namespace

// Shared by the TLS stream over TCP and the DTLS connection beside QUIC, so a change here affects
// both.
const Bytes& tunnelPresharedKeyIdentity() {
    static const Bytes identity = bytesOf("fwk.fbpmzpm.Qzaakbm.SnowwgKzgldbr.Ruwophbg");
    return identity;
}

Result<QuicOptions> makeQUICOptions(const Bytes& hostPublicKey, const Bytes& devicePublicKey, const TunnelIdentity& identity) {
    QuicOptions options;
    options.applicationProtocols = {"TandrelTunnelProtocol"};
    options.maxDatagramFrameSize = 1500;
    // These limits apply to streams the peer opens: no unidirectional ones, and at first up to 128
    // bidirectional ones.
    options.initialMaxStreamsUnidirectional = 0;
    options.initialMaxStreamsBidirectional = 128;
    auto key = externalRepresentation(identity.privateKey);
    if (!key.ok()) return key.error();
    options.localPrivateKey = std::move(key).value();
    // The host is the local side and the device the peer. Both keys have the same type, so
    // swapping them would compile and break authentication.
    options.peerRawPublicKey = devicePublicKey;
    options.localRawPublicKey = hostPublicKey;
    options.peerAuthenticationRequired = true;
    return options;
}

std::string TunnelProtocolSecurityOptions::description() const {
    if (const auto* t = std::get_if<tcp>(&value)) return "tcp(presharedKey: " + std::to_string(t->presharedKey.size()) + " bytes)";
    if (std::holds_alternative<quic>(value)) return "quic";
    return "quicPlusUDP";
}

// Tests the other five cases in turn, so only inactive reaches the last line. A cancellation
// without an error prints as cancelled(nil).
std::string NetworkTunnelManager::State::description() const {
    if (const auto* s = as<connectionInProgress>()) return "connectionInProgress(" + s->connection->description() + ")";
    if (const auto* s = as<connectionEstablished>()) return "connectionEstablished(" + s->connection->description() + ")";
    if (const auto* s = as<tunnelInProgress>())
        return "tunnelInProgress(" + s->connection->description() + ", " + s->endpoint->description() + ")";
    if (const auto* s = as<tunnelEstablished>())
        return "tunnelEstablished(" + s->connection->description() + ", " + s->endpoint->description() + ")";
    if (const auto* s = as<cancelled>()) return "cancelled(" + (s->error ? tunnelErrorText(*s->error) : std::string("nil")) + ")";
    return "inactive";
}

// The manager must live in a shared_ptr, because its queued jobs and callbacks use
// shared_from_this.
std::shared_ptr<NetworkTunnelManager> NetworkTunnelManager::create(QueuePtr ownerQueue, StateHandler handler) {
    return std::shared_ptr<NetworkTunnelManager>(new NetworkTunnelManager(std::move(ownerQueue), std::move(handler)));
}

NetworkTunnelManager::NetworkTunnelManager(QueuePtr ownerQueue, StateHandler handler)
    : tunnelQueue_(SerialQueue::create("com.quorvel.Tandrel.TunnelQueue")),
      id_(managerCounter().nextIdentifier("tunnel-")),
      ownerQueue_(std::move(ownerQueue)),
      onStateDidChange_(std::move(handler)) {}

// Returns a copy whose shared pointers keep the connection and endpoint alive, even if the state
// changes right after.
NetworkTunnelManager::State NetworkTunnelManager::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

TransportProtocolType NetworkTunnelManager::transportProtocolType() const {
    std::lock_guard<std::mutex> g(lock_);
    return transportProtocolType_;
}

// Empty until the tunnel is first established, and not cleared by a later cancellation.
std::optional<IPv6Address> NetworkTunnelManager::tunnelDeviceAddress() const {
    std::lock_guard<std::mutex> g(lock_);
    return tunnelDeviceAddress_;
}

void NetworkTunnelManager::setState(State state) {
    tunnelQueue_->assertOnQueueHierarchy();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Stored under the same lock as the state, so a reader that has seen tunnelEstablished
        // also finds the address.
        if (const auto* e = state.as<State::tunnelEstablished>()) tunnelDeviceAddress_ = e->endpoint->remoteAddress();
        state_ = state;
    }
    // Posted after the lock is released, with its own copy of the state. When the handler runs,
    // state() may already have moved on, so the handler should rely on its argument.
    ownerQueue_->async([self = shared_from_this(), state = std::move(state)] { self->onStateDidChange_(self, state); });
}

// Only queues the work and returns; the outcome reaches the caller through the state handler.
void NetworkTunnelManager::startConnection(NetHost peerHost, std::uint16_t port, TunnelProtocolSecurityOptions options) {
    tunnelQueue_->async([self = shared_from_this(), peerHost = std::move(peerHost), port, options = std::move(options)] {
        self->performStartConnection(peerHost, port, options);
    });
}

void NetworkTunnelManager::performStartConnection(const NetHost& host, std::uint16_t port,
                                                  const TunnelProtocolSecurityOptions& options) {
    tunnelQueue_->assertOnQueueHierarchy();
    // Any state but inactive is refused, cancelled included, so a new attempt needs a new manager.
    if (!state().as<State::inactive>()) TANDREL_BUG(tunnelManagerLog(), "Cannot start a connection when one is already in progress");
    tunnelManagerLog().log("%{public}s: Got tunnel address: '%{public}s', port: %hu,  protocol security options: %s", id_,
                 host.description(), port, options.description());
    const auto* quic = std::get_if<TunnelProtocolSecurityOptions::quic>(&options.value);
    const auto* quicPlusUDP = std::get_if<TunnelProtocolSecurityOptions::quicPlusUDP>(&options.value);
    if (quic || quicPlusUDP) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // QUIC with a separate datagram connection is recorded as udp, although it uses QUIC
            // too.
            transportProtocolType_ = quic ? TransportProtocolType::quic : TransportProtocolType::udp;
        }
        tunnelManagerLog().info("Creating QUIC based parameters");
        const auto& identity = quic ? quic->hostIdentity : quicPlusUDP->hostIdentity;
        // A missing identity becomes an ordinary error result here, so the pointer is dereferenced
        // only in the other two branches.
        auto quicOptions = !identity ? Result<QuicOptions>(TandrelError::platformKeyIsInvalid())
                           : quic    ? makeQUICOptions(quic->hostRawPublicKey, quic->deviceRawPublicKey, *identity)
                                     : makeQUICOptions(quicPlusUDP->hostRawPublicKey, quicPlusUDP->deviceRawPublicKey, *identity);
        if (!quicOptions.ok()) {
            // No connection exists yet, so the queued cancellation takes the state straight from
            // inactive to cancelled with this error.
            cancelTunnel("The host's tunnel identity can't be used", quicOptions.error());
            return;
        }
        // Must come before the options are moved into the tunnel connection below.
        auto group = QuicConnection::create(NetEndpoint(NetHostPort{host, port}), quicOptions.value());
        std::shared_ptr<UDPTunnelConnection> udp;
        if (quicPlusUDP) {
            tunnelManagerLog().info("Creating UDP based parameters");
            // Same host, different port: QUIC uses port and DTLS uses udpPort. For plain QUIC udp
            // stays null and is passed on as such.
            auto dtls = DtlsPskDatagramConnection::create(NetEndpoint(NetHostPort{host, quicPlusUDP->udpPort}),
                                                          quicPlusUDP->udpDTLSPSK, tunnelPresharedKeyIdentity());
            udp = UDPTunnelConnection::create(id_, std::move(dtls));
        }
        startTunnelConnection(QUICTunnelConnection::create(id_, std::move(group), std::move(quicOptions).value(), std::move(udp)));
        return;
    }
    // The variant has three cases and the two QUIC ones have returned, so tcp is set from here on.
    const auto* tcp = std::get_if<TunnelProtocolSecurityOptions::tcp>(&options.value);
    {
        std::lock_guard<std::mutex> g(lock_);
        transportProtocolType_ = TransportProtocolType::tcp;
    }
    tunnelManagerLog().info("Creating TCP based parameters");
    auto net = NetConnection::create(NetEndpoint(NetHostPort{host, port}), tcpParameters());
    // TLS runs on top of the TCP connection, with the host as the client.
    auto stream = TlsPskStream::create(std::move(net), TlsPskStream::Role::client, tcp->presharedKey, tunnelPresharedKeyIdentity());
    startTunnelConnection(TCPTunnelConnection::create(id_, std::move(stream)));
}

void NetworkTunnelManager::startTunnelConnection(std::shared_ptr<TunnelConnection> connection) {
    tunnelQueue_->assertOnQueueHierarchy();
    // Set before start, so that a state reported by the connection follows connectionInProgress
    // and is not overwritten by it.
    setState({State::connectionInProgress{connection}});
    // The callback holds the manager and the connection strongly, so both live as long as it is
    // kept. It has to run on the tunnel queue, which setState asserts.
    connection->start(tunnelQueue_, [self = shared_from_this(), connection](TunnelConnectionState s) {
        self->handleConnectionStateChange(s, connection);
    });
}

void NetworkTunnelManager::handleConnectionStateChange(TunnelConnectionState s, const std::shared_ptr<TunnelConnection>& connection) {
    // Ready is the only state that moves the tunnel forward; every other one reported here ends
    // it.
    if (s == TunnelConnectionState::ready) {
        setState({State::connectionEstablished{connection}});
        establishTunnel(connection);
    } else {
        // A connection that failed ends the tunnel with its error; one that was cancelled, without.
        setState({State::cancelled{connection->stopError()}});
    }
}

void NetworkTunnelManager::establishTunnel(const std::shared_ptr<TunnelConnection>& connection) {
    tunnelQueue_->assertOnQueueHierarchy();
    auto current = state();
    if (!current.as<State::connectionEstablished>()) {
        tunnelManagerLog().error("%{public}s: Cannot establish tunnel when state = %{public}s", id_, current.description());
        return;
    }
    auto endpoint = TunnelEndpoint::create(id_, interfaceType(), connection, tunnelQueue_);
    // Set before the handshake starts, because the link-up callback accepts only this state and a
    // cancellation takes the connection from it.
    setState({State::tunnelInProgress{connection, endpoint}});
    // The handshake is given the largest MTU the transport supports. The completion holds the
    // endpoint strongly, which keeps it alive while the handshake runs.
    endpoint->establishClientTunnel(connection->maxSupportedMTU(),
                                    [self = shared_from_this(), endpoint, connection](std::optional<Error> error) {
                                        self->handleTunnelSetupResult(error, connection, endpoint);
                                    });
}

void NetworkTunnelManager::handleTunnelSetupResult(const std::optional<Error>& error,
                                                   const std::shared_ptr<TunnelConnection>& connection,
                                                   const std::shared_ptr<TunnelEndpoint>& endpoint) {
    if (error) {
        tunnelManagerLog().error("%{public}s: Tunnel setup error for device, error: %{public}s", id_, tunnelErrorText(*error));
        // If the tunnel was cancelled meanwhile, performCancelTunnel ignores this call and the
        // recorded state stays as it is.
        cancelTunnel("Tunnel setup error", *error);
        return;
    }
    // A handshake that completes after the tunnel was given up starts nothing: the endpoint,
    // and its interface with it, goes when this completion does.
    if (state().as<State::cancelled>()) {
        tunnelManagerLog().log("%{public}s: Dropping tunnel established after cancellation", id_);
        return;
    }
    const auto& interface = endpoint->localTunnelInterface();
    const auto& remote = endpoint->remoteAddress();
    if (!interface || !remote) TANDREL_BUG(tunnelManagerLog(), "Tunnel established without an interface or a remote address");
    tunnelManagerLog().info("%{public}s: Tunnel established for interface: %{public}s, local %{public}s -> %{public}s", id_,
                  interface->interfaceName(), interface->address().text(), remote->text());
    // Established once the interface's link is up: whoever it is announced to may use it at once.
    endpoint->startPacketTransfer([self = shared_from_this()](const Error& e) { self->handleTunnelTransferError(e); },
                                  [self = shared_from_this(), connection, weak = std::weak_ptr<TunnelEndpoint>(endpoint)] {
                                      // The endpoint is captured weakly because it receives this
                                      // callback itself; a strong capture could make it keep
                                      // itself alive.
                                      auto endpoint = weak.lock();
                                      // A cancellation may come between starting the transfer and
                                      // link-up. The state is then no longer tunnelInProgress, and
                                      // the late callback must not bring the tunnel back.
                                      if (endpoint && self->state().as<State::tunnelInProgress>())
                                          self->setState({State::tunnelEstablished{connection, endpoint}});
                                  });
}

// Touches no state directly and only logs and queues, so it does not depend on which queue reports
// the error.
void NetworkTunnelManager::handleTunnelTransferError(const Error& error) {
    tunnelManagerLog().error("%{public}s: Tunnel transfer error: %{public}s", id_, tunnelErrorText(error));
    cancelTunnel("Tunnel transfer error", error);
}

// Always queued, even from the tunnel queue, so the caller's current job finishes before the state
// changes.
void NetworkTunnelManager::cancelTunnel(std::string message, std::optional<Error> underlyingError) {
    tunnelQueue_->async([self = shared_from_this(), message = std::move(message), error = std::move(underlyingError)] {
        self->performCancelTunnel(message, error);
    });
}

void NetworkTunnelManager::performCancelTunnel(const std::string& message, const std::optional<Error>& error) {
    tunnelQueue_->assertOnQueueHierarchy();
    // This copy also keeps the old connection and endpoint alive until the function returns, after
    // setState has replaced the stored state.
    auto current = state();
    std::shared_ptr<TunnelConnection> connection;
    std::visit(
        [&](const auto& s) {
            // Takes the connection from whichever state has such a member; cancelled and inactive
            // leave it null. A new state with a connection member is covered without a change
            // here.
            if constexpr (requires { s.connection; }) connection = s.connection;
        },
        current.value);
    // A repeated cancellation stops here: its error is not stored and the owner is not told again.
    if (current.as<State::cancelled>()) {
        tunnelManagerLog().info("%{public}s: Ignoring attempt to cancel tunnel as already cancelled", id_);
        return;
    }
    if (connection) connection->cancel();
    tunnelManagerLog().log("%{public}s: Canceling connection, errorMessage: '%{public}s', underlying error: '%{public}s'", id_, message,
                 error ? tunnelErrorText(*error) : std::string());
    // Replaces the stored state and with it the manager's own references to the connection and the
    // endpoint.
    setState({State::cancelled{error}});
}

}  // namespace tandrel
