#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/plist/PlistValue.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

namespace tandrel {

class SettingsSuite;

// The two settings suites. The raw text is the case name, not the suite name.
enum class DefaultsDomain { tandrel, feldric };

std::optional<DefaultsDomain> defaultsDomainFromRawValue(std::string_view rawValue);
std::string_view rawValue(DefaultsDomain domain);
std::string_view suiteName(DefaultsDomain domain);
// The suite of a domain, opened on first use and kept for the life of the process.
SettingsSuite& defaultsSuite(DefaultsDomain domain);

// How a value type is kept in a suite: its stored form, and the value a stored object (or
// a missing key) converts to, if any.
template <class T>
struct DefaultsValueTransformable;

template <>
struct DefaultsValueTransformable<bool> {
    static PlistValue transformForDefaultsWrite(bool v) { return PlistValue(v); }
    static std::optional<bool> transformForDefaultsRead(const std::optional<PlistValue>& stored);
};
template <>
struct DefaultsValueTransformable<std::int64_t> {
    static PlistValue transformForDefaultsWrite(std::int64_t v) { return PlistValue(v); }
    static std::optional<std::int64_t> transformForDefaultsRead(const std::optional<PlistValue>& stored);
};
template <>
struct DefaultsValueTransformable<double> {
    static PlistValue transformForDefaultsWrite(double v) { return PlistValue(v); }
    static std::optional<double> transformForDefaultsRead(const std::optional<PlistValue>& stored);
};
template <>
struct DefaultsValueTransformable<std::string> {
    static PlistValue transformForDefaultsWrite(const std::string& v) { return PlistValue(v); }
    static std::optional<std::string> transformForDefaultsRead(const std::optional<PlistValue>& stored);
};
template <>
struct DefaultsValueTransformable<Bytes> {
    static PlistValue transformForDefaultsWrite(const Bytes& v) { return PlistValue(v); }
    static std::optional<Bytes> transformForDefaultsRead(const std::optional<PlistValue>& stored);
};

// An absent optional is never written (the key is removed instead); a stored object that T
// does not convert gives nothing, so the setting's default applies rather than absence.
template <class T>
struct DefaultsValueTransformable<std::optional<T>> {
    static bool isNil(const std::optional<T>& v) { return !v.has_value(); }
    static PlistValue transformForDefaultsWrite(const std::optional<T>& v) {
        return DefaultsValueTransformable<T>::transformForDefaultsWrite(*v);
    }
    static std::optional<std::optional<T>> transformForDefaultsRead(const std::optional<PlistValue>& stored) {
        auto v = DefaultsValueTransformable<T>::transformForDefaultsRead(stored);
        if (!v) return std::nullopt;
        return std::optional<T>(std::move(*v));
    }
};

// Elements that do not convert are dropped; an empty result is a value, not the default.
template <class T>
struct DefaultsValueTransformable<std::vector<T>> {
    static PlistValue transformForDefaultsWrite(const std::vector<T>& v) {
        PlistValue::Array array;
        for (const auto& e : v) array.push_back(DefaultsValueTransformable<T>::transformForDefaultsWrite(e));
        return PlistValue(std::move(array));
    }
    static std::optional<std::vector<T>> transformForDefaultsRead(const std::optional<PlistValue>& stored) {
        const auto* array = stored ? stored->get<PlistValue::Array>() : nullptr;
        if (!array) return std::nullopt;
        std::vector<T> result;
        for (const auto& e : *array)
            if (auto v = DefaultsValueTransformable<T>::transformForDefaultsRead(e)) result.push_back(std::move(*v));
        return result;
    }
};

// A version is kept as its number; every integer is taken.
template <>
struct DefaultsValueTransformable<ControlChannelConnectionWireProtocolVersion::Ptr> {
    static PlistValue transformForDefaultsWrite(const ControlChannelConnectionWireProtocolVersion::Ptr& v);
    static std::optional<ControlChannelConnectionWireProtocolVersion::Ptr> transformForDefaultsRead(
        const std::optional<PlistValue>& stored);
};

// The suite operations behind every setting.
std::optional<PlistValue> defaultsStoredObject(DefaultsDomain domain, const std::string& key);
void defaultsStoreObject(DefaultsDomain domain, const std::string& key, PlistValue value);
void defaultsRemoveObject(DefaultsDomain domain, const std::string& key);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One setting: its key, its suite and its default. Every read asks the suite afresh.
template <class T>
class DefaultsBackedProperty {
public:
    using Transform = DefaultsValueTransformable<T>;

    DefaultsBackedProperty(std::string key, DefaultsDomain domain, T defaultValue)
        : key(std::move(key)), domain(domain), defaultValue(std::move(defaultValue)) {}
    DefaultsBackedProperty(std::string key, DefaultsDomain domain) requires IsOptional<T>::value
        : key(std::move(key)), domain(domain), defaultValue(std::nullopt) {}

