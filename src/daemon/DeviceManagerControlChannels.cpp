// The device manager's control channels: starting them, attaching settled ones to devices,
// replacing dead ones, and the discovery sources that make them (DNS-SD adverts, attached
// devices).

#include <algorithm>

#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/VuvaroRivezoEndpoint.hpp"
#include "daemon/ControlChannelReconnectionPolicy.hpp"
#include "daemon/DeviceManager.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {

namespace {

using Reason = ControlChannelConnection::InvalidationReason;

// For log lines only. typeid on the reference yields the concrete endpoint type, and the text of
// its name depends on the compiler.
std::string endpointDescription(const std::shared_ptr<ControlChannelEndpoint>& endpoint) {
    if (!endpoint) return "nil";
    const ControlChannelEndpoint& e = *endpoint;
    return typeid(e).name();
}

// Null both when the transport has no endpoint and when the endpoint is of another kind; callers
// treat the two alike.
std::shared_ptr<VuvaroRivezo> remoteDeviceOf(const ControlChannelTransport& transport) {
    auto endpoint = std::dynamic_pointer_cast<VuvaroRivezoEndpoint>(transport.endpoint());
    return endpoint ? endpoint->device() : nullptr;
}

// The UDID the daemon knows a device by: the one it shares, else the one its pairing resolved
// to, else the pairing's identifier. Never empty for a paired device.
std::string knownUDID(const PeerDeviceInfo& info, const std::shared_ptr<FXPairedPeer>& pairing) {
    // Without a pairing the shared UDID is returned even if it is empty. With one, an empty UDID
    // falls back: a pairing that resolved to "A" gives "A", and one with no stored UDID gives its
    // identifier.
    if (!info.udid.empty() || !pairing) return info.udid;
    if (auto stored = udid(*pairing); stored && !stored->empty()) return *stored;
    return pairing->identifier;
}

}  // namespace

// The clock can be replaced through the options; both the reconnection policy and the browser
// throttle read time from here.
std::chrono::steady_clock::time_point DeviceManager::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// Builds a connection in the host role without starting it. First connections pass the default
// number of attempts, while a reconnection passes what the policy left over, so the count carries
// on along the chain of replacements.
std::shared_ptr<ControlChannelConnection> DeviceManager::makeHostConnection(std::shared_ptr<ControlChannelTransport> transport,
                                                                            std::int64_t maxReconnectionAttempts) {
    return ControlChannelConnection::create(std::move(transport), deviceManagementQueue_,
                                            ControlChannelConnection::Options(ControlChannelConnection::Options::Host{true}),
                                            maxReconnectionAttempts, pairingManager_);
}

// Made on first use and then shared by every device this manager creates.
std::shared_ptr<VelkorPairingBootstrapManager> DeviceManager::velkorPairingBootstrapper() {
    if (!velkorPairingBootstrapper_)
        velkorPairingBootstrapper_ = std::make_shared<VelkorPairingBootstrapManager>(pairingManager_, deviceManagementQueue_,
                                                                                     options_.velkor);
    return velkorPairingBootstrapper_;
}

// --- starting and settling ------------------------------------------------------------------------

void DeviceManager::startControlChannelConnection(std::shared_ptr<ControlChannelConnection> connection,
                                                  std::optional<std::string> udid) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // Holds the connection strongly while it sets up, because the handlers below hold it only
    // weakly. The entry goes when setup finishes or the connection is invalidated.
    processingControlChannelConnections_.insert(connection);
    std::weak_ptr<DeviceManager> weakSelf = weak_from_this();
    std::weak_ptr<ControlChannelConnection> weakConnection = connection;
    // Captures the UDID the caller already knew, since a connection can fail before the peer has
    // told its own. Both handlers capture weakly: the connection stores them, and a strong capture
    // of itself would be a cycle.
    connection->setInvalidationHandler([weakSelf, weakConnection, udid] {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (self && c) self->controlChannelInvalidated(c, udid);
    });
    connection->setConnectionSetupCompleteHandler([weakSelf, weakConnection] {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (self && c) self->controlChannelSetupCompleted(c);
    });
    const auto& transport = connection->transport();
    // Overwrites the entry of an earlier channel to the same device. When that older connection is
    // invalidated later, controlChannelInvalidated sees a different transport here and does not
    // reconnect it.
    if (auto tcp = std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(transport); tcp && udid) {
        tcpBasedControlChannelTransports_[*udid] = tcp;
    }
    if (std::dynamic_pointer_cast<RemoteWispControlChannelTransport>(transport)) {
        auto device = remoteDeviceOf(*transport);
        if (!device) {
            daemonLog().error("Remote Wisp based transport has unexpected non-VuvaroRivezo endpoint type: %{public}s",
                        endpointDescription(transport->endpoint()));
            return;
        }
        remoteWispControlChannelTransports_[device] = transport;
    }
    // Comes last, so that the handlers and the transport entry are in place before the connection
    // can report anything.
    connection->start();
}

