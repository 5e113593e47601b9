/*
 * Lets a nearby device start pairing with this host over the network. While at least one client
 * session is registered, the service obtains an auth tag, opens a TCP listener and publishes its
 * advert; when the last session ends, it withdraws them and closes the channels. Accepted
 * connections become pairing channels, limited in number and time, and idle ones may be closed to
 * make room. One channel at a time may show a pin, and its result goes to the client sessions. The
 * state is used on the service's queue, and callbacks hold the service weakly.
 */
#include "daemon/DeviceInitiatedPairingHostService.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "daemon/DaemonErrors.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/coding/Text.hpp"
#include "platform/dnssd/DnssdPublisher.hpp"
#include "platform/pairing/Uuid.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

using Service = DeviceInitiatedPairingHostService;

// How far back the connections of a network count, in two windows of this length.
constexpr std::chrono::seconds kRecentWindow{60};
// Networks remembered at most; past it, those without an open channel are forgotten.
constexpr std::size_t kMaxRecentNetworks = 1024;

const Logger& defaultLog() {
    static const Logger l(kLogSubsystem, "default");
    return l;
}

Service::AdvertCancel publishThroughAvahi(const std::string& name, const std::string& type, std::uint16_t port,
                                          DnssdTxtRecord txt, QueuePtr queue,
                                          std::function<void(const std::string&)> stateHandler) {
    auto publisher = DnssdPublisher::create(name, type, port, std::move(txt));
    // The handler is set before start(), so the first state change already finds it.
    publisher->setStateHandler([stateHandler = std::move(stateHandler)](DnssdPublisher::State state, const std::string&,
                                                                        const std::optional<Error>& error) {
        switch (state) {
            case DnssdPublisher::State::registering: return stateHandler("registering");
            case DnssdPublisher::State::established: return stateHandler("ready");
            case DnssdPublisher::State::failed:
                return stateHandler("failed(" + (error ? error->description() : std::string("-")) + ")");
        }
    });
    publisher->start(std::move(queue));
    // The returned function shares ownership of the publisher: keeping it keeps the publisher
    // alive, and calling it takes the advert down.
    return [publisher] { publisher->cancel(); };
}

// The channels hold their user-interaction provider strongly; this one holds the service
// weakly, so a channel never keeps the service alive.
class WeakInteractionProvider final : public UserInteractionProvider {
public:
    explicit WeakInteractionProvider(std::weak_ptr<Service> service) : service_(std::move(service)) {}

    std::optional<Error> show(const std::string& pin, const std::optional<std::string>& sendingHost,
                              const std::shared_ptr<ControlChannelConnection>& connection) override {
        if (auto s = service_.lock()) return s->show(pin, sendingHost, connection);
        // With the service gone nobody could display the pin, so the device is turned down. An
        // error from show() means refusal and an empty result means the pin is on display.
        return TandrelError::deviceRejectedPairing();
    }
    // Nothing to do here: the pin is displayed by the clients, which learn of its end from the
    // success or failure event.
    void hidePin(const std::shared_ptr<ControlChannelConnection>&) override {}
    void collectConsentForPinlessPairing(const std::optional<std::string>& hostName,
                                         const std::optional<PlistValue::Dictionary>& hostPairingOptions,
                                         const std::optional<Bytes>& hostChallenge,
                                         std::function<void(PairingConsentCollectionOutcome)> completion) override {
        if (auto s = service_.lock())
            return s->collectConsentForPinlessPairing(hostName, hostPairingOptions, hostChallenge, std::move(completion));
        // The completion is moved into the service's call only on the branch above, so it is still
        // intact here and the asking channel gets its answer either way.
        completion(PairingConsentCollectionOutcome::rejected{TandrelError::deviceRejectedPairing()});
    }
    void cancelConsentCollection() override {
        if (auto s = service_.lock()) s->cancelConsentCollection();
    }
    bool shouldUseOSProvidedPinUI() const override { return false; }

private:
    const std::weak_ptr<Service> service_;
};

// What the channels tell the remote device about this host. A host without a model (no DMI
// in a container or on many boards) would otherwise fail every handshake; the advert still
// leaves its "model" out.
class ChannelHostDescription final : public DeviceProperties {
public:
    explicit ChannelHostDescription(std::shared_ptr<DeviceProperties> inner) : inner_(std::move(inner)) {}
    std::optional<Value> copyValue(std::string_view name) const override {
        auto value = inner_->copyValue(name);
        // Other names pass through untouched, and so does a model that is a string. Otherwise one
        // is made up: architecture "x86_64" gives "Linux,x86_64", and no architecture gives
        // "Linux".
        if (name != "ProductType" || (value && value->is_string())) return value;
        auto architecture = inner_->copyValue("CPUArchitecture");
        return Value("Linux" + (architecture && architecture->is_string() ? "," + architecture->get<std::string>() : ""));
    }
    bool isKernixOS(std::string_view subsystem) const override { return inner_->isKernixOS(subsystem); }

private:
    const std::shared_ptr<DeviceProperties> inner_;
};

}  // namespace

