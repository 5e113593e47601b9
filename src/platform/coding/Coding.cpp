/*
 * Reads typed values out of a decoded Value tree. A Decoder pairs a node with its coding format
 * and its path, and nested, elements and decodeCase derive child decoders whose extended paths let
 * errors name the place. The Coding specializations and integer helpers then check the node's kind
 * and range and extract the value. Failures are thrown as DecodingError, so a returned value has
 * passed its checks.
 */
#include "platform/coding/Coding.hpp"

#include "platform/coding/Text.hpp"

namespace tandrel {

namespace {

const char* kindName(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "a dictionary";
    case Value::value_t::array: return "an array";
    case Value::value_t::string: return "a string";
    case Value::value_t::boolean: return "a bool";
    case Value::value_t::binary: return "data";
    case Value::value_t::discarded: return "nothing";
    default: return "a number";
    }
}

}  // namespace

// Null means either that the node is not an object or that the key is absent. A key whose value is
// JSON null still gives a pointer, which points into the tree.
const Value* Decoder::find(std::string_view key) const {
    if (!node_->is_object()) return nullptr;
    auto it = node_->find(std::string(key));
    return it == node_->end() ? nullptr : &*it;
}

std::string Decoder::childPath(std::string_view key) const {
    // Path "a[0]" with key "b" becomes "a[0].b"; at the root the key stands alone.
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void Decoder::fail(DecodingError::Kind kind, std::string description) const {
    throw DecodingError(kind, path_, std::move(description));
}

void Decoder::typeMismatch(const char* expected) const {
    // A null is reported as a missing value instead of a wrong type, so callers can tell the two
    // apart by kind. fail throws, so the second report is reached only for other nodes.
    if (node_->is_null())
        fail(DecodingError::Kind::valueNotFound, std::string("Expected ") + expected + " value but found null instead.");
    fail(DecodingError::Kind::typeMismatch,
         std::string("Expected to decode ") + expected + " but found " + kindName(*node_) + " instead.");
}

void Decoder::expectObject() const {
    if (!node_->is_object()) typeMismatch("Dictionary");
}

void Decoder::expectArray() const {
    if (!node_->is_array()) typeMismatch("Array");
}

void Decoder::expectString() const {
    if (!node_->is_string()) typeMismatch("String");
}

Decoder Decoder::nested(std::string_view key) const {
    expectObject();
    const Value* v = find(key);
    // The error carries the path of the object that lacks the key. A null value passes here and
    // fails later if the child is read as a concrete type.
    if (!v) fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    return Decoder(*v, format_, childPath(key));
}

std::vector<Decoder> Decoder::elements() const {
    expectArray();
    std::vector<Decoder> out;
    out.reserve(node_->size());
    std::size_t i = 0;
    for (const auto& e : *node_) out.emplace_back(e, format_, path_ + "[" + std::to_string(i++) + "]");
    return out;
}

std::pair<std::string, Decoder> Decoder::decodeCase(std::initializer_list<std::string_view> cases) const {
    return decodeCase(std::vector<std::string_view>(cases));
}

// Expects an object with exactly one of the given keys, whose value is an object too. Other keys
// are ignored: with cases a and b, {"a":{},"x":1} selects a, while {"a":{},"b":{}} fails.
std::pair<std::string, Decoder> Decoder::decodeCase(const std::vector<std::string_view>& cases) const {
    expectObject();
    const Value* found = nullptr;
    std::string_view name;
    int count = 0;
    for (auto c : cases) {
        if (const Value* v = find(c)) {
            found = v;
            name = c;
            ++count;
        }
    }
    // Also guarantees that found is not null before it is dereferenced.
    if (count != 1) fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    Decoder payload(*found, format_, childPath(name));
    payload.expectObject();
    return {std::string(name), payload};
}

bool Coding<bool>::decode(const Decoder& d) {
    if (!d.value().is_boolean()) d.typeMismatch("Bool");
    return d.value().get<bool>();
}

std::int64_t decodeSignedInteger(const Decoder& d, std::int64_t min, std::int64_t max, const char* typeName) {
    const Value& v = d.value();
    // Must be tested first, because the library's is_number_integer is true for unsigned numbers
    // as well, and reading one above the signed range as int64 would wrap. With max 127, the value
    // 200 is refused as corrupted data. The cast relies on max not being negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max))
            d.fail(DecodingError::Kind::dataCorrupted,
                   "Parsed number <" + std::to_string(u) + "> does not fit in " + typeName + ".");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < min || i > max)
            d.fail(DecodingError::Kind::dataCorrupted,
                   "Parsed number <" + std::to_string(i) + "> does not fit in " + typeName + ".");
        return i;
    }
    d.typeMismatch(typeName);
}

std::uint64_t decodeUnsignedInteger(const Decoder& d, std::uint64_t max, const char* typeName) {
    const Value& v = d.value();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max)
            d.fail(DecodingError::Kind::dataCorrupted,
                   "Parsed number <" + std::to_string(u) + "> does not fit in " + typeName + ".");
        return u;
    }
    // Signed nodes are accepted as long as their value is not negative.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and
        // pass when max is the full range.
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            d.fail(DecodingError::Kind::dataCorrupted,
                   "Parsed number <" + std::to_string(i) + "> does not fit in " + typeName + ".");
        return static_cast<std::uint64_t>(i);
    }
    d.typeMismatch(typeName);
}

double Coding<double>::decode(const Decoder& d) {
    // Integers are accepted too; beyond 2^53 the conversion to double may round.
    if (!d.value().is_number()) d.typeMismatch("Double");
    return d.value().get<double>();
}

std::string Coding<std::string>::decode(const Decoder& d) {
    d.expectString();
    return d.value().get<std::string>();
}

Bytes Coding<Bytes>::decode(const Decoder& d) {
    const Value& v = d.value();
    if (v.is_binary()) return v.get_binary();
    // JSON carries bytes as base64 text, so a string is decoded here. In other formats text is not
    // taken for bytes and counts as a mismatch.
    if (d.format() == CodingFormat::json && v.is_string()) {
        auto bytes = base64Decoded(v.get_ref<const std::string&>());
        if (!bytes) d.fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
        return std::move(*bytes);
    }
    d.typeMismatch("Data");
}

}  // namespace tandrel