void DeviceManager::controlChannelSetupCompleted(const std::shared_ptr<ControlChannelConnection>& connection) {
    daemonLog().log("Control channel connection %{public}s finished setup, state is now %{public}s", connection->id(),
              connection->state().description());
    controlChannelDidFinishSetup(connection);
}

// Ends a connection for good. The mark must be set before the invalidation, because
// controlChannelInvalidated looks for it to skip the reconnection. The raw pointer serves only as
// an identity and is not dereferenced.
void DeviceManager::dropConnection(const std::shared_ptr<ControlChannelConnection>& connection, Error error) {
    droppedConnections_.insert(connection.get());
    connection->invalidate(Reason::internalError{std::move(error)});
}

// Decides what becomes of a connection whose setup has ended. An unauthenticated one is upgraded
// or handed on as unpaired, an authenticated one joins the device with its UDID or creates that
// device, and anything else is dropped.
void DeviceManager::controlChannelDidFinishSetup(const std::shared_ptr<ControlChannelConnection>& connection) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    processingControlChannelConnections_.erase(connection);
    const auto& state = connection->state();
    const auto& peerInfo = connection->peerDeviceInfo();
    if (state.is<ControlChannelConnectionState::unauthenticated>() && peerInfo) {
        auto channel = std::make_shared<UnauthenticatedControlChannelConnection>(connection, *peerInfo);
        // The upgrade needs a peer that says it supports it, a physical connection and the host
        // default switched on. A peer that has not said counts as not supporting it.
        if (connection->peerDeviceSupportsPromptlessAutomationPairingUpgrade().value_or(false) &&
            connection->transport()->physicallyConnected() &&
            Defaults::hostUpgradeLegacyAutomationPairingRecords().wrappedValue()) {
            auto self = shared_from_this();
            // Until the upgrade ends the channel belongs to no device;
            // automationPairingUpgradeCompleted decides where it goes. The capture of self is
            // strong, so the manager lives until the completion has run.
            channel->attemptAutomationPairingUpgrade(options_.validateAutomationRecord,
                                                     [self, channel](bool succeeded, std::optional<Error> error) {
                                                         self->automationPairingUpgradeCompleted(succeeded, error, channel);
                                                     });
            return;
        }
        handleUnauthenticatedControlChannel(channel);
        return;
    }
    if (state.is<ControlChannelConnectionState::authenticated>() && connection->resolvedIdentity() && peerInfo) {
        if (!connection->peerDeviceSupportsTunnelConnections()) {
            daemonLog().info("New auth control channel %{public}s resolved, but channel does not support tunnel connections",
                       connection->id());
            // Left open, the channel would keep its transport entry and the device would get
            // no channel again until the daemon restarts.
            dropConnection(connection, ControlChannelConnectionError(ControlChannelConnectionError::Code::unsupportedOperation,
                                                                     ControlChannelConnectionError::Message::string(
                                                                         "The device does not accept tunnel connections.")));
            return;
        }
        auto pairing = connection->resolvedIdentity();
        auto info = *peerInfo;
        // The channel gets the filled-in UDID in a copy, and the peer's own info stays as it was.
        // If the peer shares none and its pairing resolved to "A", the channel is filed under "A",
        // while updatePairingRecordHardwareIdentifiers below still receives the empty string.
        info.udid = knownUDID(*peerInfo, pairing);
        auto channel = AuthenticatedControlChannelConnection::create(connection, info, pairing);
        const std::string udid = channel->udid();
        // The UDID is what joins channels into one device, whichever transport they came over.
        if (auto device = discoveredDevice(udid)) {
            daemonLog().info("Updated existing device %{public}s for new auth control channel: %{public}s", device->id(),
                       connection->id());
            auto added = device->addAuthenticatedControlChannel(channel);
            if (!added) {
                daemonLog().error("Failed to add auth control channel %{public}s to existing device %{public}s: %s", connection->id(),
                            device->id(), added.error().description());
                // A plain invalidation, not a drop: controlChannelInvalidated still asks the
                // reconnection policy what to do with this reason.
                connection->invalidate(Reason::internalError{added.error()});
            }
        } else {
            auto created = DiscoveredDevice::create(channel, DiscoveredDevice::State::available{{channel}}, pairing,
                                                    pairingManager_, deviceManagementQueue_, velkorPairingBootstrapper());
            addDiscoveredDevice(created);
            daemonLog().info("Created new device %{public}s for auth control channel %{public}s", created->id(), connection->id());
        }
        // Gets the pairing by value and saves a changed copy, so the identity the channel holds is
        // not edited.
        updatePairingRecordHardwareIdentifiers(*pairing, peerInfo->udid, peerInfo->silmark);
        return;
    }
    daemonLog().error("ControlChannelConnection %{public}s invoked setup finished handler but is not in valid state",
                connection->id());
    // Left open, it would hold its transport entry for good.
    dropConnection(connection, ControlChannelConnectionError(ControlChannelConnectionError::Code::internalStateError));
}

