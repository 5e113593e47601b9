#include <cstddef>
#include <cstdint>

#include "platform/coding/ErrorCoding.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

using namespace tandrel;

// The error forms a peer or a client can send: the control-channel error and the wrapper,
// each through both coders. What decodes must encode again and decode to the same error.
template <class T>
void roundTrip(ByteView input, CodingFormat format) {
    try {
        T value = fromData<T>(input, format);
        Bytes again = toData(value, format);
        T back = fromData<T>(again, format);
        if (toData(back, format) != again) __builtin_trap();
    } catch (const DecodingError&) {
    } catch (const EncodingError&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        roundTrip<ControlChannelConnectionError>(input, format);
        roundTrip<TandrelErrorCodingWrapper>(input, format);
    }
    return 0;
}
