#pragma once

// Record coding: one pair of functions per record serves both coders with the same keys.
//
//   struct Sample {
//       std::int32_t count = 0;
//       std::optional<std::string> name;   // written only when present; missing or null = absent
//       Bytes key;
//       std::vector<Other> items;          // Other has its own encode/decode pair
//
//       void encode(Encoder& e) const {
//           e.encode("count", count);
//           e.encodeIfPresent("name", name);
//           e.encode("key", key);
//           e.encode("items", items);
//       }
//       static Sample decode(const Decoder& d) {
//           Sample s;
//           s.count = d.decode<std::int32_t>("count");      // key-not-found if missing
//           s.name = d.decodeIfPresent<std::string>("name");
//           s.key = d.decode<Bytes>("key");
//           s.items = d.decode<std::vector<Other>>("items");
//           return s;
//       }
//   };
//
//   Bytes wire = toJSON(sample);            Sample back = fromJSON<Sample>(wire);
//   Bytes ipc = toCBOR(sample);             Sample back = fromCBOR<Sample>(ipc);
//
// A value that is not a keyed record (a text-backed enumeration, an address) specialises
// `Coding<T>` with `static void encode(Encoder&, const T&)` and `static T decode(const Decoder&)`,
// using the single-value calls (`e.encode(value)`, `d.decode<std::string>()`).
// An enumeration with payloads is `e.encodeCase("name")` (returns the payload's encoder) and
// `auto [name, payload] = d.decodeCase({"a", "b"})`.
// Decoding throws DecodingError with the coding path; encoding throws EncodingError.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/coding/CodingError.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

class Encoder;
class Decoder;

template <class T>
struct Coding;

template <class T>
concept MemberCodable = requires(const T& v, Encoder& e, const Decoder& d) {
    v.encode(e);
    { T::decode(d) } -> std::same_as<T>;
};

template <class T>
concept Codable = requires(const T& v, Encoder& e, const Decoder& d) {
    Coding<T>::encode(e, v);
    { Coding<T>::decode(d) } -> std::same_as<T>;
};

// Writes into one node of the value tree.
class Encoder {
public:
    explicit Encoder(Value& node) : node_(&node) {}

    Value& value() { return *node_; }

    // The node itself (a single value).
    template <class T>
    void encode(const T& v) {
        Coding<T>::encode(*this, v);
    }
    // One key of a keyed record.
    template <class T>
    void encode(std::string_view key, const T& v) {
        Encoder child(slot(key));
        child.encode(v);
    }
    template <class T>
    void encodeIfPresent(std::string_view key, const std::optional<T>& v) {
        if (v) encode(key, *v);
    }
    // The object under key, for nesting by hand.
    Encoder nested(std::string_view key) {
        Value& n = slot(key);
        n = Value::object();
        return Encoder(n);
    }
    // An enumeration case: {"name": {payload}}; the payload's keys go into the returned encoder.
    Encoder encodeCase(std::string_view name) {
        *node_ = Value::object();
        return nested(name);
    }
    // A record without fields.
    void encodeEmptyObject() { *node_ = Value::object(); }

private:
    Value& slot(std::string_view key) {
        if (!node_->is_object()) *node_ = Value::object();
        return (*node_)[std::string(key)];
    }

    Value* node_;
};

// Reads one node of a decoded tree; knows the path that led there for its errors.
class Decoder {
public:
    Decoder(const Value& node, CodingFormat format, std::string path = {})
        : node_(&node), format_(format), path_(std::move(path)) {}

    const Value& value() const { return *node_; }
    CodingFormat format() const { return format_; }
    const std::string& codingPath() const { return path_; }
    bool isNull() const { return node_->is_null(); }

    // The node itself.
    template <class T>
    T decode() const {
        return Coding<T>::decode(*this);
    }
    // A required key: key-not-found when missing, value-not-found when null.
    template <class T>
    T decode(std::string_view key) const {
        return nested(key).template decode<T>();
    }
    // An optional key: missing or null = absent.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        const Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return Decoder(*v, format_, childPath(key)).template decode<T>();
    }
    bool contains(std::string_view key) const {
        const Value* v = find(key);
        return v && !v->is_null();
    }
    // The node under a required key (key-not-found when missing).
    Decoder nested(std::string_view key) const;
    // The elements of an array node.
    std::vector<Decoder> elements() const;
    // The one case of an enumeration among `cases`, with its payload (which must be an object).
    std::pair<std::string, Decoder> decodeCase(std::initializer_list<std::string_view> cases) const;
    std::pair<std::string, Decoder> decodeCase(const std::vector<std::string_view>& cases) const;

    // Checks the node's kind: type mismatch (value-not-found for null) otherwise.
    void expectObject() const;
    void expectArray() const;
    void expectString() const;

    [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;
    [[noreturn]] void typeMismatch(const char* expected) const;

private:
    const Value* find(std::string_view key) const;
    std::string childPath(std::string_view key) const;

    const Value* node_;
    CodingFormat format_;
    std::string path_;
};

// --- single values ---------------------------------------------------------------------------

template <MemberCodable T>
struct Coding<T> {
    static void encode(Encoder& e, const T& v) { v.encode(e); }
    static T decode(const Decoder& d) { return T::decode(d); }
};

