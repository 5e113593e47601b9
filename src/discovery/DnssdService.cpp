/*
 * Maps service types to their texts and back through one table, and parses the decimal flags value
 * of a TXT record.
 */
#include "discovery/DnssdService.hpp"

#include <array>
#include <charconv>

namespace tandrel {

namespace {

struct ServiceText {
    DnssdService service;
    std::string_view rawValue;
    std::string_view caseName;
};

constexpr std::array<ServiceText, 5> kServices{{
    {DnssdService::pairSetup, "_tandrel-manual-pairing._tcp", "pairSetup"},
    {DnssdService::default_, "_tandrel._tcp", "default"},
    {DnssdService::tunnel, "_td-tunnel._tcp", "tunnel"},
    {DnssdService::udpTunnel, "_td-tunnel._udp", "udpTunnel"},
    {DnssdService::pairableHost, "_tandrel-pairable-host._tcp", "pairableHost"},
}};

const ServiceText& entry(DnssdService service) {
    for (const auto& e : kServices)
        if (e.service == service) return e;
    // Index 1 is the default_ row, so reordering kServices changes this fallback. A service
    // without a row would pass for "_tandrel._tcp".
    return kServices[1];
}

}  // namespace

std::string_view rawValue(DnssdService service) { return entry(service).rawValue; }
std::string_view caseName(DnssdService service) { return entry(service).caseName; }

std::optional<DnssdService> dnssdServiceFromRawValue(std::string_view rawValue) {
    for (const auto& e : kServices)
        if (e.rawValue == rawValue) return e.service;
    return std::nullopt;
}

std::optional<DnssdAdvertFlags> DnssdAdvertFlags::fromTxtValue(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    // The sign is stripped by hand because std::from_chars accepts no plus sign, and no minus sign
    // for an unsigned type.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // A second sign, as in "+-1", and blanks are refused here.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 18446744073709551615 is the largest value accepted; one more makes std::from_chars report an
    // error instead of wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "-0" gives the empty set, "-1" gives nothing.
    if (negative && value != 0) return std::nullopt;
    return DnssdAdvertFlags(value);
}

}  // namespace tandrel
