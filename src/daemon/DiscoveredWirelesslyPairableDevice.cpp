/*
 * Runs the manual pairing of a device found by its dnssd advert, as a state machine whose current
 * case holds the advert and, where there is one, the control channel. A request that needs the
 * channel opens it or joins the waiting list; once the channel is up, endWaiting takes the list up
 * in order, and a pairing among them moves the device into manual pairing. Outcomes then arrive
 * through handlePairingOutcome, which relays them to the client and settles the state. Changes of
 * case go through setState, which publishes them, and the work belongs on the device's queue.
 */
#include "daemon/DiscoveredWirelesslyPairableDevice.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/PairingRelay.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

std::atomic<std::uint64_t>& pairableDeviceCounter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

using S = DiscoveredWirelesslyPairableDevice::State;

}  // namespace

// --- values derived from a state ------------------------------------------------------------------

const DiscoveredDnssdAdvert* S::advert() const {
    return std::visit(
        [](const auto& s) -> const DiscoveredDnssdAdvert* {
            // Whether a case has an advert is decided at compile time from its members, so a new
            // case with an advert field is covered without an edit here. The pointer leads into
            // the state and dies with the next setState.
            if constexpr (requires { s.advert; }) return &s.advert;
            else return nullptr;
        },
        value);
}

DiscoveredWirelesslyPairableDevice::Connection S::connection() const {
    return std::visit(
        [](const auto& s) -> Connection {
            if constexpr (requires { s.connection; }) return s.connection;
            else return nullptr;
        },
        value);
}

ConnectionState S::connectionState() const {
    if (is<unavailable>()) return ConnectionState::unavailable{};
    return ConnectionState::available{false};
}

ControlChannelConnectionWireProtocolVersion::Ptr S::wireProtocolVersion() const {
    // A channel that is still being opened does not count, although its connection object exists:
    // until it is established the version comes from the advert. A paired device holds no channel,
    // so it falls back to the advert too.
    if (is<controlChannelConnectionEstablished>() || is<manualPairingInProgress>()) return connection()->peerWireProtocolVersion();
    if (auto a = advert()) return a->wireProtocolVersion();
    return nullptr;
}

std::string S::debugDescription() const {
    const auto* a = advert();
    const std::string advertId = a ? a->identifier() : std::string();
    const std::string connectionId = connection() ? connection()->id() : std::string();
    if (is<availableOverDnssd>()) return "Available over dnssd (advert: " + advertId + ")";
    if (is<establishingControlChannelConnection>())
        return "Establishing control channel (advert: " + advertId + ", connection: " + connectionId + ")";
    if (is<controlChannelConnectionEstablished>())
        return "Established control channel (advert: " + advertId + ", connection: " + connectionId + ")";
    if (is<manualPairingInProgress>())
        return "Manual pairing in progress (advert: " + advertId + ", connection: " + connectionId + ")";
    if (is<paired>()) return "Paired (advert: " + advertId + ")";
    return "Unavailable";
}

// --- the device -----------------------------------------------------------------------------------

std::shared_ptr<DiscoveredWirelesslyPairableDevice> DiscoveredWirelesslyPairableDevice::create(
    const DiscoveredDnssdAdvert& advert, QueuePtr queue, std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager) {
    auto id = "wireless_pairing_device-" + std::to_string(pairableDeviceCounter().fetch_add(1));
    return std::make_shared<DiscoveredWirelesslyPairableDevice>(Private(), advert, std::move(queue), std::move(pairingManager),
                                                                std::move(id));
}

// Identifier, name and model are taken from the first advert and are const, so a later advert
// replaces the one in the state but not these. A device without a user-assigned name goes by its
// identifier.
DiscoveredWirelesslyPairableDevice::DiscoveredWirelesslyPairableDevice(
    Private, const DiscoveredDnssdAdvert& advert, QueuePtr queue,
    std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, std::string id)
    : DiscoveredDeviceBase(std::move(id), std::move(queue), std::move(pairingManager)),
      state_(State::availableOverDnssd{advert}),
      fakeUDID_(advert.identifier()),
      name_(advert.userAssignedName().value_or(advert.identifier())),
      model_(advert.model()) {}

