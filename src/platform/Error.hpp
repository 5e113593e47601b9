#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tandrel {

// Every error of the system: a domain, an integer code and a description. Typed errors
// (the client-facing error, the control channel's error, POSIX errors) are values of this
// class in their own domain; the user-info dictionary and the richer coded forms live in
// platform/coding.
class Error : public std::exception {
public:
    Error() = default;
    Error(std::string domain, std::int64_t code, std::string description = {},
          std::shared_ptr<const Error> underlying = nullptr)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)),
          underlying_(std::move(underlying)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }
    const std::shared_ptr<const Error>& underlying() const { return underlying_; }
    void setUnderlying(std::shared_ptr<const Error> u) { underlying_ = std::move(u); }

    const char* what() const noexcept override { return description_.c_str(); }

    bool sameKind(const Error& other) const { return domain_ == other.domain_ && code_ == other.code_; }

private:
    std::string domain_;
    std::int64_t code_ = 0;
    std::string description_;
    std::shared_ptr<const Error> underlying_;
};

inline constexpr const char* kPosixErrorDomain = "posix";

// A POSIX-domain error with a Linux errno; a number that is no errno becomes EIO.
Error posixError(int number);
bool isPosixErrorNumber(int number);

}  // namespace tandrel
