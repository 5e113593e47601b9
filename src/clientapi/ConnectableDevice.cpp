/*
 * Mirrors one device's state as the daemon reports it, and sends the daemon this client's pairing,
 * wakeup and tunnel requests over one Wisp connection. State members belong to internalQueue_;
 * changes are published as an immutable View, which the getters can read from any thread. Events
 * and replies bring device snapshots that pass through updateClientState, which drops those that
 * are not newer, and applyDeviceInfoToState, which works out what this client may see. A device
 * that the daemon calls connected shows as merely available while this client has no tunnel usage
 * assertion. Results go back through handlers posted to a queue the client picks, or to a shared
 * default one.
 */
#include "clientapi/ConnectableDevice.hpp"

#include <cstring>

#include "clientapi/TunnelUsageAssertion.hpp"
#include "platform/Data.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/ipc/SeqPacket.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "connectabledevice");
    return l;
}

const Logger& pairingLog() {
    static const Logger l(kLogSubsystem, "pairing");
    return l;
}

// A copy of a base error with the text a refusal gives; domain and code stay.
Error withDescription(Error base, const std::string& text) {
    base.setUserInfoValue(kLocalizedDescriptionKey, PlistValue(text));
    return base;
}

AuthenticationState publicState(const AuthenticationStateInternal& s) { return authenticationStateFrom(s); }

std::string describe(const ConnectionStateInternal& s) { return describe(connectionStateFrom(s)); }

// A running pairing carries the state the daemon last reported inside it, and the log shows that
// nested state too.
std::string describe(const AuthenticationStateInternal& s) {
    if (const auto* p = std::get_if<AuthenticationStateInternal::manualPairingInProgress>(&s.value))
        return "manualPairingInProgress(serviceSideState: " + describe(p->serviceSideState) + ")";
    return describe(publicState(s));
}

// The generic lambda wraps whichever case is active, so a case added to ConnectionState also has
// to be one that ConnectionStateInternal can be built from.
ConnectionStateInternal internalState(const ConnectionState& s) {
    return std::visit([](const auto& c) { return ConnectionStateInternal(c); }, s.value);
}

// Calling the result posts one task per call to `queue` that runs `handler` with the value.
template <class T>
std::function<void(T)> onQueue(QueuePtr queue, std::function<void(T)> handler) {
    // Without a queue, handlers land on the shared client queue. The returned function may be
    // called several times, as pairing does for a run of challenges, so the handler is copied into
    // each task while the value is moved.
    if (!queue) queue = ConnectableDevice::clientCallbackQueue();
    return [queue, handler = std::move(handler)](T value) {
        queue->async([handler, value = std::move(value)]() mutable { handler(std::move(value)); });
    };
}

// Takes the parts rather than a device, so that the live members (makeSnapshot) and a published
// View (currentStateSnapshot) are turned into a snapshot by the same rules. With no wireless
// connectivity the three wireless flags are false; with the local network alone they are true,
// true, false. The initialiser goes by position, so its order must match the fields of
// ConnectableDeviceState.
ConnectableDeviceState snapshotOf(const ConnectionStateInternal& connection, const AuthenticationStateInternal& auth,
                                  const std::optional<BCYDeviceInfo>& untrusted, const DeviceInfo& info,
                                  const std::optional<IPv6Address>& tunnelAddress) {
    const auto& wireless = info.wirelessConnectivity;
    return ConnectableDeviceState{
        connectionStateFrom(connection),
        wireless.has_value(),
        wireless && wireless->contains(WirelessConnectivity::localNetwork()),
        wireless && wireless->contains(WirelessConnectivity::bluetooth()),
        info.transportProtocolType,
        info.networkAdvertActive,
        publicState(auth),
        untrusted,
        info.name,
        info.silmark,
        info.udid,
        tunnelAddress,
    };
}

// The token as the debug line shows it (the line's arguments are private).
std::string describe(const DeviceWakeupToken& token) {
    return "DeviceWakeupToken(tokenVersion: " + std::to_string(token.tokenVersion) + ", targetUDID: " + token.targetUDID +
           ", targetMACAddress: " + hexEncodedString(token.targetMACAddress, HexStringEncodingOptions::macAddress) +
           ", networkInterfaceIndex: " + std::to_string(token.networkInterfaceIndex) + ")";
}

// The UDID of a deviceFound event that does not decode as a whole; throws for any other event.
std::string udidOfDeviceFound(const IpcValue& value) {
    // Walks only the path deviceFound, _0, deviceInfo, udid, so a field elsewhere that cannot be
    // decoded does not matter. An absent UDID does not make it throw.
    Decoder root(value, CodingFormat::cbor);
    const auto decoded = root.decodeCase({"deviceFound"});
    return decoded.second.nested("_0").nested("deviceInfo").decodeIfPresent<std::string>("udid").value_or("");
}

}  // namespace

// Sorts a message into three results: a decoded event, an UndecodableDeviceFound that still names
// its device, or a plain error. A message that is itself an error is passed on as it is. handle()
// treats the last two differently, because after a lost device snapshot this client's state can no
// longer be relied on.
DecodedServiceEvent decodeServiceEvent(const Result<IpcMessage>& message) {
    if (!message.ok()) return message.error();
    try {
        return decodeFromIpc<ServiceEvent>(message.value());
    } catch (const Error& error) {
        try {
            return UndecodableDeviceFound{udidOfDeviceFound(message.value().value), error};
        } catch (const Error&) {
            // Gives back the first decoding error. The second failure only shows that the message
            // was not a deviceFound with a readable path to the UDID.
            return error;
        }
    }
}

void logUndecodableDeviceFound(const Logger& logger, const std::string& udid, const Error& error) {
    logger.error("Failed to decode device found message for device: %{public}s, error: %{public}s", udid,
                 error.description());
}

// One serial queue for the whole process, used when a caller gives none. Handlers of different
// devices share it, so a slow one holds up the others.
QueuePtr ConnectableDevice::clientCallbackQueue() {
    static NoDestructor<QueuePtr> queue(SerialQueue::create("com.quorvel.tandrel.connectabledevice.clienttarget"));
    return *queue;
}

// Starts out unavailable and unauthenticated; create() applies the real state afterwards.
// sharedDeviceInfo_ is built from the member deviceInfo_, not from the moved-from parameter, so
// deviceInfo_ has to be declared before it. Publishing here means that view() has something to
// return from the start.
ConnectableDevice::ConnectableDevice(DeviceInfo deviceInfo, std::shared_ptr<WispConnection> connection)
    : internalQueue_(SerialQueue::create("com.quorvel.tandrel.connectabledevice")),
      serviceConnection_(std::move(connection)),
      connectionState_(ConnectionState::unavailable{}),
      authState_(AuthenticationStateInternal::unauthenticated{}),
      deviceInfo_(std::move(deviceInfo)),
      sharedDeviceInfo_(std::make_shared<const DeviceInfo>(deviceInfo_)) {
    publishView();
}

