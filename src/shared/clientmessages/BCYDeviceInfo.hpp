#pragma once

#include <cstddef>
#include <string>

#include "shared/clientmessages/ClientMessage.hpp"

namespace tandrel {

// A device as remote service discovery names it. Immutable; equal when both fields are.
class BCYDeviceInfo {
public:
    BCYDeviceInfo(std::string name, Uuid uuid) : name_(std::move(name)), uuid_(uuid) {}

    const std::string& name() const { return name_; }
    const Uuid& uuid() const { return uuid_; }
    std::size_t hash() const;
    bool operator==(const BCYDeviceInfo&) const = default;

    void encode(Encoder& e) const;
    static BCYDeviceInfo decode(const Decoder& d);

private:
    std::string name_;
    Uuid uuid_;
};

}  // namespace tandrel

template <>
struct std::hash<tandrel::BCYDeviceInfo> {
    std::size_t operator()(const tandrel::BCYDeviceInfo& i) const noexcept { return i.hash(); }
};
