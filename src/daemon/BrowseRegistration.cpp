/*
 * Sends one browsing client its events as ServiceEvent messages over its own connection and, when
 * the browse is cancelled, runs the stored reply handler before it cancels that connection.
 */
#include "daemon/BrowseRegistration.hpp"

#include "shared/clientmessages/ClientMessaging.hpp"

namespace tandrel {

// The pid is read through connection_, not the parameter, which has been moved from by then; this
// relies on connection_ being declared ahead of transaction_.
BrowseRegistration::BrowseRegistration(std::shared_ptr<WispConnection> connection, std::function<void()> clientReplyHandler)
    : connection_(std::move(connection)),
      transaction_("com.quorvel.tandrel.BrowseRegistration." + std::to_string(connection_->pid())),
      clientReplyHandler_(std::move(clientReplyHandler)) {}

void BrowseRegistration::cancel() {
    if (cancelled_) return;
    // Set before the reply runs, so a cancel() that comes back in from the handler or the
    // connection's end returns at the check above.
    cancelled_ = true;
    if (auto reply = std::move(clientReplyHandler_)) reply();
    connection_->cancel();
}

void BrowseRegistration::sendDeviceFound(DiscoveredDeviceBase& device) {
    send(*connection_, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(device.makeDeviceInfo())}));
}

void BrowseRegistration::sendAllCurrentDevicesListed() {
    send(*connection_, ServiceEvent(ServiceEvent::allCurrentDevicesListed{}));
}

}  // namespace tandrel
