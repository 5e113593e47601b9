#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

inline constexpr const char* kBluetoothErrorDomain = "com.quorvel.tandrel.bluetooth";

// A device as nearby-info discovery reports it; any property may be missing.
struct BLEDevice {
    std::optional<std::string> identifier;
    std::optional<Bytes> nearbyAuthTag;
    std::optional<Bytes> bluetoothAddress;
};

// Bluetooth LE discovery. Configure, then activate once; reports run on the dispatch queue.
class BLEDiscovery {
public:
    // The nearby-info discovery.
    static constexpr std::uint32_t kNearbyInfoFlag = 0x40;
    using DeviceHandler = std::function<void(const BLEDevice&)>;

    virtual ~BLEDiscovery() = default;
    virtual void setDiscoveryFlags(std::uint32_t flags) = 0;
    virtual void setDispatchQueue(QueuePtr queue) = 0;
    virtual void setDeviceFoundHandler(DeviceHandler handler) = 0;
    virtual void setDeviceLostHandler(DeviceHandler handler) = 0;
    virtual void activate(std::function<void(std::optional<Error>)> completion) = 0;
    virtual void invalidate() = 0;
};

// Bluetooth LE advertising of one nearby-action advert, from activation to invalidation.
class BLEAdvertiser {
public:
    virtual ~BLEAdvertiser() = default;
    virtual void setDispatchQueue(QueuePtr queue) = 0;
    virtual void setNearbyActionType(std::uint8_t type) = 0;
    virtual void setNearbyActionFlags(std::uint8_t flags) = 0;
    virtual void setNearbyActionTargetData(std::optional<Bytes> data) = 0;
    virtual void setAdvertiseRate(std::int32_t rate) = 0;
    virtual void setLabel(std::string label) = 0;
    virtual void activate(std::function<void(std::optional<Error>)> completion) = 0;
    virtual void invalidate() = 0;
};

class BluetoothLE {
public:
    virtual ~BluetoothLE() = default;
    virtual std::shared_ptr<BLEDiscovery> makeDiscovery() = 0;
    // None when the host cannot advertise.
    virtual std::shared_ptr<BLEAdvertiser> makeAdvertiser() = 0;

    // The shared test medium when TANDREL_BLE_MEDIUM names its directory; otherwise this host's
    // radio, which is not supported: discovery fails to activate and there is no advertiser.
    static std::shared_ptr<BluetoothLE> current();
    static std::shared_ptr<BluetoothLE> unsupported();
    static std::shared_ptr<BluetoothLE> medium(const std::string& directory);
};

}  // namespace tandrel