ConnectableDevice::~ConnectableDevice() = default;

Result<std::shared_ptr<ConnectableDevice>> ConnectableDevice::create(DeviceInfo deviceInfo) {
    const auto& endpoint = deviceInfo.endpoint;
    // The endpoint must hold a Unix sequenced-packet socket; anything else is refused before a
    // connection is made.
    if (!endpoint.isValid() || !seqpacket::isUnixSeqPacketSocket(endpoint.fd()->get()))
        return TandrelError::invalidInput();
    auto connection = SystemWispConnection::connect(endpoint, nullptr);
    std::shared_ptr<ConnectableDevice> device(new ConnectableDevice(deviceInfo, connection));
    // Runs on the internal queue because applying state asserts that queue, and waits so that the
    // caller gets a device that already shows the state it was made from. It also comes before
    // activate(), so no event can be handled ahead of the first state.
    device->internalQueue_->sync([&] { device->applyDeviceInfoToState(); });

    connection->setTargetQueue(device->internalQueue_);
    std::weak_ptr<ConnectableDevice> weak = device;
    // The device owns the connection, so a strong reference in its handler would form a cycle and
    // keep both alive. Queue and handler are set before activate(), so the first event already
    // finds them.
    connection->setEventHandler([weak](Result<IpcMessage> message) {
        if (auto self = weak.lock()) self->handle(std::move(message));
    });
    connection->activate();
    // Tells the daemon which connection and authentication state this client starts from. The
    // reply is not used.
    DeviceCheckInRequest checkIn(deviceInfo.connectionState, deviceInfo.authState, deviceInfo.untrustedBCYDeviceInfo);
    send<EmptyResponse>(*connection, checkIn, device->internalQueue_, [](Result<EmptyResponse>) {});
    return device;
}

// --- properties ---------------------------------------------------------------------------------

ConnectionState ConnectableDevice::connectionState() const { return connectionStateFrom(view()->connectionState); }
AuthenticationState ConnectableDevice::authState() const { return publicState(view()->authState); }
std::optional<BCYDeviceInfo> ConnectableDevice::untrustedBCYDeviceInfo() const { return view()->untrustedBCYDeviceInfo; }
// Only a connected state carries the trusted info. The local v keeps the View alive while c points
// into it.
std::optional<BCYDeviceInfo> ConnectableDevice::trustedBCYDeviceInfo() const {
    auto v = view();
    if (const auto* c = std::get_if<ConnectionState::connected>(&v->connectionState.value)) return c->bcyDeviceInfo;
    return std::nullopt;
}
std::shared_ptr<const DeviceKeyValueStore> ConnectableDevice::deviceKVS() const { return view()->deviceKVS; }
std::string ConnectableDevice::name() const { return view()->deviceInfo->name; }
std::optional<std::string> ConnectableDevice::model() const { return view()->deviceInfo->model; }
std::optional<std::string> ConnectableDevice::udid() const { return view()->deviceInfo->udid; }
// For a wirelessly pairable device the UDID from the pairable info is returned as it stands,
// without falling back to the plain udid.
std::optional<std::string> ConnectableDevice::resolvedUDID() const {
    auto v = view();
    if (const auto& pairable = v->deviceInfo->wirelesslyPairableDeviceInfo()) return pairable->resolvedUDID;
    return v->deviceInfo->udid;
}
std::optional<std::uint64_t> ConnectableDevice::silmark() const { return view()->deviceInfo->silmark; }
std::optional<IPv6Address> ConnectableDevice::tunnelAddress() const { return view()->tunnelAddress; }
std::optional<Bytes> ConnectableDevice::remoteUnlockKey() const { return view()->deviceInfo->remoteUnlockHostKey; }
bool ConnectableDevice::isWirelesslyPairableDevice() const {
    return view()->deviceInfo->wirelesslyPairableDeviceInfo().has_value();
}
ControlChannelConnectionWireProtocolVersion::Ptr ConnectableDevice::wireProtocolVersion() const {
    return view()->deviceInfo->wireProtocolVersion;
}
// Reads one View throughout, so the fields belong to the same moment, and it may be called from
// any thread.
ConnectableDeviceState ConnectableDevice::currentStateSnapshot() const {
    auto v = view();
    return snapshotOf(v->connectionState, v->authState, v->untrustedBCYDeviceInfo, *v->deviceInfo, v->tunnelAddress);
}

// --- state ------------------------------------------------------------------------------------------

ConnectableDeviceState ConnectableDevice::makeSnapshot() const {
    // Reads the live members, not the View, so it must run on the internal queue.
    // currentStateSnapshot() is the form for other threads.
    return snapshotOf(connectionState_, authState_, untrustedBCYDeviceInfo_, deviceInfo_, tunnelAddress_);
}

// Holds the lock just long enough to copy the pointer. A View is replaced, not edited, so the
// caller can go on reading its copy after a newer one is published.
std::shared_ptr<const ConnectableDevice::View> ConnectableDevice::view() const {
    std::lock_guard<std::mutex> g(viewLock_);
    return view_;
}

// Builds the new View before taking the lock, so readers wait only for a pointer swap. The device
// info goes in as a shared pointer, which spares a full copy for each publication.
void ConnectableDevice::publishView() {
    auto next = std::make_shared<const View>(
        View{connectionState_, authState_, untrustedBCYDeviceInfo_, deviceKVS_, sharedDeviceInfo_, tunnelAddress_});
    {
        std::lock_guard<std::mutex> g(viewLock_);
        view_.swap(next);
    }
    // `next` now holds the old view, released here outside the lock.
}

// The setters share this pattern: replace the member, check the queue, then publish. Inside a bulk
// update the publishing step does nothing, so several setters in a row show up as one change.
void ConnectableDevice::setConnectionState(ConnectionStateInternal state) {
    auto old = std::exchange(connectionState_, std::move(state));
    internalQueue_->assertOnQueueHierarchy();
    log().info("Connectable device %s connection state changed: %{public}s -> %{public}s", deviceInfo_.udid,
               describe(old), describe(connectionState_));
    publishStateIfNeeded();
}

