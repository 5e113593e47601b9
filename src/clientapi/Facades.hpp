#pragma once

#include <memory>

#include "clientapi/ConnectableDeviceBrowser.hpp"
#include "clientapi/TunnelUsageAssertion.hpp"
#include "tunnel/CertificateManager.hpp"
#include "tunnel/WiFiKeepAlive.hpp"
#include "tandrel/Tandrel.hpp"

namespace tandrel {

// The library's side of the public handles: each opaque type names one of the library's
// objects, shared with the same owners. The opaque types are never defined: a handle's pointer
// is the object's own, converted back before any use.
template <class Object> struct OpaqueOf;
template <> struct OpaqueOf<Error> { using type = TDError_Internal; };
template <> struct OpaqueOf<SerialQueue> { using type = TDQueue_Internal; };
template <> struct OpaqueOf<BCYDeviceInfo> { using type = TDBCYDeviceInfo_Internal; };
template <> struct OpaqueOf<DeviceKeyValueStore> { using type = TDDeviceKeyValueStore_Internal; };
template <> struct OpaqueOf<DeviceWakeupToken> { using type = TDDeviceWakeupToken_Internal; };
template <> struct OpaqueOf<TunnelUsageAssertion> { using type = TDTunnelUsageAssertion_Internal; };
template <> struct OpaqueOf<ConnectableDevice> { using type = TDConnectableDevice_Internal; };
template <> struct OpaqueOf<ConnectableDeviceBrowser> { using type = TDConnectableDeviceBrowser_Internal; };
template <> struct OpaqueOf<WiFiKeepAlive> { using type = WiFiKeepAlive_Internal; };
template <> struct OpaqueOf<CertificateManager> { using type = CertificateManager_Internal; };

template <class Object>
auto toOpaque(std::shared_ptr<Object> object) {
    using Opaque = typename OpaqueOf<std::remove_const_t<Object>>::type;
    using Result = std::conditional_t<std::is_const_v<Object>, const Opaque, Opaque>;
    auto* raw = reinterpret_cast<Result*>(object.get());
    return std::shared_ptr<Result>(std::move(object), raw);
}

template <class Object, class Opaque>
std::shared_ptr<Object> fromOpaque(const std::shared_ptr<Opaque>& opaque) {
    static_assert(std::is_same_v<typename OpaqueOf<std::remove_const_t<Object>>::type, std::remove_const_t<Opaque>>);
    return std::shared_ptr<Object>(opaque, reinterpret_cast<Object*>(opaque.get()));
}

// Public values from and to the library's own.
TDError publicError(Error error);
std::optional<TDError> publicError(std::optional<Error> error);
const Error& internalError(const TDError& error);
TDValue publicValue(const PlistValue& value);
PlistValue internalValue(const TDValue& value);
QueuePtr internalQueue(const TDQueue& queue);
TDQueue publicQueue(QueuePtr queue);
TDUUID publicUUID(const Uuid& uuid);

}  // namespace tandrel
