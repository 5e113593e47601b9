#pragma once

#include <optional>
#include <utility>

#include "platform/coding/Coding.hpp"
#include "platform/plist/PlistValue.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

// How a wrapped value becomes a property-list value and back; absent when the parsed value has
// another shape than T.
template <class T>
struct PropertyListConversion;

template <>
struct PropertyListConversion<PlistValue> {
    static PlistValue toPlist(const PlistValue& v) { return v; }
    static std::optional<PlistValue> fromPlist(PlistValue v) { return v; }
};

template <>
struct PropertyListConversion<PlistValue::Dictionary> {
    static PlistValue toPlist(const PlistValue::Dictionary& v) { return PlistValue(v); }
    static std::optional<PlistValue::Dictionary> fromPlist(PlistValue v) {
        if (auto* d = v.get<PlistValue::Dictionary>()) return std::move(*d);
        return std::nullopt;
    }
};

template <>
struct PropertyListConversion<PlistValue::Array> {
    static PlistValue toPlist(const PlistValue::Array& v) { return PlistValue(v); }
    static std::optional<PlistValue::Array> fromPlist(PlistValue v) {
        if (auto* a = v.get<PlistValue::Array>()) return std::move(*a);
        return std::nullopt;
    }
};

// A property-list value carried inside a coded record as one byte string: its binary property
// list. Encoding fails with the writer's error when the value is no property list; decoding
// reads any property-list format, fails with the reader's error on bytes that are none, and
// with TandrelError dataCorrupted when the list has another shape than T.
template <class T>
struct PropertyListCodable {
    PropertyListCodable(T wrappedValue) : wrappedValue(std::move(wrappedValue)) {}

    T wrappedValue;

    void encode(Encoder& e) const {
        e.encode(writeBinaryPropertyList(PropertyListConversion<T>::toPlist(wrappedValue)));
    }
    static PropertyListCodable decode(const Decoder& d) {
        auto value = PropertyListConversion<T>::fromPlist(readPropertyList(d.decode<Bytes>()));
        if (!value) throw TandrelError::dataCorrupted();
        return PropertyListCodable(std::move(*value));
    }
};

}  // namespace tandrel
