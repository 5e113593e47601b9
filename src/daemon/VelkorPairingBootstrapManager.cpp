/*
 * Watches the library for devices and pairs this host with wristeles whose phone is being
 * observed. A notification goes from the library's callback to velkorInteractionQueue_, where the
 * blocking device calls run, and from there to deviceManagementQueue_, which owns the device and
 * channel tables. A wristel's attachment and the request for its phone may come in either order:
 * proxiedAttached parks the device until startAutoPairing names the phone. An attempt then opens a
 * control channel over a library service, pairs if the channel comes up unauthenticated, and
 * invalidates the channel, whose handler takes it out of the table.
 */
#include "daemon/VelkorPairingBootstrapManager.hpp"

#include "controlchannel/SecureSocketDataTransport.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "shared/ServiceNames.hpp"

namespace tandrel {

namespace {

const char* typeText(VelkorPairingBootstrapManager::SubscriptionType type) {
    return type == VelkorPairingBootstrapManager::SubscriptionType::directConnectedMuxDevices ? "directConnectedMuxDevices"
                                                                                               : "proxiedWristeles";
}

// An unlisted kind keeps its number in the text, so 7 reads "QXDeviceAction(7)".
std::string kindText(std::uint32_t kind) {
    switch (kind) {
        case kQXDeviceActionAttached: return "QXDeviceAction(attached, 1)";
        case kQXDeviceActionDetached: return "QXDeviceAction(detached, 2)";
        case kQXDeviceActionNotificationsStopped: return "QXDeviceAction(notificationsStopped, 3)";
        default: return "QXDeviceAction(" + std::to_string(kind) + ")";
    }
}

// The last line takes whatever is left to be a failure and dereferences it, so a new kind of
// outcome needs its own test above it.
std::string outcomeText(const controlchannel::PairingOutcome& outcome) {
    if (outcome.as<controlchannel::PairingOutcome::success>()) return "success";
    if (outcome.as<controlchannel::PairingOutcome::challenge>()) return "challenge";
    if (outcome.as<controlchannel::PairingOutcome::awaitingUserConsent>()) return "awaitingUserConsent";
    return "failure(" + outcome.as<controlchannel::PairingOutcome::failure>()->_0.description() + ")";
}

}  // namespace

// Without a library argument, Velkor::current() is used. Subscribing is left to start(), because
// shared_from_this() works only once a shared_ptr owns the manager.
VelkorPairingBootstrapManager::VelkorPairingBootstrapManager(std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                             QueuePtr queue, std::shared_ptr<Velkor> velkor)
    : deviceManagementQueue_(std::move(queue)),
      velkorInteractionQueue_(SerialQueue::create("com.quorvel.tandrel.velkorpairingbootstrap")),
      pairingManager_(std::move(pairingManager)),
      velkor_(velkor ? std::move(velkor) : Velkor::current()) {}

// A field is empty before the first subscription and between a stop and the renewal, and is then
// skipped.
VelkorPairingBootstrapManager::~VelkorPairingBootstrapManager() {
    std::lock_guard guard(handlesLock_);
    if (proxiedDeviceNotificationRef_) velkor_->notificationUnsubscribe(*proxiedDeviceNotificationRef_);
    if (directConnectedMuxDeviceNotificationRef_) velkor_->notificationUnsubscribe(*directConnectedMuxDeviceNotificationRef_);
}

// Returns a reference into the manager, so the caller must hold handlesLock_ for as long as it
// uses the result.
std::optional<QXDeviceNotificationRef>& VelkorPairingBootstrapManager::handleField(SubscriptionType type) {
    return type == SubscriptionType::directConnectedMuxDevices ? directConnectedMuxDeviceNotificationRef_
                                                               : proxiedDeviceNotificationRef_;
}

// Calling this twice would overwrite both stored handles while the earlier registrations were
// still in place.
void VelkorPairingBootstrapManager::start() {
    daemonLog().log("Starting Velkor device bootstrap manager");
    startSubscription(SubscriptionType::directConnectedMuxDevices);
    startSubscription(SubscriptionType::proxiedWristeles);
}

Value VelkorPairingBootstrapManager::notificationOptions(SubscriptionType type) {
    if (type == SubscriptionType::directConnectedMuxDevices)
        return Value{{"NotificationOptionEnableTethrin", true}, {"NotificationOptionEnableRemoteWisp", false}};
    return Value{{"NotificationOptionSearchForPairedDevices", true}};
}

void VelkorPairingBootstrapManager::startSubscription(SubscriptionType type) {
    // The library's registration keeps the context, and with it this manager, alive.
    auto context = std::make_shared<SubscriptionContext>(SubscriptionContext{shared_from_this(), type});
    daemonLog().log("Starting Velkor device subscription of type %{public}s", typeText(type));
    // The library fills this local and the field is set afterwards, so handlesLock_ is not held
    // during the library call.
    QXDeviceNotificationRef handle = 0;
    velkor_->notificationSubscribeWithOptions(
        [context](const QXDeviceNotificationInfo* info) {
            if (!info || !context) {
                daemonLog().error("QXDeviceNotificationCallback invoked with NULL context");
                return;
            }
            auto manager = context->pairingBootstrapManager;
            // The device and the kind are copied out of info here, because the queued task may run
            // after the callback has returned and must not depend on that pointer.
            manager->velkorInteractionQueue_->async([manager, device = info->Device, kind = info->Action, context] {
                manager->handleNotification(device, kind, context);
            });
        },
        0, 1, notificationOptions(type), &handle);
    std::lock_guard guard(handlesLock_);
    handleField(type) = handle;
}

// Sorts one notification: a stop renews the subscription, an attach or detach updates the tables,
// and everything else is dropped.
void VelkorPairingBootstrapManager::handleNotification(QXDeviceRef device, std::uint32_t kind,
                                                       const std::shared_ptr<SubscriptionContext>& context) {
    velkorInteractionQueue_->assertOnQueueHierarchy();
    const auto type = context->subscriptionType;
    daemonLog().info("Handling Velkor notification of kind %{public}s for subscription type %{public}s", kindText(kind), typeText(type));
    // Tested before the device check further down, so a stop that carries no device still leads to
    // a new subscription.
    if (kind == kQXDeviceActionNotificationsStopped) {
        daemonLog().error("Velkor device notifications stopped for %{public}s. Restarting", typeText(type));
        // The old registration goes first, and a library that keeps stopping is asked again
        // ever more slowly rather than in a loop.
        std::optional<QXDeviceNotificationRef> old;
        {
            std::lock_guard guard(handlesLock_);
            old = std::exchange(handleField(type), std::nullopt);
        }
        // Called with the lock released. The exchange has emptied the field, so the destructor
        // cannot unsubscribe the same handle again.
        if (old) velkor_->notificationUnsubscribe(*old);
        // A reference into the map, so the doubling below is kept for the next stop, while
        // try_emplace leaves an existing delay as it is. Stops in a row wait 1, 2, 4, 8, 16 and 32
        // seconds, then 60, since 64 is cut to the maximum.
        auto& delay = resubscribeDelays_.try_emplace(type, kResubscribeDelay).first->second;
        auto self = shared_from_this();
        velkorInteractionQueue_->after(delay, [self, type] { self->startSubscription(type); });
        delay = std::min(delay * 2, kMaxResubscribeDelay);
        return;
    }
    if (!device || (kind != kQXDeviceActionAttached && kind != kQXDeviceActionDetached)) return;
    // An attach or detach shows that the subscription delivers again, so the next stop of this
    // type starts over at kResubscribeDelay. The other type keeps its own delay.
    resubscribeDelays_.erase(type);
    VelkorRef handle(velkor_, std::move(device));
    auto self = shared_from_this();
    // The tables belong to the other queue, so the change is sent there. VelkorRef compares
    // library objects, so the erase finds its entry only when the detach carries the same object
    // as the attach.
    deviceManagementQueue_->async([self, handle, kind] {
        if (kind == kQXDeviceActionAttached) self->allDiscoveredRefs_.insert(handle);
        else self->allDiscoveredRefs_.erase(handle);
    });
    handleAttachDetach(kind, handle, type);
}

// Runs on the interaction queue because asking for the identifier and the companion goes into the
// library. Only the resulting table changes are passed on to deviceManagementQueue_.
void VelkorPairingBootstrapManager::handleAttachDetach(std::uint32_t kind, const VelkorRef& device, SubscriptionType type) {
    velkorInteractionQueue_->assertOnQueueHierarchy();
    const bool attached = kind == kQXDeviceActionAttached;
    auto self = shared_from_this();
    if (type == SubscriptionType::directConnectedMuxDevices) {
        daemonLog().info(attached ? "Received Velkor device attach notification for direct mux attached device %s"
                            : "Received Velkor device detach notification for direct mux attached device %s",
                   device.deviceIdentifier());
        deviceManagementQueue_->async([self, device, attached] {
            if (attached) self->discoveredDirectRefs_.insert(device);
            else self->discoveredDirectRefs_.erase(device);
        });
        return;
    }
    auto companion = device.pairedCompanion();
    // Without a companion there is no phone to file the device under. It is then neither parked
    // nor paired, though handleNotification has already counted it in allDiscoveredRefs_.
    if (!companion) return;
    const std::string phoneUDID = companion->deviceIdentifier();
    daemonLog().info(attached ? "Received Velkor device attach notification for proxied device %s"
                        : "Received Velkor device detach notification for proxied device  %s",
               device.deviceIdentifier());
    deviceManagementQueue_->async([self, phoneUDID, device, attached] {
        if (attached) self->proxiedAttached(phoneUDID, device);
        else self->proxiedDetached(phoneUDID, device);
    });
}

void VelkorPairingBootstrapManager::proxiedAttached(const std::string& phoneUDID, const VelkorRef& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (observedPhoneUDIDs_.count(phoneUDID)) {
        auto self = shared_from_this();
        // Back to the interaction queue, since bootstrapPairing blocks on library calls that would
        // hold up the device-management queue.
        velkorInteractionQueue_->async([self, device] { self->bootstrapPairing(device); });
        return;
    }
    // The first wristel of a phone creates its set; attaching the same object again adds nothing.
    discoveredWristelRefs_[phoneUDID].insert(device);
}

// Only a parked wristel is affected: one already handed to bootstrapPairing has left the set, and
// its attempt goes on. Using find keeps an unknown phone from gaining an empty set.
void VelkorPairingBootstrapManager::proxiedDetached(const std::string& phoneUDID, const VelkorRef& device) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    if (auto it = discoveredWristelRefs_.find(phoneUDID); it != discoveredWristelRefs_.end()) it->second.erase(device);
}

