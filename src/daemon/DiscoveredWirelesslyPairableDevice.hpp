#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controlchannel/ControlChannelConnection.hpp"
#include "daemon/DiscoveredDeviceBase.hpp"
#include "discovery/DiscoveredDnssdAdvert.hpp"

namespace tandrel {

// A device known only from its manual-pairing advert. It opens a control channel (without
// pair-verify) when a client pairs it or asks for its metadata, and keeps it while the device
// stays advertised. Clients know it by the advert's identifier; once paired it also reports
// the device's real UDID. Lives on the device-management queue.
class DiscoveredWirelesslyPairableDevice final : public DiscoveredDeviceBase {
public:
    using Connection = std::shared_ptr<ControlChannelConnection>;
    using Waiter = std::function<void(std::optional<Error>)>;

    // A client's pairing request that waits for the channel; the client's cancel or its going
    // ends it there.
    struct PendingPairing {
        InitiatePairingCommand command;
        Peer requester;
        Completion<DeviceInfo> completion;
    };
    // A request that waits for the channel: a pairing, or a callback that answers its request.
    using WaitingRequest = std::variant<Waiter, PendingPairing>;

    struct State {
        struct availableOverDnssd {
            DiscoveredDnssdAdvert advert;
        };
        struct establishingControlChannelConnection {
            DiscoveredDnssdAdvert advert;
            Connection connection;
            // In arrival order, which is the order they are taken up once the channel is.
            std::vector<WaitingRequest> waiting;
        };
        struct controlChannelConnectionEstablished {
            DiscoveredDnssdAdvert advert;
            Connection connection;
        };
        struct manualPairingInProgress {
            DiscoveredDnssdAdvert advert;
            Connection connection;
            std::function<void(const clientmessages::PairingOutcome&)> relay;
            // The client that asked; its going away cancels the pairing.
            Peer requester;
        };
        struct paired {
            DiscoveredDnssdAdvert advert;
        };
        struct unavailable {};
        using Value = std::variant<availableOverDnssd, establishingControlChannelConnection,
                                   controlChannelConnectionEstablished, manualPairingInProgress, paired, unavailable>;

        template <class Case>
            requires std::is_constructible_v<Value, Case>
        State(Case c) : value(std::move(c)) {}
        template <class Case>
        const Case* as() const { return std::get_if<Case>(&value); }
        template <class Case>
        bool is() const { return std::holds_alternative<Case>(value); }

        const DiscoveredDnssdAdvert* advert() const;
        Connection connection() const;
        ConnectionState connectionState() const;
        ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion() const;
        std::string debugDescription() const;

        Value value;
    };

    static std::shared_ptr<DiscoveredWirelesslyPairableDevice> create(
        const DiscoveredDnssdAdvert& advert, QueuePtr queue, std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager);

    std::string description() const override;
    std::string kindName() const override { return "DiscoveredWirelesslyPairableDevice"; }

    const State& state() const { return state_; }
    const std::string& fakeUDID() const { return fakeUDID_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<FXPairedPeer>& resolvedPairing() const { return resolvedPairing_; }
    AuthenticationState authenticationState() const;
    ConnectionState connectionState() const override { return state_.connectionState(); }
    DeviceInfo makeDeviceInfo() override;
    std::vector<std::string> physicalDeviceNames() const override;
    // A pairing that waits for the channel counts: it came first.
    bool pairingUnderWay() const override;

    // The stored pairing this entry resolved to is gone: the entry is unpaired again, so the
    // device can be paired through it once more.
    void pairingRemoved();

    // A later advert of the same identifier; none when it was lost, after the manager let go.
    void updateAdvert(std::optional<DiscoveredDnssdAdvert> advert);

    void initiatePairing(const InitiatePairingCommand& command, const Peer& peer, Completion<DeviceInfo> completion) override;
    Result<void> attemptPairingPin(const AttemptPairingPinCommand& command) override;
    void cancelPairing(Completion<DeviceInfo> completion) override;
    void populateDeviceMetadata(const Peer& peer, Completion<DeviceInfo> completion) override;
    void peerDidDisconnect(const Peer& peer) override;

    struct Private {};
    DiscoveredWirelesslyPairableDevice(Private, const DiscoveredDnssdAdvert& advert, QueuePtr queue,
                                       std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, std::string id);

private:
    void setState(State state);
    // Opens the channel for this request; a transport that cannot be made fails it.
    void establishControlChannel(WaitingRequest first);
    void handleControlChannelEstablished(const Connection& connection);
    void handleControlChannelInvalidated(const Connection& connection);
    void handlePairingOutcome(const Connection& connection, const controlchannel::PairingOutcome& outcome);
    // Queues the request behind those that wait for the channel, opening it when none is.
    void whenChannelEstablished(WaitingRequest request);
    // Takes up the requests that waited for the channel, in order: each with the error, or
    // with the channel up.
    void endWaiting(std::vector<WaitingRequest> waiting, const std::optional<Error>& error);
    // Takes out the waiting pairings that `which` picks.
    std::vector<WaitingRequest> takeWaitingPairings(const std::function<bool(const PendingPairing&)>& which);

    std::uint64_t nextSnapshotMonotonicIdentifier_ = 0;
    State state_;
    std::optional<PeerDeviceInfo> peerInfo_;
    std::shared_ptr<FXPairedPeer> resolvedPairing_;
    const std::string fakeUDID_;
    const std::string name_;
    const std::optional<std::string> model_;
};

}  // namespace tandrel
