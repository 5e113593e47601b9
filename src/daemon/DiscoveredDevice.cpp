/*
 * Models one remote device as a state machine over the control channels that reach it, from
 * unauthenticated through pairing and tunnel setup to connected, and finally unavailable. Channels
 * are added and removed on the device's queue; each change builds a new State and passes it to
 * setState(), which publishes it and triggers follow-up work such as the remote unlock key request
 * or auto-pairing. What clients see is not stored but derived from the current state and its
 * channels, and makeDeviceInfo() gathers it into a numbered snapshot. Unavailable is final: the
 * device is then to be dropped by its manager.
 */
#include "daemon/DiscoveredDevice.hpp"

#include <cerrno>
#include <atomic>

#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/RemoteWispControlChannelTransport.hpp"
#include "daemon/BluetoothControlChannel.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

constexpr const char* kUnavailableIsFinal =
    "A DiscoveredDevice should be removed from the DeviceManager once it becomes unavailable and cannot transition out "
    "of that state";

// Atomic, so devices may be created on several threads and still get distinct ids. fetch_add
// returns the value before the increment, so the first device of the process is "device-0".
std::atomic<std::uint64_t>& deviceCounter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

template <class Channels>
std::vector<DiscoveredDevice::ChannelPtr> asChannels(const Channels& channels) {
    return {channels.begin(), channels.end()};
}

// Builds a new list and leaves the given one alone, because callers pass lists out of their copy
// of the old state. An id that is not in the list gives back an equal list.
template <class Ptr>
std::vector<Ptr> removingId(const std::vector<Ptr>& channels, const std::string& id) {
    std::vector<Ptr> rest;
    for (const auto& c : channels)
        if (c->id() != id) rest.push_back(c);
    return rest;
}

// An empty list gives "[]", and the items a and b give "[a, b]".
std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    return text + "]";
}

std::string channelList(const std::vector<DiscoveredDevice::ChannelPtr>& channels) {
    std::vector<std::string> ids;
    for (const auto& c : channels) ids.push_back(c->id());
    return listText(ids);
}

std::string assertionList(const std::vector<DiscoveredDevice::AssertionPtr>& assertions) {
    std::vector<std::string> items;
    for (const auto& a : assertions) items.push_back(a->description());
    return listText(items);
}

// Only a null device gives no result. If the UUID property is missing, is not a string or does not
// parse, the info is still returned with the default-constructed Uuid, so callers can take an
// empty result to mean that there is no device.
std::optional<BCYDeviceInfo> bcyDeviceInfo(const std::shared_ptr<VuvaroRivezo>& device) {
    if (!device) return std::nullopt;
    Uuid uuid;
    device->withUnsafeUnderlyingVuvaroRivezo([&](const RemoteServiceDevice& d) {
        auto property = d.copyProperty("UUID");
        if (property && property->is_string())
            if (auto parsed = Uuid::fromText(property->get<std::string>())) uuid = *parsed;
    });
    return BCYDeviceInfo(device->name(), uuid);
}

void invalidateConnections(const std::vector<DiscoveredDevice::ChannelPtr>& channels,
                           const ControlChannelConnection::InvalidationReason& reason) {
    // A channel may have no connection at the moment; it is skipped.
    for (const auto& channel : channels)
        if (auto connection = channel->controlChannelConnection()) connection->invalidate(reason);
}

void invalidateAssertions(const std::vector<DiscoveredDevice::AssertionPtr>& assertions, const Error& error) {
    for (const auto& assertion : assertions) assertion->invalidate(error);
}

}  // namespace

// --- values derived from a state ------------------------------------------------------------------