// Groups remote hosts so that one neighbour with many addresses is counted once: IPv4 by its first
// three bytes, IPv6 by its first eight. An IPv4 host whose last byte is 57 is counted under the
// same address ending in 0, with "/24" appended.
std::string Service::networkOf(const NetHost& host) {
    std::optional<IPv4Address> v4;
    if (const auto* a = host.ipv4()) v4 = *a;
    if (const auto* a = host.ipv6()) {
        static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // A listener on the IPv6 wildcard can see IPv4 peers as mapped addresses. Their first
        // eight bytes are zero, so without this test they would all fall into one /64; they are
        // counted as IPv4 instead.
        if (!std::equal(kMapped.begin(), kMapped.end(), a->bytes.begin())) {
            IPv6Address network;
            std::copy(a->bytes.begin(), a->bytes.begin() + 8, network.bytes.begin());
            // Link-local prefixes repeat on each interface, so the interface index is added to
            // keep the neighbours of two links apart.
            const bool scoped = a->isLinkLocal() && a->interfaceIndex;
            return network.text() + "/64" + (scoped ? "%" + std::to_string(*a->interfaceIndex) : std::string());
        }
        v4.emplace();
        std::copy(a->bytes.begin() + 12, a->bytes.end(), v4->bytes.begin());
    }
    // A host with neither kind of address, such as a name, forms a network of its own.
    if (!v4) return host.description();
    v4->bytes[3] = 0;
    return v4->text() + "/24";
}

std::string Service::State::description() const {
    if (auto g = as<generatingAuthTag>()) return "generatingAuthTag(pairingSessionID: " + g->pairingSessionID + ")";
    if (auto e = as<enabled>()) return "enabled(listener: " + e->listener->description() + ")";
    if (as<disabled>()) return "disabled";
    return "shutdown";
}

std::shared_ptr<Service> Service::create(std::shared_ptr<PairingDataStorageProvider> pairingManager, QueuePtr queue) {
    return create(std::move(pairingManager), std::move(queue), Environment{});
}

std::shared_ptr<Service> Service::create(std::shared_ptr<PairingDataStorageProvider> pairingManager, QueuePtr queue,
                                         Environment environment) {
    // The service has to be owned by a shared_ptr, because its callbacks are built on
    // weak_from_this().
    return std::make_shared<Service>(Private(), std::move(pairingManager), std::move(queue), std::move(environment));
}

Service::DeviceInitiatedPairingHostService(Private, std::shared_ptr<PairingDataStorageProvider> pairingManager,
                                           QueuePtr queue, Environment environment)
    : log(kLogSubsystem, "deviceinitiatedpairinghostservice"),
      _queue(std::move(queue)),
      _pairingManager(std::move(pairingManager)),
      environment_([&] {
          // Defaults are filled in before the move, so the rest of the service can use both
          // members without testing them. The initializers that follow read environment_, which
          // therefore has to be declared ahead of them.
          if (!environment.publishAdvert) environment.publishAdvert = publishThroughAvahi;
          if (!environment.hostProperties) environment.hostProperties = DeviceProperties::host();
          return std::move(environment);
      }()),
      channelHostDescription_(std::make_shared<ChannelHostDescription>(environment_.hostProperties)),
      refusedLog_(environment_.peerLog),
      channelLog_([&] {
          auto options = environment_.peerLog;
          // Channels whose lines are logged per episode are as many as one address may hold open,
          // so a well-behaved device is logged in full.
          options.perEpisode = environment_.maxChannelsPerAddress;
          return options;
      }()) {}

Service::~DeviceInitiatedPairingHostService() {
    if (auto e = _state.as<State::enabled>()) {
        e->listener->tcp_->cancel();
        if (e->listener->withdraw_) e->listener->withdraw_();
    }
    // The channels' invalidation handlers can no longer lock the service at this point, so none of
    // them erases from the set while the loop walks it.
    for (const auto& channel : controlChannelConnections) channel->invalidate(ControlChannelConnection::InvalidationReason::serviceShutdown{});
}

// --- beaconing clients -------------------------------------------------------------------------

