#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// The device-property query: a property name in, a value (text, number, Bool or list of
// numbers) or nothing out. The production source describes this machine; a fixture file
// describes a simulated device.
class DeviceProperties {
public:
    virtual ~DeviceProperties() = default;

    // Nothing when the property is unknown here.
    virtual std::optional<Value> copyValue(std::string_view name) const = 0;
    // The OS-variant query: whether this is the bare kernel-level OS variant (never here).
    virtual bool isKernixOS(std::string_view subsystem) const;

    // This machine: the name from hostnamed's PrettyHostname (else the host name), a unique
    // identifier derived from the machine id, the model from DMI, and what the OS reports.
    static std::shared_ptr<DeviceProperties> host();
    // A fixed set of properties.
    static std::shared_ptr<DeviceProperties> fromValues(std::map<std::string, Value> values);
    // A JSON object of property names to values, at most 64 KiB; nested objects are refused.
    static Result<std::shared_ptr<DeviceProperties>> fromJSONFile(const std::string& path);
    static Result<std::shared_ptr<DeviceProperties>> fromJSON(ByteView json);
};

}  // namespace tandrel