std::string DiscoveredWirelesslyPairableDevice::description() const {
    return "DiscoveredWirelesslyPairableDevice(id: '" + id() + "', state: " + state_.debugDescription() + ")";
}

// Replacing state_ destroys the case that earlier as<>() pointers lead into, so callers copy out
// what they still need before or while building the new state.
void DiscoveredWirelesslyPairableDevice::setState(State state) {
    State old = std::move(state_);
    state_ = std::move(state);
    daemonLog().info("%{public}s: State changed from %{public}s -> %{public}s", id(), old.debugDescription(),
               state_.debugDescription());
    queue_->assertOnQueueHierarchy();
    // A channel the state lets go of may be the one reporting right now: it goes once that
    // call has returned.
    if (auto dropped = old.connection(); dropped && dropped != state_.connection()) queue_->async([dropped] {});
    publishStateChanges();
}

AuthenticationState DiscoveredWirelesslyPairableDevice::authenticationState() const {
    if (resolvedPairing_) return AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)};
    return AuthenticationState::unauthenticated{};
}

DeviceInfo DiscoveredWirelesslyPairableDevice::makeDeviceInfo() {
    queue_->assertOnQueueHierarchy();
    // Each snapshot takes the next number, starting at 0. The check stands before the increment
    // because an unsigned counter would wrap to 0 and make new snapshots look older than earlier
    // ones.
    if (nextSnapshotMonotonicIdentifier_ == std::numeric_limits<std::uint64_t>::max())
        TANDREL_BUG(daemonLog(), "device snapshot identifiers are used up");
    const auto snapshot = nextSnapshotMonotonicIdentifier_++;
    auto endpoint = makeEndpoint();
    std::optional<Bytes> kvs;
    // peerInfo_ is filled when a channel comes up and is not cleared when it goes, so the last
    // known data is still reported after the channel is lost or the device is paired.
    if (peerInfo_) kvs = peerInfo_->deviceKVSData;
    WirelesslyPairableDeviceInfo pairable;
    if (resolvedPairing_) pairable.resolvedUDID = udid(*resolvedPairing_);
    return DeviceInfo(name_, model_, std::nullopt, fakeUDID_, std::move(kvs), state_.connectionState(),
                      WirelessConnectivity::all(), std::nullopt, true, authenticationState(), std::nullopt, std::nullopt,
                      std::nullopt, pairable, state_.wireProtocolVersion(), snapshot, std::move(endpoint));
}

// From paired the device goes back to available over dnssd; it holds no channel by then, so the
// next pairing opens a new one. In another case, such as unavailable, only the authentication
// state changes, and that is published without a change of case.
void DiscoveredWirelesslyPairableDevice::pairingRemoved() {
    queue_->assertOnQueueHierarchy();
    if (!resolvedPairing_) return;
    resolvedPairing_.reset();
    if (auto p = state_.as<State::paired>()) {
        setState(State::availableOverDnssd{p->advert});
    } else {
        publishStateChanges();
    }
}

void DiscoveredWirelesslyPairableDevice::updateAdvert(std::optional<DiscoveredDnssdAdvert> advert) {
    queue_->assertOnQueueHierarchy();
    if (!advert) {
        // Whoever waits for this device hears that it is gone before it goes.
        const auto notFound = Error(TandrelError::deviceNotFound());
        if (auto e = state_.as<State::establishingControlChannelConnection>()) {
            endWaiting(e->waiting, notFound);
        } else if (auto m = state_.as<State::manualPairingInProgress>()) {
            // The relay is copied because the call may reach code that changes the state, which
            // would destroy the function while it runs.
            auto relay = m->relay;
            relay(clientmessages::PairingOutcome::failure{notFound});
        }
        setState(State::unavailable{});
        return;
    }
    // The advert is swapped in a copy of the state, which keeps the connection and the waiting
    // list. setState then sees the same connection before and after and releases nothing, so a new
    // advert does not disturb an open channel or a running pairing.
    State next = state_;
    if (next.is<State::unavailable>())
        TANDREL_BUG(daemonLog(), "A wirelessly pairable device should be removed from the device manager after becoming unavailable");
    std::visit(
        [&](auto& s) {
            if constexpr (requires { s.advert; }) s.advert = *advert;
        },
        next.value);
    setState(std::move(next));
}

