/*
 * Serves the clients of one device object over IPC. A connection accepted by the anonymous
 * listener is recorded as a peer, its messages pass through peerEvent to the dispatcher, and the
 * dispatcher calls the virtual device commands, which refuse unless a kind of device overrides
 * them. Listener and dispatcher are made on first use, and their handlers hold the object weakly,
 * so an attached client does not keep it alive. The peer set, the transactions and both of these
 * are touched on queue_ alone, without locks. A peer leaves through its error event, also when the
 * cancel came from this side.
 */
#include "daemon/DiscoveredDeviceBase.hpp"

#include <cctype>

#include "daemon/DaemonErrors.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

// Converts into a failed Result of whatever type the caller returns or completes with, so one
// helper serves all the refusals below.
Error refusal(const char* text) { return describedAs(TandrelError::invalidOperation(), text); }

bool sameUntrustedInfo(const std::optional<BCYDeviceInfo>& a, const std::optional<BCYDeviceInfo>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Past the first test both are set or both are empty, so looking at a alone is enough before
    // dereferencing the two. Two empty values count as the same.
    return !a || *a == *b;
}

}  // namespace

DiscoveredDeviceBase::DiscoveredDeviceBase(std::string id, QueuePtr queue,
                                           std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager)
    : queue_(std::move(queue)), pairingManager_(std::move(pairingManager)), id_(std::move(id)) {}

void DiscoveredDeviceBase::addUdidName(std::vector<std::string>& names, const std::string& udid) {
    // An empty UDID must add nothing: two devices whose UDID is unknown would otherwise share the
    // name "udid:" and pass for one device.
    if (!udid.empty()) names.push_back("udid:" + udid);
}

void DiscoveredDeviceBase::addIdentityName(std::vector<std::string>& names, const std::string& identifier) {
    if (identifier.empty()) return;
    // Adverts carry it in upper case; a record may not.
    std::string upper = identifier;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold. An identifier "ab-1f" ends up as "identity:AB-1F".
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back("identity:" + upper);
}

DiscoveredDeviceBase::~DiscoveredDeviceBase() {
    // The listener's socket goes with the object; its handler holds the object weakly.
    if (listener_) listener_->cancel();
}

std::shared_ptr<WispListener> DiscoveredDeviceBase::listener() {
    queue_->assertOnQueueHierarchy();
    if (listener_) return listener_;
    auto made = WispListener::anonymous(queue_);
    if (!made) {
        daemonLog().error("%{public}s: Failed to create device listener: %{public}s", id_, made.error().description());
        return nullptr;
    }
    auto listener = made.value();
    // The object owns the listener and the listener owns this handler, so a strong capture would
    // be a cycle that is never freed. weak_from_this also requires that a shared_ptr already owns
    // the object, which rules out calling this from a constructor.
    std::weak_ptr<DiscoveredDeviceBase> weak = weak_from_this();
    listener->setPeerConnectionHandler([weak](Result<std::shared_ptr<WispConnection>> peer) {
        auto self = weak.lock();
        if (!self) return;
        // An error here is only logged; listener_ stays set, so later endpoints still come from
        // the same listener.
        if (!peer) {
            daemonLog().error("%{public}s: Received error from device listener", self->id_);
            return;
        }
        self->peerConnected(peer.value());
    });
    listener_ = listener;
    // Activated last, once the handler is in place and listener_ is stored, so that no connection
    // arrives before there is something to take it.
    listener_->activate();
    return listener_;
}

WispEndpoint DiscoveredDeviceBase::makeEndpoint() {
    auto l = listener();
    return l ? l->endpoint() : WispEndpoint();
}

// Records the peer first and activates it last: by the time its first event can arrive, it is in
// peers_, has its transaction, and delivers on queue_, as peerEvent asserts.
void DiscoveredDeviceBase::peerConnected(const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    const auto pid = peer->pid();
    peers_.insert(peer);
    // emplace leaves an existing entry alone, so any old transaction is erased first to make sure
    // the new one is stored. For id "device-3" and process 412 its name ends in
    // "device-3.client.412".
    transactions_.erase(peer);
    transactions_.emplace(peer, Transaction("com.quorvel.tandrel." + kindName() + "." + id_ + ".client." + std::to_string(pid)));
    peer->setTargetQueue(queue_);
    std::weak_ptr<DiscoveredDeviceBase> weakSelf = weak_from_this();
    // The connection stores this handler, so capturing it strongly would make it keep itself
    // alive.
    std::weak_ptr<WispConnection> weakPeer = peer;
    peer->setEventHandler([weakSelf, weakPeer](Result<IpcMessage> event) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (self && p) self->peerEvent(p, std::move(event));
    });
    peer->activate();
}

