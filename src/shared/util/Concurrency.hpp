#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

// Hands out 0, 1, 2, ... to any number of threads, each value once.
class AtomicCounter {
public:
    std::uint64_t next();
    // "prefix-N" from this counter.
    std::string nextIdentifier(const std::string& prefix) { return prefix + std::to_string(next()); }

private:
    std::mutex lock_;
    std::uint64_t count_ = 0;
};

// One value guarded by a lock; readers get copies.
template <class Value>
class LockedValueType {
public:
    explicit LockedValueType(Value value) : value_(std::move(value)) {}

    Value read() const {
        std::lock_guard<std::mutex> g(lock_);
        return value_;
    }

    // Runs body on a working copy; the copy replaces the value only when body returns
    // normally, so a throwing body leaves the value unchanged.
    template <class Body>
    auto write(Body&& body) -> decltype(body(std::declval<Value&>())) {
        std::lock_guard<std::mutex> g(lock_);
        Value working = value_;
        if constexpr (std::is_void_v<decltype(body(working))>) {
            body(working);
            value_ = std::move(working);
        } else {
            auto result = body(working);
            value_ = std::move(working);
            return result;
        }
    }

    void put(Value v) {
        std::lock_guard<std::mutex> g(lock_);
        value_ = std::move(v);
    }

    // Element of a collection value, read from a copy. An index out of range is reported,
    // not undefined behaviour.
    template <class Index>
    auto operator[](Index index) const {
        Value copy = read();
        return copy.at(index);
    }

    bool testAndSet() requires std::is_same_v<Value, bool> {
        std::lock_guard<std::mutex> g(lock_);
        bool was = value_;
        value_ = true;
        return was;
    }

private:
    mutable std::mutex lock_;
    Value value_;
};

// Equality and hashing of shared objects by identity.
struct HashByObjectIdentity {
    template <class T>
    std::size_t operator()(const std::shared_ptr<T>& p) const noexcept {
        return std::hash<const void*>()(static_cast<const void*>(p.get()));
    }
    template <class T>
    std::size_t operator()(const T* p) const noexcept {
        return std::hash<const void*>()(static_cast<const void*>(p));
    }
};
struct EqualByObjectIdentity {
    template <class T>
    bool operator()(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) const noexcept {
        return a.get() == b.get();
    }
    template <class T>
    bool operator()(const T* a, const T* b) const noexcept {
        return a == b;
    }
};

}  // namespace tandrel
