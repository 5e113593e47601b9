#include <cstddef>
#include <cstdint>

#include "platform/coding/ErrorCoding.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;

// Whatever the reader accepts must write and read back equal, and unarchive without harm.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    try {
        PlistValue v = readPropertyList(input);
        Bytes again = writeBinaryPropertyList(v);
        if (!(readPropertyList(again) == v)) __builtin_trap();
        unarchiveError(input);
    } catch (const PropertyListError&) {
    }
    return 0;
}
