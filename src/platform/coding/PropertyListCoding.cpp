/*
 * Converts between property lists and the value tree that records encode to, recursing through
 * dictionaries and arrays. Both directions throw at the first entry they have no counterpart for,
 * however deep it lies, so a caller never gets a partial result. These errors carry no coding
 * path.
 */
#include "platform/coding/PropertyListCoding.hpp"

#include "platform/coding/CodingError.hpp"

namespace tandrel {

Value valueFromPropertyList(const PlistValue& plist) {
    const auto& s = plist.storage();
    if (auto d = std::get_if<PlistValue::Dictionary>(&s)) {
        Value out = Value::object();
        for (const auto& [k, v] : *d) out[k] = valueFromPropertyList(v);
        return out;
    }
    if (auto a = std::get_if<PlistValue::Array>(&s)) {
        Value out = Value::array();
        for (const auto& v : *a) out.push_back(valueFromPropertyList(v));
        return out;
    }
    if (auto t = std::get_if<std::string>(&s)) return *t;
    if (auto b = std::get_if<Bytes>(&s)) return bytesValue(*b);
    // Signed and unsigned integers are kept apart in both directions, so an unsigned value above
    // the int64 range is not forced into a signed one.
    if (auto i = std::get_if<std::int64_t>(&s)) return *i;
    if (auto u = std::get_if<std::uint64_t>(&s)) return *u;
    if (auto r = std::get_if<double>(&s)) return *r;
    if (auto f = std::get_if<bool>(&s)) return *f;
    throw DecodingError::dataCorrupted("The property list holds a value no record has: " + plist.description());
}

PlistValue propertyListFromValue(const Value& value) {
    switch (value.type()) {
    case Value::value_t::object: {
        PlistValue::Dictionary d;
        for (const auto& [k, v] : value.items()) d.emplace(k, propertyListFromValue(v));
        return d;
    }
    case Value::value_t::array: {
        PlistValue::Array a;
        for (const auto& v : value) a.push_back(propertyListFromValue(v));
        return a;
    }
    case Value::value_t::string: return value.get<std::string>();
    case Value::value_t::binary: return Bytes(value.get_binary().begin(), value.get_binary().end());
    case Value::value_t::number_integer: return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Value::value_t::number_float: return value.get<double>();
    case Value::value_t::boolean: return value.get<bool>();
    // A record that wrote no key, say because all its optional fields were absent, is still a null
    // node and fails here. A single absent field skipped by encodeIfPresent leaves no entry and
    // does no harm.
    default: throw EncodingError("A property list cannot hold a null value");
    }
}

}  // namespace tandrel
