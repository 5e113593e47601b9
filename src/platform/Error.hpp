#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/plist/PlistValue.hpp"

namespace tandrel {

// Standard user-info keys.
inline constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "LocalizedFailureReason";
inline constexpr const char* kLocalizedRecoverySuggestionKey = "LocalizedRecoverySuggestion";
inline constexpr const char* kUnderlyingErrorKey = "UnderlyingError";

// The platform error object: a domain, an integer code and a user-info dictionary. Typed
// errors (the client-facing error, the control channel's error, POSIX errors) are values of
// this class in their own domain. The description and the underlying error are the user-info
// entries "LocalizedDescription" and "UnderlyingError", kept beside the other entries.
class Error : public std::exception {
public:
    using UserInfo = PlistValue::Dictionary;

    Error() = default;
    Error(std::string domain, std::int64_t code, std::string description = {},
          std::shared_ptr<const Error> underlying = nullptr)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)),
          underlying_(std::move(underlying)) {}
    // Takes the user info as it is; a text "LocalizedDescription" and an error "UnderlyingError"
    // become the description and the underlying error.
    Error(std::string domain, std::int64_t code, UserInfo userInfo);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }
    const std::shared_ptr<const Error>& underlying() const { return underlying_; }
    void setUnderlying(std::shared_ptr<const Error> u) { underlying_ = std::move(u); }

    // The whole user info, description and underlying error included.
    UserInfo userInfo() const;
    std::optional<PlistValue> userInfoValue(std::string_view key) const;
    void setUserInfoValue(const std::string& key, PlistValue value);
    // A copy with these entries added (replacing equal keys).
    Error addingUserInfo(const UserInfo& entries) const;

    const char* what() const noexcept override { return description_.c_str(); }

    bool sameKind(const Error& other) const { return domain_ == other.domain_ && code_ == other.code_; }
    // Same domain, code and user info.
    bool operator==(const Error& other) const;

    // Whether this object was made from a value of the typed error T in this process (and so
    // can give that value back). An object that crossed a coder carries no typed value.
    template <class T>
    bool carriesValueOf() const {
        return typedAs_ != nullptr && *typedAs_ == typeid(T);
    }

protected:
    void markAsValueOf(const std::type_info& type) { typedAs_ = &type; }
    void forgetTypedValue() { typedAs_ = nullptr; }

private:
    std::string domain_;
    std::int64_t code_ = 0;
    std::string description_;
    std::shared_ptr<const Error> underlying_;
    UserInfo otherUserInfo_;
    const std::type_info* typedAs_ = nullptr;
};

// The platform error object under the name its coded form goes by.
using PlatformError = Error;

inline constexpr const char* kPosixErrorDomain = "posix";
// The error domain of the presence library (identity resolving keys and auth tags).
inline constexpr const char* kVonderErrorDomain = "com.quorvel.Vonder.ErrorDomain";

// A POSIX-domain error with a Linux errno; a number that is no errno becomes EIO.
Error posixError(int number);
bool isPosixErrorNumber(int number);

}  // namespace tandrel