// Reached straight from setup and again after a failed automation upgrade. Mirrors the
// authenticated path, joining the device with this UDID or creating it.
void DeviceManager::handleUnauthenticatedControlChannel(const std::shared_ptr<UnauthenticatedControlChannelConnection>& channel) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    const auto udid = channel->peerInfo().udid;
    if (auto device = discoveredDevice(udid)) {
        daemonLog().info("Updated existing device for new unauth control channel connection: %s", channel->description());
        auto added = device->addUnauthenticatedControlChannel(channel);
        if (!added) {
            daemonLog().error("Failed to add control channel to existing device: %s", added.error().description());
            channel->connection()->invalidate(Reason::internalError{added.error()});
        }
        return;
    }
    // There is no pairing to give: the device starts in the unauthenticated state with this as its
    // only channel.
    auto device = DiscoveredDevice::create(channel, DiscoveredDevice::State::availableUnauthenticated{{channel}}, nullptr,
                                           pairingManager_, deviceManagementQueue_, velkorPairingBootstrapper());
    addDiscoveredDevice(device);
    daemonLog().info("Created new device for unauth control channel connection: %{public}s", channel->description());
}

// On success the channel is still unauthenticated, so it is not given to a device but invalidated
// with devicePaired, a reason the reconnection policy then gets to see. On failure it is handled
// like any unpaired channel, so a failed upgrade does not cost the device its connection.
void DeviceManager::automationPairingUpgradeCompleted(bool succeeded, const std::optional<Error>& error,
                                                      const std::shared_ptr<UnauthenticatedControlChannelConnection>& channel) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (succeeded) {
        channel->connection()->invalidate(Reason::devicePaired{});
        return;
    }
    daemonLog().error("Automation pairing upgrade failed: %s", error ? error->description() : std::string("unknown error"));
    handleUnauthenticatedControlChannel(channel);
}

// --- invalidation and reconnection ----------------------------------------------------------------

