#pragma once

#include <string>

#include "platform/Error.hpp"

namespace tandrel {

inline constexpr const char* kDecodingErrorDomain = "tandrel.DecodingError";
inline constexpr const char* kEncodingErrorDomain = "tandrel.EncodingError";
// User-info key of the coding path ("a.b[2]"), where a decoding error was found.
inline constexpr const char* kCodingPathKey = "CodingPath";

// A value could not be decoded. The description is the bare explanation (callers compare it);
// the coding path travels in the user info.
class DecodingError : public Error {
public:
    enum class Kind { keyNotFound = 1, typeMismatch = 2, valueNotFound = 3, dataCorrupted = 4 };

    DecodingError(Kind kind, std::string codingPath, std::string description);

    Kind kind() const { return static_cast<Kind>(code()); }
    std::string codingPath() const;

    static DecodingError dataCorrupted(std::string description) {
        return DecodingError(Kind::dataCorrupted, {}, std::move(description));
    }
};

// A value could not be encoded (text that is no UTF-8, a number JSON cannot hold, a value
// that is no property list).
class EncodingError : public Error {
public:
    explicit EncodingError(std::string description, std::string codingPath = {});
};

}  // namespace tandrel
