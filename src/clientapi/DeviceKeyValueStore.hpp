#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

// Values of a device by domain and key, each marked sensitive or not. Domain-less entries
// live in the domain named "NULL".
class DeviceKeyValueStore {
public:
    static constexpr const char* kNullDomain = "NULL";

    DeviceKeyValueStore() = default;
    // Reads what serializedData wrote (sensitivity is not carried). Throws the property-list
    // reader's error, or a corrupt-data error for a list that is no dictionary of dictionaries.
    explicit DeviceKeyValueStore(ByteView data);
    static DeviceKeyValueStore fromSerializedData(ByteView data) { return DeviceKeyValueStore(data); }

    // Inserts or replaces; creates the domain when missing.
    void set(PlistValue value, const std::string& forKey, const std::optional<std::string>& domain, bool sensitive);
    // The entry's value (sensitive or not), or nothing.
    std::optional<PlistValue> getValue(const std::optional<std::string>& domain, const std::string& key) const;
    // Every entry of the domain; nothing when the domain does not exist.
    std::optional<PlistValue::Dictionary> getKeyValuePairs(const std::optional<std::string>& domain) const;
    std::optional<bool> isValueSensitive(const std::optional<std::string>& domain, const std::string& key) const;

    // One binary property list: a dictionary of domains, each a dictionary of keys to values.
    // Sensitive entries are left out unless asked for. Throws the property-list writer's error.
    Bytes serializedData(bool includingSensitive) const;

    // For logs: sensitive values are shown as "<redacted>".
    std::string description() const;

private:
    struct Entry {
        PlistValue value;
        bool sensitive = false;
    };
    const Entry* find(const std::optional<std::string>& domain, const std::string& key) const;

    std::map<std::string, std::map<std::string, Entry>> kvs_;
};

}  // namespace tandrel