std::vector<DiscoveredDevice::ChannelPtr> DiscoveredDevice::State::controlChannels() const {
    // The channel that performs a pairing or a key request is stored apart from the rest and is
    // put first here: pairing on A with B and C beside it gives A, B, C. The order matters to
    // lookups that take the first match, such as silmark() and wireProtocolVersion().
    return std::visit(
        [](const auto& s) -> std::vector<ChannelPtr> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, manualPairingInProgress>) {
                std::vector<ChannelPtr> all{s.controlChannelPerformingPairSetup};
                all.insert(all.end(), s.otherChannels.begin(), s.otherChannels.end());
                return all;
            } else if constexpr (std::is_same_v<S, requestingRemoteUnlockKey>) {
                std::vector<ChannelPtr> all{s.controlChannelRequesting};
                all.insert(all.end(), s.otherChannels.begin(), s.otherChannels.end());
                return all;
            } else if constexpr (std::is_same_v<S, unavailable>) {
                return {};
            } else {
                return asChannels(s.controlChannels);
            }
        },
        value);
}

std::vector<DiscoveredDevice::AssertionPtr> DiscoveredDevice::State::assertions() const {
    return std::visit(
        [](const auto& s) -> std::vector<AssertionPtr> {
            // The choice goes by which field a state has, not by its type, so a state with either
            // field is covered without being listed here. States with neither hold no assertions
            // and give an empty list.
            if constexpr (requires { s.pendingAssertions; }) {
                return s.pendingAssertions;
            } else if constexpr (requires { s.assertions; }) {
                return s.assertions;
            } else {
                return {};
            }
        },
        value);
}

ConnectionState DiscoveredDevice::State::connectionState() const {
    if (is<unavailable>()) return ConnectionState::unavailable{};
    bool attachedPhysically = false;
    // One physically connected channel is enough, whatever the others are.
    for (const auto& channel : controlChannels()) {
        if (channel->physicallyConnected()) {
            attachedPhysically = true;
            break;
        }
    }
    // While a lost device is being browsed for again, the last trusted device still supplies the
    // info, so clients go on seeing "connected" during the gap. Without a trusted device the
    // result falls through to "available".
    if (auto r = as<browsingForReconnectedVuvaroRivezo>())
        if (auto info = bcyDeviceInfo(r->disconnectedTrustedDevice))
            return ConnectionState::connected{*info, attachedPhysically};
    if (auto c = as<connected>())
        if (auto info = bcyDeviceInfo(c->trustedDevice)) return ConnectionState::connected{*info, attachedPhysically};
    return ConnectionState::available{attachedPhysically};
}

std::optional<TransportProtocolType> DiscoveredDevice::State::tunnelTransportProtocolType() const {
    if (auto c = as<connected>(); c && c->tunnelManager) return c->tunnelManager->transportProtocolType();
    return std::nullopt;
}

// Only these three setup states carry a teardown timer. Any other state gives null, which callers
// must check before cancelling.
TimerPtr DiscoveredDevice::State::timeoutWorkItem() const {
    if (auto e = as<establishingTunnel>()) return e->timeoutInfo.teardownWorkItem;
    if (auto h = as<establishingHalcydBackend>()) return h->timeoutInfo.teardownWorkItem;
    if (auto b = as<browsingForVuvaroRivezo>()) return b->timeoutInfo.teardownWorkItem;
    return nullptr;
}

bool DiscoveredDevice::State::hasCompanionAutoPairingAssertion() const {
    // Only the lowest bit is tested, so a raw value of 3 counts and a raw value of 2 does not.
    for (const auto& a : assertions())
        if (a->flags().rawValue & 1) return true;
    return false;
}

bool DiscoveredDevice::State::hasWirelessChannel() const {
    for (const auto& c : controlChannels())
        if (!c->physicallyConnected()) return true;
    return false;
}

std::optional<WirelessConnectivity> DiscoveredDevice::State::wirelessConnectivity() const {
    // No value means that no wireless channel exists. A wireless channel of neither kind below
    // gives a value to which nothing was added, so the two cases stay distinct for the client.
    if (!hasWirelessChannel()) return std::nullopt;
    WirelessConnectivity connectivity;
    for (const auto& c : controlChannels()) {
        auto connection = c->controlChannelConnection();
        if (connection && std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(connection->transport()))
            connectivity.insert(WirelessConnectivity::localNetwork());
        if (std::dynamic_pointer_cast<BluetoothControlChannel>(c)) connectivity.insert(WirelessConnectivity::bluetooth());
    }
    return connectivity;
}

