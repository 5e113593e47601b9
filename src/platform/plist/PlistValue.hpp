#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Bytes.hpp"

namespace tandrel {

class Error;

// A date as seconds since 2001-01-01 00:00:00 UTC, the epoch of the property-list formats.
struct PlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const PlistDate&) const = default;
};

// A value that is no property list; only its description survives archiving.
struct OpaqueValue {
    std::string description;
    bool operator==(const OpaqueValue&) const = default;
};

// A property-list value (dictionary, array, text, bytes, integer, real, Boolean, date), or one
// of the two kinds an error's user info may hold besides: an error object and an opaque value.
// The writer refuses those two, which is how "not a property list" is reported.
class PlistValue {
public:
    using Dictionary = std::map<std::string, PlistValue>;
    using Array = std::vector<PlistValue>;
    using ErrorRef = std::shared_ptr<const Error>;
    // Integers that fit in int64 are kept as int64; only larger ones as uint64.
    using Storage = std::variant<Dictionary, Array, std::string, Bytes, std::int64_t, std::uint64_t, double, bool,
                                 PlistDate, ErrorRef, OpaqueValue>;

    PlistValue() : v_(Dictionary{}) {}
    PlistValue(Dictionary d) : v_(std::move(d)) {}
    PlistValue(Array a) : v_(std::move(a)) {}
    PlistValue(std::string s) : v_(std::move(s)) {}
    PlistValue(const char* s) : v_(std::string(s)) {}
    PlistValue(Bytes b) : v_(std::move(b)) {}
    PlistValue(double d) : v_(d) {}
    PlistValue(bool b) : v_(b) {}
    PlistValue(PlistDate d) : v_(d) {}
    PlistValue(ErrorRef e);
    PlistValue(const Error& e);
    PlistValue(OpaqueValue o) : v_(std::move(o)) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    PlistValue(I i) {
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<std::int64_t>(i);
        } else if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(INT64_MAX)) {
            v_ = static_cast<std::uint64_t>(i);
        } else {
            v_ = static_cast<std::int64_t>(i);
        }
    }

    const Storage& storage() const { return v_; }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get() const { return std::get_if<T>(&v_); }
    template <class T> T* get() { return std::get_if<T>(&v_); }
    bool isInteger() const { return is<std::int64_t>() || is<std::uint64_t>(); }
    std::optional<std::int64_t> int64() const;
    std::optional<std::uint64_t> uint64() const;
    // True when every value at every depth is a property-list value (no error, no opaque value).
    bool isPropertyList() const;
    // A short text for logs and for values replaced by their description.
    std::string description() const;

    bool operator==(const PlistValue& other) const;

private:
    Storage v_;
};

}  // namespace tandrel
