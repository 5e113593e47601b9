#pragma once

#include <functional>
#include <typeindex>
#include <vector>

#include "platform/Error.hpp"
#include "platform/coding/Coding.hpp"

namespace tandrel {

// Carries any error across the client IPC as a platform error object. Building or decoding a
// wrapper keeps the error as it is; assigning to it normalises the error as a TandrelError.
class TandrelErrorCodingWrapper {
public:
    explicit TandrelErrorCodingWrapper(const Error& wrappedValue) : value_(wrappedValue) {}

    const Error& wrappedValue() const { return value_; }
    // Pass the error in its own type (not a copy made into a plain Error) so that a typed
    // error's own normalisation applies; a plain object goes to its domain's providers.
    void setWrappedValue(const Error& error);
    // An in-place change, normalised like an assignment.
    void modifyWrappedValue(const std::function<void(Error&)>& change);

    // The error types the IPC library may code by their dynamic type; first use sets it to
    // TandrelError alone. Process-wide.
    static std::vector<std::type_index> supportedTypes();
    static void setSupportedTypes(std::vector<std::type_index> types);
    static Error defaultEncodingValue(const Error& unencodable) { return unencodable; }

    void encode(Encoder& e) const;
    static TandrelErrorCodingWrapper decode(const Decoder& d);

private:
    Error value_;
};

}  // namespace tandrel
