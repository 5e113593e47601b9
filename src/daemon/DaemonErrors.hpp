#pragma once

#include <string>

#include "platform/Error.hpp"

namespace tandrel {

// A copy of a catalogue error whose description is replaced; domain and code stay.
inline Error describedAs(const Error& base, std::string description) {
    return Error(base.domain(), base.code(), std::move(description), base.underlying());
}

}  // namespace tandrel
