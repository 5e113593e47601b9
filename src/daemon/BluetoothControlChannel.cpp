/*
 * Starts a tunnel to a paired device that has been seen over Bluetooth LE. startTunnel builds a
 * wake advertiser and an on-demand browser and hands both, with the completion, to a new attempt.
 * The attempt then moves from browsing to establishing a control channel to awaiting the tunnel
 * reply, and ends as completed or failed. Each callback first checks that the attempt is still in
 * the state it belongs to, so late events are logged or dropped. State changes must happen on the
 * queue given to the attempt.
 */
#include "daemon/BluetoothControlChannel.hpp"

#include <cerrno>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/util/Concurrency.hpp"

namespace tandrel {

namespace {

// A function-local static is initialised on first use, and its one count serves all channels in
// the process.
AtomicCounter& channelCounter() {
    static AtomicCounter counter;
    return counter;
}

constexpr std::uint8_t kWakeNearbyActionType = 0x29;
constexpr std::uint8_t kWakeNearbyActionFlags = 1;

// Empty fields get placeholder text: a record with an empty name and model gives "Unnamed Device"
// and "Unknown Model". The record itself is left unchanged.
PeerDeviceInfo makePeerInfo(const FXPairedPeer& pairing, const std::string& udid) {
    return PeerDeviceInfo(pairing.name.empty() ? "Unnamed Device" : pairing.name,
                          pairing.model.empty() ? "Unknown Model" : pairing.model, udid, tandrel::silmark(pairing));
}

}  // namespace

std::shared_ptr<BluetoothControlChannel> BluetoothControlChannel::create(
    std::shared_ptr<FXPairedPeer> pairing, const std::string& udid, BLEDevice device,
    std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, std::shared_ptr<FXNetLinkManager> netlinkManager,
    QueuePtr queue, std::shared_ptr<BluetoothLE> bluetooth) {
    return std::make_shared<BluetoothControlChannel>(Private(), std::move(pairing), udid, std::move(device),
                                                     std::move(pairingManager), std::move(netlinkManager), std::move(queue),
                                                     std::move(bluetooth));
}

// The pairing must not be null, as it is dereferenced here. peerInfo_ reads it before pairing_
// takes it over by move, which holds because members are initialised in the order the class
// declares them.
BluetoothControlChannel::BluetoothControlChannel(Private, std::shared_ptr<FXPairedPeer> pairing, const std::string& udid,
                                                 BLEDevice device,
                                                 std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                 std::shared_ptr<FXNetLinkManager> netlinkManager, QueuePtr queue,
                                                 std::shared_ptr<BluetoothLE> bluetooth)
    : id_(channelCounter().nextIdentifier("ble-")),
      peerInfo_(makePeerInfo(*pairing, udid)),
      pairing_(std::move(pairing)),
      pairingManager_(std::move(pairingManager)),
      netlinkManager_(std::move(netlinkManager)),
      device_(std::move(device)),
      queue_(std::move(queue)),
      bluetooth_(std::move(bluetooth)) {}

// Calls onComplete before returning, so the caller must be ready for its callback to run inside
// this call.
void BluetoothControlChannel::requestRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) {
    onComplete(describedAs(TandrelError::invalidOperation(), "Exchanging remote unlock keys is unsupported over Bluetooth."));
}

