#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dnssd/DnssdTxtRecord.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

// One service instance a browser sees: the instance, its TXT record when it has one, and the
// interfaces it was seen on.
struct DnssdBrowseResult {
    NetEndpoint endpoint;
    std::optional<DnssdTxtRecord> txtRecord;
    std::vector<NetInterface> interfaces;

    // Equal when instance name, type, domain, TXT entries and the set of interface names are.
    // Avahi has no notion of its own: the browser's presence checks need one that sees a TXT
    // change or a new interface as a different result.
    bool operator==(const DnssdBrowseResult& other) const;
    std::string description() const;
};

// One difference between two successive result sets of a browser.
struct DnssdBrowseResultChange {
    enum class Kind { identical, added, removed, changed };
    Kind kind;
    std::optional<DnssdBrowseResult> oldResult;  // identical, removed, changed
    std::optional<DnssdBrowseResult> newResult;  // identical, added, changed

    static DnssdBrowseResultChange added(DnssdBrowseResult r) { return {Kind::added, std::nullopt, std::move(r)}; }
    static DnssdBrowseResultChange removed(DnssdBrowseResult r) { return {Kind::removed, std::move(r), std::nullopt}; }
    static DnssdBrowseResultChange changed(DnssdBrowseResult from, DnssdBrowseResult to) {
        return {Kind::changed, std::move(from), std::move(to)};
    }
    static DnssdBrowseResultChange identical(DnssdBrowseResult r) { return {Kind::identical, r, r}; }
    std::string description() const;
};

}  // namespace tandrel
