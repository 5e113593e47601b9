#include "clientapi/DeviceKeyValueStore.hpp"

#include "platform/plist/PropertyList.hpp"

namespace tandrel {

void DeviceKeyValueStore::set(PlistValue value, const std::string& forKey, const std::optional<std::string>& domain,
                              bool sensitive) {
    domains_[domain.value_or(kNullDomain)][forKey] = Entry{std::move(value), sensitive};
}

std::optional<PlistValue> DeviceKeyValueStore::value(const std::string& forKey,
                                                     const std::optional<std::string>& domain) const {
    auto d = domains_.find(domain.value_or(kNullDomain));
    if (d == domains_.end()) return std::nullopt;
    auto e = d->second.find(forKey);
    if (e == d->second.end()) return std::nullopt;
    return e->second.value;
}

Bytes DeviceKeyValueStore::serializedData(bool includingSensitive) const {
    PlistValue::Dictionary root;
    for (const auto& [domain, entries] : domains_) {
        PlistValue::Dictionary values;
        for (const auto& [key, entry] : entries)
            if (includingSensitive || !entry.sensitive) values[key] = entry.value;
        if (!values.empty()) root[domain] = std::move(values);
    }
    return writeBinaryPropertyList(root);
}

DeviceKeyValueStore DeviceKeyValueStore::fromSerializedData(ByteView data) {
    PlistValue root = readPropertyList(data);
    DeviceKeyValueStore store;
    const auto* domains = root.get<PlistValue::Dictionary>();
    if (!domains) throw PropertyListError(PropertyListError::Kind::readCorrupt, "Device store is not a dictionary");
    for (const auto& [domain, entries] : *domains) {
        const auto* values = entries.get<PlistValue::Dictionary>();
        if (!values) throw PropertyListError(PropertyListError::Kind::readCorrupt, "Device store domain is not a dictionary");
        for (const auto& [key, value] : *values) store.set(value, key, domain, false);
    }
    return store;
}

}  // namespace tandrel