// Without an advertiser the completion runs inside this call and no attempt is created. Otherwise
// it moves into the attempt, which runs it when the attempt ends.
void BluetoothControlChannel::startTunnel(StartTunnelOptions options, std::function<void(Result<StartTunnelResponse>)> completion) {
    auto advertiser = bluetooth_ ? bluetooth_->makeAdvertiser() : nullptr;
    if (!advertiser) {
        completion(Error(TandrelError::unimplemented("Bluetooth-initiated connections are only supported in Corvix 12 and later.")));
        return;
    }
    advertiser->setDispatchQueue(queue_);
    advertiser->setNearbyActionType(kWakeNearbyActionType);
    advertiser->setNearbyActionFlags(kWakeNearbyActionFlags);
    // The tag comes from the advert held at this moment, so a newer one must have been stored with
    // setDevice before the request.
    advertiser->setNearbyActionTargetData(device_.nearbyAuthTag);
    advertiser->setAdvertiseRate(0);
    advertiser->setLabel("tandreld");

    auto browser = DnssdBrowser::create(DnssdService::default_, true, netlinkManager_, pairingManager_, DnssdBrowser::Mode::onDemand);
    // The attempt has no other owner than the handlers set up below. It starts out browsing, and
    // its state holds the browser whose handler in turn holds the attempt; leaving the browsing
    // state breaks that ring.
    auto attempt = std::make_shared<BluetoothTunnelInitiationAttempt>(
        queue_, std::move(options), pairingManager_, pairing_,
        BluetoothTunnelInitiationAttempt::State::browsingForControlChannelEndpoint{advertiser, browser, std::move(completion)});

    // Set below, before the queue can run the handler.
    auto timeout = std::make_shared<TimerPtr>();
    // A change without a resolved pairing compares as nullopt and so does not match a record that
    // has a udid. On a match the timer is cancelled first, because it limits the browse and not
    // the steps after it. The local copy holds the attempt for the length of the call, even if the
    // handler that captured it goes away meanwhile.
    browser->setResultsChangedHandler([udid = tandrel::udid(*pairing_), timeout, attempt](const DnssdBrowser::Change& change) {
        const auto& resolved = change.resolvedPairing();
        if ((resolved ? tandrel::udid(*resolved) : std::nullopt) != udid) return;
        if (*timeout) (*timeout)->cancel();
        auto keep = attempt;
        keep->onDemandAdvertFound(change.advert());
    });
    // Browsing begins before the wake advert is activated, so the browser is already started when
    // the device reacts to it.
    browser->start(queue_);
    advertiser->activate([attempt](std::optional<Error> error) {
        if (error) attempt->finish(*error);
    });
    *timeout = queue_->after(BluetoothTunnelInitiationAttempt::kBrowseTimeout, [attempt] { attempt->browseTimedOut(); });
}

// --- the attempt -------------------------------------------------------------------------------

std::shared_ptr<BLEAdvertiser> BluetoothTunnelInitiationAttempt::State::advertiser() const {
    if (auto s = std::get_if<browsingForControlChannelEndpoint>(&value)) return s->advertiser;
    if (auto s = std::get_if<establishingControlChannel>(&value)) return s->advertiser;
    if (auto s = std::get_if<awaitingTunnelResponse>(&value)) return s->advertiser;
    return nullptr;
}

// Completed has no test of its own and is what remains at the end; a new state needs its own
// branch here or it would be logged as completed.
std::string BluetoothTunnelInitiationAttempt::State::description() const {
    if (std::holds_alternative<browsingForControlChannelEndpoint>(value)) return "Browsing for control channel endpoint";
    if (auto s = std::get_if<establishingControlChannel>(&value))
        return "Establishing control channel connection (" + s->connection->id() + ")";
    if (auto s = std::get_if<awaitingTunnelResponse>(&value))
        return "Awaiting tunnel bringup response from control channel connection (" + s->connection->id() + ")";
    if (auto s = std::get_if<failed>(&value)) return "Failed (" + s->error.description() + ")";
    return "Completed";
}

BluetoothTunnelInitiationAttempt::BluetoothTunnelInitiationAttempt(QueuePtr queue, StartTunnelOptions options,
                                                                   std::shared_ptr<PairingDataStorageProvider> pairingManager,
                                                                   std::shared_ptr<FXPairedPeer> peerPairingRecord, State initial)
    : queue_(std::move(queue)),
      startTunnelOptions_(std::move(options)),
      pairingManager_(std::move(pairingManager)),
      peerPairingRecord_(std::move(peerPairingRecord)),
      state_(std::move(initial)) {}

// Covers an attempt dropped while still running. One that ended through setState has already had
// its advertiser invalidated in stateDidChange.
BluetoothTunnelInitiationAttempt::~BluetoothTunnelInitiationAttempt() {
    if (state_.isRunning())
        if (auto advertiser = state_.advertiser()) advertiser->invalidate();
}