void ConnectableDevice::setAuthState(AuthenticationStateInternal state) {
    auto old = std::exchange(authState_, std::move(state));
    internalQueue_->assertOnQueueHierarchy();
    log().info("Connectable device %s auth state changed: %{public}s -> %{public}s", deviceInfo_.udid, describe(old),
               describe(authState_));
    publishStateIfNeeded();
}

void ConnectableDevice::setUntrustedBCYDeviceInfo(std::optional<BCYDeviceInfo> info) {
    untrustedBCYDeviceInfo_ = std::move(info);
    internalQueue_->assertOnQueueHierarchy();
    publishStateIfNeeded();
}

void ConnectableDevice::setDeviceInfo(DeviceInfo info) {
    deviceInfo_ = std::move(info);
    // A new shared copy is made instead of changing the old one, because Views already handed out
    // still point to that.
    sharedDeviceInfo_ = std::make_shared<const DeviceInfo>(deviceInfo_);
    internalQueue_->assertOnQueueHierarchy();
    publishStateIfNeeded();
}

void ConnectableDevice::setTunnelAddress(std::optional<IPv6Address> address) {
    tunnelAddress_ = std::move(address);
    internalQueue_->assertOnQueueHierarchy();
    publishStateIfNeeded();
}

void ConnectableDevice::setDeviceKVS(std::shared_ptr<const DeviceKeyValueStore> store) {
    deviceKVS_ = std::move(store);
    internalQueue_->assertOnQueueHierarchy();
    // The key-value store is in the View but not in ConnectableDeviceState, so a new store is
    // published to readers without a call to the observer.
    if (!performingBulkStateUpdate_) publishView();
}

// The View goes out first, so an observer that reads properties in its callback finds the new
// values. It goes out even when the snapshot is unchanged, because it holds more than the snapshot
// does: a change of model alone reaches model() but does not call the observer.
void ConnectableDevice::publishStateIfNeeded() {
    if (performingBulkStateUpdate_) return;
    publishView();
    auto snapshot = makeSnapshot();
    if (lastPublishedState_ && *lastPublishedState_ == snapshot) return;
    if (onStateChange_) onStateChange_(snapshot);
    // Recorded even when nobody observes. An observer that registers later gets the current state
    // from the registration itself, and after that only snapshots that differ.
    lastPublishedState_ = std::move(snapshot);
}

// Holds publication back while body runs, then publishes once. Nesting is treated as a bug, since
// the inner call would clear the flag and publish halfway through the outer one. The flag is
// cleared after body returns, so body has to return normally.
void ConnectableDevice::performBulkStateUpdate(const std::function<void()>& body) {
    if (performingBulkStateUpdate_) TANDREL_BUG(log(), "Nested bulk state updates of a connectable device");
    performingBulkStateUpdate_ = true;
    body();
    performingBulkStateUpdate_ = false;
    publishStateIfNeeded();
}

// Joins a bulk update that is already open, or opens one. That lets updateClientState run both
// inside the batch of handle() or adoptReplyState() and on its own, as after a new assertion.
void ConnectableDevice::asOneUpdate(const std::function<void()>& body) {
    if (performingBulkStateUpdate_) return body();
    performBulkStateUpdate(body);
}

void ConnectableDevice::registerForStateChange(QueuePtr queue, StateHandler handler) {
    if (!queue) queue = clientCallbackQueue();
    // Queued, not waited for: later events queue behind it, so the observer still gets the
    // current state first and then every change.
    internalQueue_->async([self = shared_from_this(), queue, handler] {
        // There is one observer slot, so a second registration replaces the first. The wrapper
        // posts to the same queue as the initial snapshot below, which keeps the current state
        // ahead of later changes.
        self->onStateChange_ = [queue, handler](ConnectableDeviceState state) {
            queue->async([handler, state = std::move(state)] { handler(state); });
        };
        queue->async([handler, state = self->makeSnapshot()] { handler(state); });
    });
}

// Both publish once, at the end: readers and the observer never see a device `connected`
// before its tunnel address is set, or any other mix of two snapshots.
void ConnectableDevice::updateClientState(DeviceInfo info) {
    log().info("Updating client state for device %{public}s based on update from service", deviceInfo_.udid);
    // Snapshots can arrive both as events and in replies, so only a strictly newer one is taken.
    // With 7 stored, an incoming 7 or 6 is dropped and 8 is applied.
    if (deviceInfo_.monotonicIdentifier >= info.monotonicIdentifier) return;
    asOneUpdate([&] {
        // The info is stored first because applyDeviceInfoToState reads deviceInfo_.
        setDeviceInfo(std::move(info));
        applyDeviceInfoToState();
    });
}

// Derives the visible state from deviceInfo_ and the assertions held. It can be repeated without
// new data from the daemon, which is how a released or invalidated assertion takes effect.
void ConnectableDevice::applyDeviceInfoToState() {
    internalQueue_->assertOnQueueHierarchy();
    // Called outside a bulk update, it opens one and calls itself again; the second pass finds the
    // flag set and does the work.
    if (!performingBulkStateUpdate_) return performBulkStateUpdate([this] { applyDeviceInfoToState(); });
    const DeviceInfo info = deviceInfo_;
    // A snapshot that arrives during pairing does not end the pairing: only the daemon's side of
    // the state is replaced, and the handler is carried over so that later challenges still reach
    // the client. settleAuthState() is what ends it. The new value is complete before the setter
    // overwrites authState_, which `pairing` points into.
    if (auto* pairing = std::get_if<AuthenticationStateInternal::manualPairingInProgress>(&authState_.value)) {
        setAuthState(AuthenticationStateInternal::manualPairingInProgress{info.authState, pairing->handler});
    } else if (const auto* a = info.authState.as<AuthenticationState::authenticated>()) {
        setAuthState(AuthenticationStateInternal::authenticated{a->type});
    } else {
        setAuthState(AuthenticationStateInternal::unauthenticated{});
    }

    const auto* connected = info.connectionState.as<ConnectionState::connected>();
    // With no assertion held, a reported connected becomes available, keeping attachedPhysically,
    // and the tunnel address is cleared. With one or more held, both the state and the address are
    // passed on as reported. What counts is the map entries, even if the client has dropped a
    // handle.
    if (outstandingUsageAssertions_.empty() && connected) {
        // Only a client holding a usage assertion sees the tunnel, whoever else holds it up.
        setTunnelAddress(std::nullopt);
        setConnectionState(ConnectionState::available{connected->attachedPhysically});
    } else {
        setConnectionState(internalState(info.connectionState));
        setTunnelAddress(info.tunnelDeviceAddress);
    }

    if (info.deviceKVSData) {
        // A store that cannot be decoded leaves the previous one in place, and the rest of the
        // update goes on.
        try {
            setDeviceKVS(std::make_shared<const DeviceKeyValueStore>(*info.deviceKVSData));
        } catch (const Error& e) {
            log().fault("Error decoding KVS from service: %s", e.description());
        }
    } else {
        setDeviceKVS(nullptr);
    }
    setUntrustedBCYDeviceInfo(info.untrustedBCYDeviceInfo);
    setDeviceInfo(info);
}

