/*
 * Declares a control channel for a device known by its Bluetooth LE advert, and the attempt that
 * carries out one tunnel request for it. The channel keeps what a request needs and creates a
 * fresh attempt for each, so it holds no request state itself. The attempt keeps its progress in a
 * variant whose cases own the advertiser, browser, connection and completion of that phase.
 * Neither class locks; both rely on running on their queue.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "daemon/ControlChannel.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "platform/ble/BluetoothLE.hpp"
#include "platform/net/FXNetLinkManager.hpp"
#include "platform/pairing/Uuid.hpp"

namespace tandrel {

// A paired device seen only through its Bluetooth LE advert. It holds no connection: a tunnel
// request wakes the device over Bluetooth LE, reaches it through its on-demand DNS-SD advert
// and closes that control channel again once the device answered. On the device-management queue.
class BluetoothControlChannel final : public AuthenticatedControlChannel,
                                      public std::enable_shared_from_this<BluetoothControlChannel> {
public:
    static std::shared_ptr<BluetoothControlChannel> create(std::shared_ptr<FXPairedPeer> pairing, const std::string& udid,
                                                           BLEDevice device,
                                                           std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                           std::shared_ptr<FXNetLinkManager> netlinkManager, QueuePtr queue,
                                                           std::shared_ptr<BluetoothLE> bluetooth);

    std::string id() const override { return id_; }
    bool physicallyConnected() const override { return false; }
    // Returns a copy of what was built at construction; later changes to the pairing record do not
    // show here.
    PeerDeviceInfo peerInfo() const override { return peerInfo_; }
    // The handler is dropped, as peerInfo_ is const and there is no update to report.
    void setMetadataUpdatedHandler(std::function<void()>) override {}
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return nullptr; }
    std::string description() const override { return id_; }

    void startTunnel(StartTunnelOptions options, std::function<void(Result<StartTunnelResponse>)> completion) override;
    void requestRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) override;
    std::shared_ptr<FXPairedPeer> pairing() const override { return pairing_; }
    // Does nothing to the pairing and gives null, which callers must expect.
    std::shared_ptr<UnauthenticatedControlChannel> unpair() override { return nullptr; }

    const BLEDevice& device() const { return device_; }
    // Replaces the stored advert. The next startTunnel takes its target data from it; an attempt
    // already under way has its own advertiser.
    void setDevice(BLEDevice device) { device_ = std::move(device); }

    // A tag for the constructor, which has to be public for std::make_shared; create is the
    // intended way in.
    struct Private {};
    BluetoothControlChannel(Private, std::shared_ptr<FXPairedPeer> pairing, const std::string& udid, BLEDevice device,
                            std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                            std::shared_ptr<FXNetLinkManager> netlinkManager, QueuePtr queue,
                            std::shared_ptr<BluetoothLE> bluetooth);

private:
    const std::string id_;
    // Must stay declared before pairing_: the constructor builds it from the argument that
    // pairing_ then moves away.
    const PeerDeviceInfo peerInfo_;
    const std::shared_ptr<FXPairedPeer> pairing_;
    const std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager_;
    const std::shared_ptr<FXNetLinkManager> netlinkManager_;
    BLEDevice device_;
    const QueuePtr queue_;
    const std::shared_ptr<BluetoothLE> bluetooth_;
};

// One tunnel request over a Bluetooth LE channel: wake advert, on-demand browse, control
// channel, tunnel listener request. Lives through the handlers that refer to it.
class BluetoothTunnelInitiationAttempt final : public std::enable_shared_from_this<BluetoothTunnelInitiationAttempt> {
public:
    using Completion = std::function<void(Result<StartTunnelResponse>)>;
    // 10000 ms, so 10 seconds from the request until a matching advert must have been found.
    // Connection setup and the reply are not covered.
    static constexpr std::chrono::milliseconds kBrowseTimeout{10000};

    // Each case carries just what its phase needs, so moving to another case releases the rest.
    // The three running cases hold the completion; the ended ones do not, which leaves nothing to
    // call twice.
    struct State {
        struct browsingForControlChannelEndpoint {
            std::shared_ptr<BLEAdvertiser> advertiser;
            std::shared_ptr<DnssdBrowser> browser;
            Completion completion;
        };
        struct establishingControlChannel {
            std::shared_ptr<BLEAdvertiser> advertiser;
            std::shared_ptr<ControlChannelConnection> connection;
            Completion completion;
        };
        // Same fields as the case before it, but a separate type, so a reply is accepted in this
        // phase and not during setup.
        struct awaitingTunnelResponse {
            std::shared_ptr<BLEAdvertiser> advertiser;
            std::shared_ptr<ControlChannelConnection> connection;
            Completion completion;
        };
        struct failed {
            Error error;
        };
        struct completed {};
        using Value = std::variant<browsingForControlChannelEndpoint, establishingControlChannel, awaitingTunnelResponse,
                                   failed, completed>;

        // Implicit on purpose of use: setState(State::completed{}) works without naming State
        // again. The constraint limits it to what the variant can hold.
        template <class Case>
            requires std::is_constructible_v<Value, Case>
        State(Case c) : value(std::move(c)) {}
        // Depends on the order of the variant's cases: browsing, establishing and awaiting are 0
        // to 2, failed is 3 and completed 4. A new running case must go before failed, and the
        // limit must grow with it.
        bool isRunning() const { return value.index() < 3; }
        std::shared_ptr<BLEAdvertiser> advertiser() const;
        std::string description() const;

        Value value;
    };

    // The initial state is stored directly, without the log line and checks that setState brings.
    BluetoothTunnelInitiationAttempt(QueuePtr queue, StartTunnelOptions options,
                                     std::shared_ptr<PairingDataStorageProvider> pairingManager,
                                     std::shared_ptr<FXPairedPeer> peerPairingRecord, State initial);
    ~BluetoothTunnelInitiationAttempt();

    const std::string& id() const { return id_; }
    const State& state() const { return state_; }

    // Ends a running attempt with this error and has no effect on one that is over.
    void finish(Error error);
    void browseTimedOut();
    void onDemandAdvertFound(const DiscoveredDnssdAdvert& advert);
    void controlChannelSetupCompleted();
    void tunnelListenerReplyReceived(Result<StartTunnelResponse> result);
    void controlChannelInvalidated(const std::shared_ptr<ControlChannelConnection>& connection);

private:
    // All changes after construction go through here, so that logging, stopping the advertiser and
    // cancelling the browser are not skipped.
    void setState(State state);
    void stateDidChange(const State& old);

    // Random for each attempt; it tells apart the state changes of different attempts in the log.
    const std::string id_ = randomUuidText();
    const QueuePtr queue_;
    const StartTunnelOptions startTunnelOptions_;
    const std::shared_ptr<PairingDataStorageProvider> pairingManager_;
    const std::shared_ptr<FXPairedPeer> peerPairingRecord_;
    // Also decides lifetime: the browser or connection held here has handlers that hold the
    // attempt, so an attempt is released after it has left the running states.
    State state_;
};

}  // namespace tandrel
