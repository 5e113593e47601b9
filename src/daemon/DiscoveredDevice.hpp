#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/ControlChannel.hpp"
#include "daemon/DiscoveredDeviceBase.hpp"
#include "daemon/VelkorPairingBootstrapManager.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/DiscoveredDnssdAdvert.hpp"
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"
#include "tunnel/NetworkTunnelManager.hpp"

namespace tandrel {

// The name of a client's process as the device is told it: valid UTF-8, else "Unknown".
std::string clientProcessName(pid_t pid);

// The daemon's object for one remote device known through one or more control channels,
// paired with this host or not. Its one state value says what the device is doing and owns
// everything that phase needs. Lives on the device-management queue.
class DiscoveredDevice final : public DiscoveredDeviceBase {
public:
    using UnauthChannel = std::shared_ptr<UnauthenticatedControlChannel>;
    using AuthChannel = std::shared_ptr<AuthenticatedControlChannel>;
    using ChannelPtr = std::shared_ptr<ControlChannel>;

    // One client's tunnel usage assertion: answered once and, after a success, invalidated once.
    class UsageAssertion {
    public:
        using OutcomeHandler = std::function<void(Result<CreateAssertionResult>)>;

        // An assertion of a client connection; the backstop of its destruction runs on queue.
        UsageAssertion(Peer owningPeer, Uuid identifier, TDTunnelUsageAssertionFlags flags,
                       OutcomeHandler fulfillmentOutcomeHandler, QueuePtr queue);
        // An assertion with no connection behind it: a failed outcome and an invalidation both
        // reach onInvalidate, once.
        UsageAssertion(Uuid identifier, pid_t ownerPid, TDTunnelUsageAssertionFlags flags,
                       std::function<void(const Error&)> onInvalidate);
        ~UsageAssertion();
        UsageAssertion(const UsageAssertion&) = delete;
        UsageAssertion& operator=(const UsageAssertion&) = delete;

        const Uuid& identifier() const { return identifier_; }
        const Peer& owningPeer() const { return owningPeer_; }
        pid_t clientPID() const { return owningPeer_ ? owningPeer_->pid() : ownerPid_; }
        pid_t ownerPid() const { return clientPID(); }
        TDTunnelUsageAssertionFlags flags() const { return flags_; }
        void fulfill(const CreateAssertionResult& result);
        // Fails the request when it was not answered yet, else tells the client its assertion ended.
        void invalidate(const Error& error);
        std::string description() const;
        // Set once a failed bring-up (an unacceptable MTU, a datagram tunnel that did not come
        // up) started again with TCP.
        bool retriedWithTCP = false;

    private:
        void setClientNotifiedForOutcome();
        void setClientNotifiedOfInvalidation();
        void sendInvalidation(const Error& error) const;

        Peer owningPeer_;
        Uuid identifier_;
        pid_t ownerPid_ = 0;
        TDTunnelUsageAssertionFlags flags_;
        bool wasFulfilled_ = false;
        bool clientNotifiedForOutcome_ = false;
        bool clientNotifiedOfInvalidation_ = false;
        OutcomeHandler fulfillmentOutcomeHandler_;
        std::function<void(const Error&)> onInvalidate_;
        QueuePtr queue_;
    };
    using AssertionPtr = std::shared_ptr<UsageAssertion>;

    // The deadline of one tunnel bring-up attempt.
    struct EstablishTunnelTimeoutInfo {
        TimerPtr teardownWorkItem;
        Uuid teardownAttemptUUID = {};
        std::chrono::steady_clock::time_point teardownTime = {};
    };

