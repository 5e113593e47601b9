#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clientapi/ConnectableDevice.hpp"

namespace tandrel {

using ::TDConnectableDeviceBrowserState;

// Asks the daemon for the devices it knows and hands each one, as a new ConnectableDevice,
// to the discovery callback. Never reports lost devices.
class ConnectableDeviceBrowser : public std::enable_shared_from_this<ConnectableDeviceBrowser> {
public:
    using DiscoveryHandler = std::function<void(std::shared_ptr<ConnectableDevice>)>;
    using CancelHandler = std::function<void(std::optional<Error>)>;

    // Callbacks run on `targetQueue`, or on a serial queue of the browser's own when null.
    static std::shared_ptr<ConnectableDeviceBrowser> create(QueuePtr targetQueue, DiscoveryHandler onDeviceDiscovered,
                                                            CancelHandler onCancel = nullptr);
    ConnectableDeviceBrowser(const ConnectableDeviceBrowser&) = delete;
    ConnectableDeviceBrowser& operator=(const ConnectableDeviceBrowser&) = delete;

    void startBrowsing() { startBrowsing(false); }
    // Ends by itself once the daemon has listed what it knows now.
    void startBrowsingForCurrentDevices() { startBrowsing(true); }
    void cancel();

    TDConnectableDeviceBrowserState state() const;
    void setState(TDConnectableDeviceBrowserState state);
    DiscoveryHandler onDeviceDiscovered() const;
    void setOnDeviceDiscovered(DiscoveryHandler handler);
    CancelHandler onCancel() const;
    void setOnCancel(CancelHandler handler);

private:
    ConnectableDeviceBrowser(QueuePtr targetQueue, DiscoveryHandler onDeviceDiscovered, CancelHandler onCancel);
    void startBrowsing(bool currentDevicesOnly);
    // On targetQueue_.
    void handleEvent(std::uint64_t generation, bool currentDevicesOnly, Result<IpcMessage> message);
    void handleDeviceFound(DeviceInfo info);
    void cancel(std::optional<Error> error);
    void runOnTargetQueue(std::function<void()> work);

    const QueuePtr targetQueue_;
    // The properties clients may read and write from any thread.
    mutable std::mutex lock_;
    TDConnectableDeviceBrowserState state_ = TDConnectableDeviceBrowserState::initial;
    DiscoveryHandler onDeviceDiscovered_;
    CancelHandler onCancel_;
    // On targetQueue_. Events of a connection a restart replaced or a cancellation ended are
    // ignored by generation.
    std::shared_ptr<WispConnection> connection_;
    std::uint64_t generation_ = 0;
};

}  // namespace tandrel
