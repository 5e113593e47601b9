/*
 * Feeds the same bytes to three decoders in turn and traps if an accepted CBOR or JSON value
 * changes over a round trip.
 */
#include <cstddef>
#include <cstdint>

#include "platform/coding/Coding.hpp"

using namespace tandrel;

// Both decoders of outside input; whatever they accept must encode and decode back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    try {
        // CBOR can write one value in several ways (5 as 05 or 18 05), so the comparison starts
        // from the first re-encoding.
        Bytes once = encodeCBOR(decodeCBOR(input));
        if (encodeCBOR(decodeCBOR(once)) != once) __builtin_trap();
    } catch (const DecodingError&) {
    } catch (const EncodingError&) {
    }
    try {
        Value v = decodeJSON(input);
        Value back = decodeJSON(encodeJSON(v));
        if (back.dump() != v.dump()) __builtin_trap();
    } catch (const DecodingError&) {
    } catch (const EncodingError&) {
    }
    try {
        decodeTessel(input);
    } catch (const DecodingError&) {
    }
    return 0;
}
