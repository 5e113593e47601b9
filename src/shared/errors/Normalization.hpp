#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>

#include "platform/Error.hpp"

namespace tandrel {

// A typed error that knows how to become an error of another type.
class NormalizableError {
public:
    virtual ~NormalizableError() = default;
    // The error as the target type, or absent when there is no such form.
    virtual std::optional<Error> normalized(std::type_index target) const = 0;
};

// Turns a platform error object of one domain into the target type, or declines.
using NormalizationProvider = std::function<std::optional<Error>(const Error&)>;

// Process-wide; safe from any thread.
void registerNormalizationProvider(std::type_index target, const std::string& domain, NormalizationProvider provider);
std::size_t registeredNormalizationProviderCount(std::type_index target, const std::string& domain);

// The error as the target type: the error's own normalisation when its dynamic type has one,
// else the providers of its domain; unchanged when neither yields an error.
Error normalize(const Error& error, std::type_index target);

}  // namespace tandrel
