#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/PairingDataStorageProvider.hpp"
#include "controlchannel/UserInteractionProvider.hpp"
#include "platform/deviceprops/DeviceProperties.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dnssd/DnssdTxtRecord.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetListener.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

namespace tandrel {

// Lets a nearby device start pairing with this host: while at least one beaconing client is
// registered it advertises the host as pairable, runs the device role of a control channel on
// every connection the advert brings, and relays the PIN and the outcome of the one pairing in
// progress to the clients. Everything runs on the queue given at creation; it takes no locks.
class DeviceInitiatedPairingHostService final : public UserInteractionProvider,
                                                public std::enable_shared_from_this<DeviceInitiatedPairingHostService> {
public:
    // Withdraws a published advert.
    using AdvertCancel = std::function<void()>;
    // Publishes the advert; the state handler runs on the queue with each state's name.
    using AdvertPublisher = std::function<AdvertCancel(const std::string& name, const std::string& type, std::uint16_t port,
                                                       DnssdTxtRecord txt, QueuePtr queue,
                                                       std::function<void(const std::string& state)> stateHandler)>;

    // The TCP listener with the advert that brings devices to it.
    class Listener {
    public:
        Listener(std::shared_ptr<NetListener> tcp, std::string name, DnssdTxtRecord txt)
            : tcp_(std::move(tcp)), name_(std::move(name)), txt_(std::move(txt)) {}
        std::uint16_t port() const { return tcp_->port(); }
        const std::string& name() const { return name_; }
        const DnssdTxtRecord& txt() const { return txt_; }
        std::string description() const { return name_ + " port " + std::to_string(port()); }

    private:
        friend class DeviceInitiatedPairingHostService;
        std::shared_ptr<NetListener> tcp_;
        std::string name_;
        DnssdTxtRecord txt_;
        AdvertCancel withdraw_;
    };

    struct State {
        struct generatingAuthTag {
            std::string pairingSessionID;
        };
        struct enabled {
            std::shared_ptr<Listener> listener;
        };
        struct disabled {};
        struct shutdown {};
        using Value = std::variant<generatingAuthTag, enabled, disabled, shutdown>;

        template <class Case>
        const Case* as() const { return std::get_if<Case>(&value); }
        std::string description() const;

        Value value = disabled{};
    };

    // What the daemon leaves at its defaults and tests replace.
    struct Environment {
        // Through avahi-daemon unless replaced.
        AdvertPublisher publishAdvert;
        // This host's name and model for the advert; the host's own unless replaced.
        std::shared_ptr<DeviceProperties> hostProperties;
        // A channel that has not paired by then is closed, so an idle peer cannot hold the
        // pairing slot or a connection for long.
        std::chrono::nanoseconds pairSetupDeadline = std::chrono::seconds(120);
        // A channel that has not begun pair-setup by then is closed: a neighbour that connects
        // and waits cannot hold the slots devices need.
        std::chrono::nanoseconds pairSetupStartDeadline = std::chrono::seconds(10);
        // At most this many open channels, and this many of one remote address. A connection
        // beyond either takes the place of an open channel that has not begun pair-setup, or is
        // closed at once when there is none it may take.
        std::size_t maxChannels = 8;
        std::size_t maxChannelsPerAddress = 2;
        // A channel this young does not make room: a device gets this long to begin pair-setup
        // however many connections come meanwhile. Only a network's first maxChannelsPerAddress
        // channels in their grace keep it, so a crowd opened at once cannot shut devices out.
        std::chrono::nanoseconds pairSetupStartGrace = std::chrono::seconds(2);
        // A newcomer takes the place of an idle channel whose network connects more often than
        // its own once that channel is past its grace, of one whose network connects as often
        // (its own included) only once it is this old: a neighbour that keeps coming back
        // cannot keep every place young.
        std::chrono::nanoseconds equalRankGrace = std::chrono::seconds(5);
        // Any address unless replaced.
        std::optional<NetHostPort> listenOn;
        // The episodes in which a network's connections share their lines: per episode, its
        // refusals log one line and its first maxChannelsPerAddress channels log theirs.
        LogLimiter::Options peerLog;
    };

    static std::shared_ptr<DeviceInitiatedPairingHostService> create(
        std::shared_ptr<PairingDataStorageProvider> pairingManager, QueuePtr queue);
    static std::shared_ptr<DeviceInitiatedPairingHostService> create(
        std::shared_ptr<PairingDataStorageProvider> pairingManager, QueuePtr queue, Environment environment);
    ~DeviceInitiatedPairingHostService() override;
    DeviceInitiatedPairingHostService(const DeviceInitiatedPairingHostService&) = delete;
    DeviceInitiatedPairingHostService& operator=(const DeviceInitiatedPairingHostService&) = delete;

    // Registers a beaconing client: connects to its side channel and sends it `empty`. Throws
    // the error of that first send.
    EmptyResponse configureWirelessPairingSession(const CreateDeviceInitiatedPairingBeaconingSessionRequest& request);

    // --- UserInteractionProvider (called by the channels of this service, on the queue) ---
    std::optional<Error> show(const std::string& pin, const std::optional<std::string>& sendingHost,
                              const std::shared_ptr<ControlChannelConnection>& connection) override;
    void hidePin(const std::shared_ptr<ControlChannelConnection>&) override {}
    void collectConsentForPinlessPairing(const std::optional<std::string>& hostName,
                                         const std::optional<PlistValue::Dictionary>& hostPairingOptions,
                                         const std::optional<Bytes>& hostChallenge,
                                         std::function<void(PairingConsentCollectionOutcome)> completion) override;
    void cancelConsentCollection() override;
    bool shouldUseOSProvidedPinUI() const override { return false; }

    // --- inspection (on the queue) ---
    const State& state() const { return _state; }
    std::size_t peerCount() const { return _wirelessPairingPeers.size(); }
    std::size_t channelCount() const { return controlChannelConnections.size(); }
    const std::shared_ptr<ControlChannelConnection>& currentlyPairing() const { return currentlyPairingDeviceConnection; }

    // The network an address ranks with: its IPv4 /24 or IPv6 /64 (one per link for link-local
    // addresses), since a neighbour gets a range of addresses as easily as one.
    static std::string networkOf(const NetHost& host);

    struct Private {
        explicit Private() = default;
    };
    DeviceInitiatedPairingHostService(Private, std::shared_ptr<PairingDataStorageProvider> pairingManager, QueuePtr queue,
                                      Environment environment);

private:
    using Event = CodableDeviceInitiatedPairingBeaconingSessionEvent;

    void updateListeningState();
    void startListening();
    void authTagGenerated(Result<Bytes> result, const Bytes& sessionID);
    void stopListening();
    void listenerStateChanged(const std::string& state);
    void listenerNewConnection(std::shared_ptr<NetConnection> connection, const std::shared_ptr<Listener>& listener);
    void acceptConnection(std::shared_ptr<NetConnection> connection);
    void pairingOutcomeReceived(const controlchannel::PairingOutcome& outcome, const std::shared_ptr<ControlChannelConnection>& channel);
    void channelInvalidated(const std::shared_ptr<ControlChannelConnection>& channel);
    void pairSetupDeadlinePassed(const std::shared_ptr<ControlChannelConnection>& channel);
    void pairSetupStartDeadlinePassed(const std::shared_ptr<ControlChannelConnection>& channel);
    bool hasBegunPairSetup(const std::shared_ptr<ControlChannelConnection>& channel) const;
    // Counts a connection taken from the network.
    void countConnection(const std::string& network, std::chrono::steady_clock::time_point now);
    std::size_t recentConnections(const std::string& network, std::chrono::steady_clock::time_point now) const;
    // The channel a newcomer from address, whose network made `rank` connections lately, may
    // close to take its place; none when it may take none.
    std::shared_ptr<ControlChannelConnection> channelToMakeRoom(const std::string& address, std::size_t rank,
                                                                bool fromSameAddress,
                                                                std::chrono::steady_clock::time_point now) const;
    void sessionPeerEvent(const Result<IpcMessage>& event, const std::shared_ptr<WispConnection>& peer);
    void sendToPeers(const Event& event);
    void logPeerCount();
    DnssdTxtRecord makeTxtRecord(const std::string& pairingSessionID, const Bytes& authTag) const;

    const Logger log;
    // On _queue, like everything below.
    std::set<std::shared_ptr<WispConnection>> _wirelessPairingPeers;
    std::set<std::shared_ptr<ControlChannelConnection>> controlChannelConnections;
    State _state;
    const QueuePtr _queue;
    const std::shared_ptr<PairingDataStorageProvider> _pairingManager;
    std::shared_ptr<ControlChannelConnection> currentlyPairingDeviceConnection;
    const Environment environment_;
    const std::shared_ptr<DeviceProperties> channelHostDescription_;
    // One per open channel: its remote address and network, when it came and its deadlines
    // (dropping one cancels it).
    struct Open {
        std::string address;
        std::string network;
        std::chrono::steady_clock::time_point opened;
        std::uint64_t arrival = 0;
        TimerPtr deadline;
        TimerPtr startDeadline;
    };
    std::map<std::shared_ptr<ControlChannelConnection>, Open> deadlines_;
    std::uint64_t arrivals_ = 0;
    // How many connections were taken from each remote network (an IPv4 /24, an IPv6 /64) in
    // the current and the previous window: a neighbour that keeps connecting, from however many
    // addresses of its network, gives way to a device that comes seldom. Refused connections
    // do not count, or a device that retries would rank above the neighbour that refused it.
    struct Recent {
        std::chrono::steady_clock::time_point windowStart;
        std::size_t current = 0;
        std::size_t previous = 0;
    };
    std::unordered_map<std::string, Recent> recent_;
    // What connecting devices can make this service log: one line per episode and network,
    // and the lines of a network's first channels; its later ones in the episode are muted.
    LogLimiter refusedLog_;
    LogLimiter channelLog_;
    LogLimiter peerCountLog_;
};

}  // namespace tandrel