void DeviceManager::controlChannelInvalidated(const std::shared_ptr<ControlChannelConnection>& connection,
                                              const std::optional<std::string>& udid) {
    // Works in a fixed order: detach the channel from its device, free its transport entry, stop
    // if it was dropped or replaced, and only then ask the policy whether to reconnect.
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().info("Control channel connection was invalidated: %{public}s", connection->id());
    processingControlChannelConnections_.erase(connection);
    // The lookup must go through knownUDID, as setup did. With the bare UDID, a device that shares
    // none would not be found and would keep a dead channel.
    if (const auto& peerInfo = connection->peerDeviceInfo())
        if (auto device = discoveredDevice(knownUDID(*peerInfo, connection->resolvedIdentity())))
            device->removeControlChannel(connection->id());

    // An entry goes only when it still holds this connection's transport: a newer channel of
    // the same device keeps its own.
    const auto transport = connection->transport();
    // Becomes true only when the table holds another transport for this UDID. If T1 dies while the
    // entry already holds T2, the entry stays and T1 is not reconnected; with no entry at all the
    // policy still decides.
    bool superseded = false;
    if (std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(transport) && udid) {
        auto it = tcpBasedControlChannelTransports_.find(*udid);
        if (it != tcpBasedControlChannelTransports_.end()) {
            superseded = it->second != transport;
            if (!superseded) tcpBasedControlChannelTransports_.erase(it);
        }
    } else if (std::dynamic_pointer_cast<RemoteWispControlChannelTransport>(transport)) {
        // Attached devices are keyed by the device object, since no UDID is known when their
        // connection starts.
        auto device = remoteDeviceOf(*transport);
        if (!device) {
            daemonLog().error("Remote Wisp based transport has unexpected non-VuvaroRivezo endpoint type: %{public}s",
                        endpointDescription(transport->endpoint()));
            // The mark is cleared on this exit too. It is an address, and a later connection
            // allocated at the same address would otherwise be taken for a dropped one.
            droppedConnections_.erase(connection.get());
            return;
        }
        auto it = remoteWispControlChannelTransports_.find(device);
        if (it != remoteWispControlChannelTransports_.end() && it->second == transport)
            remoteWispControlChannelTransports_.erase(it);
    }
    // Tested after the table cleanup, so a dropped connection still frees its transport entry. The
    // erase tests and clears the mark in one step.
    if (droppedConnections_.erase(connection.get())) {
        daemonLog().info("Not attempting to reconnect control channel %{public}s that was dropped", connection->id());
        return;
    }
    if (superseded) {
        // The newer channel is the device's chain now; a second one would only duplicate it.
        daemonLog().info("Not attempting to reconnect control channel %{public}s: a newer control channel to device udid=%s "
                         "took its place",
                         connection->id(), *udid);
        return;
    }

    // Can be null: dnssdAdvertLost clears the endpoint of a live channel when its advert goes
    // away.
    const auto endpoint = transport->endpoint();
    // The policy sees only this snapshot of values and touches no connection. It hands back the
    // log lines, whether to remove the pairing, the outcome and the attempts that remain.
    ControlChannelReconnectionPolicy::Input input;
    input.connectionId = connection->id();
    input.invalidationReason = connection->invalidationReason();
    input.hasEndpoint = endpoint != nullptr;
    input.endpointIsValid = endpoint && endpoint->isValid();
    input.endpointHasBeenUpdatedSinceInitialization = transport->endpointHasBeenUpdatedSinceInitialization();
    input.connectionSetupDidComplete = connection->connectionSetupDidComplete();
    input.startedAt = connection->startedAt();
    input.now = now();
    input.lifetimeReconnectionThreshold =
        std::chrono::seconds(Defaults::hostControlChannelConnectionLifetimeReconnectionThreshold().wrappedValue());
    input.maxReconnectionAttempts = connection->maxReconnectionAttempts();
    input.defaultMaxReconnectionAttempts = ControlChannelConnection::defaultMaxReconnectionAttempts();
    input.peerDeviceSupportsPairSetup = connection->peerDeviceSupportsPairSetup();
    input.peerDeviceSupportsTunnelConnections = connection->peerDeviceSupportsTunnelConnections();
    auto decision = ControlChannelReconnectionPolicy::decide(input);

    using Level = ControlChannelReconnectionPolicy::LogLine::Level;
    for (std::size_t i = 0; i < decision.log.size(); ++i) {
        const auto& line = decision.log[i];
        // The pairing is removed right after the line that announces it, before the rest.
        if (line.level == Level::error) daemonLog().error("%{public}s", line.text);
        else if (line.level == Level::info) daemonLog().info("%{public}s", line.text);
        else daemonLog().log("%{public}s", line.text);
        // Must come before the pairedPeer test below, so that a device whose pairing was just
        // removed already counts as unpaired there and its advert is tracked.
        if (decision.removePairing && i == 0) removeStoredPairing(udid);
    }
    if (decision.outcome != ControlChannelReconnectionPolicy::Decision::Outcome::reconnect) {
        // Given up on, a device this host holds no pairing for is tracked from its advert as any
        // unpaired one, so that a new pairing reaches it again.
        auto advert = std::dynamic_pointer_cast<DiscoveredDnssdAdvert>(endpoint);
        if (advert && advert->isValid() && udid && !pairingManager_->pairedPeer(*udid)) {
            daemonLog().info("Tracking dnssd advert %s of unpaired device udid=%s as unauth device", advert->identifier(), *udid);
            rememberUnauthAdvert(*advert);
        }
        return;
    }

    daemonLog().info("Attempting to reconnect invalidated control channel %{public}s, maximum reattempt number: %ld",
               connection->id(), static_cast<long>(decision.remaining));
    // Relies on the policy choosing reconnect only for an input that has an endpoint.
    auto fresh = endpoint->createTransport(deviceManagementQueue_);
    if (!fresh) {
        daemonLog().error("Unable to create a new transport object using endpoint from invalidated channel: %{public}@",
                    fresh.error().description());
        return;
    }
    // Takes the remaining attempts rather than the default; starting from the default each time
    // would let a failing device be retried without end.
    auto replacement = makeHostConnection(fresh.value(), decision.remaining);
    daemonLog().log("Successfuly created new control channel %{public}s using endpoint from invalidated channel: %{public}s",
              replacement->id(), connection->id());
    // Passing the same UDID files the new transport under the key the old one had.
    startControlChannelConnection(replacement, udid);
}

// Does nothing without a UDID, as for attached devices, or when no pairing is stored for it. A
// failed removal is only logged, and the caller carries on.
void DeviceManager::removeStoredPairing(const std::optional<std::string>& udid) {
    if (!udid) return;
    auto pairing = pairingManager_->pairedPeer(*udid);
    if (!pairing) return;
    daemonLog().log("Attempting to remove pairing associated with control channel that was invalidated because PairVerify with "
              "known device failed");
    auto removed = pairingManager_->removePeer(*pairing);
    if (removed) {
        daemonLog().log("Successfully removed pairing associated with control channel that was invalidated because PairVerify "
                  "with known device failed");
    } else {
        daemonLog().error("Failed to remove pairing associated with control channel that was invalidated because PairVerify with "
                    "known device failed: %s",
                    removed.error().description());
    }
}

// --- DNS-SD adverts -------------------------------------------------------------------------------

void DeviceManager::dnssdResultsChanged(DnssdService service, const DnssdBrowser::Change& change) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().debug("Received change notification from dnssd browser for type %s", std::string(rawValue(service)));
    // Any kind other than added is handled as a loss.
    if (change.kind() == DnssdBrowser::Change::Kind::added) {
        dnssdAdvertAdded(change.advert(), change.resolvedPairing());
    } else {
        dnssdAdvertLost(change.advert(), change.resolvedPairing());
    }
}