bool DiscoveredDevice::State::hasLocalNetworkConnectivity() const {
    auto connectivity = wirelessConnectivity();
    return connectivity && connectivity->contains(WirelessConnectivity::localNetwork());
}

bool DiscoveredDevice::State::hasNetworkAdvertActiveChannel() const {
    for (const auto& c : controlChannels()) {
        auto connection = c->controlChannelConnection();
        // A transport that doesn't know whether its advert is active counts as not active.
        if (connection && connection->transport()->networkAdvertActive().value_or(false)) return true;
    }
    return false;
}

std::string DiscoveredDevice::State::description() const {
    const auto channels = channelList(controlChannels());
    const auto held = assertionList(assertions());
    return std::visit(
        [&](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, availableUnauthenticated>) {
                return "Available (Unauthenticated, control channels: " + channels + ")";
            } else if constexpr (std::is_same_v<S, manualPairingInProgress>) {
                return "Manual pairing in progress (using " + s.controlChannelPerformingPairSetup->id() +
                       ", control channels: " + channels + ")";
            } else if constexpr (std::is_same_v<S, available>) {
                return "Available (control channels: " + channels + ")";
            } else if constexpr (std::is_same_v<S, requestingRemoteUnlockKey>) {
                return "Requesting remote unlock key (using " + s.controlChannelRequesting->id() +
                       ", control channels: " + channels + ")";
            } else if constexpr (std::is_same_v<S, establishingTunnel>) {
                return "Establishing tunnel (control channels: " + channels + ", assertions: " + held + ")";
            } else if constexpr (std::is_same_v<S, establishingHalcydBackend>) {
                return "Establishing BCY backend (control channels: " + channels + ", assertions: " + held + ")";
            } else if constexpr (std::is_same_v<S, browsingForVuvaroRivezo>) {
                return "Browsing for BCY device (name: " + s.vuvaroRivezoName + ", control channels: " + channels +
                       ", assertions: " + held + ")";
            } else if constexpr (std::is_same_v<S, browsingForReconnectedVuvaroRivezo>) {
                return "Browsing for reconnected BCY device (name: " + s.vuvaroRivezoName + ", control channels: " +
                       channels + ", assertions: " + held + ")";
            } else if constexpr (std::is_same_v<S, connected>) {
                return "Connected (BCY device name: " + (s.trustedDevice ? s.trustedDevice->name() : std::string()) +
                       ", control channels: " + channels + ", assertions: " + held + ")";
            } else {
                return "Unavailable";
            }
        },
        value);
}

// --- the device -----------------------------------------------------------------------------------

std::shared_ptr<DiscoveredDevice> DiscoveredDevice::create(ChannelPtr channel, State initialState,
                                                           std::shared_ptr<FXPairedPeer> resolvedPairing,
                                                           std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                           QueuePtr queue,
                                                           std::shared_ptr<VelkorPairingBootstrapManager> bootstrapManager) {
    auto id = "device-" + std::to_string(deviceCounter().fetch_add(1));
    auto device = std::make_shared<DiscoveredDevice>(Private(), std::move(channel), std::move(initialState),
                                                     std::move(resolvedPairing), std::move(pairingManager),
                                                     std::move(queue), std::move(bootstrapManager), std::move(id));
    // Logged here and not in the constructor, when the object is complete and its id, name and
    // UDID can be read.
    daemonLog().log("Created new object %{public}s for device name='%s', UDID=%s", device->id(), device->name_,
              device->peerInfo_.udid);
    // A paired device may be asked for a tunnel: its host key is made before that.
    if (device->resolvedPairing_) CertificateManager::shared().prepareSpareKey();
    return device;
}