// --- the control channel --------------------------------------------------------------------------

void DiscoveredWirelesslyPairableDevice::establishControlChannel(WaitingRequest first) {
    const auto* available = state_.as<State::availableOverDnssd>();
    if (!available) TANDREL_BUG(daemonLog(), "a control channel is opened only while available over dnssd");
    const auto advert = available->advert;
    auto transport = DiscoveredDnssdAdvert(advert).createTransport(queue_);
    // The state is still available over dnssd here, so a later request tries again with a fresh
    // transport.
    if (!transport) return endWaiting({std::move(first)}, transport.error());
    auto connection = ControlChannelConnection::create(transport.value(), queue_,
                                                       ControlChannelConnection::Options(ControlChannelConnection::Options::Host{false}),
                                                       ControlChannelConnection::defaultMaxReconnectionAttempts(), pairingManager_);
    // The channel owns its handlers, so they hold it weakly; the state holds it.
    std::weak_ptr<DiscoveredWirelesslyPairableDevice> weak =
        std::static_pointer_cast<DiscoveredWirelesslyPairableDevice>(shared_from_this());
    // Each handler names the channel it belongs to, so that the handle methods can tell the
    // current channel from one already given up.
    std::weak_ptr<ControlChannelConnection> weakConnection = connection;
    connection->setInvalidationHandler([weak, weakConnection] {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (self && c) self->handleControlChannelInvalidated(c);
    });
    connection->setConnectionSetupCompleteHandler([weak, weakConnection] {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (self && c) self->handleControlChannelEstablished(c);
    });
    // The state is in place before start, because a handler that finds no matching establishing
    // state does nothing: a channel that came up first would leave the request waiting for good.
    setState(State::establishingControlChannelConnection{advert, connection, {std::move(first)}});
    connection->start();
}

void DiscoveredWirelesslyPairableDevice::handleControlChannelEstablished(const Connection& connection) {
    queue_->assertOnQueueHierarchy();
    const auto* e = state_.as<State::establishingControlChannelConnection>();
    if (!e || e->connection != connection) return;
    // peerInfo_ is set first, so that the data is there when setState publishes. The list is
    // copied before setState destroys it, and taken up only after the new state is in place,
    // because endWaiting starts a pairing only when it finds the channel established.
    peerInfo_ = connection->peerDeviceInfo();
    auto waiting = e->waiting;
    setState(State::controlChannelConnectionEstablished{e->advert, connection});
    endWaiting(std::move(waiting), std::nullopt);
}

// While the channel is opening, its loss fails the waiting requests; once it is established, the
// device just returns to available and the next request opens a new one. A call from a channel the
// state has already let go, as after a successful pairing, matches neither case.
void DiscoveredWirelesslyPairableDevice::handleControlChannelInvalidated(const Connection& connection) {
    queue_->assertOnQueueHierarchy();
    if (auto e = state_.as<State::establishingControlChannelConnection>(); e && e->connection == connection) {
        auto waiting = e->waiting;
        setState(State::availableOverDnssd{e->advert});
        // Failed only after the return to available, so that a request made from one of these
        // callbacks can open a new channel rather than join a dead one.
        endWaiting(std::move(waiting), Error(TandrelError::unknown()));
    } else if (auto c = state_.as<State::controlChannelConnectionEstablished>(); c && c->connection == connection) {
        setState(State::availableOverDnssd{c->advert});
    } else if (state_.is<State::unavailable>()) {
        daemonLog().error("%{public}s: Unexpectedly received control channel invalidation for %s while in state unavailable", id(),
                    connection->id());
    }
}

// May be called only while available or establishing; in another case std::get throws
// std::bad_variant_access. The push changes the waiting list in place, without setState, so
// nothing is published for it.
void DiscoveredWirelesslyPairableDevice::whenChannelEstablished(WaitingRequest request) {
    if (state_.is<State::availableOverDnssd>()) return establishControlChannel(std::move(request));
    std::get<State::establishingControlChannelConnection>(state_.value).waiting.push_back(std::move(request));
}

