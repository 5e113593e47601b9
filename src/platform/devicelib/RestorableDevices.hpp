#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// The device-management library's restorable devices, as the updater uses them.

// A device in normal mode, reached for one value.
class VelkorRegularDevice {
public:
    virtual ~VelkorRegularDevice() = default;
    virtual bool connect() = 0;
    virtual std::optional<Value> copyValue(const std::string& key) = 0;
    virtual void disconnect() = 0;
};

class RestorableDevice {
public:
    virtual ~RestorableDevice() = default;
    virtual std::uint64_t boardID() const = 0;
    virtual std::uint64_t chipID() const = 0;
    virtual std::optional<std::string> userFriendlyName() const = 0;
    virtual std::optional<std::string> productString() const = 0;
    virtual int state() const = 0;
    virtual std::shared_ptr<VelkorRegularDevice> regularDevice() const = 0;
    virtual bool needsUpdatedDeviceSupport() const = 0;
};

enum class RestorableDeviceEvent : int { attached = 0, detached = 1 };

class RestorableDeviceNotifications {
public:
    using Callback = std::function<void(const std::shared_ptr<RestorableDevice>&, RestorableDeviceEvent)>;
    static constexpr std::uint32_t kInvalidClient = 0;

    virtual ~RestorableDeviceNotifications() = default;
    // A client id, or kInvalidClient with the error.
    virtual std::uint32_t registerForNotifications(Callback callback, Error& error) = 0;
    virtual void unregister(std::uint32_t clientID) = 0;

    // The simulator when TANDREL_SIM_RESTORABLE_DEVICES names a device file, else a library
    // that knows no devices.
    static std::shared_ptr<RestorableDeviceNotifications> current();
};

// Devices described in a JSON array: {"boardID", "chipID", "name", "productString", "state",
// "needsUpdate", "values": {key: value}}. Each is reported attached to every registered client.
class SimulatedRestorableDevices : public RestorableDeviceNotifications {
public:
    explicit SimulatedRestorableDevices(Value devices);
    static Result<std::shared_ptr<SimulatedRestorableDevices>> fromFile(const std::string& path);

    std::uint32_t registerForNotifications(Callback callback, Error& error) override;
    void unregister(std::uint32_t clientID) override;

    // Fails this many registrations before the next one succeeds.
    void failRegistrations(int count);

private:
    Value devices_;
    std::mutex lock_;
    std::uint32_t nextClient_ = 1;
    int failures_ = 0;
    std::vector<std::uint32_t> clients_;
};

}  // namespace tandrel
