#include <cstddef>
#include <cstdint>

#include "platform/coding/ErrorCoding.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;

// Whatever the reader accepts must write, and what we write must read back and write the same
// bytes (bytes, not values: a NaN real or date never compares equal to itself).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    try {
        PlistValue v = readPropertyList(input);
        Bytes again = writeBinaryPropertyList(v);
        if (writeBinaryPropertyList(readPropertyList(again)) != again) __builtin_trap();
        unarchiveError(input);
    } catch (const PropertyListError&) {
    }
    return 0;
}
