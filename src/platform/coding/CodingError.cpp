/*
 * Keeps a decoding error's kind as the numeric code and its coding path in the user info, so both
 * are read back from what the base Error holds.
 */
#include "platform/coding/CodingError.hpp"

namespace tandrel {

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string description)
    : Error(kDecodingErrorDomain, static_cast<std::int64_t>(kind), std::move(description)) {
    setUserInfoValue(kCodingPathKey, std::move(codingPath));
}

std::string DecodingError::codingPath() const {
    if (auto v = userInfoValue(kCodingPathKey))
        if (const auto* s = v->get<std::string>()) return *s;
    return {};
}

EncodingError::EncodingError(std::string description, std::string codingPath)
    : Error(kEncodingErrorDomain, 1, std::move(description)) {
    // An empty path is left out here, whereas DecodingError stores one.
    if (!codingPath.empty()) setUserInfoValue(kCodingPathKey, std::move(codingPath));
}

}  // namespace tandrel