EmptyResponse Service::configureWirelessPairingSession(const CreateDeviceInitiatedPairingBeaconingSessionRequest& request) {
    _queue->assertOnQueueHierarchy();
    if (!request.endpoint.isValid()) throw describedAs(TandrelError::invalidInput(), "The side channel endpoint is not valid");
    // A connection to a listener that is gone fails only later, so its first send may pass or
    // not: a side channel already closed fails the request every time.
    pollfd side{request.endpoint.fd()->get(), POLLOUT, 0};
    // The zero timeout makes this a check that does not wait. Hang-up and error are reported by
    // poll without being asked for; if poll returns 0 or fails, the request goes on and the send
    // below decides.
    if (::poll(&side, 1, 0) == 1 && (side.revents & (POLLHUP | POLLERR)))
        throw ipcError(IpcErrorCode::connectionInvalid, "The listener is gone");
    auto peer = SystemWispConnection::connect(request.endpoint, _queue);
    // The set is what holds the session after this method returns. The event handler captures the
    // connection weakly, so that the connection does not own itself.
    _wirelessPairingPeers.insert(peer);
    std::weak_ptr<Service> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    peer->setEventHandler([weakSelf, weakPeer](Result<IpcMessage> event) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (self && p) self->sessionPeerEvent(event, p);
    });
    peer->activate();
    // The empty event is a probe: it shows whether the client can be reached before any listening
    // starts on its behalf.
    if (auto sent = sendEvent(*peer, Event(Event::empty{})); !sent) {
        // The request fails whole: no session is left behind for a client that is gone.
        _wirelessPairingPeers.erase(peer);
        peer->cancel();
        throw sent.error();
    }
    // Comes after the probe, so a client that could not be reached never starts the listener.
    updateListeningState();
    log.debug("Configured wireless pairing session for %s", peer->description());
    return {};
}

void Service::sessionPeerEvent(const Result<IpcMessage>& event, const std::shared_ptr<WispConnection>& peer) {
    if (!event) {
        // A client ends its session by going away: no error of anybody's.
        if (isIpcError(event.error(), IpcErrorCode::connectionInterrupted) || isIpcError(event.error(), IpcErrorCode::connectionInvalid))
            log.info("Received error from wireless pairing session peer: %s", event.error().description());
        else
            log.error("Received error from wireless pairing session peer: %s", event.error().description());
        // The caller holds its own reference to the peer, so it survives being erased here. If it
        // was the last session, the update below stops listening.
        _wirelessPairingPeers.erase(peer);
        updateListeningState();
        return;
    }
    // A client has nothing to send on this connection; a message is logged and the session stays.
    log.error("Received unexpected message from wireless pairing session peer: %s", event.value().type);
}

void Service::sendToPeers(const Event& event) {
    for (const auto& peer : _wirelessPairingPeers) {
        // A failed send does not stop the loop, and the peer stays in the set: its removal belongs
        // to the connection's error event, which would otherwise change the set under this loop.
        if (auto sent = sendEvent(*peer, event); !sent) {
            log.fault("Failed to encode CodableDeviceInitiatedPairingBeaconingSessionEvent and send to peer due to error: "
                      "%{public}s",
                      sent.error().description());
        }
    }
}

// --- advert ------------------------------------------------------------------------------------

void Service::updateListeningState() {
    // The set of sessions alone decides, so this can be called after each change: starting while
    // already started returns early, and stopping while stopped finds nothing to close.
    if (_wirelessPairingPeers.empty()) stopListening();
    else startListening();
}

void Service::startListening() {
    log.info("Starting listening for network pairing");
    // Any state but disabled returns here. A second client joins the running advert or the tag
    // generation under way, and after shutdown nothing starts again.
    if (!_state.as<State::disabled>()) {
        log.info("Network pairing service is already started");
        return;
    }
    std::string sessionID = randomUuidText();
    // Set before the request, since the result may be delivered before the call below returns. The
    // session ID in the state lets authTagGenerated() tell this round's result from an earlier
    // one.
    _state.value = State::generatingAuthTag{sessionID};
    Bytes sessionBytes = bytesOf(sessionID);
    std::weak_ptr<Service> weakSelf = weak_from_this();
    QueuePtr queue = _queue;
    _pairingManager->generateAuthTagCreatingSelfIdentityIfRequired(
        sessionBytes, [weakSelf, queue, sessionBytes](Result<Bytes> result) {
            auto deliver = [weakSelf, sessionBytes, result = std::move(result)] {
                if (auto self = weakSelf.lock()) self->authTagGenerated(result, sessionBytes);
            };
            // The result may arrive on any queue. It is handled at once when already on the
            // service's queue and is posted there otherwise, so the state is not touched from
            // elsewhere.
            if (queue->isCurrent()) deliver();
            else queue->async(std::move(deliver));
        });
}

