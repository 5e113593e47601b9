#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"

namespace tandrel {

// Who the device at the other end of a control channel is.
struct PeerDeviceInfo {
    // Sets identifier to udid; a decoded value keeps identifier exactly as it was coded.
    PeerDeviceInfo(std::string name, std::string model, std::string udid,
                   std::optional<std::uint64_t> silmark = std::nullopt,
                   std::optional<Bytes> deviceKVSData = std::nullopt,
                   std::optional<bool> deviceKVSIncludesSensitiveInfo = std::nullopt);

    std::optional<std::string> identifier;
    std::string name;
    std::string model;
    std::string udid;
    std::optional<std::uint64_t> silmark;
    std::optional<Bytes> deviceKVSData;
    std::optional<bool> deviceKVSIncludesSensitiveInfo;

    void encode(Encoder& e) const;
    static PeerDeviceInfo decode(const Decoder& d);

private:
    PeerDeviceInfo() = default;
};

}  // namespace tandrel