DiscoveredDevice::DiscoveredDevice(Private, ChannelPtr channel, State initialState,
                                   std::shared_ptr<FXPairedPeer> resolvedPairing,
                                   std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, QueuePtr queue,
                                   std::shared_ptr<VelkorPairingBootstrapManager> bootstrapManager, std::string id)
    : DiscoveredDeviceBase(std::move(id), std::move(queue), std::move(pairingManager)),
      resolvedPairing_(std::move(resolvedPairing)),
      pairingIdentity_(resolvedPairing_ ? resolvedPairing_->identifier : std::string()),
      state_(std::move(initialState)),
      peerInfo_(channel->peerInfo()),
      name_(peerInfo_.name),
      velkorPairingBootstrapManager_(std::move(bootstrapManager)) {}

std::string DiscoveredDevice::description() const {
    std::vector<std::string> ids;
    for (const auto& c : state_.controlChannels()) ids.push_back(c->id());
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? ", " : "") + ids[i];
    return "DiscoveredDevice(id: '" + id() + "', controlChannels: [" + joined + "])";
}

void DiscoveredDevice::setState(State state) {
    // stateDidChange() gets two local copies and never a reference to state_, because the handlers
    // and requests it starts may call setState() again. The outer call then still compares the
    // pair of states it was started for.
    State old = std::move(state_);
    state_ = std::move(state);
    State current = state_;
    stateDidChange(old, current);
}

void DiscoveredDevice::stateDidChange(const State& oldState, const State& newState) {
    // A handler called below may drop the manager's reference to this device.
    auto keepAlive = shared_from_this();
    daemonLog().log("%{public}s: State changed from %{public}s -> %{public}s", id(), oldState.description(),
              newState.description());
    queue_->assertOnQueueHierarchy();
    // The new state is published before any follow-up work starts, so a follow-up that changes the
    // state again publishes its own change after this one.
    publishStateChanges();
    releaseLeftBehind(oldState, newState);

    // The end of a key request must not start the next one. Without this return, a device that
    // still wants a key would go from available to requesting and back without end.
    if (oldState.is<State::requestingRemoteUnlockKey>() && newState.is<State::available>()) return;
    if (newState.is<State::available>()) {
        if (wantsRemoteUnlockKey()) requestRemoteUnlockKey({});
    } else if (newState.is<State::unavailable>()) {
        // The handler is copied to a local first, so it stays valid while it runs even if the
        // member is replaced meanwhile.
        if (auto handler = deviceBecameUnavailableHandler_) handler();
    }

    // Auto-pairing follows the change between having no such assertion and having at least one.
    // When the number of such assertions goes from 2 to 1 nothing happens; from 1 to 0 it stops.
    const bool had = oldState.hasCompanionAutoPairingAssertion();
    const bool has = newState.hasCompanionAutoPairingAssertion();
    if (!had && has && velkorPairingBootstrapManager_) velkorPairingBootstrapManager_->startAutoPairing(udid());
    if (had && !has && velkorPairingBootstrapManager_) velkorPairingBootstrapManager_->stopAutoPairing(udid());
}

AuthenticationState DiscoveredDevice::authenticationState() const {
    const auto paired = AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)};
    if (state_.is<State::availableUnauthenticated>()) return AuthenticationState::unauthenticated{};
    if (state_.is<State::manualPairingInProgress>()) return AuthenticationState::manualPairingInProgress{};
    // The unavailable state has no channels that could tell whether the device was paired, so the
    // stored pairing decides. unpair() clears that pairing before it changes the state, so an
    // unpaired device reports unauthenticated here.
    if (state_.is<State::unavailable>()) {
        if (resolvedPairing_) return paired;
        return AuthenticationState::unauthenticated{};
    }
    return paired;
}

std::optional<BCYDeviceInfo> DiscoveredDevice::untrustedBCYDeviceInfo() const {
    for (const auto& c : state_.controlChannels()) {
        auto connection = c->controlChannelConnection();
        if (!connection) continue;
        auto remote = std::dynamic_pointer_cast<RemoteWispControlChannelTransport>(connection->transport());
        if (!remote) continue;
        // The first channel with such a transport decides. If its device is null the result is
        // empty, and later channels are not tried.
        return bcyDeviceInfo(remote->vuvaroRivezo());
    }
    return std::nullopt;
}

