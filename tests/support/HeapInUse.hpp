#pragma once

#include <cstddef>

// A sanitizer's allocator stands in for malloc's, and only it knows what its callers hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDREL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TANDREL_SANITIZER_HEAP 1
#endif
#endif

#ifdef TANDREL_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace tandrel::test {

// Bytes of heap the whole process holds for its callers now, whichever thread took them.
inline std::size_t heapInUse() {
#ifdef TANDREL_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace tandrel::test
