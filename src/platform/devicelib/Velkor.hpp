#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// The device-management library: reference-counted device and service-connection objects,
// calls that answer with a 32-bit status (0 is success) and device notifications.

class QXDServiceConnection;

class QXDevice {
public:
    virtual ~QXDevice() = default;
    virtual std::int32_t connect() = 0;
    virtual std::int32_t startSession() = 0;
    virtual std::int32_t pairWithCallback() = 0;
    // On success the caller owns the connection written to out (which may still be empty).
    virtual std::int32_t secureStartService(const std::string& name, std::shared_ptr<QXDServiceConnection>& out) = 0;
    virtual std::optional<std::string> copyDeviceIdentifier() = 0;
    virtual std::shared_ptr<QXDevice> copyPairedCompanion() = 0;
};

// A secure connection to one service of a device. The library owns the socket; reads and
// writes go through it.
class QXDServiceConnection {
public:
    virtual ~QXDServiceConnection() = default;
    virtual int getSocket() = 0;
    virtual std::int32_t bufferedReadSize() = 0;
    // The byte count, 0 when the peer closed, negative with errno set on failure.
    virtual std::int32_t receive(std::uint8_t* buffer, std::size_t length) = 0;
    virtual std::int32_t send(const std::uint8_t* buffer, std::size_t length) = 0;
    virtual void invalidate() = 0;
};

using QXDeviceRef = std::shared_ptr<QXDevice>;

enum QXDeviceAction : std::uint32_t {
    kQXDeviceActionAttached = 1,
    kQXDeviceActionDetached = 2,
    kQXDeviceActionNotificationsStopped = 3,
};

using QXDeviceNotificationRef = std::uint64_t;

struct QXDeviceNotificationInfo {
    QXDeviceRef Device;
    std::uint32_t Action = 0;
    QXDeviceNotificationRef NotificationRef = 0;
};

class Velkor {
public:
    // Called on a thread of the library's choosing; the info may be absent.
    using NotificationCallback = std::function<void(const QXDeviceNotificationInfo* info)>;

    virtual ~Velkor() = default;
    virtual std::int32_t notificationSubscribeWithOptions(NotificationCallback callback, int a, int b, const Value& options,
                                                          QXDeviceNotificationRef* handle) = 0;
    virtual std::int32_t notificationUnsubscribe(QXDeviceNotificationRef handle) = 0;
    virtual std::optional<std::string> errorString(std::int32_t status) = 0;
    // Whether this host holds a valid automation record for the device: 0, or a status and
    // perhaps an error. Here, as in the production library, no host holds one.
    virtual std::int32_t validateHostAutomationRecord(const std::optional<std::string>& udid, const Value& options,
                                                      std::optional<Error>* error);

    // The simulator when TANDREL_SIM_VELKOR names its script, otherwise a library that knows
    // no devices.
    static std::shared_ptr<Velkor> current();
    static std::shared_ptr<Velkor> withoutDevices();
    // Scripted devices: {"devices": [{"udid", "attach": "direct"|"proxied", "companion" (the
    // phone's UDID), "portcull" (Unix socket path of the device's portcull service),
    // "connectStatus", "sessionStatus" (of the first session start), "pairStatus",
    // "serviceStatus"}], "errors": {"<status>": "<text>"}, "automationRecords": ["<udid>", ...]
    // (devices for which this host holds a valid automation record)}. Each device is reported
    // attached to every subscription of its kind, on the library's own thread.
    static std::shared_ptr<Velkor> simulated(const Value& script);
};

}  // namespace tandrel
