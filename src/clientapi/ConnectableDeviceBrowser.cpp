/*
 * Runs a browse against the daemon over a Wisp connection and turns its events into client
 * callbacks. A start opens a fresh connection, installs the event handler and sends the browse
 * request; found devices then pass through handleEvent and handleDeviceFound to the discovery
 * handler. The connection and its generation are touched on the target queue, while the state and
 * both handlers sit behind a mutex so other threads can use them. Cancellation by the client, by
 * an error or at the end of a current-devices listing goes through one private method.
 */
#include "clientapi/ConnectableDeviceBrowser.hpp"

#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

namespace tandrel {

namespace {

const Logger& browserLog() {
    static const Logger l(kLogSubsystem, "connectabledevicebrowser");
    return l;
}

}  // namespace

std::shared_ptr<ConnectableDeviceBrowser> ConnectableDeviceBrowser::create(QueuePtr targetQueue,
                                                                           DiscoveryHandler onDeviceDiscovered,
                                                                           CancelHandler onCancel) {
    TandrelError::setTandrelNormalizationProviders();
    if (!targetQueue) targetQueue = SerialQueue::create("com.quorvel.dt.Tandrel.ConnectableDeviceBrowser");
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because starting and cancelling both call shared_from_this().
    return std::shared_ptr<ConnectableDeviceBrowser>(
        new ConnectableDeviceBrowser(std::move(targetQueue), std::move(onDeviceDiscovered), std::move(onCancel)));
}

ConnectableDeviceBrowser::ConnectableDeviceBrowser(QueuePtr targetQueue, DiscoveryHandler onDeviceDiscovered,
                                                   CancelHandler onCancel)
    : targetQueue_(std::move(targetQueue)), onDeviceDiscovered_(std::move(onDeviceDiscovered)),
      onCancel_(std::move(onCancel)) {}

TDConnectableDeviceBrowserState ConnectableDeviceBrowser::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}
void ConnectableDeviceBrowser::setState(TDConnectableDeviceBrowserState state) {
    std::lock_guard<std::mutex> g(lock_);
    state_ = state;
}
// Returns a copy so the caller can run the handler after the lock is released; run under the lock,
// a handler that used an accessor here would block on the non-recursive mutex.
ConnectableDeviceBrowser::DiscoveryHandler ConnectableDeviceBrowser::onDeviceDiscovered() const {
    std::lock_guard<std::mutex> g(lock_);
    return onDeviceDiscovered_;
}
void ConnectableDeviceBrowser::setOnDeviceDiscovered(DiscoveryHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    onDeviceDiscovered_ = std::move(handler);
}
ConnectableDeviceBrowser::CancelHandler ConnectableDeviceBrowser::onCancel() const {
    std::lock_guard<std::mutex> g(lock_);
    return onCancel_;
}
void ConnectableDeviceBrowser::setOnCancel(CancelHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    onCancel_ = std::move(handler);
}

// Work runs at once when the caller is already on the target queue and is enqueued otherwise, so a
// start made from a callback has taken effect when it returns, but one made from another thread
// may not have.
void ConnectableDeviceBrowser::runOnTargetQueue(std::function<void()> work) {
    if (targetQueue_->isCurrent()) {
        work();
    } else {
        targetQueue_->async(std::move(work));
    }
}