// The new state is in place before anything reacts to the change, so stateDidChange compares the
// old one with state_. The exchange also ends the life of what state_ held: pointers that callers
// got from it with get_if must not be used afterwards.
void BluetoothTunnelInitiationAttempt::setState(State state) {
    State old = std::exchange(state_, std::move(state));
    stateDidChange(old);
    // The browser may be the caller: it goes once its call has returned.
    if (auto browsing = std::get_if<State::browsingForControlChannelEndpoint>(&old.value))
        queue_->async([browser = std::move(browsing->browser)] { browser->cancel(); });
}

// The advertiser stays active while the attempt moves between running states and stops once it
// ends. Browsing to establishing leaves it alone; awaiting to completed invalidates it.
void BluetoothTunnelInitiationAttempt::stateDidChange(const State& old) {
    queue_->assertOnQueueHierarchy();
    daemonLog().log("Bluetooth tunnel bringup attempt %{public}s state changed from \"%{public}s\" to \"%{public}s\"", id_,
              old.description(), state_.description());
    if (old.isRunning() && !state_.isRunning())
        if (auto advertiser = old.advertiser()) advertiser->invalidate();
}

// The single way to fail, from whichever running state. An attempt that has already failed or
// completed returns early, so its completion is not run a second time.
void BluetoothTunnelInitiationAttempt::finish(Error error) {
    std::shared_ptr<ControlChannelConnection> connection;
    std::function<void(Result<StartTunnelResponse>)> completion;
    // Connection and completion are copied out because setState below replaces the state that s
    // points into.
    if (auto s = std::get_if<State::establishingControlChannel>(&state_.value)) {
        connection = s->connection;
        completion = s->completion;
    } else if (auto s = std::get_if<State::awaitingTunnelResponse>(&state_.value)) {
        connection = s->connection;
        completion = s->completion;
    } else if (auto s = std::get_if<State::browsingForControlChannelEndpoint>(&state_.value)) {
        completion = s->completion;
    } else {
        return;
    }
    // Failed before the connection ends: the tunnel request that its end fails then finds the
    // attempt over, and the caller hears this error alone.
    setState(State::failed{error});
    // Null when the attempt failed while browsing, as there was no connection yet. The reason
    // given is the one controlChannelInvalidated ignores, so this closing is not taken for a new
    // failure.
    if (connection) connection->invalidate(ControlChannelConnection::InvalidationReason::onDemandTaskCompleted{});
    completion(std::move(error));
}

// The state is checked because a timer that fires as the advert is found may still arrive here;
// the attempt then goes on undisturbed.
void BluetoothTunnelInitiationAttempt::browseTimedOut() {
    if (std::holds_alternative<State::browsingForControlChannelEndpoint>(state_.value)) {
        daemonLog().error("Received timeout for browsing for on-demand dnssd advert. Cancelling tunnel bringup attempt");
        // Without a description: the code says it all.
        finish(Error(kPosixErrorDomain, ETIMEDOUT));
        return;
    }
    daemonLog().log("Received timeout for browsing for on-demand dnssd advert but no longer in approperiate state to handle it");
}

// Turns the advert into a transport and a connection, then starts it. A second matching advert
// finds the attempt past browsing and is just logged, so one attempt opens at most one connection.
void BluetoothTunnelInitiationAttempt::onDemandAdvertFound(const DiscoveredDnssdAdvert& advert) {
    auto browsing = std::get_if<State::browsingForControlChannelEndpoint>(&state_.value);
    if (!browsing) {
        daemonLog().log("Discovered on-demand dnssd advert but no longer in approperiate state to handle it");
        return;
    }
    auto transport = DiscoveredDnssdAdvert(advert).createTransport(queue_);
    if (!transport) {
        // Unusable advert: the attempt cannot go on, and waiting for the time-out helps no one.
        finish(transport.error());
        return;
    }
    auto connection = ControlChannelConnection::create(transport.value(), queue_,
                                                       ControlChannelConnection::Options(ControlChannelConnection::Options::Host{true}),
                                                       ControlChannelConnection::defaultMaxReconnectionAttempts(), pairingManager_);
    auto self = shared_from_this();
    connection->setConnectionSetupCompleteHandler([self] { self->controlChannelSetupCompleted(); });
    // The connection stores this handler, so a strong reference would make it own itself. The
    // attempt is captured strongly, which keeps it alive while the connection is being set up.
    std::weak_ptr<ControlChannelConnection> weakConnection = connection;
    connection->setInvalidationHandler([self, weakConnection] {
        if (auto c = weakConnection.lock()) self->controlChannelInvalidated(c);
    });
    // An empty model, or one for which the lookup yields no version, leaves the connection's own
    // minimum in place. This has to happen before start below.
    if (!peerPairingRecord_->model.empty()) {
        if (auto version = ControlChannelConnectionWireProtocolVersion::hostMinimumSupported(peerPairingRecord_->model, false)) {
            daemonLog().info("Configuring minumumSupportedWireProtocolVersion on on-demand to control channel connection to %ld based "
                       "on resolved model string %{public}s",
                       static_cast<long>(version->rawValue()), peerPairingRecord_->model);
            connection->setHostMinumumSupportedWireProtocolVersion(version);
        }
    }
    // Copied before setState, which destroys the browsing state they are read from.
    auto advertiser = browsing->advertiser;
    auto completion = browsing->completion;
    // Entered before start, since controlChannelSetupCompleted ignores a completion that arrives
    // in another state.
    setState(State::establishingControlChannel{advertiser, connection, completion});
    connection->start();
}

