#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/Bytes.hpp"

namespace tandrel {

// Large buffers given back by their last holder, kept for the next batch on the same thread: a
// packet path then neither allocates nor clears fresh memory for every batch. A spare keeps
// its size and old bytes; whoever takes one overwrites what it uses.
namespace spare_buffers {

inline constexpr std::size_t kMinCapacity = 64 * 1024;
inline constexpr std::size_t kMaxKept = 2;

// Past the thread's end of its spares, buffers given back are just freed. Reached straight from
// the thread pointer, like the dispatch path's thread-local state.
[[gnu::tls_model("initial-exec")]] inline thread_local bool threadEnding = false;
struct Kept {
    std::vector<Bytes> buffers;
    ~Kept() { threadEnding = true; }
};
inline std::vector<Bytes>* kept() {
    if (threadEnding) return nullptr;
    [[gnu::tls_model("initial-exec")]] thread_local Kept k;
    return &k.buffers;
}

}  // namespace spare_buffers

// A spare of this thread, or an empty buffer.
inline Bytes takeSpareBuffer() {
    auto* kept = spare_buffers::kept();
    if (!kept || kept->empty()) return Bytes();
    Bytes b = std::move(kept->back());
    kept->pop_back();
    return b;
}

inline void keepSpareBuffer(Bytes&& buffer) {
    auto* kept = spare_buffers::kept();
    if (kept && buffer.capacity() >= spare_buffers::kMinCapacity && kept->size() < spare_buffers::kMaxKept)
        kept->push_back(std::move(buffer));
}

// Shares the buffer; when the last holder lets go it becomes a spare of that thread.
inline std::shared_ptr<const Bytes> shareKeepingSpare(Bytes&& buffer) {
    return std::shared_ptr<const Bytes>(new Bytes(std::move(buffer)), [](const Bytes* b) {
        keepSpareBuffer(std::move(*const_cast<Bytes*>(b)));
        delete b;
    });
}

}  // namespace tandrel