// The number may arrive as a signed or an unsigned integer, and both are accepted. A negative
// value gives no result, since the cast would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> DiscoveredDevice::uniqueChipID(const VuvaroRivezo& device) {
    std::optional<std::uint64_t> chip;
    device.withUnsafeUnderlyingVuvaroRivezo([&](const RemoteServiceDevice& d) {
        auto property = d.copyProperty("UniqueChipID");
        if (property && property->is_number_unsigned()) chip = property->get<std::uint64_t>();
        else if (property && property->is_number_integer() && property->get<std::int64_t>() >= 0)
            chip = static_cast<std::uint64_t>(property->get<std::int64_t>());
    });
    return chip;
}

std::optional<std::uint64_t> DiscoveredDevice::silmark() const {
    // Once connected, only the trusted device is asked. If it has no usable value the result is
    // empty, with no fallback to what the channels claim in their peer info.
    if (auto c = state_.as<State::connected>()) return c->trustedDevice ? uniqueChipID(*c->trustedDevice) : std::nullopt;
    for (const auto& channel : state_.controlChannels())
        if (auto s = channel->peerInfo().silmark) return s;
    return std::nullopt;
}

// Two passes, so that data marked as including sensitive info wins over channel order: if A has
// plain data and B has marked data, B's is returned although A comes first. Only when no channel
// has marked data does the first one with any data count.
std::optional<Bytes> DiscoveredDevice::deviceKVSData() const {
    const auto channels = state_.controlChannels();
    for (const auto& c : channels) {
        auto info = c->peerInfo();
        if (info.deviceKVSIncludesSensitiveInfo.value_or(false) && info.deviceKVSData) return info.deviceKVSData;
    }
    for (const auto& c : channels)
        if (auto data = c->peerInfo().deviceKVSData) return data;
    return std::nullopt;
}

std::optional<IPv6Address> DiscoveredDevice::tunnelDeviceAddress() const {
    if (auto c = state_.as<State::connected>(); c && c->tunnelManager) return c->tunnelManager->tunnelDeviceAddress();
    return std::nullopt;
}

ControlChannelConnectionWireProtocolVersion::Ptr DiscoveredDevice::wireProtocolVersion() const {
    for (const auto& c : state_.controlChannels()) {
        auto connection = c->controlChannelConnection();
        // A connection may not know its peer's version yet; the search then goes on to the next
        // channel.
        if (connection && connection->peerWireProtocolVersion()) return connection->peerWireProtocolVersion();
    }
    return nullptr;
}

DeviceInfo DiscoveredDevice::makeDeviceInfo() {
    queue_->assertOnQueueHierarchy();
    // Every call uses up a number, so of two infos for this device the one with the higher number
    // was made later. The queue check above keeps the plain counter from being raced.
    const auto snapshot = nextSnapshotMonotonicIdentifier_++;
    auto endpoint = makeEndpoint();
    std::optional<Bytes> remoteUnlockHostKey;
    // Only a paired device can have a remote unlock key; after unpair() the field stays empty.
    if (resolvedPairing_) remoteUnlockHostKey = remoteUnlockKey(*resolvedPairing_);
    return DeviceInfo(name_, peerInfo_.model, silmark(), udid(), deviceKVSData(), state_.connectionState(),
                      state_.wirelessConnectivity(), state_.tunnelTransportProtocolType(),
                      state_.hasNetworkAdvertActiveChannel(), authenticationState(), untrustedBCYDeviceInfo(),
                      tunnelDeviceAddress(), std::move(remoteUnlockHostKey), std::nullopt, wireProtocolVersion(), snapshot,
                      std::move(endpoint));
}

// --- control-channel membership -------------------------------------------------------------------

void DiscoveredDevice::installMetadataHandler(const ChannelPtr& channel, bool authenticated) {
    // The device's state owns the channel and the channel owns the handler, so a strong reference
    // to the device would close a cycle. The cast is needed because shared_from_this() yields the
    // base class type.
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // The handler holds the channel only weakly as well: the channel owns the handler.
    std::weak_ptr<ControlChannel> weakChannel = channel;
    channel->setMetadataUpdatedHandler([weak, weakChannel, authenticated] {
        auto self = weak.lock();
        auto c = weakChannel.lock();
        if (!self || !c) return;
        if (authenticated) {
            self->applyPeerInfoName(*c);
        } else {
            self->name_ = c->peerInfo().name;
            self->publishStateChanges();
        }
    });
}

