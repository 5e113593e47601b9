#pragma once

#include <utility>
#include <variant>

namespace tandrel {

// Builds an enumeration value (message, event, envelope body...) from one of its cases.
template <class Enumeration, class Case>
Enumeration makeCase(Case c) {
    return Enumeration(typename Enumeration::Value(std::in_place_type<Case>, std::move(c)));
}

}  // namespace tandrel