DnssdTxtRecord Service::makeTxtRecord(const std::string& pairingSessionID, const Bytes& authTag) const {
    std::vector<DnssdTxtRecord::Entry> entries{{NetworkPairingKeys::identifier, pairingSessionID},
                                               {NetworkPairingKeys::authTag, base64Encoded(authTag)}};
    const auto& properties = environment_.hostProperties;
    // A property that is missing or not a string leaves its key out of the record; it is not
    // advertised empty.
    for (auto [key, property] : {std::pair{NetworkPairingKeys::model, "ProductType"},
                                 std::pair{NetworkPairingKeys::name, "UserAssignedDeviceName"}}) {
        auto value = properties->copyValue(property);
        if (value && value->is_string()) entries.push_back({key, value->get<std::string>()});
    }
    entries.push_back({NetworkPairingKeys::flags, DnssdAdvertFlags::onDemand.txtValue()});
    entries.push_back({NetworkPairingKeys::wireProtocolVersion, ControlChannelConnectionWireProtocolVersion::current()->description()});
    entries.push_back({NetworkPairingKeys::minimumSupportedWireProtocolVersion,
                       ControlChannelConnectionWireProtocolVersion::minimumSupportedForWirelessPairing()->description()});
    return DnssdTxtRecord(std::move(entries));
}

void Service::authTagGenerated(Result<Bytes> result, const Bytes& sessionID) {
    const auto* generating = _state.as<State::generatingAuthTag>();
    // Happens when the last client leaves while the tag is being made: stopListening() has set the
    // state to disabled, and the late tag must not open a listener.
    if (!generating) {
        log.log("NetworkPairingService finished auth tag generation, but current state (%{public}s) is not valid to use the data",
                _state.description());
        return;
    }
    // Happens when the last client left and a new one came before the old tag arrived. The new
    // round has its own session ID, and an advert pairing that ID with the old tag would not
    // match.
    if (bytesOf(generating->pairingSessionID) != sessionID) {
        log.log("NetworkPairingService finished auth tag generation, but we now are awaiting auth tag generation for a "
                "different pairing session");
        return;
    }
    if (!result) {
        log.error("Unable to start network pairing service. Failed to generate auth tag with error: %{public}s",
                  result.error().description());
        // Not stuck in generatingAuthTag: the next registration tries again.
        _state.value = State::disabled{};
        return;
    }
    // Copied out, because assigning the enabled state below destroys the object that generating
    // points to.
    const std::string pairingSessionID = generating->pairingSessionID;
    DnssdTxtRecord txt = makeTxtRecord(pairingSessionID, result.value());
    // Port 0 lets the system pick a free port; the advert below publishes the one the listener
    // reports.
    auto tcp = NetListener::create(environment_.listenOn.value_or(NetHostPort{NetHost::fromText("::"), 0}), NetParameters{});
    if (!tcp) {
        log.error("Unable to start network pairing service. Failed to create listener with error: %{public}s",
                  tcp.error().description());
        _state.value = State::disabled{};
        return;
    }
    auto listener = std::make_shared<Listener>(tcp.value(), pairingSessionID, txt);
    // Becomes enabled before the listener starts, so the first connection is not turned away as
    // coming from a replaced listener.
    _state.value = State::enabled{listener};

    std::weak_ptr<Service> weakSelf = weak_from_this();
    // The callback is stored by the listener's own TCP object, so a strong capture would make the
    // listener keep itself alive.
    std::weak_ptr<Listener> weakListener = listener;
    listener->tcp_->start(_queue, [weakSelf, weakListener](std::shared_ptr<NetConnection> connection) {
        auto self = weakSelf.lock();
        auto l = weakListener.lock();
        if (self && l) self->listenerNewConnection(std::move(connection), l);
        else connection->cancel();
    });
    // Published after the listener has started, so a device that reacts to the advert at once
    // finds the port open.
    listener->withdraw_ = environment_.publishAdvert(
        pairingSessionID, std::string(rawValue(DnssdService::pairableHost)), listener->port(), txt, _queue,
        [weakSelf](const std::string& state) {
            if (auto self = weakSelf.lock()) self->listenerStateChanged(state);
        });
    log.info("Started listening for network pairing with listener %s, session ID: %s", listener->description(),
             pairingSessionID);
}