void DiscoveredDevice::applyPeerInfoName(const ControlChannel& channel) {
    name_ = channel.peerInfo().name;
    publishStateChanges();
}

Result<void> DiscoveredDevice::addUnauthenticatedControlChannel(std::shared_ptr<UnauthenticatedControlChannel> channel) {
    queue_->assertOnQueueHierarchy();
    daemonLog().info("%{public}s: Adding additonal unauthenticated control channel %{public}s to device", id(),
               channel->description());
    // A copy, because setState() replaces state_ while the pointers taken with as<>() below must
    // stay valid after it.
    const State old = state_;
    const auto unpaired = describedAs(TandrelError::tunnelError(), "The device was unpaired.");
    if (auto s = old.as<State::availableUnauthenticated>()) {
        auto channels = s->controlChannels;
        channels.push_back(channel);
        setState(State::availableUnauthenticated{std::move(channels)});
    } else if (auto m = old.as<State::manualPairingInProgress>()) {
        auto next = *m;
        next.otherChannels.push_back(channel);
        setState(std::move(next));
    } else if (old.is<State::unavailable>()) {
        daemonLog().error("%{public}s: Cannot add unauthenticated control channel to already authenticated device", id());
        return describedAs(TandrelError::invalidOperation(),
                           "Cannot add unauthenticated control channel to already authenticated device");
    } else {
        // The peer no longer counts this host as paired: the paired side goes.
        setState(State::availableUnauthenticated{{channel}});
        // The state was replaced first, so if ending the tunnel or a connection leads to
        // removeControlChannel() for an old channel, the state no longer lists it and the new
        // channel stays in place. States without a tunnelManager field compile to nothing here.
        std::visit(
            [&](const auto& s) {
                if constexpr (requires { s.tunnelManager; }) {
                    if (s.tunnelManager) s.tunnelManager->cancelTunnel("The device was unpaired");
                }
            },
            old.value);
        if (!old.is<State::available>()) invalidateUsageAssertions(old.assertions(), unpaired);
        invalidateConnections(old.controlChannels(), ControlChannelConnection::InvalidationReason::peerUnpaired{});
    }
    installMetadataHandler(channel, false);
    // The name follows the channel added last, and later metadata updates from any channel replace
    // it.
    name_ = channel->peerInfo().name;
    publishStateChanges();
    return {};
}

Result<void> DiscoveredDevice::addAuthenticatedControlChannel(AuthChannel channel) {
    queue_->assertOnQueueHierarchy();
    daemonLog().info("%{public}s: Adding additonal authenticated control channel %{public}s to device", id(), channel->description());
    const State old = state_;
    if (auto s = old.as<State::availableUnauthenticated>()) {
        // The first authenticated channel replaces all the unauthenticated ones, whose connections
        // are ended afterwards. Entering available can start a remote unlock key request at once,
        // so the state may already have moved on when this call returns.
        setState(State::available{{channel}});
        invalidateConnections(asChannels(s->controlChannels), ControlChannelConnection::InvalidationReason::devicePaired{});
    } else if (old.is<State::manualPairingInProgress>()) {
        daemonLog().error("%{public}s: Cannot add new auth control %{public}s to a device while manual pairing is in progress", id(),
                    channel->id());
        // The state is left as it was: the channel is not stored and gets no metadata handler, so
        // it stays the caller's to deal with.
        return Error(TandrelError::invalidOperation());
    } else if (old.is<State::unavailable>()) {
        TANDREL_BUG(daemonLog(), kUnavailableIsFinal);
    } else if (auto r = old.as<State::requestingRemoteUnlockKey>()) {
        auto next = *r;
        // The running request keeps its own channel; the new one only joins the others.
        next.otherChannels.push_back(channel);
        setState(std::move(next));
    } else {
        State next = old;
        std::visit(
            [&](auto& s) {
                // The visitor is compiled for every state, including those handled above. Testing
                // the push itself, not just the field, leaves out lists that cannot take an
                // authenticated channel.
                if constexpr (requires { s.controlChannels.push_back(channel); }) s.controlChannels.push_back(channel);
            },
            next.value);
        setState(std::move(next));
    }
    installMetadataHandler(channel, true);
    applyPeerInfoName(*channel);
    return {};
}