    struct State {
        struct availableUnauthenticated {
            std::vector<UnauthChannel> controlChannels;
        };
        struct manualPairingInProgress {
            UnauthChannel controlChannelPerformingPairSetup;
            std::vector<UnauthChannel> otherChannels;
            std::function<void(const clientmessages::PairingOutcome&)> completion;
            // The client that asked; its going away cancels the pairing.
            std::shared_ptr<WispConnection> requester;
        };
        struct available {
            std::vector<AuthChannel> controlChannels;
        };
        struct requestingRemoteUnlockKey {
            AuthChannel controlChannelRequesting;
            std::vector<AuthChannel> otherChannels;
            std::vector<AssertionPtr> pendingAssertions;
        };
        struct establishingTunnel {
            std::shared_ptr<NetworkTunnelManager> tunnelManager;
            std::vector<AuthChannel> controlChannels;
            EstablishTunnelTimeoutInfo timeoutInfo;
            std::vector<AssertionPtr> pendingAssertions;
        };
        struct establishingHalcydBackend {
            std::shared_ptr<NetworkTunnelManager> tunnelManager;
            std::shared_ptr<WispConnection> halcydWispConnection;
            std::vector<AuthChannel> controlChannels;
            std::vector<AssertionPtr> pendingAssertions;
            // The bring-up deadline also covers the wait for halcyd.
            EstablishTunnelTimeoutInfo timeoutInfo;
        };
        struct browsingForVuvaroRivezo {
            std::shared_ptr<NetworkTunnelManager> tunnelManager;
            std::shared_ptr<WispConnection> halcydWispConnection;
            std::string vuvaroRivezoName;
            std::shared_ptr<VuvaroRivezoBrowser> browser;
            std::vector<AuthChannel> controlChannels;
            std::vector<AssertionPtr> pendingAssertions;
            // ... and the wait for the remote device.
            EstablishTunnelTimeoutInfo timeoutInfo;
        };
        struct browsingForReconnectedVuvaroRivezo {
            std::shared_ptr<NetworkTunnelManager> tunnelManager;
            std::shared_ptr<WispConnection> halcydWispConnection;
            std::string vuvaroRivezoName;
            std::shared_ptr<VuvaroRivezoBrowser> browser;
            std::shared_ptr<VuvaroRivezo> disconnectedTrustedDevice;
            std::vector<AuthChannel> controlChannels;
            std::vector<AssertionPtr> assertions;
        };
        struct connected {
            std::shared_ptr<NetworkTunnelManager> tunnelManager;
            std::shared_ptr<WispConnection> halcydWispConnection;
            std::vector<AuthChannel> controlChannels;
            std::shared_ptr<VuvaroRivezo> trustedDevice;
            TimerPtr heartbeatTimerSource;
            std::vector<AssertionPtr> assertions;
        };
        struct unavailable {};

        using Value = std::variant<availableUnauthenticated, manualPairingInProgress, available, requestingRemoteUnlockKey,
                                   establishingTunnel, establishingHalcydBackend, browsingForVuvaroRivezo,
                                   browsingForReconnectedVuvaroRivezo, connected, unavailable>;

        template <class Case>
            requires std::is_constructible_v<Value, Case>
        State(Case c) : value(std::move(c)) {}
        template <class Case>
        const Case* as() const { return std::get_if<Case>(&value); }
        template <class Case>
        bool is() const { return std::holds_alternative<Case>(value); }

        std::vector<ChannelPtr> controlChannels() const;
        std::vector<AssertionPtr> assertions() const;
        ConnectionState connectionState() const;
        std::optional<TransportProtocolType> tunnelTransportProtocolType() const;
        TimerPtr timeoutWorkItem() const;
        bool hasCompanionAutoPairingAssertion() const;
        bool hasWirelessChannel() const;
        std::optional<WirelessConnectivity> wirelessConnectivity() const;
        bool hasLocalNetworkConnectivity() const;
        bool hasNetworkAdvertActiveChannel() const;
        std::string description() const;

        Value value;
    };

    // The device starts available (authenticated channel) or available unauthenticated, with
    // that one channel; nothing is published and no listener is made yet.
    static std::shared_ptr<DiscoveredDevice> create(ChannelPtr channel, State initialState,
                                                    std::shared_ptr<FXPairedPeer> resolvedPairing,
                                                    std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                    QueuePtr queue,
                                                    std::shared_ptr<VelkorPairingBootstrapManager> bootstrapManager);

    std::string description() const override;
    std::string kindName() const override { return "DiscoveredDevice"; }

    const State& state() const { return state_; }
    // Stores the state, then logs, publishes and reacts to the change.
    void setState(State state);