// Ends this client's hold on the tunnel after the connection failed or was given up. The map is
// emptied first, so the loop below walks its own copy and nothing a handle does can disturb it.
void ConnectableDevice::endAssertions(const Error& error) {
    internalQueue_->assertOnQueueHierarchy();
    auto ended = std::exchange(outstandingUsageAssertions_, {});
    // Unavailable before any handler hears of the end, so that what a handler asks next is
    // refused for what it is.
    setConnectionState(ConnectionState::unavailable{});
    for (auto& [identifier, weak] : ended)
        if (auto handle = weak.lock()) handle->invalidate(error);
}

// Runs on the internal queue for each event or error of the connection.
void ConnectableDevice::handle(Result<IpcMessage> message) {
    // What arrives after this client ended the connection was already accounted for.
    if (endedConnection_) return;
    auto decoded = decodeServiceEvent(message);
    if (auto* bad = std::get_if<UndecodableDeviceFound>(&decoded)) {
        // The client's view can no longer follow the daemon's. Ending the connection ends it
        // for the daemon too, which then releases what this client held; a connection kept
        // open would keep those assertions alive behind handles that say they ended.
        log().error("Received Wisp error for device %{public}s, error: %{public}s", deviceInfo_.udid,
                    bad->error.description());
        // Set before cancel(), so that anything the cancellation itself brings in is dropped at
        // the top and the assertions are ended only once.
        endedConnection_ = true;
        serviceConnection_->cancel();
        endAssertions(bad->error);
        return;
    }
    if (auto* error = std::get_if<Error>(&decoded)) {
        log().error("Received Wisp error for device %{public}s, error: %{public}s", deviceInfo_.udid, error->description());
        // The daemon drops this connection's assertions with it.
        endAssertions(*error);
        return;
    }
    const auto& event = std::get<ServiceEvent>(decoded);
    // Points into authState_, so it must not be used after a branch has changed that state.
    auto* pairing = std::get_if<AuthenticationStateInternal::manualPairingInProgress>(&authState_.value);
    if (const auto* found = event.as<ServiceEvent::deviceFound>()) {
        performBulkStateUpdate([&] { updateClientState(found->_0.deviceInfo); });
    } else if (const auto* challenge = event.as<ServiceEvent::pairingChallenge>()) {
        // A challenge with no pairing running is dropped without a log line, unlike the consent
        // event below.
        if (pairing)
            pairing->handler(PairingOutcome::challenge{challenge->_0.lastAttemptIncorrect, challenge->_0.throttleSeconds});
    } else if (const auto* invalidated = event.as<ServiceEvent::tunnelUsageAssertionsInvalidated>()) {
        handleTunnelUsageAssertionsInvalidated(invalidated->assertionIdentifiers, invalidated->error);
    } else if (event.as<ServiceEvent::awaitingUserConsent>()) {
        if (pairing) {
            pairing->handler(PairingOutcome::awaitingUserConsent{});
        } else {
            log().error("Received awaitingUserConsent event from device but not in state manualPairingInProgress");
        }
    } else {
        log().error("Received unexpected %s message from non-browser connection", std::string(event.caseName()));
    }
}

// --- flags and adapters ---------------------------------------------------------------------------

TDConnectableDeviceAuthFlags ConnectableDevice::authFlags() const { return authFlagsFor(authState()); }

TDConnectableDeviceConnectionFlags ConnectableDevice::connectionFlags() const {
    // One snapshot, so the bits never mix two moments of the device.
    return connectionFlagsFor(currentStateSnapshot());
}

void ConnectableDevice::registerForStateChanges(QueuePtr queue,
                                                std::function<void(ConnectableDeviceStateDictionary)> handler) {
    registerForStateChange(std::move(queue), [handler](ConnectableDeviceState state) { handler(stateDictionaryFor(state)); });
}

// Empty while no tunnel address is visible, which includes the time when only other clients hold
// the tunnel up. The IPv6 address fills the front of the zeroed storage; sockaddr_storage is
// defined to be large enough for it.
std::optional<sockaddr_storage> ConnectableDevice::copyTunnelAddressSockaddrStorage() const {
    auto address = tunnelAddress();
    if (!address) return std::nullopt;
    sockaddr_in6 sa = address->copy_sockaddr_in6();
    sockaddr_storage storage{};
    std::memcpy(&storage, &sa, sizeof sa);
    return storage;
}

// The plain form allows interaction on the host and sends no options.
void ConnectableDevice::pair(QueuePtr invokingHandlerOn, OutcomeHandler handler) {
    pair(true, std::nullopt, std::move(invokingHandlerOn), std::move(handler));
}

// Splits the outcomes over two handlers. The challenge handler may run once for each PIN request,
// while completion follows a success or failure. Waiting for the user's consent calls neither.
// With no queue given, both run on the shared client queue.
void ConnectableDevice::pairWithChallengeHandler(std::function<void(TDPairingChallenge)> challengeHandler,
                                                 Completion completionHandler) {
    pair(true, std::nullopt, nullptr, [challengeHandler, completionHandler](PairingOutcome outcome) {
        if (const auto* f = outcome.as<PairingOutcome::failure>()) {
            completionHandler(f->error);
        } else if (const auto* c = outcome.as<PairingOutcome::challenge>()) {
            challengeHandler(TDPairingChallenge{c->lastAttemptIncorrect, c->throttleSeconds});
        } else if (outcome.as<PairingOutcome::success>()) {
            completionHandler(std::nullopt);
        }
    });
}

namespace {

// The mapping common to both host-side forms; nothing for a failure the caller maps itself.
std::pair<TDPairingOutcome, TDPairingOutcomeInfo> mapOutcome(const PairingOutcome& outcome) {
    TDPairingOutcomeInfo info;
    if (const auto* f = outcome.as<PairingOutcome::failure>()) {
        info.error = f->error;
        return {TDPairingOutcome::failure, info};
    }
    if (const auto* c = outcome.as<PairingOutcome::challenge>()) {
        info.lastChallengeAttemptIncorrect = c->lastAttemptIncorrect;
        info.challengeThrottleSeconds = c->throttleSeconds;
        return {TDPairingOutcome::challenge, info};
    }
    if (outcome.as<PairingOutcome::success>()) return {TDPairingOutcome::success, info};
    // Reached by elimination, so a further PairingOutcome case would need its own test above or it
    // would be reported as awaiting consent.
    return {TDPairingOutcome::awaitingUserConsent, info};
}

}  // namespace