void Service::listenerStateChanged(const std::string& state) {
    // The advert's state is only logged; a failed advert leaves the listener and its channels as
    // they are.
    log.info("Manual pairing dnssd listener state changed: %{public}s", state);
}

void Service::stopListening() {
    if (auto e = _state.as<State::enabled>()) {
        e->listener->tcp_->cancel();
        if (e->listener->withdraw_) e->listener->withdraw_();
    }
    // Changed before the channels are closed, so whatever their closing sets off already finds the
    // service disabled.
    _state.value = State::disabled{};
    // Takes one channel at a time instead of iterating, because invalidating a channel can run
    // channelInvalidated(), which erases from the same set. The channel has left both containers
    // by then, so that call finds nothing to remove, and a deadline that still fires returns
    // early.
    while (!controlChannelConnections.empty()) {
        auto channel = *controlChannelConnections.begin();
        controlChannelConnections.erase(controlChannelConnections.begin());
        deadlines_.erase(channel);
        logPeerCount();
        channel->invalidate(ControlChannelConnection::InvalidationReason::serviceShutdown{});
    }
    logPeerCount();
}

// --- channels ----------------------------------------------------------------------------------

void Service::listenerNewConnection(std::shared_ptr<NetConnection> connection, const std::shared_ptr<Listener>& listener) {
    const auto* enabled = _state.as<State::enabled>();
    // Compares the listener itself, not just the state: a connection queued before a stop and
    // restart would otherwise enter under the new session.
    if (enabled && enabled->listener == listener) return acceptConnection(std::move(connection));
    log.error("Received connection from listener that has since been replaced");
    connection->cancel();
}

void Service::acceptConnection(std::shared_ptr<NetConnection> connection) {
    const auto* remote = connection->endpoint().hostPort();
    // An endpoint without host and port gives an empty address and network, so such connections
    // share one limit and one count.
    const std::string address = remote ? remote->host.description() : std::string();
    if (!_state.as<State::enabled>()) {
        refusedLog_.log(log, address, "Rejecting TCP control pairing channel connection as service is no longer enabled");
        connection->cancel();
        return;
    }
    const std::string network = remote ? networkOf(remote->host) : std::string();
    const auto now = std::chrono::steady_clock::now();
    // Taken before this connection is counted, so a network seen for the first time has rank 0. A
    // refused connection returns before countConnection() and does not raise the rank.
    const std::size_t rank = recentConnections(network, now);
    // Counted from the open channels' own records, so an address gets its places back as soon as
    // its channels are gone.
    const auto ofAddress = static_cast<std::size_t>(std::count_if(
        deadlines_.begin(), deadlines_.end(), [&](const auto& open) { return open.second.address == address; }));
    const bool addressFull = ofAddress >= environment_.maxChannelsPerAddress;
    // Two limits apply. When the address is full, only one of its own channels may give way, so it
    // cannot gain places at the cost of others; when just the total is full, any address is
    // considered.
    if (addressFull || controlChannelConnections.size() >= environment_.maxChannels) {
        // Refusing the newcomer would let whoever holds the slots keep them: it takes the place
        // of a channel that has not begun pair-setup instead, so a device that begins promptly
        // gets through.
        auto room = channelToMakeRoom(address, rank, addressFull, now);
        if (!room) {
            refusedLog_.log(log, network,
                            "Rejecting TCP control pairing channel connection from %{private}s: %ld channels are open "
                            "and none of them can make room",
                            address, static_cast<long>(addressFull ? ofAddress : controlChannelConnections.size()));
            connection->cancel();
            return;
        }
        // The network is read here because the entry is erased next; room is an owning pointer and
        // keeps the channel alive past both erasures.
        refusedLog_.log(log, deadlines_.at(room).network,
                        "Closing pairing channel %{public}s to make room for a new connection: it has not begun pair-setup",
                        room->id());
        controlChannelConnections.erase(room);
        deadlines_.erase(room);
        // Invalidated after it left the containers, so its invalidation handler finds nothing more
        // to remove and the freed place is already visible.
        room->invalidateWithInternalError(
            Error(posixError(ECONNABORTED).domain(), ECONNABORTED, "The channel was closed to make room for a new connection"));
    }
    countConnection(network, now);
    ControlChannelConnection::Options options(ControlChannelConnectionDeviceOptions(true, false, false, false, false));
    auto transport = NetworkConnectionControlChannelTransport::create(std::move(connection), nullptr, nullptr);
    auto channel = ControlChannelConnection::create(transport, _queue, options,
                                                    ControlChannelConnection::defaultMaxReconnectionAttempts(),
                                                    _pairingManager, nullptr);
    // A neighbour that keeps opening channels would fill the log with their lines: a
    // network's first few of an episode log theirs, the rest log nothing.
    if (auto unlogged = channelLog_.admit(network); !unlogged) {
        // Transport and channel write lines of their own, so both are muted.
        transport->setLogMuted(true);
        channel->setLogMuted(true);
    } else if (*unlogged > 0) {
        log.info("Pairing channel %{public}s from %{private}s: the %zu channels of its network before it logged nothing",
                 channel->id(), address, *unlogged);
    }
    std::weak_ptr<Service> weakSelf = weak_from_this();
    std::weak_ptr<ControlChannelConnection> weakChannel = channel;
    channel->setUserInteractionProvider(std::make_shared<WeakInteractionProvider>(weakSelf));
    channel->setDeviceProperties(channelHostDescription_);
    // Weak on both sides: the channel stores this handler, and a strong reference to itself would
    // keep it from being released.
    channel->setServerPairSetupOutcomeHandler([weakSelf, weakChannel](const controlchannel::PairingOutcome& outcome) {
        auto self = weakSelf.lock();
        auto c = weakChannel.lock();
        if (self && c) self->pairingOutcomeReceived(outcome, c);
    });
    controlChannelConnections.insert(channel);
    logPeerCount();
    channel->setInvalidationHandler([weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto c = weakChannel.lock();
        if (self && c) self->channelInvalidated(c);
    });
    // This record drives the limits, the choice of a channel to close and both timers. The arrival
    // number gives a strict order even for channels opened at the same clock reading.
    Open& open = deadlines_[channel];
    open.address = address;
    open.network = network;
    open.opened = now;
    open.arrival = ++arrivals_;
    // This timer ends the channel however far it has got, while the one below spares a channel
    // that has begun pair-setup. The first bounds the whole pairing, the second an idle
    // connection.
    open.deadline = _queue->after(environment_.pairSetupDeadline, [weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto c = weakChannel.lock();
        if (self && c) self->pairSetupDeadlinePassed(c);
    });
    open.startDeadline = _queue->after(environment_.pairSetupStartDeadline, [weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto c = weakChannel.lock();
        if (self && c) self->pairSetupStartDeadlinePassed(c);
    });
    // Started last, once the handlers, the record and the timers are in place, so that no early
    // event is missed.
    channel->start();
}

