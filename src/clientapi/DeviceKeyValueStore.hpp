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

    // Inserts or replaces; creates the domain when missing.
    void set(PlistValue value, const std::string& forKey, const std::optional<std::string>& domain, bool sensitive);
    // The entry's value, or nothing.
    std::optional<PlistValue> value(const std::string& forKey, const std::optional<std::string>& domain) const;

    // One binary property list: a dictionary of domains, each a dictionary of keys to values.
    // Sensitive entries are left out unless asked for. Throws the property-list writer's error.
    Bytes serializedData(bool includingSensitive) const;
    // Reads what serializedData wrote (sensitivity is not carried). Throws on malformed input.
    static DeviceKeyValueStore fromSerializedData(ByteView data);

private:
    struct Entry {
        PlistValue value;
        bool sensitive = false;
    };
    std::map<std::string, std::map<std::string, Entry>> domains_;
};

}  // namespace tandrel