void ConnectableDeviceBrowser::startBrowsing(bool currentDevicesOnly) {
    WispServiceVersionManagement::ensureCorrectServiceVersionLoaded();
    // The start's writes run on the target queue, in order with cancellations and events.
    runOnTargetQueue([self = shared_from_this(), currentDevicesOnly] {
        self->setState(TDConnectableDeviceBrowserState::browsing);
        if (self->connection_) self->connection_->cancel();
        // Each start gets its own number, captured by its handlers. If the first start took 1 and
        // a restart takes 2, a late event carrying 1 fails the comparison in handleEvent and is
        // dropped.
        const auto generation = ++self->generation_;
        auto connection =
            SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, self->targetQueue_);
        self->connection_ = connection;
        // A strong capture would tie browser, connection and handler into a cycle that keeps all
        // three alive.
        std::weak_ptr<ConnectableDeviceBrowser> weak = self;
        connection->setEventHandler([weak, generation, currentDevicesOnly](Result<IpcMessage> message) {
            if (auto browser = weak.lock()) browser->handleEvent(generation, currentDevicesOnly, std::move(message));
        });
        connection->activate();
        BrowseRequest request;
        request.currentDevicesOnly = currentDevicesOnly;
        // This handler holds the browser strongly, so a browse survives its client's last
        // reference until the reply comes. Success needs no action because devices arrive as
        // events; a failure matters only to the start that sent the request.
        send<EmptyResponse>(*connection, request, self->targetQueue_, [self, generation](Result<EmptyResponse> reply) {
            if (reply.ok() || generation != self->generation_) return;
            browserLog().error("Browser cancelled due to error from service: %{pubic}s", reply.error().description());
            self->cancel(reply.error());
        });
    });
}

void ConnectableDeviceBrowser::handleEvent(std::uint64_t generation, bool currentDevicesOnly, Result<IpcMessage> message) {
    if (generation != generation_) return;
    auto decoded = decodeServiceEvent(message);
    if (auto* error = std::get_if<Error>(&decoded)) {
        browserLog().info("Receieved Wisp error: %{public}s", error->description());
        cancel(*error);
        return;
    }
    // One unreadable device is logged and skipped while browsing goes on, unlike the error above,
    // which ends the browse.
    if (auto* bad = std::get_if<UndecodableDeviceFound>(&decoded)) {
        logUndecodableDeviceFound(browserLog(), bad->udid, bad->error);
        return;
    }
    const auto& event = std::get<ServiceEvent>(decoded);
    if (const auto* found = event.as<ServiceEvent::deviceFound>()) {
        handleDeviceFound(found->_0.deviceInfo);
    } else if (event.as<ServiceEvent::allCurrentDevicesListed>()) {
        browserLog().info("Receieved full current device list from service");
        if (currentDevicesOnly) cancel(std::nullopt);
    } else {
        browserLog().error("Unexpected message type received by browser: %{public}s", std::string(event.caseName()));
    }
}

void ConnectableDeviceBrowser::handleDeviceFound(DeviceInfo info) {
    // Copied before info is moved into create(), because the failure log still needs it.
    const std::string udid = info.udid;
    auto device = ConnectableDevice::create(std::move(info));
    if (!device.ok()) {
        logUndecodableDeviceFound(browserLog(), udid, device.error());
        return;
    }
    if (auto handler = onDeviceDiscovered()) handler(std::move(device).value());
}

void ConnectableDeviceBrowser::cancel() {
    browserLog().info("Browser cancelled by client");
    cancel(std::nullopt);
}

// Enqueues even when already on the target queue, so the cancel handler never runs inside the
// caller's own call.
void ConnectableDeviceBrowser::cancel(std::optional<Error> error) {
    targetQueue_->async([self = shared_from_this(), error = std::move(error)] {
        CancelHandler onCancel;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            self->state_ = TDConnectableDeviceBrowserState::cancelled;
            onCancel = std::move(self->onCancel_);
            // A moved-from std::function has an unspecified value, so it is cleared explicitly; a
            // second cancellation then finds no handler and reports nothing. The callback runs
            // after the lock is released and may use the accessors.
            self->onCancel_ = nullptr;
            self->onDeviceDiscovered_ = nullptr;
        }
        if (onCancel) onCancel(error);
        // What the connection says as it is ended here (its browse reply fails) is no error
        // from the service: it is not heard.
        ++self->generation_;
        if (self->connection_) self->connection_->cancel();
    });
}

}  // namespace tandrel