// Observing the phone sends later wristeles straight to an attempt, and those already parked are
// drained here. With two waiting, two attempts are queued and the count drops from 2 to 0. A
// drained device is not parked again if its attempt fails.
void VelkorPairingBootstrapManager::startAutoPairing(const std::string& udid) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().log("Starting auto-pairing through Velkor with companion wristeles of device %s", udid);
    observedPhoneUDIDs_.insert(udid);
    auto it = discoveredWristelRefs_.find(udid);
    if (it == discoveredWristelRefs_.end()) return;
    auto self = shared_from_this();
    while (!it->second.empty()) {
        // Copied before the erase, which destroys the element in the set.
        auto device = *it->second.begin();
        it->second.erase(it->second.begin());
        velkorInteractionQueue_->async([self, device] { self->bootstrapPairing(device); });
    }
}

// Only forgets the phone: attempts already queued or running continue, and wristeles attaching
// later are parked again. Starts are not counted, so one stop ends the observation however many
// starts came before.
void VelkorPairingBootstrapManager::stopAutoPairing(const std::string& udid) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    daemonLog().log("Stopping auto-pairing through Velkor with companion wristeles of device %s", udid);
    observedPhoneUDIDs_.erase(udid);
}

bool VelkorPairingBootstrapManager::isObserving(const std::string& udid) const { return observedPhoneUDIDs_.count(udid) != 0; }