void BluetoothTunnelInitiationAttempt::controlChannelSetupCompleted() {
    auto establishing = std::get_if<State::establishingControlChannel>(&state_.value);
    if (!establishing) {
        daemonLog().log("Completed setup of on-demand control channel connection but no longer in approperiate state to handle it");
        return;
    }
    // This copy keeps the connection, and the peerInfo and identity references taken from it,
    // valid across the state change below.
    auto connection = establishing->connection;
    const auto& peerInfo = connection->peerDeviceInfo();
    const auto& identity = connection->resolvedIdentity();
    // Setup being complete is not enough: the channel must be authenticated and know both the peer
    // and its identity. If one is missing, finish closes the connection and reports the error.
    if (!connection->state().is<ControlChannelConnectionState::authenticated>() || !peerInfo || !identity) {
        finish(TandrelError::unknown("control channel has unexpected state"));
        return;
    }
    // The state changes before the request goes out, so a reply that comes at once already finds
    // the attempt awaiting it.
    setState(State::awaitingTunnelResponse{establishing->advertiser, connection, establishing->completion});
    auto channel = AuthenticatedControlChannelConnection::create(connection, *peerInfo, identity);
    auto self = shared_from_this();
    channel->startTunnel(startTunnelOptions_, [self](Result<StartTunnelResponse> result) {
        self->tunnelListenerReplyReceived(std::move(result));
    });
}

// Passes the device's answer on as it is. An error reply also ends in the completed state, because
// completed means that an answer arrived, not that the tunnel exists.
void BluetoothTunnelInitiationAttempt::tunnelListenerReplyReceived(Result<StartTunnelResponse> result) {
    auto awaiting = std::get_if<State::awaitingTunnelResponse>(&state_.value);
    if (!awaiting) {
        daemonLog().log("Received tunnel listener setup reply from on-demand control channel connection but no longer in "
                  "approperiate state to handle it");
        return;
    }
    auto connection = awaiting->connection;
    auto completion = awaiting->completion;
    // Completed comes before the invalidation, so a callback that the closing sets off finds the
    // attempt over and cannot replace this result with an error.
    setState(State::completed{});
    connection->invalidate(ControlChannelConnection::InvalidationReason::onDemandTaskCompleted{});
    completion(std::move(result));
}

// Translates the reason the connection ended into the caller's error. An internal error is passed
// on unchanged, a missing reason becomes an unknown error, and the attempt's own closing is
// ignored. Other reasons become a tunnel error with a fixed description.
void BluetoothTunnelInitiationAttempt::controlChannelInvalidated(const std::shared_ptr<ControlChannelConnection>& connection) {
    using Reason = ControlChannelConnection::InvalidationReason;
    const auto& reason = connection->invalidationReason();
    if (!reason) {
        finish(TandrelError::unknown("Control channel connection was invalidated for unknown reason"));
    } else if (auto internal = reason->as<Reason::internalError>()) {
        finish(internal->_0);
    } else if (reason->as<Reason::onDemandTaskCompleted>()) {
        return;
    } else {
        finish(describedAs(TandrelError::tunnelError(), "Control channel connection was invalidated while creating tunnel connection"));
    }
}

}  // namespace tandrel
