#pragma once

#include <cstddef>
#include <filesystem>

#include <sys/types.h>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// The whole content of an open descriptor or a file, refused with EFBIG beyond limit bytes.
Result<Bytes> readAllBounded(int fd, std::size_t limit);
Result<Bytes> readFileBounded(const std::filesystem::path& path, std::size_t limit);

// Replaces path with data whole: written to a temporary file beside it, synced, given mode and
// renamed over it, so a reader sees the old content or the new one, never a part.
Result<void> writeFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode);

}  // namespace tandrel