// Treats every error event as the end of the connection. The reference passed in belongs to the
// calling handler's own shared_ptr, not to the set, so it stays valid after the erase calls.
void DiscoveredDeviceBase::peerEvent(const Peer& peer, Result<IpcMessage> event) {
    queue_->assertOnQueueHierarchy();
    if (!event) {
        peer->cancel();
        peers_.erase(peer);
        transactions_.erase(peer);
        daemonLog().log("%{public}s: Releasing usage assertions owned by disconnected peer %s", id_, peer->description());
        // Called after the removal, so an override that publishes state or reads peerCount() no
        // longer meets the departed peer.
        peerDidDisconnect(peer);
        return;
    }
    dispatcher().dispatch(std::move(event).value(), peer);
}

// Built once, at the first message of any peer, and shared by all of them; the Context tells a
// handler which peer is asking. Sync handlers return the reply or throw the error, while the
// others are given a completion that may be called later.
WispMessageDispatcher& DiscoveredDeviceBase::dispatcher() {
    if (dispatcher_) return *dispatcher_;
    dispatcher_ = std::make_unique<WispMessageDispatcher>();
    using Context = WispMessageDispatcher::Context;
    std::weak_ptr<DiscoveredDeviceBase> weak = weak_from_this();
    auto& d = *dispatcher_;
    d.registerSyncHandler<DeviceCheckInRequest, EmptyResponse>([weak](DeviceCheckInRequest r, const Context& c) {
        // The reply is empty in either case; if the client's picture is out of date, checkIn sends
        // the news as a separate deviceFound event.
        if (auto self = weak.lock()) self->checkIn(r, c.peer);
        return EmptyResponse{};
    });
    d.registerSyncHandler<AttemptPairingPinCommand, EmptyResponse>([weak](AttemptPairingPinCommand r, const Context&) {
        if (auto self = weak.lock()) {
            auto result = self->attemptPairingPin(r);
            // The handler's return type has room only for the success reply, so a failed Result
            // leaves as an exception.
            if (!result) throw result.error();
        }
        return EmptyResponse{};
    });
    d.registerSyncHandler<ReleaseAssertionRequest, EmptyResponse>([weak](ReleaseAssertionRequest r, const Context& c) {
        if (auto self = weak.lock()) {
            auto result = self->releaseAssertion(r, c.peer);
            if (!result) throw result.error();
        }
        return EmptyResponse{};
    });
    // The request's UDID is not read: the endpoint already names the device.
    d.registerSyncHandler<UnpairRequest, DeviceInfo>([weak](UnpairRequest, const Context& c) -> DeviceInfo {
        auto self = weak.lock();
        // The reply must carry a DeviceInfo, and without the object there is none to give, hence
        // an error.
        if (!self) throw Error(TandrelError::deviceNotFound());
        auto result = self->unpair(c.peer);
        if (!result) throw result.error();
        return std::move(result).value();
    });
    // A device that is gone answers these too, so that no client waits forever.
    d.registerHandler<InitiatePairingCommand, DeviceInfo>(
        [weak](InitiatePairingCommand r, const Context& c, WispMessageDispatcher::Completion<DeviceInfo> done) {
            // The completion is moved only on the path that returns, so the line below still has a
            // usable one and just one of the two answers. The handlers after this follow the same
            // pattern.
            if (auto self = weak.lock()) return self->initiatePairing(r, c.peer, std::move(done));
            done(Error(TandrelError::deviceNotFound()));
        });
    d.registerHandler<CancelPairingCommand, DeviceInfo>(
        [weak](CancelPairingCommand, const Context&, WispMessageDispatcher::Completion<DeviceInfo> done) {
            if (auto self = weak.lock()) return self->cancelPairing(std::move(done));
            done(Error(TandrelError::deviceNotFound()));
        });
    d.registerHandler<CreateAssertionCommand, CreateAssertionResult>(
        [weak](CreateAssertionCommand r, const Context& c, WispMessageDispatcher::Completion<CreateAssertionResult> done) {
            if (auto self = weak.lock()) return self->createAssertion(r, c.peer, std::move(done));
            done(Error(TandrelError::deviceNotFound()));
        });
    d.registerHandler<CreateWakeupTokenCommand, CreateWakeupTokenResult>(
        [weak](CreateWakeupTokenCommand r, const Context& c, WispMessageDispatcher::Completion<CreateWakeupTokenResult> done) {
            if (auto self = weak.lock()) return self->createWakeupToken(r, c.peer, std::move(done));
            done(Error(TandrelError::deviceNotFound()));
        });
    d.registerHandler<PopulateDeviceMetadataRequest, DeviceInfo>(
        [weak](PopulateDeviceMetadataRequest, const Context& c, WispMessageDispatcher::Completion<DeviceInfo> done) {
            if (auto self = weak.lock()) return self->populateDeviceMetadata(c.peer, std::move(done));
            done(Error(TandrelError::deviceNotFound()));
        });
    return d;
}

