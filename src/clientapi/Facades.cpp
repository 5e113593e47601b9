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

void TDConnectableDevice::requestWakeupToken(
    QueuePtr targetQueue, std::function<void(std::optional<TDDeviceWakeupToken>, std::optional<Error>)> completion) {
    underlyingObject_->requestWakeupToken(
        std::move(targetQueue),
        [completion = std::move(completion)](std::optional<DeviceWakeupToken> token, std::optional<Error> error) {
            if (!token) return completion(std::nullopt, std::move(error));
            completion(TDDeviceWakeupToken(std::make_shared<const DeviceWakeupToken>(std::move(*token))), std::nullopt);
        });
}

void TDConnectableDevice::createTunnelUsageAssertion(QueuePtr targetQueue, TDTunnelUsageAssertionFlags flags,
                                                     AssertionCompletion completionHandler) {
    underlyingObject_->createTunnelUsageAssertion(
        std::move(targetQueue), flags,
        [completionHandler = std::move(completionHandler)](std::shared_ptr<TunnelUsageAssertion> assertion,
                                                           std::optional<Error> error) {
            if (!assertion) return completionHandler(std::nullopt, std::move(error));
            completionHandler(TDTunnelUsageAssertion(std::move(assertion)), std::nullopt);
        });
}

TDBCYDeviceInfo TDTunnelUsageAssertion::trustedBCYDeviceInfo() const {
    // A copy: holding the device info must not keep the assertion from being released.
    return TDBCYDeviceInfo(std::make_shared<const BCYDeviceInfo>(underlyingObject_->info().bcyDeviceInfo));
}

std::optional<TDDeviceWakeupToken> TDDeviceWakeupToken::createFromData(ByteView data, std::optional<Error>& error) {
    try {
        return TDDeviceWakeupToken(std::make_shared<const DeviceWakeupToken>(DeviceWakeupToken::create(data)));
    } catch (const Error& e) {
        error = e;
        return std::nullopt;
    }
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
