#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Bytes.hpp"

namespace tandrel {

// A growable byte buffer whose new bytes are not cleared, for output that is written in full
// right after it is made room for (a vector clears every byte it grows by).
class RawBuffer {
public:
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteView view() const { return ByteView(data_.get(), size_); }

    // length more bytes at the end, uninitialised; where they start.
    std::uint8_t* extend(std::size_t length) {
        if (capacity_ - size_ < length) {
            std::size_t capacity = std::max(size_ + length, capacity_ * 2);
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
            if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        std::uint8_t* at = data_.get() + size_;
        size_ += length;
        return at;
    }
    void append(const std::uint8_t* bytes, std::size_t length) {
        if (length > 0) std::memcpy(extend(length), bytes, length);
    }
    // Keeps the capacity.
    void clear() { size_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace tandrel