std::size_t VelkorPairingBootstrapManager::waitingWristelCount(const std::string& phoneUDID) const {
    auto it = discoveredWristelRefs_.find(phoneUDID);
    // A phone whose set was drained stays in the map and also gives 0.
    return it == discoveredWristelRefs_.end() ? 0 : it->second.size();
}

// --- one attempt ---------------------------------------------------------------------------------

void VelkorPairingBootstrapManager::bootstrapPairing(const VelkorRef& device) {
    velkorInteractionQueue_->assertOnQueueHierarchy();
    const std::string udid = device.deviceIdentifier();
    daemonLog().log("Attempting to bootstrap pairing using Velkor for device with UDID %s", udid);
    // An Error from any step of the connection ends here in the log, so it does not escape into
    // the queue's task.
    try {
        connectPortcullService(device);
    } catch (const Error&) {
        daemonLog().error("Failed to boostrap pairing with device %s", udid);
    }
}

// Returns once the channel's start is queued; the pairing itself goes on in the channel's
// handlers. A step that throws earlier leaves no entry in the table.
void VelkorPairingBootstrapManager::connectPortcullService(const VelkorRef& device) {
    velkorInteractionQueue_->assertOnQueueHierarchy();
    const std::string udid = device.deviceIdentifier();
    device.connect();
    // Any Error from the first session is taken as a sign that the library has yet to pair with
    // the device. Pairing and a second session are tried once, and a failure there goes to the
    // caller.
    try {
        device.startSession();
    } catch (const Error&) {
        daemonLog().log("Trying pair with device through portcull UDID %s", udid);
        device.pair();
        device.startSession();
    }
    auto service = device.secureStartService(RemoteServiceNames::portcullService);
    const int socket = service->socket();
    // The service connection lives as long as the transport's handlers.
    auto transport = SecureSocketDataTransport::create(
        true, socket, [service] { return std::int64_t{service->connection()->bufferedReadSize()}; },
        [service](std::uint8_t* buffer, std::size_t length) { return std::int64_t{service->connection()->receive(buffer, length)}; },
        [service](const std::uint8_t* buffer, std::size_t length) {
            return std::int64_t{service->connection()->send(buffer, length)};
        },
        [service] { service->connection()->invalidate(); });
    // controlChannelSetUp asserts that it runs on the queue given here, so the two must stay the
    // same.
    auto channel = ControlChannelConnection::create(transport, deviceManagementQueue_,
                                                    ControlChannelConnection::Options(ControlChannelConnection::Options::Host{true}),
                                                    ControlChannelConnection::defaultMaxReconnectionAttempts(), pairingManager_);
    // Weak, because the manager's table owns the channel and the channel keeps its handlers: a
    // strong pointer would close a cycle.
    std::weak_ptr<VelkorPairingBootstrapManager> weakSelf = weak_from_this();
    channel->setInvalidationHandler([weakSelf, device] {
        auto self = weakSelf.lock();
        if (!self) return;
        // Queued rather than erased on the spot, because the table may hold the last reference and
        // the channel would then be destroyed inside its own handler.
        self->deviceManagementQueue_->async([weakSelf, device] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->deviceManagementQueue_->assertOnQueueHierarchy();
            self->velkorBasedControlChannelConnections_.erase(device);
        });
    });
    std::weak_ptr<ControlChannelConnection> weakChannel = channel;
    channel->setConnectionSetupCompleteHandler([weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto c = weakChannel.lock();
        if (self && c) self->controlChannelSetUp(c);
    });
    auto self = shared_from_this();
    // The entry comes before start() because the handlers hold the channel only weakly: once this
    // task is gone, the table keeps it alive. Both handlers are already set, so they are in place
    // for whatever start() brings.
    deviceManagementQueue_->async([self, device, channel] {
        self->velkorBasedControlChannelConnections_[device] = channel;
        self->deviceManagementQueue_->assertOnQueueHierarchy();
        channel->start();
    });
}

