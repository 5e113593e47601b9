#pragma once

#include <functional>
#include <memory>

#include "daemon/DiscoveredDeviceBase.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/ipc/WispConnection.hpp"

namespace tandrel {

// One client's browse: device-found events on its connection, then the reply to its
// BrowseRequest when it ends. Keeps the daemon alive while it exists. Made where the request
// is read, used on the device-management queue from then on.
class BrowseRegistration {
public:
    BrowseRegistration(std::shared_ptr<WispConnection> connection, std::function<void()> clientReplyHandler);

    // Ends the registration: the reply, then the connection's end. Only the first call acts,
    // so a registration ended twice (a connection event, then shutdown) replies once.
    void cancel();
    bool cancelled() const { return cancelled_; }
    void sendDeviceFound(DiscoveredDeviceBase& device);
    void sendAllCurrentDevicesListed();

    const std::shared_ptr<WispConnection>& connection() const { return connection_; }

private:
    bool cancelled_ = false;
    const std::shared_ptr<WispConnection> connection_;
    Transaction transaction_;
    std::function<void()> clientReplyHandler_;
};

}  // namespace tandrel
