#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// One datagram of the shared Bluetooth LE test medium: "TDBLE", version 1, a kind, then
// entries of a one-byte tag, a 16-bit big-endian length and the value. Unknown tags are skipped.
struct BLEMediumDatagram {
    enum class Kind : std::uint8_t {
        nearbyInfo = 1,          // a device's advert: its identifier, auth tag and address
        nearbyInfoLost = 2,      // that advert ended
        nearbyAction = 3,        // a nearby-action advert: type, flags and target data
        nearbyActionLost = 4,
        scan = 5,                // asks every station for its current advert
    };
    static constexpr std::size_t kMaxSize = 1024;

    Kind kind = Kind::scan;
    // Names the advert, so that its end can be matched to it.
    std::string advertId;
    std::optional<Bytes> authTag;
    std::optional<Bytes> address;
    std::uint8_t actionType = 0;
    std::uint8_t actionFlags = 0;
    std::optional<Bytes> targetData;

    Bytes encode() const;
    static Result<BLEMediumDatagram> decode(ByteView bytes);
    bool operator==(const BLEMediumDatagram&) const = default;
};

}  // namespace tandrel