// Chooses the next step from the state the channel settled in. Only an unauthenticated channel
// goes on to pair; the other branches invalidate it at once.
void VelkorPairingBootstrapManager::controlChannelSetUp(const std::shared_ptr<ControlChannelConnection>& channel) {
    deviceManagementQueue_->assertOnQueueHierarchy();
    using Reason = ControlChannelConnection::InvalidationReason;
    if (channel->state().is<ControlChannelConnectionState::authenticated>()) {
        daemonLog().log("Velkor control channel finished set up and determined that pairing already exists");
        channel->invalidate(Reason::devicePaired{});
    } else if (channel->state().is<ControlChannelConnectionState::unauthenticated>()) {
        daemonLog().log("Velkor control channel finished set up and determined that pairing does not exist. Attempting to bootstrap "
                  "pairing");
        // Weak: a handler the channel keeps must not keep the channel.
        std::weak_ptr<VelkorPairingBootstrapManager> weakSelf = weak_from_this();
        std::weak_ptr<ControlChannelConnection> weakChannel = channel;
        channel->initiatePairing(std::nullopt, [weakSelf, weakChannel](const controlchannel::PairingOutcome& outcome) {
            auto self = weakSelf.lock();
            auto c = weakChannel.lock();
            if (self && c) self->bootstrapPairingCompleted(outcome, c);
        });
    } else {
        daemonLog().error("Control channel finished set up but is in state %s. Invalidating", channel->state().description());
        // Ending the channel here also gets it out of the table, through the invalidation handler.
        channel->invalidate(Reason::internalError{TandrelError::invalidOperation()});
    }
}

// The outcome is only logged. The channel served this one attempt, so it is given up here and its
// invalidation handler removes the entry.
void VelkorPairingBootstrapManager::bootstrapPairingCompleted(const controlchannel::PairingOutcome& outcome,
                                                              const std::shared_ptr<ControlChannelConnection>& channel) {
    daemonLog().log("Attempt to bootstrap pairing through Velkor connection completed with result %{public}s", outcomeText(outcome));
    channel->invalidate(ControlChannelConnection::InvalidationReason::devicePaired{});
}

}  // namespace tandrel