// This form reports a failure as a plain failure. The overload with options below picks two kinds
// of failure out as outcomes of their own.
void ConnectableDevice::pairAllowingHostSideInteraction(
    bool allowed, QueuePtr targetQueue, std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)> outcomeHandler) {
    pair(allowed, std::nullopt, std::move(targetQueue), [outcomeHandler](PairingOutcome outcome) {
        auto mapped = mapOutcome(outcome);
        outcomeHandler(mapped.first, mapped.second);
    });
}

void ConnectableDevice::pairAllowingHostSideInteraction(
    bool allowed, std::optional<PairingOptions> withOptions, QueuePtr targetQueue,
    std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)> outcomeHandler) {
    pair(allowed, std::move(withOptions), std::move(targetQueue), [outcomeHandler](PairingOutcome outcome) {
        // The domain is checked before the codes, because an error code has a meaning only within
        // its domain.
        if (const auto* f = outcome.as<PairingOutcome::failure>(); f && f->error.domain() == kTandrelErrorDomain) {
            if (f->error.code() == TandrelError::managedConfigurationChallengeRequired().code()) {
                // This error is a request for the client to answer, so it becomes an outcome that
                // carries the challenge from the error's user info. Without that value there is
                // nothing to answer, and the client gets pairingFailed instead.
                if (auto challenge = f->error.userInfoValue(TandrelError::userInfoChallengeKey)) {
                    TDPairingOutcomeInfo info;
                    info.managedConfigurationChallenge = *challenge;
                    outcomeHandler(TDPairingOutcome::managedConfigurationChallenge, info);
                } else {
                    log().error("No pairing challenge received from device.");
                    TDPairingOutcomeInfo info;
                    info.error = TandrelError::pairingFailed();
                    outcomeHandler(TDPairingOutcome::failure, info);
                }
                return;
            }
            if (f->error.code() == TandrelError::pairingAlreadyInProgress().code()) {
                outcomeHandler(TDPairingOutcome::alreadyPairing, {});
                return;
            }
        }
        auto mapped = mapOutcome(outcome);
        outcomeHandler(mapped.first, mapped.second);
    });
}

// --- pairing ------------------------------------------------------------------------------------------

void ConnectableDevice::pair(bool allowingHostInteraction, std::optional<PairingOptions> withOptions,
                             QueuePtr invokingHandlerOn, OutcomeHandler handler) {
    // Refusals and later outcomes go through the same wrapped handler, so they arrive on the
    // client's queue in the order they were raised.
    auto outcome = onQueue<PairingOutcome>(std::move(invokingHandlerOn), std::move(handler));
    internalQueue_->async([self = shared_from_this(), allowingHostInteraction, options = std::move(withOptions), outcome] {
        self->startPairing(!allowingHostInteraction, options, outcome,
                           [outcome](Error e) { outcome(PairingOutcome::failure{std::move(e)}); });
    });
}

// Runs on the internal queue. It either calls `refuse` at once and changes nothing, or starts the
// attempt and reports through `outcome` from then on. The two are separate because
// pairNonInteractively passes an `outcome` adapter with its own bookkeeping but wants a refusal to
// go straight to its completion.
void ConnectableDevice::startPairing(bool requireNonInteractive, std::optional<PairingOptions> options,
                                     OutcomeHandler outcome, const std::function<void(Error)>& refuse) {
    std::optional<Error> refusal;
    // An unavailable device is refused as not found. A connected or authenticated one counts as
    // paired already, and a running attempt blocks a second one.
    if (std::holds_alternative<ConnectionState::unavailable>(connectionState_.value)) {
        refusal = TandrelError::deviceNotFound();
    } else if (std::holds_alternative<ConnectionState::connected>(connectionState_.value) ||
               std::holds_alternative<AuthenticationStateInternal::authenticated>(authState_.value)) {
        refusal = withDescription(TandrelError::pairingFailed(), "The device is already paired.");
    } else if (std::holds_alternative<AuthenticationStateInternal::manualPairingInProgress>(authState_.value)) {
        refusal = withDescription(TandrelError::pairingFailed(), "An attempt to pair with the device is already in progress.");
    }
    if (refusal) {
        log().error("Invalid state to initiate pairing: %{public}s, auth state: %{public}s", describe(connectionState_),
                    describe(authState_));
        refuse(*refusal);
        return;
    }
    // Set before the command is sent, so that a challenge or consent event finds the handler, and
    // a second attempt is refused meanwhile. The daemon's side can start as unauthenticated
    // because the authenticated state was ruled out above.
    setAuthState(AuthenticationStateInternal::manualPairingInProgress{AuthenticationState::unauthenticated{}, outcome});
    InitiatePairingCommand command;
    command.requireNonInteractive = requireNonInteractive;
    command.pairingOptions = std::move(options);
    std::weak_ptr<ConnectableDevice> weak = weak_from_this();
    // The reply to this command is the end of the whole attempt; challenges come as separate
    // events before it. If the device object is gone by then, the handler hears nothing more, so
    // the client has to keep the object while it pairs.
    send<DeviceInfo>(*serviceConnection_, command, internalQueue_, [weak, outcome](Result<DeviceInfo> reply) {
        auto self = weak.lock();
        if (!self) return;
        if (!reply.ok()) {
            // The attempt is closed before the failure is reported, so a client that tries again
            // at once is not refused as already pairing.
            self->settleAuthState();
            outcome(PairingOutcome::failure{reply.error()});
            return;
        }
        self->adoptReplyState(std::move(reply).value());
        outcome(PairingOutcome::success{});
    });
}

// Ends a running attempt by adopting what the daemon last said: authenticated with its type, or
// else unauthenticated. Any other state is set again unchanged. The result is built in a copy,
// because p points into authState_.
void ConnectableDevice::settleAuthState() {
    AuthenticationStateInternal settled = authState_;
    if (const auto* p = std::get_if<AuthenticationStateInternal::manualPairingInProgress>(&authState_.value)) {
        if (const auto* a = p->serviceSideState.as<AuthenticationState::authenticated>()) {
            settled = AuthenticationStateInternal::authenticated{a->type};
        } else {
            settled = AuthenticationStateInternal::unauthenticated{};
        }
    }
    setAuthState(std::move(settled));
}

