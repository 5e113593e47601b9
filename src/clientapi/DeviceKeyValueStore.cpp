/*
 * Keeps property list values by domain and key, each with a mark saying whether it is sensitive. A
 * store can be filled from a serialized property list or through set(), and lookups share one find
 * helper. The mark has effect when the store is written out or described, while the getters return
 * values regardless of it. There is no locking, so callers must serialize changes against other
 * use.
 */
#include "clientapi/DeviceKeyValueStore.hpp"

#include "platform/plist/PropertyList.hpp"

namespace tandrel {

DeviceKeyValueStore::DeviceKeyValueStore(ByteView data) {
    PlistValue root = readPropertyList(data);
    const auto* domains = root.get<PlistValue::Dictionary>();
    if (!domains) throw PropertyListError(PropertyListError::Kind::readCorrupt, "Device store is not a dictionary");
    std::map<std::string, std::map<std::string, Entry>> kvs;
    for (const auto& [domain, entries] : *domains) {
        const auto* values = entries.get<PlistValue::Dictionary>();
        if (!values) throw PropertyListError(PropertyListError::Kind::readCorrupt, "Device store domain is not a dictionary");
        auto& d = kvs[domain];
        // The list carries no sensitivity marks, so loaded entries start as not sensitive; set()
        // is what marks one.
        for (const auto& [key, value] : *values) d[key] = Entry{value, false};
    }
    kvs_ = std::move(kvs);
}

void DeviceKeyValueStore::set(PlistValue value, const std::string& forKey, const std::optional<std::string>& domain,
                              bool sensitive) {
    // Creates the domain if needed and replaces value and mark together, so setting a sensitive
    // key again with false clears its mark. An absent domain shares its entries with the one named
    // kNullDomain.
    kvs_[domain.value_or(kNullDomain)][forKey] = Entry{std::move(value), sensitive};
}

// The pointer refers into the map and stays valid while the entry exists; a later set() on the
// same key changes what it points at.
const DeviceKeyValueStore::Entry* DeviceKeyValueStore::find(const std::optional<std::string>& domain,
                                                            const std::string& key) const {
    auto d = kvs_.find(domain.value_or(kNullDomain));
    if (d == kvs_.end()) return nullptr;
    auto e = d->second.find(key);
    return e == d->second.end() ? nullptr : &e->second;
}

std::optional<PlistValue> DeviceKeyValueStore::getValue(const std::optional<std::string>& domain,
                                                        const std::string& key) const {
    if (const auto* e = find(domain, key)) return e->value;
    return std::nullopt;
}

// An unknown domain gives nullopt, while a known one without entries gives an empty dictionary.
// Sensitive values are included, without their marks.
std::optional<PlistValue::Dictionary> DeviceKeyValueStore::getKeyValuePairs(const std::optional<std::string>& domain) const {
    auto d = kvs_.find(domain.value_or(kNullDomain));
    if (d == kvs_.end()) return std::nullopt;
    PlistValue::Dictionary pairs;
    for (const auto& [key, entry] : d->second) pairs[key] = entry.value;
    return pairs;
}

// Nullopt means there is no such entry, which is different from false.
std::optional<bool> DeviceKeyValueStore::isValueSensitive(const std::optional<std::string>& domain,
                                                          const std::string& key) const {
    if (const auto* e = find(domain, key)) return e->sensitive;
    return std::nullopt;
}

Bytes DeviceKeyValueStore::serializedData(bool includingSensitive) const {
    PlistValue::Dictionary root;
    for (const auto& [domain, entries] : kvs_) {
        // A domain whose entries are all withheld still appears, empty: readers see its name.
        PlistValue::Dictionary dict;
        for (const auto& [key, entry] : entries)
            if (includingSensitive || !entry.sensitive) dict[key] = entry.value;
        root[domain] = std::move(dict);
    }
    return writeBinaryPropertyList(root);
}

// Keys and domains are printed even for sensitive entries; only the value is replaced. An empty
// store prints as "DeviceKeyValueStore { }".
std::string DeviceKeyValueStore::description() const {
    std::string out = "DeviceKeyValueStore {";
    for (const auto& [domain, entries] : kvs_) {
        out += " " + domain + ": {";
        for (const auto& [key, entry] : entries) {
            out += " " + key + " = " + (entry.sensitive ? std::string("<redacted>") : entry.value.description());
            out += entry.sensitive ? " (sensitive);" : ";";
        }
        out += " }";
    }
    return out + " }";
}

}  // namespace tandrel
