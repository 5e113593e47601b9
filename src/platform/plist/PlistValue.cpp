/*
 * Implements the number access, checks, text form and equality of the property-list variant. The
 * check and the text form recurse through dictionaries and arrays, so a nested value is treated
 * like a top-level one. Equality reaches nested values through the containers' own comparison,
 * which calls back into this operator.
 */
#include "platform/plist/PlistValue.hpp"

#include <cmath>
#include <cstdio>

#include "platform/Error.hpp"

namespace tandrel {

PlistValue::PlistValue(ErrorRef e) : v_(std::move(e)) {}
// The copy is made as a plain Error, so a derived object handed in keeps only its Error part.
PlistValue::PlistValue(const Error& e) : v_(std::make_shared<const Error>(e)) {}

// The unsigned alternative yields nothing, since construction from an integer uses it only for
// values above INT64_MAX.
std::optional<std::int64_t> PlistValue::int64() const {
    if (const auto* i = get<std::int64_t>()) return *i;
    return std::nullopt;
}

std::optional<std::uint64_t> PlistValue::uint64() const {
    if (const auto* i = get<std::int64_t>()) {
        if (*i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*i);
    }
    if (const auto* u = get<std::uint64_t>()) return *u;
    return std::nullopt;
}

bool PlistValue::isPropertyList() const {
    if (const auto* d = get<Dictionary>()) {
        for (const auto& [k, v] : *d)
            if (!v.isPropertyList()) return false;
        return true;
    }
    if (const auto* a = get<Array>()) {
        for (const auto& v : *a)
            if (!v.isPropertyList()) return false;
        return true;
    }
    return !is<ErrorRef>() && !is<OpaqueValue>();
}

std::string PlistValue::description() const {
    struct Describe {
        std::string operator()(const Dictionary& d) const {
            std::string s = "{";
            for (const auto& [k, v] : d) {
                // The brace alone has size 1 and an entry adds at least " = ", so the separator
                // appears from the second entry on.
                if (s.size() > 1) s += ", ";
                s += k + " = " + v.description();
            }
            return s + "}";
        }
        std::string operator()(const Array& a) const {
            std::string s = "(";
            for (const auto& v : a) {
                if (s.size() > 1) s += ", ";
                s += v.description();
            }
            return s + ")";
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Bytes& b) const { return "<" + std::to_string(b.size()) + " bytes>"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const {
            char buf[64];
            // Seventeen significant digits tell any two doubles apart; 0.1 prints as
            // 0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const PlistDate& d) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "date(%.3f)", d.secondsSinceReferenceDate);
            return buf;
        }
        std::string operator()(const ErrorRef& e) const {
            if (!e) return "(null error)";
            return "Error Domain=" + e->domain() + " Code=" + std::to_string(e->code()) + " \"" + e->description() + "\"";
        }
        std::string operator()(const OpaqueValue& o) const { return o.description; }
    };
    return std::visit(Describe{}, v_);
}

bool PlistValue::operator==(const PlistValue& other) const {
    // Different alternatives are unequal even for the same number: integer 1 is not real 1.0.
    if (v_.index() != other.v_.index()) return false;
    if (const auto* e = get<ErrorRef>()) {
        // The indexes match, so the pointer is not null. Errors compare by content rather than
        // address; two null references are equal, a null and a set one are not.
        const auto& o = *other.get<ErrorRef>();
        if (!*e || !o) return !*e && !o;
        return **e == *o;
    }
    if (const auto* d = get<double>()) {
        double o = *other.get<double>();
        // NaN equals NaN here, so a real that holds it still equals its copy.
        return *d == o || (std::isnan(*d) && std::isnan(o));
    }
    return v_ == other.v_;
}

}  // namespace tandrel
