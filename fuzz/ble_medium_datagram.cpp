// A datagram from the shared Bluetooth LE medium, which any local process can write to.
// Whatever decodes must encode and decode to the same datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ble/BLEMediumDatagram.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = BLEMediumDatagram::decode(ByteView(data, size));
    if (!decoded) return 0;
    auto again = BLEMediumDatagram::decode(decoded.value().encode());
    if (!again || !(again.value() == decoded.value())) std::abort();
    return 0;
}