// Compares what the client believes with a fresh snapshot and sends the snapshot only if one of
// the three parts differs. A client with the right connection and authentication states but no
// untrusted info, where the device has some, is still brought up to date.
void DiscoveredDeviceBase::checkIn(const DeviceCheckInRequest& request, const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    auto snapshot = makeDeviceInfo();
    const bool stale = !(snapshot.connectionState == request.expectedConnectionState) ||
                       !(snapshot.authState == request.expectedAuthState) ||
                       !sameUntrustedInfo(snapshot.untrustedBCYDeviceInfo, request.expectedUntrustedDeviceInfo);
    if (stale) send(*peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(std::move(snapshot))}));
}

void DiscoveredDeviceBase::publishStateChanges() {
    queue_->assertOnQueueHierarchy();
    ServiceEvent event(ServiceEvent::deviceFound{DeviceFoundCommand(makeDeviceInfo())});
    daemonLog().debug("%{public}s: Publishing discovered device state changes to %ld peers", id_,
                static_cast<long>(peers_.size()));
    for (const auto& peer : peers_) send(*peer, event);
}

void DiscoveredDeviceBase::invalidateAllPeers() {
    queue_->assertOnQueueHierarchy();
    // Cancelling reports to each peer's handler later, which is what removes it.
    auto peers = peers_;
    for (const auto& peer : peers) peer->cancel();
}

// A hook for kinds of device that keep something on a peer's behalf; the base has already dropped
// its own records.
void DiscoveredDeviceBase::peerDidDisconnect(const Peer&) {}

Result<void> DiscoveredDeviceBase::attemptPairingPin(const AttemptPairingPinCommand&) {
    return refusal("This device does not support pairing management.");
}

// Refuses with the same text as createAssertion; a kind of device that supports tunnels has to
// override both.
Result<void> DiscoveredDeviceBase::releaseAssertion(const ReleaseAssertionRequest&, const Peer&) {
    return refusal("This device does not support tunnel connections.");
}

Result<DeviceInfo> DiscoveredDeviceBase::unpair(const Peer&) {
    return refusal("This device does not support pairing management.");
}

// The completion runs before this returns, so callers must be ready for an answer inside the call.
// The other refusals that take a completion behave the same way.
void DiscoveredDeviceBase::initiatePairing(const InitiatePairingCommand&, const Peer&, Completion<DeviceInfo> completion) {
    completion(refusal("This device does not support pairing management."));
}

void DiscoveredDeviceBase::cancelPairing(Completion<DeviceInfo> completion) {
    completion(refusal("This device does not support pairing management."));
}

void DiscoveredDeviceBase::createAssertion(const CreateAssertionCommand&, const Peer&,
                                           Completion<CreateAssertionResult> completion) {
    completion(refusal("This device does not support tunnel connections."));
}

void DiscoveredDeviceBase::createWakeupToken(const CreateWakeupTokenCommand&, const Peer&,
                                             Completion<CreateWakeupTokenResult> completion) {
    completion(refusal("This device does not support waking."));
}

void DiscoveredDeviceBase::populateDeviceMetadata(const Peer&, Completion<DeviceInfo> completion) {
    completion(refusal("This device does not support fetching additional metadata."));
}

}  // namespace tandrel