// A waiter gets the error, or nothing when the channel is up, and looks at the state itself. A
// pairing is checked against the state here, since one ahead of it may have taken the channel:
// with pairing A, a metadata request and pairing B waiting, once A starts the metadata request is
// still answered, and B ends with pairingFailed.
void DiscoveredWirelesslyPairableDevice::endWaiting(std::vector<WaitingRequest> waiting, const std::optional<Error>& error) {
    for (auto& request : waiting) {
        if (auto waiter = std::get_if<Waiter>(&request)) {
            (*waiter)(error);
            continue;
        }
        auto& pairing = std::get<PendingPairing>(request);
        if (error) {
            pairing.completion(*error);
        } else if (state_.is<State::controlChannelConnectionEstablished>()) {
            initiatePairing(pairing.command, pairing.requester, std::move(pairing.completion));
        } else {
            // A request ahead of this one moved the device on.
            pairing.completion(describedAs(TandrelError::pairingFailed(),
                                           "Unable to establish a connection to the device to initiate pairing."));
        }
    }
}

// Splits the list and keeps the arrival order in both parts. With a metadata request, pairing A
// and pairing B waiting and a predicate that picks A, A is returned and the other two stay. The
// caller must pass the taken ones to endWaiting, or their completions are not called.
std::vector<DiscoveredWirelesslyPairableDevice::WaitingRequest> DiscoveredWirelesslyPairableDevice::takeWaitingPairings(
    const std::function<bool(const PendingPairing&)>& which) {
    std::vector<WaitingRequest> kept, taken;
    auto e = std::get_if<State::establishingControlChannelConnection>(&state_.value);
    if (!e) return taken;
    for (auto& request : e->waiting) {
        const auto* pairing = std::get_if<PendingPairing>(&request);
        (pairing && which(*pairing) ? taken : kept).push_back(std::move(request));
    }
    e->waiting = std::move(kept);
    return taken;
}

bool DiscoveredWirelesslyPairableDevice::pairingUnderWay() const {
    if (state_.is<State::manualPairingInProgress>()) return true;
    const auto* e = state_.as<State::establishingControlChannelConnection>();
    return e && std::any_of(e->waiting.begin(), e->waiting.end(),
                            [](const WaitingRequest& r) { return std::holds_alternative<PendingPairing>(r); });
}

// --- client requests ------------------------------------------------------------------------------

void DiscoveredWirelesslyPairableDevice::initiatePairing(const InitiatePairingCommand& command, const Peer& peer,
                                                         Completion<DeviceInfo> completion) {
    queue_->assertOnQueueHierarchy();
    daemonLog().log("%{public}s: Received request to wirelessly pair from peer: %{public}s", id(), peer->description());
    if (command.requireNonInteractive) {
        daemonLog().info("%{public}s: Rejected non-interactive pairing attempt as device is not reachable over physical connection",
                   id());
        completion(Error(TandrelError::interactivePairingRequired()));
        return;
    }
    const auto alreadyPairing = [] {
        return describedAs(TandrelError::pairingFailed(), "The system is already attempting to pair with this device.");
    };
    const auto alreadyPaired = [] { return describedAs(TandrelError::pairingFailed(), "The device is already paired."); };
    // The search for another entry that is pairing this device runs only in the cases where a
    // pairing could begin here. In the others the request is refused further down with the error
    // that fits this entry's own state.
    const bool pairable = state_.is<State::availableOverDnssd>() || state_.is<State::establishingControlChannelConnection>() ||
                          state_.is<State::controlChannelConnectionEstablished>();
    if (auto other = pairable ? pairingElsewhere() : nullptr) {
        daemonLog().info("%{public}s: Refusing pairing initiation request: the device is being paired through %{public}s", id(),
                         other->id());
        completion(alreadyPairing());
        return;
    }
    if (state_.is<State::availableOverDnssd>() || state_.is<State::establishingControlChannelConnection>()) {
        // The request comes back through endWaiting once the channel is up and passes the checks
        // above again, so a pairing begun elsewhere meanwhile still stops it. A second request
        // that arrives while the channel opens is queued too, not refused at once.
        whenChannelEstablished(PendingPairing{command, peer, std::move(completion)});
        return;
    }
    if (auto c = state_.as<State::controlChannelConnectionEstablished>()) {
        daemonLog().info("%{public}s: Initating pairing", id());
        auto connection = c->connection;
        // The state changes before the connection is told to pair, because handlePairingOutcome
        // drops an outcome that finds no manual pairing on this connection. The completion moves
        // into the relay, which answers the client from here on.
        setState(State::manualPairingInProgress{c->advert, connection,
                                                makePairingRelay(shared_from_this(), connection->debugDescription(), peer,
                                                                 std::move(completion)),
                                                peer});
        std::weak_ptr<DiscoveredWirelesslyPairableDevice> weak =
            std::static_pointer_cast<DiscoveredWirelesslyPairableDevice>(shared_from_this());
        std::weak_ptr<ControlChannelConnection> weakConnection = connection;
        connection->initiatePairing(std::nullopt, [weak, weakConnection](const controlchannel::PairingOutcome& outcome) {
            auto self = weak.lock();
            auto c = weakConnection.lock();
            if (self && c) self->handlePairingOutcome(c, outcome);
        });
        return;
    }
    daemonLog().error("%{public}s: Invalid state to handle pairing initiation request: %{public}s", id(), state_.debugDescription());
    if (state_.is<State::manualPairingInProgress>()) return completion(alreadyPairing());
    completion(state_.is<State::paired>() ? alreadyPaired() : Error(TandrelError::deviceNotFound()));
}