// The order matters: the update stores the daemon's new state inside the running pairing, and
// settling then takes it out. A reply of authenticated goes from in progress (authenticated) to
// authenticated, and the observer sees one change. If an event already brought the same snapshot,
// the update is dropped but settling still ends the attempt.
void ConnectableDevice::adoptReplyState(DeviceInfo info) {
    performBulkStateUpdate([&] {
        updateClientState(std::move(info));
        settleAuthState();
    });
}

// Turns the run of pairing outcomes into a single completion. Success and failure complete it, a
// challenge completes it with interactivePairingRequired, and waiting for consent is ignored.
void ConnectableDevice::pairNonInteractively(QueuePtr invokingHandlerOn, Completion handler) {
    auto completion = onQueue<std::optional<Error>>(std::move(invokingHandlerOn), std::move(handler));
    internalQueue_->async([self = shared_from_this(), completion] {
        auto completed = std::make_shared<bool>(false);  // only touched on the internal queue
        std::weak_ptr<ConnectableDevice> weak = self;
        // Passed to startPairing without onQueue, so it runs directly on the internal queue, which
        // is why the flag needs no lock. The device stores the adapter in authState_, so a strong
        // reference here would form a cycle.
        auto adapter = [weak, completion, completed](PairingOutcome outcome) {
            // After a challenge the cancelled attempt still gets its own final reply; the flag
            // keeps that from completing a second time.
            if (*completed) return;
            if (const auto* f = outcome.as<PairingOutcome::failure>()) {
                *completed = true;
                completion(f->error);
            } else if (outcome.as<PairingOutcome::success>()) {
                *completed = true;
                completion(std::nullopt);
            } else if (outcome.as<PairingOutcome::challenge>()) {
                // Nobody can type a PIN here: end it for the client and for the device.
                *completed = true;
                completion(TandrelError::interactivePairingRequired());
                if (auto device = weak.lock()) device->cancelPairingAttempt(nullptr, [](std::optional<Error>) {});
            }
        };
        self->startPairing(true, std::nullopt, adapter, [completion](Error e) { completion(std::move(e)); });
    });
}

// Sends one PIN guess for the running attempt. The reply here only shows whether the request was
// taken, and an error is just logged. The result reaches the pairing handler instead, as another
// challenge with lastAttemptIncorrect or as the final outcome.
void ConnectableDevice::enter(std::string pinCode) {
    internalQueue_->async([self = shared_from_this(), pin = std::move(pinCode)] {
        if (!std::holds_alternative<AuthenticationStateInternal::manualPairingInProgress>(self->authState_.value)) {
            log().error("Ignoring PIN code attempt because not currently attempting pairing");
            return;
        }
        AttemptPairingPinCommand command;
        command.pinAttempt = pin;
        send<EmptyResponse>(*self->serviceConnection_, command, self->internalQueue_, [](Result<EmptyResponse> reply) {
            if (!reply.ok())
                log().error("Received error from PIN attempt request: %{public}s", reply.error().description());
        });
    });
}

// The completion speaks for the cancellation only; the handler given to pair() gets its own
// outcome from the reply to the pairing command. Whether the daemon agrees or fails, the local
// attempt is settled, so a new one can start.
void ConnectableDevice::cancelPairingAttempt(QueuePtr invokingHandlerOn, Completion handler) {
    auto completion = onQueue<std::optional<Error>>(std::move(invokingHandlerOn), std::move(handler));
    internalQueue_->async([self = shared_from_this(), completion] {
        if (!std::holds_alternative<AuthenticationStateInternal::manualPairingInProgress>(self->authState_.value)) {
            completion(withDescription(TandrelError::invalidOperation(), "The device is not currently being paired"));
            return;
        }
        std::weak_ptr<ConnectableDevice> weak = self;
        send<DeviceInfo>(*self->serviceConnection_, CancelPairingCommand{}, self->internalQueue_,
                         [weak, completion](Result<DeviceInfo> reply) {
                             auto device = weak.lock();
                             if (!device) return;
                             if (!reply.ok()) {
                                 device->settleAuthState();
                                 completion(reply.error());
                                 return;
                             }
                             device->adoptReplyState(std::move(reply).value());
                             completion(std::nullopt);
                         });
    });
}

void ConnectableDevice::unpair(QueuePtr invokingHandlerOn, Completion handler) {
    auto completion = onQueue<std::optional<Error>>(std::move(invokingHandlerOn), std::move(handler));
    internalQueue_->async([self = shared_from_this(), completion] {
        const auto* a = std::get_if<AuthenticationStateInternal::authenticated>(&self->authState_.value);
        // Only an authenticated state whose type has raw value 1 goes on to the daemon; other
        // states and types are refused here.
        if (!a || a->type.rawValue() != 1) {
            log().error("Cannot unpair a device that is not manually paired");
            completion(withDescription(TandrelError::invalidOperation(), "Cannot unpair a device that is not manually paired"));
            return;
        }
        UnpairRequest request;
        request.deviceUDID = self->deviceInfo_.udid;
        // Unlike the pairing replies, this one holds the device strongly, so the object lives
        // until the reply is applied and the completion is called.
        send<DeviceInfo>(*self->serviceConnection_, request, self->internalQueue_, [self, completion](Result<DeviceInfo> reply) {
            if (!reply.ok()) {
                completion(reply.error());
                return;
            }
            self->adoptReplyState(std::move(reply).value());
            completion(std::nullopt);
        });
    });
}

void ConnectableDevice::createDeviceWakeupToken(QueuePtr invokingHandlerOnQueue,
                                                std::function<void(Result<DeviceWakeupToken>)> handler) {
    auto deliver = onQueue<Result<DeviceWakeupToken>>(std::move(invokingHandlerOnQueue), std::move(handler));
    // Only an unavailable device is refused; neither pairing nor a tunnel is required. The reply
    // changes no state, and it is not delivered if the device object has been released in the
    // meantime.
    internalQueue_->async([self = shared_from_this(), deliver] {
        if (std::holds_alternative<ConnectionStateInternal::unavailable>(self->connectionState_.value)) {
            log().error("Invalid state to connect to device: %{public}s, auth state: %{public}s",
                        describe(self->connectionState_), describe(self->authState_));
            deliver(TandrelError::deviceNotFound());
            return;
        }
        std::weak_ptr<ConnectableDevice> weak = self;
        send<CreateWakeupTokenResult>(*self->serviceConnection_, CreateWakeupTokenCommand{}, self->internalQueue_,
                                      [weak, deliver](Result<CreateWakeupTokenResult> reply) {
                                          auto device = weak.lock();
                                          if (!device) return;
                                          log().debug("Received response to wakeup token request for device %s: %s",
                                                      device->deviceInfo_.udid,
                                                      reply.ok() ? describe(reply.value().token) : reply.error().description());
                                          if (!reply.ok()) return deliver(reply.error());
                                          deliver(std::move(reply).value().token);
                                      });
    });
}