void Service::channelInvalidated(const std::shared_ptr<ControlChannelConnection>& channel) {
    controlChannelConnections.erase(channel);
    // The entry may be gone already, when stopListening() or a newcomer removed the channel first.
    // Otherwise both timers are cancelled with it.
    if (auto d = deadlines_.find(channel); d != deadlines_.end()) {
        d->second.deadline->cancel();
        d->second.startDeadline->cancel();
        deadlines_.erase(d);
    }
    logPeerCount();
    // A channel can end without reporting its pair-setup (the peer cancelled it first): the
    // slot must not stay taken by a channel that is gone.
    if (currentlyPairingDeviceConnection == channel) {
        // Goes through the usual outcome path, which frees the slot and tells the clients. A
        // channel that had reported its result no longer holds the slot, so the clients do not
        // hear of it twice.
        pairingOutcomeReceived(controlchannel::PairingOutcome::failure{describedAs(TandrelError::pairingFailed(),
                                                                   "The device's connection ended during pairing")},
                               channel);
    }
}

void Service::pairSetupDeadlinePassed(const std::shared_ptr<ControlChannelConnection>& channel) {
    auto open = deadlines_.find(channel);
    // The timer may fire after the channel was taken out, so both containers are checked before
    // the entry is used.
    if (!controlChannelConnections.count(channel) || open == deadlines_.end()) return;
    refusedLog_.log(log, open->second.network, "Closing pairing channel %{public}s: it is open longer than the pairing deadline",
                    channel->id());
    // The containers are not touched here; the channel's invalidation handler does that through
    // channelInvalidated().
    channel->invalidateWithInternalError(
        Error(posixError(ETIMEDOUT).domain(), ETIMEDOUT, "The device did not finish pairing in time"));
}

bool Service::hasBegunPairSetup(const std::shared_ptr<ControlChannelConnection>& channel) const {
    using S = ControlChannelConnection::State;
    const auto& state = channel->state();
    // Holding the pin slot counts, as does any state from preparing the session up to
    // authenticated, so a finished pairing is not mistaken for an idle channel either.
    return currentlyPairingDeviceConnection == channel || state.pairSetupHandler() || state.is<S::preparingPairingSession>() ||
           state.is<S::deviceRequestUserPairingConsentInProgress>() || state.is<S::verifyManualPairingInProgress>() ||
           state.is<S::authenticated>();
}