std::vector<std::string> DiscoveredWirelesslyPairableDevice::physicalDeviceNames() const {
    std::vector<std::string> names;
    // The advert carries the identity the device pairs with; the channel's handshake, its UDID.
    if (const auto* advert = state_.advert()) addIdentityName(names, advert->identifier());
    if (peerInfo_) addUdidName(names, peerInfo_->udid);
    if (resolvedPairing_) {
        addIdentityName(names, resolvedPairing_->identifier);
        addUdidName(names, udid(*resolvedPairing_).value_or(""));
    }
    return names;
}

void DiscoveredWirelesslyPairableDevice::handlePairingOutcome(const Connection& connection,
                                                              const controlchannel::PairingOutcome& outcome) {
    queue_->assertOnQueueHierarchy();
    using Relayed = clientmessages::PairingOutcome;
    const auto* m = state_.as<State::manualPairingInProgress>();
    // An outcome of a pairing that already ended, or of an older channel's, changes nothing.
    if (!m || m->connection != connection) return;
    // A copy, because setState destroys the case that m points into while the advert and the relay
    // are still needed.
    const auto current = *m;
    if (auto f = outcome.as<controlchannel::PairingOutcome::failure>()) {
        // A failed attempt keeps the channel, so the client can start another pairing without
        // waiting for a new one.
        setState(State::controlChannelConnectionEstablished{current.advert, connection});
        current.relay(Relayed::failure{f->_0});
    } else if (auto c = outcome.as<controlchannel::PairingOutcome::challenge>()) {
        std::optional<std::int64_t> throttle;
        if (c->throttleSeconds) throttle = *c->throttleSeconds;
        current.relay(Relayed::challenge{c->lastAttemptIncorrect, throttle});
    } else if (outcome.as<controlchannel::PairingOutcome::success>()) {
        // The identity is read before the state lets go of the connection, and stored before
        // setState publishes, so that the published device already counts as authenticated. The
        // relay comes last, when the device is in the paired case.
        resolvedPairing_ = connection->resolvedIdentity();
        std::string realUdid = "Unknown";
        if (resolvedPairing_) realUdid = udid(*resolvedPairing_).value_or("Unknown");
        daemonLog().log("%{public}s: Successfully wirelessly paired with device. The device's actual UDID is %s", id(), realUdid);
        setState(State::paired{current.advert});
        current.relay(Relayed::success{});
    } else {
        current.relay(Relayed::awaitingUserConsent{});
    }
}

Result<void> DiscoveredWirelesslyPairableDevice::attemptPairingPin(const AttemptPairingPinCommand& command) {
    queue_->assertOnQueueHierarchy();
    const auto* m = state_.as<State::manualPairingInProgress>();
    if (!m) {
        daemonLog().error("%{public}s: Invalid state to attempt PIN pairing: %{public}s", id(), state_.debugDescription());
        return notBeingPaired();
    }
    daemonLog().debug("%{public}s: Attempting PIN entry", id());
    return enterPairingPin(*m->connection, command.pinAttempt);
}

