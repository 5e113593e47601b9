#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "shared/ServiceNames.hpp"

namespace tandrel {

// The DNS-SD service types the system advertises and browses for, always in the default
// domain.
enum class DnssdService {
    pairSetup,
    default_,  // the control-channel advert of a device
    tunnel,
    udpTunnel,
    pairableHost,
};

std::string_view rawValue(DnssdService service);
// Only the exact service-type text gives a case.
std::optional<DnssdService> dnssdServiceFromRawValue(std::string_view rawValue);
// The case's own name ("default" for default_), as logs show it.
std::string_view caseName(DnssdService service);

// Keys of the TXT record every advert of the system carries; values are UTF-8 text.
struct NetworkPairingKeys {
    static constexpr const char* identifier = "identifier";
    static constexpr const char* authTag = "authTag";
    static constexpr const char* wireProtocolVersion = "ver";
    static constexpr const char* minimumSupportedWireProtocolVersion = "minVer";
    static constexpr const char* flags = "flags";
    static constexpr const char* name = "name";
    static constexpr const char* model = "model";
};

// The flag set of an advert's "flags" key. Undefined bits are carried as received.
struct DnssdAdvertFlags {
    std::uint64_t rawValue = 0;

    constexpr DnssdAdvertFlags() = default;
    constexpr explicit DnssdAdvertFlags(std::uint64_t raw) : rawValue(raw) {}
    constexpr DnssdAdvertFlags(std::initializer_list<DnssdAdvertFlags> members) {
        for (auto m : members) rawValue |= m.rawValue;
    }

    // Published on request rather than the advertiser's standing advert.
    static const DnssdAdvertFlags onDemand;

    constexpr bool contains(DnssdAdvertFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool isSubset(DnssdAdvertFlags of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(DnssdAdvertFlags with) const { return (rawValue & with.rawValue) == 0; }
    constexpr DnssdAdvertFlags unionWith(DnssdAdvertFlags o) const { return DnssdAdvertFlags(rawValue | o.rawValue); }
    constexpr DnssdAdvertFlags intersection(DnssdAdvertFlags o) const { return DnssdAdvertFlags(rawValue & o.rawValue); }
    constexpr DnssdAdvertFlags symmetricDifference(DnssdAdvertFlags o) const {
        return DnssdAdvertFlags(rawValue ^ o.rawValue);
    }
    constexpr void insert(DnssdAdvertFlags o) { rawValue |= o.rawValue; }
    constexpr void remove(DnssdAdvertFlags o) { rawValue &= ~o.rawValue; }
    constexpr void update(DnssdAdvertFlags o) { rawValue |= o.rawValue; }
    constexpr bool operator==(const DnssdAdvertFlags&) const = default;

    // The TXT value: the raw value in decimal ("0" for the empty set).
    std::string txtValue() const { return std::to_string(rawValue); }
    // An unsigned decimal, optionally "+"-signed; "-" only before zeros. Anything else, or
    // a value beyond 64 bits, gives nothing.
    static std::optional<DnssdAdvertFlags> fromTxtValue(std::string_view text);
};

inline constexpr DnssdAdvertFlags DnssdAdvertFlags::onDemand{std::uint64_t{1}};

}  // namespace tandrel

template <>
struct std::hash<tandrel::DnssdService> {
    std::size_t operator()(tandrel::DnssdService s) const noexcept {
        return std::hash<std::string_view>()(tandrel::rawValue(s));
    }
};