void Service::pairSetupStartDeadlinePassed(const std::shared_ptr<ControlChannelConnection>& channel) {
    auto open = deadlines_.find(channel);
    if (!controlChannelConnections.count(channel) || open == deadlines_.end()) return;
    // The timer is not cancelled when pair-setup begins, so this is where a channel that made it
    // in time is spared.
    if (hasBegunPairSetup(channel)) return;
    refusedLog_.log(log, open->second.network, "Closing pairing channel %{public}s: pair-setup did not begin in time",
                    channel->id());
    channel->invalidateWithInternalError(
        Error(posixError(ETIMEDOUT).domain(), ETIMEDOUT, "The device did not begin pairing in time"));
}

// Counts connections per network in two adjoining windows of 60 seconds, which needs two numbers
// and no list of times. With the window begun at 0 and 5 counted, a connection at 70 moves the 5
// to previous, starts a window at 60 and counts 1. One at 130 instead finds both windows over and
// starts afresh at 130.
void Service::countConnection(const std::string& network, std::chrono::steady_clock::time_point now) {
    auto found = recent_.find(network);
    if (found == recent_.end()) {
        if (recent_.size() >= kMaxRecentNetworks) {
            // Entries this old count as 0 in recentConnections() anyway, so dropping them changes
            // no rank.
            std::erase_if(recent_, [&](const auto& entry) { return now - entry.second.windowStart >= 2 * kRecentWindow; });
        }
        if (recent_.size() >= kMaxRecentNetworks) {
            // If that was not enough, networks without an open channel go too. Those with one
            // stay, because channelToMakeRoom() ranks open channels by their count.
            std::erase_if(recent_, [&](const auto& entry) {
                return std::none_of(deadlines_.begin(), deadlines_.end(),
                                    [&](const auto& open) { return open.second.network == entry.first; });
            });
        }
        // Starts at zero; the increment at the end makes the first connection count as 1.
        found = recent_.emplace(network, Recent{now, 0, 0}).first;
    }
    Recent& r = found->second;
    if (const auto age = now - r.windowStart; age >= kRecentWindow) {
        const bool adjacent = age < 2 * kRecentWindow;
        r.previous = adjacent ? r.current : 0;
        r.current = 0;
        // Moves by exactly one window, so the windows stay adjoining and the previous count keeps
        // its meaning.
        r.windowStart = adjacent ? r.windowStart + kRecentWindow : now;
    }
    ++r.current;
}

std::size_t Service::recentConnections(const std::string& network, std::chrono::steady_clock::time_point now) const {
    auto found = recent_.find(network);
    if (found == recent_.end()) return 0;
    const auto age = now - found->second.windowStart;
    // Reads without moving the window but gives what a moved one would: at an age of 70 seconds
    // the current count has become the previous one, and the older count has dropped out.
    if (age < kRecentWindow) return found->second.current + found->second.previous;
    return age < 2 * kRecentWindow ? found->second.current : 0;
}

std::shared_ptr<ControlChannelConnection> Service::channelToMakeRoom(const std::string& address, std::size_t rank,
                                                                     bool fromSameAddress,
                                                                     std::chrono::steady_clock::time_point now) const {
    // The oldest idle channel of the network that connects most often. A newcomer never takes
    // the place of a network that connects more seldom than its own, so a neighbour that keeps
    // reconnecting cannot push out a device that came once; of its equals only once they are
    // long idle, so that neighbour cannot keep every place young either.
    const auto inGrace = [&](const Open& open) { return now - open.opened < environment_.pairSetupStartGrace; };
    // A device opens a channel or two: a network's first ones in their grace keep it against
    // newcomers that connect more seldom, the rest of a crowd opened at once do not.
    const auto keepsGrace = [&](const Open& open) {
        // Counts the network's earlier channels that are still in their grace. With a limit of 2
        // per address, the first two keep their grace and a third opened in the same moment does
        // not.
        return static_cast<std::size_t>(std::count_if(deadlines_.begin(), deadlines_.end(), [&](const auto& other) {
                   return other.second.network == open.network && inGrace(other.second) && other.second.arrival < open.arrival;
               })) < environment_.maxChannelsPerAddress;
    };
    std::shared_ptr<ControlChannelConnection> chosen;
    std::size_t chosenRank = 0;
    std::uint64_t chosenArrival = 0;
    for (const auto& [channel, open] : deadlines_) {
        // When the address is at its own limit, closing another address's channel would not help,
        // so only its own are looked at.
        if (fromSameAddress && open.address != address) continue;
        // A pairing under way is never given up for a newcomer, whatever its network's rank.
        if (hasBegunPairSetup(channel)) continue;
        const std::size_t r = recentConnections(open.network, now);
        // A newcomer of rank 3 cannot displace a channel whose network counts 2, but may displace
        // one whose network counts 3 or more, subject to the grace below.
        if (r < rank) continue;
        // For equal rank the longer wait applies to each channel, with no exception for a crowd.
        // For a busier network the start grace applies, and only to its first few channels.
        if (r == rank ? now - open.opened < environment_.equalRankGrace : inGrace(open) && keepsGrace(open)) continue;
        // The highest count wins, then the earliest arrival. Of candidates with counts 4, 7 and 7
        // and arrivals 1, 5 and 3, the one with arrival 3 is chosen, even though arrival 1 is
        // older.
        if (!chosen || r > chosenRank || (r == chosenRank && open.arrival < chosenArrival)) {
            chosen = channel;
            chosenRank = r;
            chosenArrival = open.arrival;
        }
    }
    // Null when no channel qualifies; acceptConnection() then refuses the newcomer.
    return chosen;
}

