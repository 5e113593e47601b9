/*
 * Lets a function return either its result or an Error through one type; both convert implicitly,
 * so plain return statements work. The void form keeps a flag in place of the variant.
 */
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "platform/Error.hpp"

namespace tandrel {

// The outcome of an asynchronous operation: a value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Call only after ok(): on a failed result std::get throws std::bad_variant_access, not the
    // stored error.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    // The value, or throws the error.
    T get() && {
        if (!ok()) throw std::get<1>(v_);
        return std::get<0>(std::move(v_));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Unlike the general form, this does not throw on success but gives a default Error with code
    // 0.
    const Error& error() const { return error_; }
    void get() const {
        if (failed_) throw error_;
    }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace tandrel