    T wrappedValue() const {
        auto v = Transform::transformForDefaultsRead(defaultsStoredObject(domain, key));
        return v ? std::move(*v) : defaultValue;
    }

    void setWrappedValue(const T& value) const {
        if constexpr (IsOptional<T>::value) {
            if (Transform::isNil(value)) {
                defaultsRemoveObject(domain, key);
                return;
            }
        }
        defaultsStoreObject(domain, key, Transform::transformForDefaultsWrite(value));
    }

    // Reads, lets change alter the value, and writes it back, even when change leaves it
    // as it was or throws.
    template <class Change>
    void modifyWrappedValue(Change&& change) const {
        T value = wrappedValue();
        struct WriteBack {
            const DefaultsBackedProperty& property;
            T& value;
            ~WriteBack() { property.setWrappedValue(value); }
        } writeBack{*this, value};
        change(value);
    }

    const std::string key;
    const DefaultsDomain domain;
    const T defaultValue;
};

// Every setting of the system, in declaration order: name (= key), value type.
#define TANDREL_DEFAULTS_SETTINGS(X)                                           \
    X(hasBeenPaired, std::optional<bool>)                                      \
    X(networkPairingEnabled, bool)                                             \
    X(tunnelMaxPendingPackets, std::optional<std::int64_t>)                    \
    X(tunnelMTU, std::optional<std::int64_t>)                                  \
    X(enableTunnelPacketTracing, bool)                                         \
    X(deviceAllowTCPControlChannels, bool)                                     \
    X(deviceFixedNetworkPairingPin, std::optional<std::string>)                \
    X(pairingRecordExpiryInterval, std::optional<double>)                      \
    X(pairingRecordLastUsedUpdateInterval, std::optional<double>)              \
    X(hostAllowDnssdDeviceDiscovery, bool)                                     \
    X(hostAllowBCYDeviceDiscovery, bool)                                       \
    X(deviceTunnelKeepWiFiAlive, bool)                                         \
    X(deviceAllowBluetoothDeviceDiscovery, bool)                               \
    X(hostAllowBluetoothDeviceDiscoveryForTypes, std::optional<std::string>)   \
    X(hostDeviceDiscoveryPrewarmingDelay, std::int64_t)                        \
    X(hostAllowNCMInterfaceForNetworkControlChannels, bool)                    \
    X(hostUsePortcullForPairSetup, bool)                                       \
    X(hostUseIndirectPortcullConnections, bool)                                \
    X(hostUpgradeLegacyAutomationPairingRecords, bool)                         \
    X(hostCreateWritableCorlithedLocationOnStartup, bool)                      \
    X(hostAdditionalControlChannelSupportedBCYDeviceTypes, std::vector<std::int64_t>) \
    X(hostTunnelConnectionProtocol, std::string)                               \
    X(hostControlChannelConnectionLifetimeReconnectionThreshold, std::int64_t) \
    X(hostTunnelHeartbeatInterval, std::int64_t)                               \
    X(tunnelPacketFlowStatsInterval, std::int64_t)                             \
    X(hostMinumumSupportedWristelWireProtocolVersion, ControlChannelConnectionWireProtocolVersion::Ptr) \
    X(hostMinumumSupportedDeviceWireProtocolVersion, ControlChannelConnectionWireProtocolVersion::Ptr)  \
    X(tunnelUseFlowrin, bool)

// The settings store: one record per setting, built on first use. Read with
// `Defaults::tunnelMTU().wrappedValue()`, write with `setWrappedValue(...)`.
class Defaults {
public:
    Defaults() = delete;
#define TANDREL_DEFAULTS_DECLARE(name, ...) static const DefaultsBackedProperty<__VA_ARGS__>& name();
    TANDREL_DEFAULTS_SETTINGS(TANDREL_DEFAULTS_DECLARE)
#undef TANDREL_DEFAULTS_DECLARE

    // What the tunnels make of their two optional settings.
    static constexpr std::int64_t kDefaultTunnelMaxPendingPackets = 32;
    static constexpr std::int64_t kDefaultTunnelMTU = 16000;
    static constexpr std::int64_t kDefaultPacketChannelTunnelMTU = 4064;
    // Absent, negative or above 4294967295: 32; otherwise clamped to 1...1024.
    static std::int64_t effectiveTunnelMaxPendingPackets();
    // Absent, negative or above 65535: the interface's default; otherwise clamped to
    // 1280...16000 (plain interface) or 1280...4064 (packet channel).
    static std::int64_t effectiveTunnelMTU(bool packetChannel);
};

}  // namespace tandrel