// Adverts come here from the browser and again from replayUnauthAdverts with a new pairing. The
// version check comes first and applies to both services. Pairing adverts then become pairable
// devices, while default adverts become unauthenticated entries, a new endpoint for a running
// channel, or a new channel.
void DeviceManager::dnssdAdvertAdded(const DiscoveredDnssdAdvert& advert, const std::shared_ptr<FXPairedPeer>& resolvedPairing) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    std::optional<std::string> model = advert.model();
    // The model in the pairing record wins over the advertised one, and the minimum version is
    // chosen from it.
    if (resolvedPairing && !resolvedPairing->model.empty()) model = resolvedPairing->model;
    const bool pairSetup = advert.service() == DnssdService::pairSetup;
    auto required = ControlChannelConnectionWireProtocolVersion::hostMinimumSupported(model, pairSetup);
    // Rejects only when both versions are known and the advertised one is lower. With a minimum of
    // 5, an advert at 4 is ignored, while one at 5 or one without a version goes on.
    if (advert.wireProtocolVersion() && required && *advert.wireProtocolVersion() < *required) {
        daemonLog().log("Ignoring dnssd advert of type %{public}s device which has lower wire protocol version (%ld) than is "
                  "required %ld",
                  std::string(pairSetup ? "pairSetup" : "default"), static_cast<long>(advert.wireProtocolVersion()->rawValue()),
                  static_cast<long>(required->rawValue()));
        return;
    }
    if (advert.service() != DnssdService::default_) {
        // Keyed by the advert's identifier, so hearing it again updates the existing device
        // instead of adding another.
        auto it = discoveredWirelessPairingDevices_.find(advert.identifier());
        if (it != discoveredWirelessPairingDevices_.end()) {
            it->second->updateAdvert(advert);
            return;
        }
        auto device = DiscoveredWirelesslyPairableDevice::create(advert, deviceManagementQueue_, pairingManager_);
        daemonLog().log("Created new wirelessly paired device: %s", device->id());
        addWirelessPairingDevice(std::move(device));
        return;
    }
    const auto udid = resolvedPairing ? tandrel::udid(*resolvedPairing) : std::nullopt;
    // A pairing without a UDID is tracked as unauthenticated too, because the TCP table below is
    // keyed by UDID.
    if (!udid) {
        daemonLog().info("Unable to resolve dnssd advert %s to known identity, tracking as unauth device", advert.identifier());
        rememberUnauthAdvert(advert);
        return;
    }
    daemonLog().info("Resolved dnssd advert %s to identity associated with udid %s", advert.identifier(), *udid);
    // The running connection is left alone and only its endpoint changes, which is what a later
    // reconnection will dial. Starting another channel here would duplicate the device's
    // connection.
    if (auto it = tcpBasedControlChannelTransports_.find(*udid); it != tcpBasedControlChannelTransports_.end()) {
        daemonLog().info("TCP control channel already exists to device udid=%s, updating control channel endpoint", *udid);
        it->second->setEndpoint(std::make_shared<DiscoveredDnssdAdvert>(advert));
        if (auto device = discoveredDevice(*udid)) device->publishStateChanges();
        return;
    }
    auto transport = DiscoveredDnssdAdvert(advert).createTransport(deviceManagementQueue_);
    if (!transport) {
        daemonLog().error("Unable to create control channel transport for dnssd advert %s: %{public}s", advert.identifier(),
                    transport.error().description());
        return;
    }
    // The UDID is passed so that the transport is entered in the TCP table, where the next advert
    // of this device will find it.
    startControlChannelConnection(makeHostConnection(transport.value(), ControlChannelConnection::defaultMaxReconnectionAttempts()),
                                  udid);
}

// The counterpart of dnssdAdvertAdded. Losing an advert does not close a running channel: it takes
// away the endpoint that a reconnection would use.
void DeviceManager::dnssdAdvertLost(const DiscoveredDnssdAdvert& advert, const std::shared_ptr<FXPairedPeer>& resolvedPairing) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (advert.service() == DnssdService::default_) {
        const auto udid = resolvedPairing ? tandrel::udid(*resolvedPairing) : std::nullopt;
        if (!udid) {
            daemonLog().info("Removing lost unauth dnssd advert %s", advert.identifier());
            unauthDnssdControlChannelAdverts_.remove_if([&](const auto& e) { return e.first == advert.identifier(); });
            return;
        }
        auto it = tcpBasedControlChannelTransports_.find(*udid);
        if (it == tcpBasedControlChannelTransports_.end()) return;
        auto current = std::dynamic_pointer_cast<DiscoveredDnssdAdvert>(it->second->endpoint());
        // The channel may have moved on to a newer advert. If B has replaced A as the endpoint,
        // the late loss of A must not clear B.
        if (current && current->identifier() == advert.identifier()) {
            daemonLog().info("Removing lost dnssd advert associated with control channel connection to device with udid %s", *udid);
            // From here on an invalidation of this channel reaches the policy with no endpoint,
            // unless a new advert sets one first.
            it->second->setEndpoint(nullptr);
            if (auto device = discoveredDevice(*udid)) device->publishStateChanges();
        } else {
            daemonLog().info("Ignoring lost dnssd advert associated with device with udid %s: control channel does not have lost "
                       "device configured as current endpoint",
                       *udid);
        }
        return;
    }
    if (advert.service() == DnssdService::pairSetup) {
        auto it = discoveredWirelessPairingDevices_.find(advert.identifier());
        if (it == discoveredWirelessPairingDevices_.end()) return;
        // Taken out of the map before it is told, so whatever updateAdvert sets off no longer
        // finds the device there. The local pointer keeps it alive meanwhile.
        auto device = std::move(it->second);
        discoveredWirelessPairingDevices_.erase(it);
        daemonLog().log("Removing wireless pairing device %s because the wireless pairing advert was lost", device->id());
        device->updateAdvert(std::nullopt);
    }
}

