/*
 * Keeps typed settings in two settings suites. Each accessor of Defaults builds its property once;
 * a read fetches the stored object from the property's suite, converts it with the transform for
 * its type, and falls back to the property's default when the key is missing or the object does
 * not convert. A write takes the opposite path, and a suite that refuses it is only logged. The
 * conversions accept a number in another stored form only when no information is lost. The two
 * effective tunnel values add range rules on top of the raw settings.
 */
#include "shared/settings/Defaults.hpp"

#include <algorithm>

#include "platform/NoDestructor.hpp"
#include "platform/deviceprops/BuildVariant.hpp"
#include "platform/log/Logger.hpp"
#include "platform/settings/SettingsSuite.hpp"

namespace tandrel {

using Version = ControlChannelConnectionWireProtocolVersion;

namespace {

const Logger& defaultsLog() {
    static const Logger l(kLogSubsystem, "settings");
    return l;
}

// 2^63 and 2^64 as doubles: the first values past the integer ranges.
constexpr double kTwoTo63 = 9223372036854775808.0;
// The largest 64-bit integers round up to these values when converted to double, so the range
// tests below use a strict less-than.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::optional<DefaultsDomain> defaultsDomainFromRawValue(std::string_view raw) {
    if (raw == "tandrel") return DefaultsDomain::tandrel;
    if (raw == "feldric") return DefaultsDomain::feldric;
    return std::nullopt;
}

std::string_view rawValue(DefaultsDomain domain) {
    return domain == DefaultsDomain::tandrel ? "tandrel" : "feldric";
}

std::string_view suiteName(DefaultsDomain domain) {
    return domain == DefaultsDomain::tandrel ? "com.quorvel.tandrel" : "com.quorvel.feldric";
}

SettingsSuite& defaultsSuite(DefaultsDomain domain) {
    using Handle = std::shared_ptr<SettingsSuite>;
    // Both suites are opened on the first call, whichever domain it asks for; later calls only
    // pick one. Initialisation of function-local statics is thread-safe, so first use needs no
    // lock.
    static const NoDestructor<Handle> tandrelSuite(SettingsSuite::open(std::string(suiteName(DefaultsDomain::tandrel))));
    static const NoDestructor<Handle> feldricSuite(SettingsSuite::open(std::string(suiteName(DefaultsDomain::feldric))));
    return domain == DefaultsDomain::tandrel ? **tandrelSuite : **feldricSuite;
}

std::optional<PlistValue> defaultsStoredObject(DefaultsDomain domain, const std::string& key) {
    return defaultsSuite(domain).object(key);
}

// The caller is not told of a failure: the function returns nothing and the error goes to the
// settings log.
void defaultsStoreObject(DefaultsDomain domain, const std::string& key, PlistValue value) {
    if (auto r = defaultsSuite(domain).set(key, std::move(value)); !r)
        defaultsLog().error("Cannot store setting %{public}s: %{public}s", key, r.error());
}

void defaultsRemoveObject(DefaultsDomain domain, const std::string& key) {
    if (auto r = defaultsSuite(domain).remove(key); !r)
        defaultsLog().error("Cannot remove setting %{public}s: %{public}s", key, r.error());
}

std::optional<bool> DefaultsValueTransformable<bool>::transformForDefaultsRead(const std::optional<PlistValue>& stored) {
    if (!stored) return std::nullopt;
    if (const auto* b = stored->get<bool>()) return *b;
    if (const auto* i = stored->get<std::int64_t>()) {
        // Only 0 and 1 count as booleans. A stored 2 falls through to nullopt, so the setting's
        // default applies instead of true.
        if (*i == 0 || *i == 1) return *i == 1;
    }
    if (const auto* d = stored->get<double>()) {
        if (*d == 0.0 || *d == 1.0) return *d == 1.0;
    }
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsValueTransformable<std::int64_t>::transformForDefaultsRead(
    const std::optional<PlistValue>& stored) {
    if (!stored) return std::nullopt;
    if (const auto* i = stored->get<std::int64_t>()) return *i;
    if (const auto* d = stored->get<double>()) {
        // Takes whole numbers in range only: 3.0 reads as 3, while 3.5, NaN and infinity give
        // nullopt. The lower bound is inclusive because -2^63 is a valid int64, the upper one
        // exclusive because 2^63 is not; casting a value outside the range would be undefined.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kTwoTo63 && *d < kTwoTo63)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> DefaultsValueTransformable<double>::transformForDefaultsRead(
    const std::optional<PlistValue>& stored) {
    if (!stored) return std::nullopt;
    if (const auto* d = stored->get<double>()) return *d;
    if (const auto* i = stored->get<std::int64_t>()) {
        double d = static_cast<double>(*i);
        // The round trip rejects integers that a double cannot hold: 9007199254740993 (2^53 + 1)
        // becomes 9007199254740992 and no longer matches. The range test must come first, since
        // the largest int64 rounds up to 2^63 and casting that back would be undefined.
        if (d < kTwoTo63 && static_cast<std::int64_t>(d) == *i) return d;
    }
    if (const auto* u = stored->get<std::uint64_t>()) {
        double d = static_cast<double>(*u);
        if (d < kTwoTo64 && static_cast<std::uint64_t>(d) == *u) return d;
    }
    return std::nullopt;
}

std::optional<std::string> DefaultsValueTransformable<std::string>::transformForDefaultsRead(
    const std::optional<PlistValue>& stored) {
    if (!stored) return std::nullopt;
    // No conversion from other types: a stored number is not turned into text, and the default
    // applies.
    if (const auto* s = stored->get<std::string>()) return *s;
    return std::nullopt;
}

std::optional<Bytes> DefaultsValueTransformable<Bytes>::transformForDefaultsRead(const std::optional<PlistValue>& stored) {
    if (!stored) return std::nullopt;
    if (const auto* b = stored->get<Bytes>()) return *b;
    return std::nullopt;
}

PlistValue DefaultsValueTransformable<Version::Ptr>::transformForDefaultsWrite(const Version::Ptr& v) {
    // The pointer is dereferenced unchecked, so v must not be null.
    return PlistValue(v->rawValue());
}

std::optional<Version::Ptr> DefaultsValueTransformable<Version::Ptr>::transformForDefaultsRead(
    const std::optional<PlistValue>& stored) {
    // Goes through the integer reader and so shares its rules: a stored 19.0 gives version 19,
    // while 19.5 gives nothing and leaves the default.
    auto raw = DefaultsValueTransformable<std::int64_t>::transformForDefaultsRead(stored);
    if (!raw) return std::nullopt;
    return Version::make(*raw);
}

namespace {
using D = DefaultsDomain;
}

// Defines one accessor. The accessor's name is also the stored key, so renaming a setting leaves
// its old stored value unread. The arguments after the type are the domain and the default,
// evaluated once on first access; a default that depends on a call therefore stays fixed for the
// life of the process.
#define TANDREL_SETTING(name, type, ...)                                                 \
    const DefaultsBackedProperty<type>& Defaults::name() {                              \
        static const NoDestructor<DefaultsBackedProperty<type>> property(#name, __VA_ARGS__); \
        return *property;                                                                \
    }

// The type in each entry must match the one in the header's list, or the definition does not
// compile. The default may be left out only for optional types, whose absence then reads as
// nullopt. An optional with a default, such as hostAllowBluetoothDeviceDiscoveryForTypes, behaves
// differently: writing nullopt removes the key, so the next read gives the default again.
TANDREL_SETTING(hasBeenPaired, std::optional<bool>, D::feldric)
TANDREL_SETTING(networkPairingEnabled, bool, D::tandrel, false)
TANDREL_SETTING(tunnelMaxPendingPackets, std::optional<std::int64_t>, D::tandrel)
TANDREL_SETTING(tunnelMTU, std::optional<std::int64_t>, D::tandrel)
TANDREL_SETTING(enableTunnelPacketTracing, bool, D::tandrel, false)
TANDREL_SETTING(deviceAllowTCPControlChannels, bool, D::tandrel, true)
TANDREL_SETTING(deviceFixedNetworkPairingPin, std::optional<std::string>, D::tandrel)
TANDREL_SETTING(pairingRecordExpiryInterval, std::optional<double>, D::tandrel)
TANDREL_SETTING(pairingRecordLastUsedUpdateInterval, std::optional<double>, D::tandrel)
TANDREL_SETTING(hostAllowDnssdDeviceDiscovery, bool, D::tandrel, true)
TANDREL_SETTING(hostAllowBCYDeviceDiscovery, bool, D::tandrel, true)
TANDREL_SETTING(deviceTunnelKeepWiFiAlive, bool, D::tandrel, false)
TANDREL_SETTING(deviceAllowBluetoothDeviceDiscovery, bool, D::tandrel, false)
TANDREL_SETTING(hostAllowBluetoothDeviceDiscoveryForTypes, std::optional<std::string>, D::tandrel,
                std::optional<std::string>("quorvelWristel"))
TANDREL_SETTING(hostDeviceDiscoveryPrewarmingDelay, std::int64_t, D::tandrel, 5)
TANDREL_SETTING(hostAllowNCMInterfaceForNetworkControlChannels, bool, D::tandrel, false)
TANDREL_SETTING(hostUsePortcullForPairSetup, bool, D::tandrel, true)
TANDREL_SETTING(hostUseIndirectPortcullConnections, bool, D::tandrel, false)
TANDREL_SETTING(hostUpgradeLegacyAutomationPairingRecords, bool, D::tandrel, true)
TANDREL_SETTING(hostCreateWritableCorlithedLocationOnStartup, bool, D::tandrel, false)
TANDREL_SETTING(hostAdditionalControlChannelSupportedBCYDeviceTypes, std::vector<std::int64_t>, D::tandrel,
                std::vector<std::int64_t>{})
TANDREL_SETTING(hostTunnelConnectionProtocol, std::string, D::tandrel, std::string("tcp"))
TANDREL_SETTING(hostControlChannelConnectionLifetimeReconnectionThreshold, std::int64_t, D::tandrel, 5)
TANDREL_SETTING(hostTunnelHeartbeatInterval, std::int64_t, D::tandrel, 30)
TANDREL_SETTING(tunnelPacketFlowStatsInterval, std::int64_t, D::tandrel, 30)
TANDREL_SETTING(hostMinumumSupportedWristelWireProtocolVersion, Version::Ptr, D::tandrel,
                Version::minimumSupported())
TANDREL_SETTING(hostMinumumSupportedDeviceWireProtocolVersion, Version::Ptr, D::tandrel,
                _TDIsQuorvelInternal() ? Version::minimumSupported() : Version::make(19))
TANDREL_SETTING(tunnelUseFlowrin, bool, D::tandrel, false)

#undef TANDREL_SETTING

std::int64_t Defaults::effectiveTunnelMaxPendingPackets() {
    auto v = tunnelMaxPendingPackets().wrappedValue();
    // A value outside the unsigned 32-bit range counts as no setting rather than being clamped: -1
    // gives 32, whereas 0 gives 1 and 5000 gives 1024.
    if (!v || *v < 0 || *v > 4294967295) return kDefaultTunnelMaxPendingPackets;
    return std::clamp<std::int64_t>(*v, 1, 1024);
}

std::int64_t Defaults::effectiveTunnelMTU(bool packetChannel) {
    // Serves as both the default and the ceiling, so the setting can lower the MTU but not raise
    // it.
    std::int64_t upper = packetChannel ? kDefaultPacketChannelTunnelMTU : kDefaultTunnelMTU;
    auto v = tunnelMTU().wrappedValue();
    if (!v || *v < 0 || *v > 65535) return upper;
    // For example, 9000 stays 9000 on a plain interface but becomes 4064 on a packet channel, and
    // 500 becomes 1280 on both; 70000 was already replaced by the default above.
    return std::clamp<std::int64_t>(*v, 1280, upper);
}

}  // namespace tandrel
