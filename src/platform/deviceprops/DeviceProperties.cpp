/*
 * Answers property lookups from a map of names to values, filled from this machine or from a JSON
 * fixture. The machine's map is gathered at the first lookup and then kept, so a later change of
 * host name does not show. A fixture passes from file to bytes to checked values, and an object is
 * made only if every step succeeds. A machine source that cannot be read leaves its key out, so a
 * lookup gives nothing instead of empty text.
 */
#include "platform/deviceprops/DeviceProperties.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/coding/CodingError.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kMaxFixtureSize = 64 * 1024;

// Our application id for the machine-specific identifier: the machine id itself never leaves.
constexpr sd_id128_t kUniqueIdApp = SD_ID128_MAKE(79, 19, 05, c5, 74, f3, 46, 4e, 9a, f1, 92, 7e, 07, ee, e4, 74);

class FixedProperties final : public DeviceProperties {
public:
    explicit FixedProperties(std::map<std::string, Value> values) : values_(std::move(values)) {}
    std::optional<Value> copyValue(std::string_view name) const override {
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, Value> values_;
};

// Text made up only of blanks comes back empty, which the callers turn into no value.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string s(4096, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    // A file shorter than the buffer sets the stream's fail bit, so the byte count, not the stream
    // state, tells what was read. Longer files are cut at 4096 bytes.
    s.resize(static_cast<std::size_t>(in.gcount()));
    s = trimmed(s);
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> prettyHostname() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus, &sd_bus_flush_close_unref);
    // In microseconds, so one second: a hostnamed that does not answer must not hold up the first
    // property lookup for long.
    sd_bus_set_method_call_timeout(bus, 1'000'000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                       "org.freedesktop.hostname1", "PrettyHostname", &error, &value);
    sd_bus_error_free(&error);
    if (r < 0 || !value) return std::nullopt;
    std::string name = trimmed(value);
    // sd-bus allocates the string and leaves it to the caller to free; the trimmed copy is taken
    // first.
    free(value);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // Passing one byte less keeps the last zero in place, so even a truncated name is terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> uniqueDeviceIdentifier() {
    sd_id128_t id;
    // The result is a keyed hash of the machine id and the application id, so changing
    // kUniqueIdApp would give every host a new identifier.
    if (sd_id128_get_machine_app_specific(kUniqueIdApp, &id) < 0) return std::nullopt;
    char text[SD_ID128_UUID_STRING_MAX];
    sd_id128_to_uuid_string(id, text);
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first file that opens decides: a key missing from it is not looked up in the second.
std::optional<std::string> osReleaseField(const std::string& key) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            // Matches at the start of the line only, so NAME does not pick up PRETTY_NAME.
            if (line.rfind(key + "=", 0) != 0) continue;
            std::string v = line.substr(key.size() + 1);
            // Removes one matching pair of quotes, so "24.04" in quotes becomes 24.04. The size
            // check keeps a lone quote from counting as both ends.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            if (v.empty()) return std::nullopt;
            return v;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::map<std::string, Value> hostValues() {
    std::map<std::string, Value> v;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) v[key] = *value;
    };
    auto name = prettyHostname();
    put("UserAssignedDeviceName", name ? name : hostName());
    auto model = readSmallFile("/sys/class/dmi/id/product_name");
    put("ProductType", model);
    put("HWModelStr", readSmallFile("/sys/class/dmi/id/board_name"));
    put("ProductName", osReleaseField("NAME"));
    put("ProductVersion", osReleaseField("VERSION_ID"));
    put("UniqueDeviceID", uniqueDeviceIdentifier());
    // Linux normally lets only root read this file, so an unprivileged process has no
    // SerialNumber.
    put("SerialNumber", readSmallFile("/sys/class/dmi/id/product_serial"));
    utsname u{};
    if (::uname(&u) == 0) {
        // This is the kernel release, not the distribution's version, which goes into
        // ProductVersion above.
        v["BuildVersion"] = std::string(u.release);
        v["CPUArchitecture"] = std::string(u.machine);
    }
    v["DeviceClass"] = "Computer";
    return v;
}

class HostProperties final : public DeviceProperties {
public:
    std::optional<Value> copyValue(std::string_view name) const override {
        // Concurrent first callers wait until the values are gathered. After that the map is only
        // read, so lookups need no lock. If gathering throws, the next call tries again.
        std::call_once(once_, [this] { values_ = hostValues(); });
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::once_flag once_;
    mutable std::map<std::string, Value> values_;
};

bool isPropertyValue(const Value& v) {
    if (v.is_string() || v.is_boolean() || v.is_number()) return true;
    if (!v.is_array()) return false;
    // List elements must be non-negative integers: [1, 2] and an empty list pass, [-1] and [1.5]
    // do not.
    for (const auto& e : v)
        if (!e.is_number_unsigned()) return false;
    return true;
}

}  // namespace

bool DeviceProperties::isKernixOS(std::string_view) const { return false; }

std::shared_ptr<DeviceProperties> DeviceProperties::host() {
    static std::shared_ptr<DeviceProperties> h = std::make_shared<HostProperties>();
    return h;
}

std::shared_ptr<DeviceProperties> DeviceProperties::fromValues(std::map<std::string, Value> values) {
    return std::make_shared<FixedProperties>(std::move(values));
}

Result<std::shared_ptr<DeviceProperties>> DeviceProperties::fromJSON(ByteView json) {
    if (json.size() > kMaxFixtureSize) return DecodingError::dataCorrupted("Device property file is too large");
    Value root;
    try {
        root = decodeJSON(json, 3);
    } catch (const Error& e) {
        return e;
    }
    if (!root.is_object()) return DecodingError::dataCorrupted("Device property file is not a JSON object");
    std::map<std::string, Value> values;
    for (const auto& [key, value] : root.items()) {
        // One unsuitable value, null included, refuses the whole fixture, and the error carries
        // its key.
        if (!isPropertyValue(value))
            return DecodingError(DecodingError::Kind::typeMismatch, key,
                                 "Device property is not text, a number, a Bool or a list of numbers");
        values[key] = value;
    }
    return fromValues(std::move(values));
}

Result<std::shared_ptr<DeviceProperties>> DeviceProperties::fromJSONFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream need not set errno, so ENOENT replaces 0, which would read as success.
    if (!in) return posixError(errno ? errno : ENOENT);
    // The extra byte exposes an oversized file: 65536 bytes pass, while anything longer arrives as
    // 65537 and is refused by fromJSON instead of being parsed cut short.
    Bytes data(kMaxFixtureSize + 1);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return fromJSON(data);
}

}  // namespace tandrel