// Keeps the adverts in the order they were last heard, with the oldest at the front. Were the
// limit three and A, B, C stored, hearing A again would give B, C, A, and a new D would then push
// out B.
void DeviceManager::rememberUnauthAdvert(const DiscoveredDnssdAdvert& advert) {
    unauthDnssdControlChannelAdverts_.remove_if([&](const auto& e) { return e.first == advert.identifier(); });
    unauthDnssdControlChannelAdverts_.emplace_back(advert.identifier(), advert);
    while (unauthDnssdControlChannelAdverts_.size() > kMaxUnauthDnssdAdverts) {
        // Logged before the pop, since the identifier belongs to the entry that is about to go.
        daemonLog().info("Forgetting unauth dnssd advert %s: too many are remembered", unauthDnssdControlChannelAdverts_.front().first);
        unauthDnssdControlChannelAdverts_.pop_front();
    }
}

std::vector<std::string> DeviceManager::unauthDnssdAdvertIdentifiers() const {
    std::vector<std::string> ids;
    for (const auto& e : unauthDnssdControlChannelAdverts_) ids.push_back(e.first);
    return ids;
}

// Null when no TCP channel is registered for the UDID.
std::shared_ptr<NetworkConnectionControlChannelTransport> DeviceManager::tcpTransport(const std::string& udid) const {
    auto it = tcpBasedControlChannelTransports_.find(udid);
    return it == tcpBasedControlChannelTransports_.end() ? nullptr : it->second;
}

// An unpaired device keeps its network channel, downgraded, so that it can be paired again on
// it. A pairing made another way (its manual-pairing advert, for one) never reaches that
// connection, which pair-verifies only when it starts: a new channel from the same advert
// verifies the pairing, and the device trades the old channel for it once it is authenticated.
void DeviceManager::replayDiscoveries(const FXPairedPeer& forNewPairing) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // Runs first because it may itself start a TCP channel and enter its transport in the table.
    // The lookup below then finds that transport, still in setup and among no device's channels,
    // so a second channel is not started.
    replayUnauthAdverts(forNewPairing);
    if (const auto udid = tandrel::udid(forNewPairing)) {
        auto it = tcpBasedControlChannelTransports_.find(*udid);
        auto device = discoveredDevice(*udid);
        // A copy of the pointer, not a reference into the table: starting the new channel below
        // overwrites that entry.
        const auto transport = it == tcpBasedControlChannelTransports_.end() ? nullptr : it->second;
        // A connection still in setup is among no device's channels; it settles on its own.
        const auto channels = device ? device->controlChannels() : std::vector<DiscoveredDevice::ChannelPtr>{};
        // True only if the device is unauthenticated and one of its own channels runs on the
        // transport in the table. This keeps a channel that is still in setup, or a device that is
        // already authenticated, from being given another connection.
        const bool downgraded =
            transport && device && device->state().is<DiscoveredDevice::State::availableUnauthenticated>() &&
            std::any_of(channels.begin(), channels.end(), [&](const auto& channel) {
                auto connection = channel->controlChannelConnection();
                return connection && connection->transport() == transport;
            });
        const auto endpoint = downgraded ? transport->endpoint() : nullptr;
        // The pairing must already be stored, since the new channel is there to verify it; without
        // one it would only settle as unauthenticated again.
        if (endpoint && endpoint->isValid() && pairingManager_->pairedPeer(*udid)) {
            daemonLog().info("Device udid=%s is paired again but its TCP control channel is unauthenticated, verifying the "
                             "pairing on a new control channel",
                             *udid);
            if (auto fresh = endpoint->createTransport(deviceManagementQueue_)) {
                // This takes over the TCP entry, so the old channel counts as superseded when it
                // is invalidated and does not reconnect beside the new one.
                startControlChannelConnection(
                    makeHostConnection(fresh.value(), ControlChannelConnection::defaultMaxReconnectionAttempts()), udid);
            } else {
                daemonLog().error("Unable to create control channel transport for device udid=%s: %{public}s", *udid,
                                  fresh.error().description());
            }
        }
    }
    // Runs whatever happened with the network channel: Bluetooth devices are matched on their own.
    replayUnresolvedBluetoothDevices(forNewPairing);
}

