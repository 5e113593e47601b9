#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"
#include "platform/devicelib/RestorableDevices.hpp"
#include "platform/ipc/WispListener.hpp"
#include "tools/updater/DeviceListenerDelegate.hpp"

namespace tandrel {

inline constexpr const char* kDeviceSupportUpdaterServiceName = "com.quorvel.DeviceSupportUpdater";
inline constexpr const char* kUpdaterEntitlement = "com.quorvel.private.DeviceSupportUpdater.requestor";

// Follows restorable devices and answers the updater's IPC service.
class DeviceListener : public std::enable_shared_from_this<DeviceListener> {
public:
    struct Environment {
        std::shared_ptr<RestorableDeviceNotifications> devices;
        std::function<void(int)> exitProcess;
        std::chrono::milliseconds retryDelay = std::chrono::seconds(5);
        // Whether the client process may trigger updates.
        std::function<bool(const WispConnection&)> clientIsEntitled = nullptr;
    };

    static std::shared_ptr<DeviceListener> create(Environment environment);
    ~DeviceListener();

    // Blocks while it retries.
    void registerForNotificationsWithDelegate(std::weak_ptr<DeviceListenerDelegate> delegate);
    void unregister();
    void startIPCListener();
    // For tests: a listener of the caller's making (an anonymous one).
    void startIPCListener(std::shared_ptr<WispListener> listener);

    void deviceNotification(const std::shared_ptr<RestorableDevice>& device, RestorableDeviceEvent event);
    std::uint32_t clientID() const { return clientID_; }
    const QueuePtr& messageQueue() const { return messageQueue_; }

    // The entitlement check of the system: the sender's executable on the allow-list.
    static bool processIsEntitled(const WispConnection& client);
    // What the answer to the entitlement query grants: only a Boolean true.
    static bool entitlementGrants(const Result<std::optional<Value>>& answer);

private:
    explicit DeviceListener(Environment environment);
    void handleIPCClientEvent(const std::shared_ptr<WispConnection>& client);
    void handleMessage(const std::shared_ptr<WispConnection>& client, const IpcMessage& message);

    Environment env_;
    std::uint32_t clientID_ = RestorableDeviceNotifications::kInvalidClient;
    std::weak_ptr<DeviceListenerDelegate> delegate_;
    std::shared_ptr<WispListener> connection_;
    QueuePtr messageQueue_;
    // On messageQueue_.
    std::set<std::shared_ptr<WispConnection>> clients_;
};

}  // namespace tandrel