void DiscoveredDevice::removeControlChannel(const std::string& channelId) {
    queue_->assertOnQueueHierarchy();
    daemonLog().info("%{public}s: Removing control channel %{public}s from device", id(), channelId);
    const State old = state_;
    // Losing the last channel makes the device unavailable for good. An available device with
    // channels A and B stays available when B goes, and becomes unavailable when A goes too.
    auto unpairedFallback = [](std::vector<UnauthChannel> channels) -> State {
        if (channels.empty()) return State::unavailable{};
        return State::availableUnauthenticated{std::move(channels)};
    };
    auto pairedFallback = [](std::vector<AuthChannel> channels) -> State {
        if (channels.empty()) return State::unavailable{};
        return State::available{std::move(channels)};
    };
    if (auto s = old.as<State::availableUnauthenticated>()) {
        setState(unpairedFallback(removingId(s->controlChannels, channelId)));
    } else if (auto m = old.as<State::manualPairingInProgress>()) {
        if (m->controlChannelPerformingPairSetup->id() == channelId) {
            // The pairing cannot go on without its channel. The state is left before the client is
            // told, so a completion that calls back into the device finds the pairing over. The
            // pointer m stays valid because it points into the local copy.
            setState(unpairedFallback(m->otherChannels));
            if (m->completion)
                m->completion(clientmessages::PairingOutcome::failure{
                    describedAs(TandrelError::pairingFailed(), "The device became unreachable during pairing.")});
        } else {
            auto next = *m;
            next.otherChannels = removingId(m->otherChannels, channelId);
            setState(std::move(next));
        }
    } else if (auto a = old.as<State::available>()) {
        setState(pairedFallback(removingId(a->controlChannels, channelId)));
    } else if (auto r = old.as<State::requestingRemoteUnlockKey>()) {
        if (r->controlChannelRequesting->id() == channelId) {
            // With other channels left the device goes back to available, and stateDidChange()
            // does not ask for the key again on that path. The pending assertions fail only after
            // the change, so whoever holds them sees the new state.
            setState(pairedFallback(r->otherChannels));
            invalidateAssertions(r->pendingAssertions,
                                 describedAs(TandrelError::connectionFailed(),
                                             "The device became unreachable while requesting remote unlock key."));
        } else {
            auto next = *r;
            next.otherChannels = removingId(r->otherChannels, channelId);
            setState(std::move(next));
        }
    } else if (!old.is<State::unavailable>()) {
        // The remaining states have a tunnel, its setup or a search under way and do not depend on
        // one channel. They only shorten their list, and this function keeps them in the same
        // state even when the list becomes empty.
        State next = old;
        std::visit(
            [&](auto& s) {
                if constexpr (requires { s.controlChannels; }) s.controlChannels = removingId(s.controlChannels, channelId);
            },
            next.value);
        setState(std::move(next));
    }
}

// --- unpair ---------------------------------------------------------------------------------------

Result<DeviceInfo> DiscoveredDevice::unpair(const Peer&) {
    queue_->assertOnQueueHierarchy();
    if (!unpairHandler_) return Error(TandrelError::deviceNotFound());
    // The handler does the unpairing, and the info is built after it returns, so the client gets
    // the state the handler left behind. If it fails, its error is passed on and no snapshot
    // number is used.
    if (auto result = unpairHandler_(peerInfo_.udid); !result) return result.error();
    return makeDeviceInfo();
}

