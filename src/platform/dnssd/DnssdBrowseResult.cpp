/*
 * Compares browse results and describes them and their changes as text. Equality looks at
 * interface names alone, so a changed interface index does not make a result different.
 */
#include "platform/dnssd/DnssdBrowseResult.hpp"

#include <algorithm>

namespace tandrel {

namespace {

// Sorted first because unique() drops only neighbouring duplicates: wlan0, eth0, eth0 becomes
// eth0, wlan0. Neither order nor repeats therefore count in the comparison.
std::vector<std::string> interfaceNames(const std::vector<NetInterface>& interfaces) {
    std::vector<std::string> names;
    for (const auto& i : interfaces) names.push_back(i.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

bool DnssdBrowseResult::operator==(const DnssdBrowseResult& other) const {
    return endpoint == other.endpoint && txtRecord == other.txtRecord &&
           interfaceNames(interfaces) == interfaceNames(other.interfaces);
}

std::string DnssdBrowseResult::description() const {
    std::string text = endpoint.description() + " on [";
    for (std::size_t i = 0; i < interfaces.size(); ++i) text += (i ? ", " : "") + interfaces[i].description();
    text += "]";
    if (!txtRecord) return text + " without TXT record";
    return text + " with " + std::to_string(txtRecord->entries().size()) + " TXT entries";
}

std::string DnssdBrowseResultChange::description() const {
    // Each case dereferences just the sides its kind carries, so a change built without the
    // factory functions must fill the same ones.
    switch (kind) {
    case Kind::identical: return "identical " + newResult->description();
    case Kind::added: return "added " + newResult->description();
    case Kind::removed: return "removed " + oldResult->description();
    case Kind::changed: return "changed " + oldResult->description() + " to " + newResult->description();
    }
    return "unknown change";
}

}  // namespace tandrel