void DeviceManager::replayUnauthAdverts(const FXPairedPeer& forNewPairing) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().info("Re-playing discovery of unauth dnssd devices as new pairing for device with udid %s has been added",
               tandrel::udid(forNewPairing).value_or(""));
    auto match = std::find_if(unauthDnssdControlChannelAdverts_.begin(), unauthDnssdControlChannelAdverts_.end(),
                              [&](const auto& entry) {
                                  const auto& text = entry.second.identifier();
                                  // The tag is checked over the bytes of the advert's identifier.
                                  // The view owns nothing and borrows from the entry, which
                                  // outlives the call.
                                  return verify(forNewPairing, entry.second.authTag(),
                                                ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                                kAuthTagTypeDnssdAdvert);
                              });
    if (match == unauthDnssdControlChannelAdverts_.end()) return;
    daemonLog().info("Resolved unauth dnssd advert to new pairing for udid %s", tandrel::udid(forNewPairing).value_or(""));
    // Copied before the erase, which destroys the entry that match points to.
    auto advert = match->second;
    // Erased first, because dnssdAdvertAdded remembers the advert again if the new pairing has no
    // UDID; erasing afterwards would use an iterator that is no longer valid.
    unauthDnssdControlChannelAdverts_.erase(match);
    dnssdAdvertAdded(advert, std::make_shared<FXPairedPeer>(forNewPairing));
}

// --- attached devices -----------------------------------------------------------------------------

void DeviceManager::startVuvaroRivezoBrowser() {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // The restart throttle is measured from this moment, so it is set on each start, including
    // restarts.
    vuvaroRivezoBrowserLastStarted_ = now();
    daemonLog().info("DeviceManager creating a new BCY browser instance");
    auto discovery = options_.remoteServiceDiscovery ? options_.remoteServiceDiscovery : RemoteServiceDiscovery::current();
    // The browser is ours: a handler that held us would keep both alive for ever.
    vuvaroRivezoBrowser_ = std::make_shared<VuvaroRivezoBrowser>(
        kRemoteControlServiceName, std::nullopt, deviceManagementQueue_,
        [weak = weak_from_this()](const VuvaroRivezoBrowserEvent& event) {
            if (auto self = weak.lock()) self->handleVuvaroRivezoBrowserEvent(event);
        },
        discovery);
    vuvaroRivezoBrowser_->startBrowsing();
}

// A connected device goes on to vuvaroRivezoFound. Any other event is taken as the end of the
// browser and leads to a new one, at once or after a delay.
void DeviceManager::handleVuvaroRivezoBrowserEvent(const VuvaroRivezoBrowserEvent& event) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (auto connected = event.as<VuvaroRivezoBrowserEvent::deviceConnected>()) {
        daemonLog().info("DeviceManager received device notification from BCY for device named %{public}s.", connected->_0->name());
        vuvaroRivezoFound(connected->_0);
        return;
    }
    const auto deadline = vuvaroRivezoBrowserLastStarted_ + kVuvaroRivezoBrowserRestartThrottle;
    daemonLog().error("DeviceManager received cancellation event from BCY device browser");
    const auto current = now();
    // Spaces the starts apart, so a browser that is cancelled as soon as it starts cannot loop.
    // With a throttle of 10 s, a cancellation 4 s after the start waits another 6 s, while one
    // after 12 s restarts immediately.
    if (current < deadline) {
        const auto wait = deadline - current;
        daemonLog().error("Last created a new BCY browser too recently. Throttling attempts to create a new BCY browser until after "
                    "%{public}s",
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + " ms from now");
        // The timer holds the manager weakly, so a pending restart does not keep it alive.
        vuvaroRivezoBrowserRestart_ = deviceManagementQueue_->after(wait, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startVuvaroRivezoBrowser();
        });
        return;
    }
    startVuvaroRivezoBrowser();
}

