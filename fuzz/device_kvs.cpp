// A device's key-value store read from arbitrary bytes, as the client reads what a device
// sent. What reads must write, read back to the same entries and describe itself.
#include <cstddef>
#include <cstdint>

#include "clientapi/DeviceKeyValueStore.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        DeviceKeyValueStore store{ByteView(data, size)};
        Bytes written = store.serializedData(true);
        DeviceKeyValueStore again{written};
        if (again.serializedData(true) != written) __builtin_trap();
        (void)store.description();
    } catch (const Error&) {
    }
    return 0;
}