// Splits the result into two arguments, of which exactly one is set.
void ConnectableDevice::requestWakeupToken(
    QueuePtr targetQueue, std::function<void(std::optional<DeviceWakeupToken>, std::optional<Error>)> completion) {
    createDeviceWakeupToken(std::move(targetQueue), [completion = std::move(completion)](Result<DeviceWakeupToken> r) {
        if (r.ok()) return completion(std::move(r).value(), std::nullopt);
        completion(std::nullopt, r.error());
    });
}

void ConnectableDevice::populateDeviceMetadata(QueuePtr invokingHandlerOn, Completion handler) {
    if (!invokingHandlerOn) invokingHandlerOn = clientCallbackQueue();
    std::weak_ptr<ConnectableDevice> weak = shared_from_this();
    // The reply comes in on the client's queue, not the internal one, so a failure can be handed
    // over directly. A success goes to the internal queue to be applied and then back, so the
    // handler finds the new metadata in the getters.
    send<DeviceInfo>(*serviceConnection_, PopulateDeviceMetadataRequest{}, invokingHandlerOn,
                     [weak, queue = invokingHandlerOn, handler = std::move(handler)](Result<DeviceInfo> reply) {
                         auto device = weak.lock();
                         if (!device) return;
                         if (!reply.ok()) return handler(reply.error());
                         // The client's queue must not wait for the internal one: the handler
                         // follows on it once the state is applied.
                         device->internalQueue_->async([device, info = std::move(reply).value(), queue, handler]() mutable {
                             device->updateClientState(std::move(info));
                             queue->async([handler] { handler(std::nullopt); });
                         });
                     });
}

void ConnectableDevice::unpair(std::string deviceWithUDID, QueuePtr completingOn, Completion completion) {
    // The qualification is needed: inside a member, a bare unpair would find only the member
    // overloads.
    tandrel::unpair(std::move(deviceWithUDID), std::move(completingOn), std::move(completion));
}

// Unpairs by UDID alone, without a device object, over a connection made just for this request.
void unpair(std::string deviceWithUDID, QueuePtr completingOn, std::function<void(std::optional<Error>)> completion) {
    if (!completingOn) completingOn = ConnectableDevice::clientCallbackQueue();
    TandrelError::setTandrelNormalizationProviders();
    WispServiceVersionManagement::ensureCorrectServiceVersionLoaded();
    auto connection =
        SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, completingOn);
    // Only the reply matters on this connection, so its events are ignored.
    connection->setEventHandler([](Result<IpcMessage>) {});
    connection->activate();
    pairingLog().info("Sending request to unpair device with UDID %{public}@", deviceWithUDID);
    UnpairRequest request;
    request.deviceUDID = deviceWithUDID;
    send<EmptyResponse>(*connection, request, completingOn,
                        [udid = deviceWithUDID, completion, connection](Result<EmptyResponse> reply) {
                            if (!reply.ok()) {
                                pairingLog().error("Encountered error unpairing device with UDID %{public}@: %{public}@",
                                                   udid, reply.error().description());
                                completion(reply.error());
                            } else {
                                pairingLog().info("Successfully unpaired device with UDID %{public}@", udid);
                                completion(std::nullopt);
                            }
                            connection->cancel();
                        });
}

// --- tunnel usage assertions ----------------------------------------------------------------------

void ConnectableDevice::connect(QueuePtr invokingHandlerOn, Completion completionHandler) {
    if (!invokingHandlerOn) invokingHandlerOn = clientCallbackQueue();
    // The client gets no handle from connect(), so the assertion is made with invalidateOnDealloc
    // false. Its entry in outstandingUsageAssertions_ stays after the handle is gone and keeps the
    // device showing as connected until disconnect() or an invalidation removes it.
    createTunnelUsageAssertion(std::move(invokingHandlerOn), false, TDTunnelUsageAssertionFlags{0},
                               [completionHandler](Result<std::shared_ptr<TunnelUsageAssertion>> r) {
                                   completionHandler(r.ok() ? std::nullopt : std::optional<Error>(r.error()));
                               });
}

void ConnectableDevice::connect(QueuePtr invokingHandlerOn, std::function<void(Result<void>)> handler) {
    // Naming Completion picks the overload above, and its optional error is turned back into a
    // Result.
    connect(std::move(invokingHandlerOn), Completion([handler](std::optional<Error> e) {
                if (e) return handler(*e);
                handler(Result<void>());
            }));
}

void ConnectableDevice::createTunnelUsageAssertion(QueuePtr invokingHandlerOnQueue, AssertionHandler assertionHandler) {
    // The default for callers that keep the handle: it is created with invalidateOnDealloc true
    // and flags 1.
    createTunnelUsageAssertion(std::move(invokingHandlerOnQueue), true, TDTunnelUsageAssertionFlags{1},
                               std::move(assertionHandler));
}

void ConnectableDevice::createTunnelUsageAssertion(
    QueuePtr withTargetQueue, TDTunnelUsageAssertionFlags flags,
    std::function<void(std::shared_ptr<TunnelUsageAssertion>, std::optional<Error>)> completionHandler) {
    createTunnelUsageAssertion(std::move(withTargetQueue), true, flags,
                               [completionHandler](Result<std::shared_ptr<TunnelUsageAssertion>> r) {
                                   if (r.ok()) return completionHandler(std::move(r).value(), std::nullopt);
                                   completionHandler(nullptr, r.error());
                               });
}