    const PeerDeviceInfo& peerInfo() const { return peerInfo_; }
    const std::string& name() const { return name_; }
    const std::string& udid() const { return peerInfo_.udid; }
    const std::shared_ptr<FXPairedPeer>& resolvedPairing() const { return resolvedPairing_; }
    bool remoteUnlockUnsupported() const { return remoteUnlockUnsupported_; }

    std::vector<ChannelPtr> controlChannels() const { return state_.controlChannels(); }
    ConnectionState connectionState() const override { return state_.connectionState(); }
    AuthenticationState authenticationState() const;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo() const;
    std::optional<std::uint64_t> silmark() const;
    std::optional<Bytes> deviceKVSData() const;
    std::optional<IPv6Address> tunnelDeviceAddress() const;
    ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion() const;

    // Called after the device logged and published its change to unavailable; only then.
    void setDeviceBecameUnavailableHandler(std::function<void()> handler) { deviceBecameUnavailableHandler_ = std::move(handler); }

    // How the endpoint's unpair reaches the registry, which deletes the record and then calls
    // unpair() below.
    void setUnpairHandler(std::function<Result<void>(const std::string& udid)> handler) { unpairHandler_ = std::move(handler); }
    // The stored pairing is already gone: back to the unpaired side of the life cycle.
    void unpair();
    Result<DeviceInfo> unpair(const Peer& peer) override;

    // PIN pairing for one client at a time over the preferred unpaired channel.
    void initiatePairing(const InitiatePairingCommand& command, const Peer& peer, Completion<DeviceInfo> completion) override;
    Result<void> attemptPairingPin(const AttemptPairingPinCommand& command) override;
    void cancelPairing(Completion<DeviceInfo> completion) override;
    // A client that goes away mid-pairing would otherwise block every other client.
    void cancelPairingRequestedBy(const Peer& peer);

    // Channel membership. The unauthenticated form refuses in unavailable; the authenticated
    // form refuses during a manual pairing.
    Result<void> addUnauthenticatedControlChannel(std::shared_ptr<UnauthenticatedControlChannel> channel);
    Result<void> addAuthenticatedControlChannel(AuthChannel channel);
    void removeControlChannel(const std::string& id);

    // The name follows the channel's current peer information; published even when unchanged.
    void applyPeerInfoName(const ControlChannel& channel);

    DeviceInfo makeDeviceInfo() override;
    std::vector<std::string> physicalDeviceNames() const override;
    bool pairingUnderWay() const override { return state_.is<State::manualPairingInProgress>(); }

    // Wake-up tokens, made afresh from the routing tables for each request.
    void createWakeupToken(const CreateWakeupTokenCommand& command, const Peer& peer,
                           Completion<CreateWakeupTokenResult> completion) override;
    std::optional<Bytes> macAddress() const;
    std::optional<std::uint32_t> hostInterface() const;
    // Whether some channel of the current state carries a connection that can take a wake.
    bool wakeCapableControlChannels() const;
    // Sends the wake message on every such connection; false when there was none.
    bool wake();

    // Tunnel usage assertions.
    void createAssertion(const CreateAssertionCommand& command, const Peer& peer,
                         Completion<CreateAssertionResult> completion) override;
    Result<void> releaseAssertion(const ReleaseAssertionRequest& request, const Peer& peer) override;
    void peerDidDisconnect(const Peer& peer) override;
    void fulfillUsageAssertions(const std::vector<AssertionPtr>& assertions, const FulfilledAssertionInfo& info);
    void invalidateUsageAssertions(const std::vector<AssertionPtr>& assertions, const Error& error);

    // Where the browsers for the remote device look; halcyd's discovery unless set.
    void setRemoteServiceDiscovery(std::shared_ptr<RemoteServiceDiscovery> discovery) {
        remoteServiceDiscovery_ = std::move(discovery);
    }

    struct Private {};
    DiscoveredDevice(Private, ChannelPtr channel, State initialState, std::shared_ptr<FXPairedPeer> resolvedPairing,
                     std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, QueuePtr queue,
                     std::shared_ptr<VelkorPairingBootstrapManager> bootstrapManager, std::string id);

