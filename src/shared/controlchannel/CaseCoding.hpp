#pragma once

// Coding of the catalog's enumerations with payloads: a std::variant of case structs, each
// naming itself with `caseName` and, when it has a payload, coding its fields with
// `encodeFields(Encoder&)` / `static Case decodeFields(const Decoder&)`. Coded as
// {"caseName": {fields}}.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/coding/Coding.hpp"

namespace tandrel::detail {

template <class Case>
concept HasFields = requires(const Case& c, Encoder& e, const Decoder& d) {
    c.encodeFields(e);
    { Case::decodeFields(d) } -> std::same_as<Case>;
};

template <class... Cases>
void encodeCases(Encoder& e, const std::variant<Cases...>& value) {
    std::visit(
        [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            Encoder payload = e.encodeCase(Case::caseName);
            if constexpr (HasFields<Case>) c.encodeFields(payload);
        },
        value);
}

template <class Variant>
struct VariantCases;

template <class... Cases>
struct VariantCases<std::variant<Cases...>> {
    static std::variant<Cases...> decode(const Decoder& d) {
        // Named, not bound: clang 14 cannot capture structured bindings in a lambda.
        const auto decoded = d.decodeCase({Cases::caseName...});
        const std::string& name = decoded.first;
        const Decoder& payload = decoded.second;
        std::optional<std::variant<Cases...>> out;
        auto tryCase = [&]<class Case>() {
            if (out || name != Case::caseName) return;
            if constexpr (HasFields<Case>)
                out.emplace(std::in_place_type<Case>, Case::decodeFields(payload));
            else
                out.emplace(std::in_place_type<Case>);
        };
        (tryCase.template operator()<Cases>(), ...);
        return std::move(*out);
    }
};

template <class Variant>
Variant decodeCases(const Decoder& d) {
    return VariantCases<Variant>::decode(d);
}

// The case name of the value a variant holds, for log lines.
template <class... Cases>
std::string_view caseNameOf(const std::variant<Cases...>& value) {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, value);
}

}  // namespace tandrel::detail