// Built on first use and cached, so a change of the default is not seen while the cache stands.
// The two built-in types come first and the default can only add to them.
const std::vector<std::uint32_t>& DeviceManager::allowedControlChannelDeviceTypes() {
    if (allowedControlChannelDeviceTypes_) return *allowedControlChannelDeviceTypes_;
    std::vector<std::uint32_t> types{static_cast<std::uint32_t>(RemoteDeviceType::ncmDevice),
                                     static_cast<std::uint32_t>(RemoteDeviceType::ncmHost)};
    std::vector<std::uint32_t> additional;
    for (auto value : Defaults::hostAdditionalControlChannelSupportedBCYDeviceTypes().wrappedValue()) {
        // Checked before the narrowing cast, which would wrap: 4294967296 would become 0 and admit
        // a different type. The largest accepted value is 4294967295.
        if (value < 0 || value > 0xffffffffLL) {
            daemonLog().error("Ignoring BCY device type %lld: not a device-type code", static_cast<long long>(value));
            continue;
        }
        additional.push_back(static_cast<std::uint32_t>(value));
    }
    if (!additional.empty()) {
        std::string text;
        for (auto t : additional) text += (text.empty() ? "" : ", ") + std::to_string(t);
        daemonLog().log("Allowing use of additional BCY device types for control channels: %{public}s", "[" + text + "]");
        types.insert(types.end(), additional.begin(), additional.end());
    }
    allowedControlChannelDeviceTypes_ = std::move(types);
    return *allowedControlChannelDeviceTypes_;
}

// Turns an attached device into a control channel if its type is allowed. The disconnect handler
// is installed before the connection starts, so a device that goes away during setup is noticed
// too.
void DeviceManager::vuvaroRivezoFound(const std::shared_ptr<VuvaroRivezo>& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    std::uint32_t type = 0;
    device->withUnsafeUnderlyingVuvaroRivezo([&](const RemoteServiceDevice& d) { type = static_cast<std::uint32_t>(d.deviceType()); });
    const auto& allowed = allowedControlChannelDeviceTypes();
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
        daemonLog().debug("Found an BCY device with the OS service available but its type (%{public}@) is not supported as a "
                    "control channel",
                    std::to_string(type));
        return;
    }
    daemonLog().log("Found valid BCY device to create control channel: %{public}s", device->name());
    auto transport = VuvaroRivezoEndpoint(device).createTransport(deviceManagementQueue_);
    if (!transport) {
        daemonLog().error("Unable to create control channel transport using discovered remote device: %{public}@",
                    transport.error().description());
        return;
    }
    std::weak_ptr<DeviceManager> weakSelf = weak_from_this();
    std::weak_ptr<VuvaroRivezo> weakDevice = device;
    // The handler is stored in the device itself, so holding the device strongly here would keep
    // it alive for ever.
    device->setDeviceStateHandler(deviceManagementQueue_, [weakSelf, weakDevice](VuvaroRivezo::State state) {
        auto self = weakSelf.lock();
        auto d = weakDevice.lock();
        if (self && d && state == VuvaroRivezo::State::disconnected) self->vuvaroRivezoDisconnected(d);
    });
    // No UDID is known yet. startControlChannelConnection files the transport under the device
    // object instead, and the UDID arrives with the peer info during setup.
    startControlChannelConnection(makeHostConnection(transport.value(), ControlChannelConnection::defaultMaxReconnectionAttempts()),
                                  std::nullopt);
}

// Finds the transport by the device object and invalidates it. The table entry is left for
// controlChannelInvalidated, which removes it once the connection reports its end.
void DeviceManager::vuvaroRivezoDisconnected(const std::shared_ptr<VuvaroRivezo>& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    auto it = remoteWispControlChannelTransports_.find(device);
    if (it == remoteWispControlChannelTransports_.end()) {
        daemonLog().log("BCY Device %{public}s transitioned to state disconnected but we could not find any associated transport to "
                  "invalidate.",
                  device->description());
        return;
    }
    // A copy, because the invalidation can lead to the entry being erased, and with it the pointer
    // held in the table.
    auto transport = it->second;
    daemonLog().log("Invalidating transport %{public}s because associated BCY Device %{public}s transitioned to state disconnected.",
              transport->id(), device->description());
    transport->invalidate();
}

// Works on its own copy of the pairing, which becomes the stored record only through save.
void DeviceManager::updatePairingRecordHardwareIdentifiers(FXPairedPeer pairing, const std::string& udid,
                                                           std::optional<std::uint64_t> silmark) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    // A device that does not share its UDID leaves the one the pairing resolved to in place.
    const auto known = udid.empty() ? tandrel::udid(pairing) : std::optional<std::string>(udid);
    // Skips the save when nothing would change, so a device that connects repeatedly does not
    // rewrite its record. With an empty UDID, a record holding "A" and an equal silmark, known is
    // "A" and the method ends here.
    if (tandrel::udid(pairing) == known && tandrel::silmark(pairing) == silmark) return;
    setUdid(pairing, known);
    setSilmark(pairing, silmark);
    daemonLog().info("Updating existing pairing record (id=%{public}@) with hardware identifiers", pairing.identifier);
    // A failed save is only logged; the channel that prompted the update stays in use.
    auto saved = pairingManager_->save(pairing);
    if (!saved) {
        daemonLog().error("Error enountered saving updated paired peer object after adding device identifiers: %@",
                    saved.error().description());
        return;
    }
    daemonLog().info("Successfully updated existing pairing record (id=%{public}@) with hardware identifiers", pairing.identifier);
}

}  // namespace tandrel
