/*
 * Holds one error for transport and controls when it is normalised: assignment and in-place
 * changes go through normalize, while encoding and decoding pass the value as it stands. The list
 * of supported types is separate process-wide state behind its own mutex.
 */
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

#include <mutex>

#include "platform/coding/ErrorCoding.hpp"
#include "shared/errors/Normalization.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

struct SupportedTypes {
    std::mutex lock;
    std::vector<std::type_index> types{typeid(TandrelError)};
};

SupportedTypes& supported() {
    static SupportedTypes s;
    return s;
}

}  // namespace

void TandrelErrorCodingWrapper::setWrappedValue(const Error& error) { value_ = normalize(error, typeid(TandrelError)); }

// The change runs on a copy, so if it throws, the held error stays as it was.
void TandrelErrorCodingWrapper::modifyWrappedValue(const std::function<void(Error&)>& change) {
    Error copy = value_;
    change(copy);
    setWrappedValue(copy);
}

std::vector<std::type_index> TandrelErrorCodingWrapper::supportedTypes() {
    auto& s = supported();
    std::lock_guard guard(s.lock);
    // Returns a copy, so the caller can walk the list without the lock.
    return s.types;
}

void TandrelErrorCodingWrapper::setSupportedTypes(std::vector<std::type_index> types) {
    auto& s = supported();
    std::lock_guard guard(s.lock);
    s.types = std::move(types);
}

void TandrelErrorCodingWrapper::encode(Encoder& e) const { e.encode(value_); }

TandrelErrorCodingWrapper TandrelErrorCodingWrapper::decode(const Decoder& d) {
    return TandrelErrorCodingWrapper(d.decode<Error>());
}

}  // namespace tandrel