template <>
struct Coding<bool> {
    static void encode(Encoder& e, bool v) { e.value() = v; }
    static bool decode(const Decoder& d);
};

// Integers are range-checked: a number that does not fit is data corrupted, never truncated.
std::int64_t decodeSignedInteger(const Decoder& d, std::int64_t min, std::int64_t max, const char* typeName);
std::uint64_t decodeUnsignedInteger(const Decoder& d, std::uint64_t max, const char* typeName);

template <std::integral I>
    requires(!std::is_same_v<I, bool>)
struct Coding<I> {
    static void encode(Encoder& e, I v) {
        if constexpr (std::is_signed_v<I>)
            e.value() = static_cast<std::int64_t>(v);
        else
            e.value() = static_cast<std::uint64_t>(v);
    }
    static I decode(const Decoder& d) {
        if constexpr (std::is_signed_v<I>)
            return static_cast<I>(decodeSignedInteger(d, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                                      typeName()));
        else
            return static_cast<I>(decodeUnsignedInteger(d, std::numeric_limits<I>::max(), typeName()));
    }
    static const char* typeName() {
        if constexpr (std::is_signed_v<I>) {
            switch (sizeof(I)) {
            case 1: return "Int8";
            case 2: return "Int16";
            case 4: return "Int32";
            default: return "Int64";
            }
        } else {
            switch (sizeof(I)) {
            case 1: return "UInt8";
            case 2: return "UInt16";
            case 4: return "UInt32";
            default: return "UInt64";
            }
        }
    }
};

template <>
struct Coding<double> {
    static void encode(Encoder& e, double v) { e.value() = v; }
    static double decode(const Decoder& d);
};

template <>
struct Coding<std::string> {
    static void encode(Encoder& e, const std::string& v) { e.value() = v; }
    static std::string decode(const Decoder& d);
};

// Bytes: a byte string in CBOR, padded standard base64 text in JSON.
template <>
struct Coding<Bytes> {
    static void encode(Encoder& e, const Bytes& v) { e.value() = Value::binary(v); }
    static Bytes decode(const Decoder& d);
};

template <Codable T>
struct Coding<std::vector<T>> {
    static void encode(Encoder& e, const std::vector<T>& v) {
        e.value() = Value::array();
        for (const auto& element : v) {
            e.value().push_back(nullptr);
            Encoder child(e.value().back());
            child.encode(element);
        }
    }
    static std::vector<T> decode(const Decoder& d) {
        std::vector<T> out;
        for (const auto& element : d.elements()) out.push_back(element.template decode<T>());
        return out;
    }
};

// A map with text keys is an object.
template <Codable T>
struct Coding<std::map<std::string, T>> {
    static void encode(Encoder& e, const std::map<std::string, T>& m) {
        e.value() = Value::object();
        for (const auto& [k, v] : m) e.encode(k, v);
    }
    static std::map<std::string, T> decode(const Decoder& d) {
        d.expectObject();
        std::map<std::string, T> out;
        for (const auto& [k, v] : d.value().items()) out.emplace(k, d.template decode<T>(k));
        return out;
    }
};

// An optional single value is null when absent.
template <Codable T>
struct Coding<std::optional<T>> {
    static void encode(Encoder& e, const std::optional<T>& v) {
        if (v)
            e.encode(*v);
        else
            e.value() = nullptr;
    }
    static std::optional<T> decode(const Decoder& d) {
        if (d.isNull()) return std::nullopt;
        return d.template decode<T>();
    }
};

// --- whole values ------------------------------------------------------------------------------

template <class T>
Value toValue(const T& v) {
    Value node;
    Encoder e(node);
    e.encode(v);
    return node;
}

template <class T>
T fromValue(const Value& v, CodingFormat format) {
    return Decoder(v, format).template decode<T>();
}

inline Bytes encodeValue(const Value& v, CodingFormat format) {
    return format == CodingFormat::json ? encodeJSON(v) : encodeCBOR(v);
}
inline Bytes encodeValue(Value&& v, CodingFormat format) {
    return format == CodingFormat::json ? encodeJSON(std::move(v)) : encodeCBOR(v);
}
inline Value decodeValue(ByteView data, CodingFormat format) {
    return format == CodingFormat::json ? decodeJSON(data) : decodeCBOR(data);
}
template <class T>
Bytes toData(const T& v, CodingFormat format) {
    return encodeValue(toValue(v), format);
}
template <class T>
T fromData(ByteView data, CodingFormat format) {
    return fromValue<T>(decodeValue(data, format), format);
}
template <class T>
Bytes toJSON(const T& v) { return toData(v, CodingFormat::json); }
// Appends the JSON of v to out.
template <class T>
void appendJSON(const T& v, Bytes& out) { appendJSON(toValue(v), out); }
template <class T>
T fromJSON(ByteView data) { return fromData<T>(data, CodingFormat::json); }
template <class T>
Bytes toCBOR(const T& v) { return toData(v, CodingFormat::cbor); }
template <class T>
T fromCBOR(ByteView data) { return fromData<T>(data, CodingFormat::cbor); }

}  // namespace tandrel