void DiscoveredWirelesslyPairableDevice::cancelPairing(Completion<DeviceInfo> completion) {
    queue_->assertOnQueueHierarchy();
    // While the channel opens, this ends the waiting pairings of all clients, not just of the one
    // that cancels. Each of them gets ECANCELED and the caller gets the device info. Metadata
    // requests stay in the list and still get their answer from the channel.
    if (auto pairings = takeWaitingPairings([](const PendingPairing&) { return true; }); !pairings.empty()) {
        // The device has heard of none of them yet: they end here.
        daemonLog().info("%{public}s: Cancelling %zu pairing requests that wait for the control channel", id(), pairings.size());
        endWaiting(std::move(pairings), posixError(ECANCELED));
        completion(makeDeviceInfo());
        return;
    }
    const auto* m = state_.as<State::manualPairingInProgress>();
    if (!m) {
        daemonLog().error("%{public}s: Invalid state to cancel pairing attempt: %{public}s", id(), state_.debugDescription());
        completion(notBeingPaired());
        return;
    }
    auto self = std::static_pointer_cast<DiscoveredWirelesslyPairableDevice>(shared_from_this());
    cancelPairSetupWithinDeadline(*this, m->connection, stillPairingFor(self, m->requester),
                                  [self, completion = std::move(completion)](std::optional<Error> error) {
                                      if (error) completion(*error);
                                      else completion(self->makeDeviceInfo());
                                  });
}

void DiscoveredWirelesslyPairableDevice::populateDeviceMetadata(const Peer& peer, Completion<DeviceInfo> completion) {
    queue_->assertOnQueueHierarchy();
    daemonLog().log("%{public}s: Received request to fetch device metadata from peer: %{public}s", id(), peer->description());
    if (state_.is<State::availableOverDnssd>() || state_.is<State::establishingControlChannelConnection>()) {
        auto self = std::static_pointer_cast<DiscoveredWirelesslyPairableDevice>(shared_from_this());
        whenChannelEstablished(Waiter([self, peer, completion](std::optional<Error> error) {
            if (error) return completion(*error);
            // A pairing asked for first may run on the channel by now. The device's data came
            // with the channel all the same: answered, as it would be a moment later, rather
            // than told that no channel could be made.
            const auto& state = self->state_;
            // None of these cases waits for a channel, so the second call answers at once and
            // cannot queue itself again.
            if (state.is<State::controlChannelConnectionEstablished>() || state.is<State::manualPairingInProgress>() ||
                state.is<State::paired>())
                return self->populateDeviceMetadata(peer, completion);
            completion(describedAs(TandrelError::pairingFailed(),
                                   "Unable to establish a connection to the device to fetch metadata."));
        }));
        return;
    }
    if (state_.is<State::unavailable>()) {
        completion(Error(TandrelError::deviceNotFound()));
        return;
    }
    completion(makeDeviceInfo());
}

void DiscoveredWirelesslyPairableDevice::peerDidDisconnect(const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    if (state_.is<State::establishingControlChannelConnection>()) {
        // Unlike cancelPairing, this picks only the pairings of the peer that went. Pairings of
        // other clients keep their place, and so do metadata requests, even those of this peer.
        auto gone = takeWaitingPairings([&](const PendingPairing& pairing) { return pairing.requester == peer; });
        if (gone.empty()) return;
        daemonLog().info("%{public}s: Ending the pairing request of disconnected peer %s that waits for the control channel", id(),
                         peer->description());
        endWaiting(std::move(gone), posixError(ECANCELED));
        return;
    }
    const auto* m = state_.as<State::manualPairingInProgress>();
    // Another client's pairing goes on: with client A pairing, the disconnect of client B changes
    // nothing.
    if (!m || m->requester != peer) return;
    cancelPairingOfDisconnectedPeer(*this, m->connection, *peer,
                                    stillPairingFor(std::static_pointer_cast<DiscoveredWirelesslyPairableDevice>(shared_from_this()), peer));
}

}  // namespace tandrel
