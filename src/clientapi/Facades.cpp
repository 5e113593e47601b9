#include "clientapi/Facades.hpp"

namespace tandrel {

namespace {

std::optional<TDBCYDeviceInfo> wrap(std::optional<BCYDeviceInfo> info) {
    if (!info) return std::nullopt;
    return TDBCYDeviceInfo(std::make_shared<const BCYDeviceInfo>(std::move(*info)));
}

}  // namespace

std::optional<TDBCYDeviceInfo> TDConnectableDevice::untrustedBCYDeviceInfo() const {
    return wrap(underlyingObject_->untrustedBCYDeviceInfo());
}

std::optional<TDBCYDeviceInfo> TDConnectableDevice::trustedBCYDeviceInfo() const {
    return wrap(underlyingObject_->trustedBCYDeviceInfo());
}

std::optional<TDDeviceKeyValueStore> TDConnectableDevice::deviceKVS() const {
    auto store = underlyingObject_->deviceKVS();
    if (!store) return std::nullopt;
    return TDDeviceKeyValueStore(std::move(store));
}

std::optional<std::int64_t> TDConnectableDevice::wireProtocolVersion() const {
    auto version = underlyingObject_->wireProtocolVersion();
    if (!version) return std::nullopt;
    return version->rawValue();
}

std::string TDConnectableDevice::description() const {
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
    auto version = wireProtocolVersion();
    return "name:" + name() + ", udid:" + text(udid()) + ", model:" + text(model()) +
           ", wireProtocolVersion:" + (version ? std::to_string(*version) : std::string("(null)"));
}

void TDConnectableDevice::registerForStateChanges(QueuePtr queue,
                                                  std::function<void(TDConnectableDeviceStateDictionary)> handler) {
    underlyingObject_->registerForStateChanges(
        std::move(queue), [handler = std::move(handler)](ConnectableDeviceStateDictionary state) {
            handler(TDConnectableDeviceStateDictionary{state.authState, state.connectionState,
                                                       wrap(std::move(state.untrustedBCYDeviceInfo)),
                                                       wrap(std::move(state.trustedBCYDeviceInfo))});
        });
}

TDConnectableDeviceBrowser::TDConnectableDeviceBrowser(QueuePtr targetQueue, DiscoveryHandler onDeviceDiscovered,
                                                       ConnectableDeviceBrowser::CancelHandler onCancel)
    : underlyingObject_(ConnectableDeviceBrowser::create(
          std::move(targetQueue),
          [onDeviceDiscovered = std::move(onDeviceDiscovered)](std::shared_ptr<ConnectableDevice> device) {
              if (onDeviceDiscovered) onDeviceDiscovered(TDConnectableDevice(std::move(device)));
          },
          std::move(onCancel))) {}

}  // namespace tandrel
