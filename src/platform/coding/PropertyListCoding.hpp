#pragma once

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/plist/PlistValue.hpp"
#include "platform/plist/PropertyList.hpp"

namespace tandrel {

// Records as property lists: their value tree in the binary format, and back from either
// format. Bytes are data entries; dates and other kinds a record cannot hold are refused.
Value valueFromPropertyList(const PlistValue& plist);
// Throws EncodingError for what a property list cannot hold (null).
PlistValue propertyListFromValue(const Value& value);

template <class T>
Bytes toPropertyList(const T& v) {
    return writeBinaryPropertyList(propertyListFromValue(toValue(v)));
}
// Throws the reader's PropertyListError or the record's DecodingError.
template <class T>
T fromPropertyList(ByteView data) {
    // Data entries arrive as bytes, as in CBOR.
    return fromValue<T>(valueFromPropertyList(readPropertyList(data)), CodingFormat::cbor);
}

}  // namespace tandrel