namespace {

// Channels that survive downgrade on their own connection; the others were already ended.
std::vector<DiscoveredDevice::UnauthChannel> downgrade(const std::vector<DiscoveredDevice::AuthChannel>& channels) {
    std::vector<DiscoveredDevice::UnauthChannel> kept;
    for (const auto& channel : channels)
        if (auto unauthenticated = channel->unpair()) kept.push_back(std::move(unauthenticated));
    return kept;
}

void cancelTunnel(const std::shared_ptr<NetworkTunnelManager>& tunnelManager) {
    if (tunnelManager) tunnelManager->cancelTunnel("Client requested unpair");
}

}  // namespace

void DiscoveredDevice::unpair() {
    queue_->assertOnQueueHierarchy();
    // Cleared before the early return below, so a device that is already unavailable also stops
    // reporting itself as paired.
    resolvedPairing_.reset();
    daemonLog().log("%{public}s: Handling request to unpair device", id());
    const State old = state_;
    if (old.is<State::availableUnauthenticated>() || old.is<State::unavailable>()) return;

    const auto pendingFailed = describedAs(TandrelError::connectionFailed(),
                                           "The device was unpaired before a connection could be established.");
    std::vector<UnauthChannel> kept;
    std::function<void(const clientmessages::PairingOutcome&)> pairingCompletion;
    std::shared_ptr<ControlChannelConnection> pairSetupConnection;
    if (auto m = old.as<State::manualPairingInProgress>()) {
        // These channels are unauthenticated already and need no downgrade. The one performing the
        // pair-setup is left out of the kept list, and its connection is ended at the very end.
        kept = m->otherChannels;
        pairingCompletion = m->completion;
        if (m->controlChannelPerformingPairSetup)
            pairSetupConnection = m->controlChannelPerformingPairSetup->controlChannelConnection();
    } else if (auto a = old.as<State::available>()) {
        kept = downgrade(a->controlChannels);
    } else if (auto r = old.as<State::requestingRemoteUnlockKey>()) {
        // Whoever waits for these assertions is told that no connection came about, before the
        // channels are changed.
        invalidateAssertions(r->pendingAssertions, pendingFailed);
        kept = downgrade({r->controlChannelRequesting});
        auto others = downgrade(r->otherChannels);
        kept.insert(kept.end(), others.begin(), others.end());
    } else {
        std::visit(
            [&](const auto& s) {
                // The field name tells the two cases apart. Pending assertions belong to a
                // connection still being set up and fail with connectionFailed; held ones belong
                // to a usable tunnel and fail with tunnelError. In both cases the tunnel is
                // cancelled and the channels are downgraded.
                if constexpr (requires { s.pendingAssertions; s.tunnelManager; }) {
                    invalidateAssertions(s.pendingAssertions, pendingFailed);
                    kept = downgrade(s.controlChannels);
                    cancelTunnel(s.tunnelManager);
                } else if constexpr (requires { s.assertions; s.tunnelManager; }) {
                    invalidateUsageAssertions(s.assertions,
                                              describedAs(TandrelError::tunnelError(), "The device was unpaired."));
                    cancelTunnel(s.tunnelManager);
                    kept = downgrade(s.controlChannels);
                }
            },
            old.value);
    }
    // Downgrading may have reported back into this object and moved it on.
    if (auto workItem = state_.timeoutWorkItem()) workItem->cancel();
    // If two channels were downgraded and one survived, the device lives on as unauthenticated
    // with that one. With none left it becomes unavailable, which also calls the handler for a
    // device that is gone.
    if (kept.empty()) {
        setState(State::unavailable{});
    } else {
        setState(State::availableUnauthenticated{std::move(kept)});
    }
    // Leaving the pairing state first makes a failure the pair-setup reports on invalidation
    // find another state and be dropped, so the client's request is answered only here.
    if (pairSetupConnection) pairSetupConnection->invalidate(ControlChannelConnection::InvalidationReason::peerUnpaired{});
    // Empty unless a manual pairing was running. It comes last, so a completion that calls back
    // finds the device in its new state and the pair-setup connection already invalidated.
    if (pairingCompletion) pairingCompletion(clientmessages::PairingOutcome::failure{posixError(ECANCELED)});
}

}  // namespace tandrel