void ConnectableDevice::createTunnelUsageAssertion(QueuePtr invokingHandlerOnQueue, bool invalidateOnDealloc,
                                                   TDTunnelUsageAssertionFlags flags, AssertionHandler assertionHandler) {
    auto deliver = onQueue<Result<std::shared_ptr<TunnelUsageAssertion>>>(std::move(invokingHandlerOnQueue),
                                                                           std::move(assertionHandler));
    // Runs on the caller's thread, so it reads the published View and not the live members. It is
    // an early refusal only; the daemon still decides.
    const auto states = view();
    if (std::holds_alternative<ConnectionStateInternal::unavailable>(states->connectionState.value)) {
        log().error("Invalid state to connect to device: %{public}s, auth state: %{public}s",
                    describe(states->connectionState), describe(states->authState));
        deliver(TandrelError::deviceNotFound());
        return;
    }
    std::weak_ptr<ConnectableDevice> weak = shared_from_this();
    CreateAssertionCommand command;
    command.flags = flags;
    send<CreateAssertionResult>(
        *serviceConnection_, command, internalQueue_,
        [weak, deliver, invalidateOnDealloc, flags](Result<CreateAssertionResult> reply) {
            auto device = weak.lock();
            if (!device) {
                // Unlike most replies, this one answers even when the device object is gone, using
                // the domain and code of connectionFailed with a text of its own.
                deliver(Error(TandrelError::connectionFailed().domain(), TandrelError::connectionFailed().code(),
                              "The client ConnectableDevice object was deallocated."));
                return;
            }
            log().debug("Received response to usage assertion request for device %s: %s", device->deviceInfo_.udid,
                        reply.ok() ? reply.value().assertionIdentifier.text() : reply.error().description());
            if (!reply.ok()) return deliver(reply.error());
            auto result = std::move(reply).value();
            // The handle refers to the device weakly, and the device's map refers to the handle
            // weakly, so neither keeps the other alive.
            auto handle = std::make_shared<TunnelUsageAssertion>(result.assertionIdentifier, result.info, flags,
                                                                 invalidateOnDealloc, weak);
            // The entry must be in the map before the new state is applied: with an empty map,
            // applyDeviceInfoToState would turn connected into available and hide the address. The
            // handle is delivered last, so the client hears of it after the state was handled.
            device->outstandingUsageAssertions_[result.assertionIdentifier.text()] = handle;
            device->updateClientState(std::move(result.newDeviceState));
            deliver(std::move(handle));
        });
}

// May be called from any thread. weak_from_this gives an empty pointer while the device is being
// destroyed, where shared_from_this would throw; the release is then skipped.
void ConnectableDevice::releaseUsageAssertion(const Uuid& identifier) {
    std::weak_ptr<ConnectableDevice> weak = weak_from_this();
    internalQueue_->async([weak, identifier] {
        if (auto device = weak.lock()) device->sendReleaseAssertionRequest(identifier);
    });
}

void ConnectableDevice::sendReleaseAssertionRequest(const Uuid& identifier) {
    internalQueue_->assertOnQueueHierarchy();
    ReleaseAssertionRequest request;
    request.assertionIdentifier = identifier;
    // The entry goes and the state is derived again without waiting for the daemon. With two
    // assertions held, releasing one leaves the device connected; releasing the second shows it as
    // available with no address, even though deviceInfo_ still says connected.
    outstandingUsageAssertions_.erase(identifier.text());
    performBulkStateUpdate([&] { applyDeviceInfoToState(); });
    // Noted before the request is sent, so that an invalidation the release causes is recognised
    // as our own and not logged as an unknown assertion.
    releasing_.insert(identifier.text());
    std::weak_ptr<ConnectableDevice> weak = weak_from_this();
    send<EmptyResponse>(*serviceConnection_, request, internalQueue_, [weak, identifier](Result<EmptyResponse> reply) {
        // A rejected release is only logged; the assertion does not return to the map.
        if (!reply.ok())
            log().error("Server rejected assertion release request with error %{public}s.", reply.error().description());
        // The answer comes after any invalidation the release caused.
        if (auto device = weak.lock()) {
            auto& releasing = device->releasing_;
            if (auto it = releasing.find(identifier.text()); it != releasing.end()) releasing.erase(it);
        }
    });
}

void ConnectableDevice::handleTunnelUsageAssertionsInvalidated(const std::vector<Uuid>& assertionIdentifiers,
                                                               const Error& error) {
    internalQueue_->assertOnQueueHierarchy();
    std::string list;
    // True only if the list is not empty and each assertion in it was released by us and is no
    // longer held. It affects nothing but the log level: a list of one released assertion is
    // logged as info, while a list with one still held beside it goes to the default level.
    bool allReleased = !assertionIdentifiers.empty();
    for (const auto& id : assertionIdentifiers) {
        list += (list.empty() ? "" : ", ") + id.text();
        allReleased = allReleased && !outstandingUsageAssertions_.contains(id.text()) && releasing_.contains(id.text());
    }
    // Only the daemon's word on releases of ours: no news.
    if (allReleased)
        log().info("Received invalidation message for assertions %{public}s. Reason: %{public}s", "[" + list + "]",
                   error.description());
    else
        log().log("Received invalidation message for assertions %{public}s. Reason: %{public}s", "[" + list + "]",
                  error.description());
    for (const auto& id : assertionIdentifiers) {
        auto entry = outstandingUsageAssertions_.find(id.text());
        if (entry == outstandingUsageAssertions_.end()) {
            // The daemon confirms a release of ours that way: no news.
            if (releasing_.contains(id.text()))
                log().info("Received usage assertion invalidation message for assertion we released: %{public}s", id.text());
            else
                log().error("Received usage assertion invalidation message for assertion we are not tracking: %{public}s",
                            id.text());
            continue;
        }
        // The handle is told before its entry is erased. A release requested from within
        // invalidate() is queued by releaseUsageAssertion, so `entry` is still valid on the next
        // line.
        if (auto handle = entry->second.lock()) handle->invalidate(error);
        outstandingUsageAssertions_.erase(entry);
    }
    // deviceInfo_ has not changed here, but the map has: if it is now empty, a reported connected
    // turns into available.
    performBulkStateUpdate([&] { applyDeviceInfoToState(); });
}

void ConnectableDevice::disconnect(QueuePtr invokingHandlerOn, std::function<void(Result<void>)> handler) {
    auto deliver = onQueue<Result<void>>(std::move(invokingHandlerOn), std::move(handler));
    // Queued, not waited for: success follows once every release is on its way.
    internalQueue_->async([self = shared_from_this(), deliver] {
        auto& outstanding = self->outstandingUsageAssertions_;
        // Takes the first entry until none is left instead of iterating, because
        // sendReleaseAssertionRequest also erases from this map. With three held, the state is
        // derived with 2, 1 and 0 left, and only the last turns connected into available.
        while (!outstanding.empty()) {
            auto first = outstanding.begin();
            // The handle and identifier are taken out before erase(), which makes `first`
            // unusable.
            auto handle = first->second.lock();
            auto identifier = Uuid::fromText(first->first);
            outstanding.erase(first);
            if (identifier) self->sendReleaseAssertionRequest(*identifier);
            // Invalidated without an error, which marks an end the client asked for. An assertion
            // whose handle is already gone, as after connect(), is still released above.
            if (handle) handle->invalidate(std::nullopt);
        }
        // Success does not mean that the daemon has agreed: a rejected release shows up only in
        // the log.
        deliver(Result<void>());
    });
}

}  // namespace tandrel
