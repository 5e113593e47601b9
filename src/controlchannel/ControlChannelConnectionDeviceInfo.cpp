/*
 * Collects what a device tells its peer about itself, from property lookup to finished
 * PeerDeviceInfo. generateDeviceInfo first makes sure the required values exist, then walks the
 * table to fill a key-value store, serializes it, and blanks the hardware identifiers unless the
 * options allow sharing them. The fetch methods serve pairing as well, which puts the same
 * identifiers into its session info.
 */
#include "clientapi/DeviceKeyValueStore.hpp"
#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/ControlChannelConnection.hpp"

namespace tandrel {

namespace {

enum class EntryKind { text, unsignedList, boolean, number };

struct StoreEntry {
    const char* property;
    EntryKind kind;
    const char* domain;  // null: the domain-less entries
    // Null when the value is stored under its property name alone. Otherwise the same value is
    // stored a second time under this key, with the same domain and sensitivity.
    const char* alternateKey;
    // Handed to the store with the value. Filtering is left to serializedData, which is told
    // whether sensitive entries may be shared.
    bool sensitive;
};

// In the order the host's clients see them.
constexpr StoreEntry kStoreEntries[] = {
    {"UserAssignedDeviceName", EntryKind::text, nullptr, "DeviceName", false},
    {"ProductType", EntryKind::text, nullptr, nullptr, false},
    {"HWModelStr", EntryKind::text, nullptr, "HardwareModel", false},
    {"ProductName", EntryKind::text, nullptr, nullptr, false},
    {"ProductVersion", EntryKind::text, nullptr, nullptr, false},
    {"BuildVersion", EntryKind::text, nullptr, nullptr, false},
    {"DeviceClass", EntryKind::text, nullptr, nullptr, false},
    {"marketing-name", EntryKind::text, nullptr, "MarketingNameString", false},
    {"DeviceColor", EntryKind::text, nullptr, nullptr, false},
    {"DeviceEnclosureColor", EntryKind::text, nullptr, nullptr, false},
    {"CPUArchitecture", EntryKind::text, nullptr, nullptr, false},
    {"SupportedDeviceFamilies", EntryKind::unsignedList, nullptr, nullptr, false},
    {"wristel-companion", EntryKind::boolean, "com.quorvel.mobile.pcwristel", "WristelCompanionCapability", false},
    {"VelkorMinimumVersion", EntryKind::text, nullptr, nullptr, false},
    {"DeviceSupportsPortcull", EntryKind::boolean, nullptr, nullptr, false},
    {"UniqueDeviceID", EntryKind::text, nullptr, nullptr, true},
    {"UniqueChipID", EntryKind::number, nullptr, nullptr, true},
    {"WifiAddress", EntryKind::text, nullptr, nullptr, true},
    {"SerialNumber", EntryKind::text, nullptr, nullptr, true},
};

// The answer as a store value when it has the required kind.
std::optional<PlistValue> asKind(const Value& v, EntryKind kind) {
    // Answers are matched, not converted: a text row answered with a number yields nothing, and
    // the caller then skips that row.
    switch (kind) {
        case EntryKind::text:
            if (v.is_string()) return PlistValue(v.get<std::string>());
            break;
        case EntryKind::boolean:
            if (v.is_boolean()) return PlistValue(v.get<bool>());
            break;
        case EntryKind::number:
            // Unsigned is tried first so that a value beyond the signed range, such as 2^63, is
            // read as uint64 and does not go through the signed branch.
            if (v.is_number_unsigned()) return PlistValue(v.get<std::uint64_t>());
            if (v.is_number_integer()) return PlistValue(v.get<std::int64_t>());
            if (v.is_number_float()) return PlistValue(v.get<double>());
            break;
        case EntryKind::unsignedList: {
            if (!v.is_array()) break;
            PlistValue::Array list;
            for (const auto& e : v) {
                // One unsuitable element rejects the whole list: [1, 2, "x"] gives no value rather
                // than [1, 2]. An empty array still gives an empty list.
                if (!e.is_number_unsigned()) return std::nullopt;
                list.emplace_back(e.get<std::uint64_t>());
            }
            return PlistValue(std::move(list));
        }
    }
    return std::nullopt;
}

Error missingRequiredInfo() {
    return channelerrors::withContext(channelerrors::Code::internalStateError,
                                      "Failed to fetch required info to build PeerDeviceInfo object");
}

}  // namespace

// Throws when the identifier is missing, unlike the two fetches below, which log and return
// nullopt. Callers must catch.
std::string ControlChannelConnection::fetchUniqueDeviceIdentifier() {
    auto v = deviceProperties_->copyValue("UniqueDeviceID");
    if (v && v->is_string()) return v->get<std::string>();
    throw channelerrors::withText(TandrelError::invalidInput(), "Unable to fetch unique device identifier.");
}

std::optional<std::uint64_t> ControlChannelConnection::fetchSilmark() {
    auto v = deviceProperties_->copyValue("UniqueChipID");
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A signed answer is accepted if it is not negative. Without that test the cast would wrap,
    // turning -1 into 18446744073709551615.
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    log().info("%{public}s: Unable to fetch device Silmark", id());
    return std::nullopt;
}

std::optional<std::string> ControlChannelConnection::fetchSerialNumber() {
    auto v = deviceProperties_->copyValue("SerialNumber");
    if (v && v->is_string()) return v->get<std::string>();
    log().info("%{public}s: Unable to fetch device serial number", id());
    return std::nullopt;
}

void ControlChannelConnection::generateDeviceInfo(const std::function<void(Result<PeerDeviceInfo>)>& completion) {
    const auto* device = options_.as<Options::device>();
    if (!device) TANDREL_BUG(log(), "_generateDeviceInfo unexpectedly invoked on host");
    // An unset option counts as a refusal to share.
    bool shareSensitive = device->_0.allowsSharingSensitiveInfo.value_or(false);

    auto name = deviceProperties_->copyValue("UserAssignedDeviceName");
    auto model = deviceProperties_->copyValue("ProductType");
    if (!name || !name->is_string() || !model || !model->is_string()) return completion(missingRequiredInfo());
    std::string udid;
    // The exception becomes the same error as a missing name or model, so the caller has one
    // failure path through completion.
    try {
        udid = fetchUniqueDeviceIdentifier();
    } catch (const Error&) {
        return completion(missingRequiredInfo());
    }
    std::optional<std::uint64_t> silmark = fetchSilmark();

    DeviceKeyValueStore store;
    for (const auto& entry : kStoreEntries) {
        auto answer = deviceProperties_->copyValue(entry.property);
        if (!answer) continue;
        auto value = asKind(*answer, entry.kind);
        if (!value) continue;
        // The domain applies to both keys of a row, so an alternate key lands beside its property.
        std::optional<std::string> domain;
        if (entry.domain) domain = entry.domain;
        store.set(*value, entry.property, domain, entry.sensitive);
        if (entry.alternateKey) store.set(*value, entry.alternateKey, domain, entry.sensitive);
    }
    store.set(PlistValue(deviceProperties_->isKernixOS("com.quorvel.Tandrel")), "IsKernixOS", std::nullopt, false);

    std::optional<Bytes> kvsData;
    // A serialization failure costs just the store: kvsData stays unset and the device info is
    // still delivered.
    try {
        kvsData = store.serializedData(shareSensitive);
    } catch (const Error& e) {
        log().error("%{public}s: Failed to serialize Velkor KVS: %{public}s", id(), e.description());
    }
    // The UDID is required above even when it is not shared, so a device without one fails in
    // either mode. Blanking happens here, after the store has applied its own filter.
    if (!shareSensitive) {
        udid.clear();
        silmark.reset();
    }
    completion(PeerDeviceInfo(name->get<std::string>(), model->get<std::string>(), udid, silmark, std::move(kvsData),
                              shareSensitive));
}

}  // namespace tandrel