void Service::logPeerCount() {
    // Devices come and go as they like: one line per episode, which tells how many it stands for.
    if (!Logger::isEnabled(LogLevel::info)) return;
    // Asked only after the level check, so lines nobody would see do not use up the episode's
    // allowance.
    auto suppressed = peerCountLog_.admit("count");
    if (!suppressed) return;
    const auto count = static_cast<long>(controlChannelConnections.size());
    if (*suppressed == 0) return log.info("Network pairing peers updated. Total count: %ld", count);
    log.info("Network pairing peers updated. Total count: %ld (%zu similar lines suppressed)", count, *suppressed);
}

// --- pairing -----------------------------------------------------------------------------------

std::optional<Error> Service::show(const std::string& pin, const std::optional<std::string>& sendingHost,
                                   const std::shared_ptr<ControlChannelConnection>& connection) {
    _queue->assertOnQueueHierarchy();
    // There is one slot for the pin, so a second device is refused while it is held.
    // pairingOutcomeReceived() frees it.
    if (currentlyPairingDeviceConnection)
        return describedAs(TandrelError::deviceRejectedPairing(), "Another device is currently being paired");
    // Taken before the clients are told, and it also marks the channel as having begun pair-setup,
    // so it cannot be closed to make room.
    currentlyPairingDeviceConnection = connection;
    sendToPeers(Event(Event::show{pin, sendingHost}));
    return std::nullopt;
}

void Service::pairingOutcomeReceived(const controlchannel::PairingOutcome& outcome, const std::shared_ptr<ControlChannelConnection>& channel) {
    // Results from a channel that does not hold the slot are ignored. That covers a device refused
    // by show() and a second result from one already settled, so neither can end another device's
    // pairing.
    if (!currentlyPairingDeviceConnection || currentlyPairingDeviceConnection != channel) {
        defaultLog().info("Received pairing outcome from connection %{public}s, but currently pairing connection is %{public}s",
                          channel->id(),
                          currentlyPairingDeviceConnection ? currentlyPairingDeviceConnection->id() : std::string("nil"));
        return;
    }
    std::optional<Event> event;
    if (outcome.as<controlchannel::PairingOutcome::success>()) event.emplace(Event::success{});
    else if (auto f = outcome.as<controlchannel::PairingOutcome::failure>()) event.emplace(Event::failure{f->_0});
    // A challenge or a wait for consent is not the end of the pairing: the slot stays taken and
    // the clients are told nothing.
    if (!event) return;
    // Freed before the clients hear of it, so the next device can already be shown when they
    // react.
    currentlyPairingDeviceConnection.reset();
    sendToPeers(*event);
}

void Service::collectConsentForPinlessPairing(const std::optional<std::string>&, const std::optional<PlistValue::Dictionary>&,
                                              const std::optional<Bytes>&,
                                              std::function<void(PairingConsentCollectionOutcome)> completion) {
    // Refused rather than fatal: whatever a peer manages to ask must not stop the daemon.
    log.error("Unsupported");
    // The refusal is posted instead of being called from here, so the channel is not re-entered
    // while it is still making this request.
    _queue->async([completion = std::move(completion)] {
        completion(PairingConsentCollectionOutcome::rejected{TandrelError::unimplemented("Unsupported")});
    });
}

// Consent requests are refused as they come in, so there is never a collection under way to
// cancel.
void Service::cancelConsentCollection() { log.error("Unsupported"); }

}  // namespace tandrel