    // The chip identifier of the remote device reached through the tunnel.
    static std::optional<std::uint64_t> uniqueChipID(const VuvaroRivezo& device);

private:
    void stateDidChange(const State& oldState, const State& newState);
    // Whether this host should now ask the device for a remote unlock key.
    bool wantsRemoteUnlockKey() const { return shouldRequestRemoteUnlockKey(); }
    bool shouldRequestRemoteUnlockKey() const;
    void continueTunnelBringup(std::vector<AssertionPtr> pending);
    void requestRemoteUnlockKey(std::vector<AssertionPtr> pending);
    void handleRemoteUnlockKeyResponse(Result<Bytes> response);

    void releaseUsageAssertions(const std::function<bool(const UsageAssertion&)>& predicate);
    void establishTunnel(std::vector<AssertionPtr> pending, bool forceTCP);
    void failTunnelBringup(const Error& error);
    void sendTunnelRequest(const std::shared_ptr<NetworkTunnelManager>& manager, const Uuid& attempt, bool forceTCP);
    void handleTunnelBringupResponse(Result<StartTunnelResponse> response, const StartTunnelOptions& options,
                                     const std::shared_ptr<NetworkTunnelManager>& manager, const Uuid& attempt);
    void handleTunnelBringupTimeout(const Uuid& attemptID);
    void handleTunnelStateChange(const std::shared_ptr<NetworkTunnelManager>& manager, const NetworkTunnelManager::State& state);
    void handleTunnelCancellation(const std::optional<Error>& error, const std::shared_ptr<NetworkTunnelManager>& manager);
    void createRemoteServiceBackend(const TunnelEndpoint& endpoint, const std::shared_ptr<NetworkTunnelManager>& manager);
    void handleHalcydWispEvent(Result<IpcMessage> event, const std::shared_ptr<NetworkTunnelManager>& manager);
    void handleHalcydBackendCreationReply(const std::shared_ptr<WispConnection>& connection, Result<IpcMessage> reply);
    std::shared_ptr<VuvaroRivezoBrowser> makeVuvaroRivezoBrowser();
    void handleVuvaroRivezoBrowserEvent(const VuvaroRivezoBrowserEvent& event);
    TimerPtr startBCYHeartbeatTimer();
    void heartbeatTimerFired(const TimerPtr& timer);
    // `timer` marks the stay in connected the heartbeat belongs to.
    void sendBCYHeartbeat(const VuvaroRivezo& device, const TimerPtr& timer);
    void installVuvaroRivezoStateHandler(const std::shared_ptr<VuvaroRivezo>& device);
    void handleVuvaroRivezoStateChange(VuvaroRivezoState state, const std::shared_ptr<VuvaroRivezo>& device);
    // Ends what the old state held and the new one does not: no tunnel, connection to halcyd,
    // browser or heartbeat outlives the state that owned it.
    void releaseLeftBehind(const State& oldState, const State& newState);
    void installMetadataHandler(const ChannelPtr& channel, bool authenticated);
    void handlePairSetupOutcome(const UnauthChannel& channel, const UnauthenticatedControlChannelPairingOutcome& outcome);
    std::shared_ptr<NetworkConnectionControlChannelTransport> firstNetworkTransport() const;

    std::uint64_t nextSnapshotMonotonicIdentifier_ = 0;
    std::shared_ptr<FXPairedPeer> resolvedPairing_;
    // The identity of the device's last pairing, kept after an unpair: it still names the
    // device, as its manual-pairing advert does.
    std::string pairingIdentity_;
    State state_;
    const PeerDeviceInfo peerInfo_;
    std::string name_;
    const std::shared_ptr<VelkorPairingBootstrapManager> velkorPairingBootstrapManager_;
    std::function<void()> deviceBecameUnavailableHandler_;
    std::function<Result<void>(const std::string&)> unpairHandler_;
    bool remoteUnlockUnsupported_ = false;
    std::shared_ptr<RemoteServiceDiscovery> remoteServiceDiscovery_;
};

}  // namespace tandrel
