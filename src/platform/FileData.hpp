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

// Replaces path with data whole: written to a temporary file (beside it, or in tempDirectory on
// the same file system when readers of path's folder must never see one), synced, given mode
// and renamed over it, and the folder synced, so a reader sees the old content or the new one,
// never a part, also after a crash.
Result<void> writeFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode,
                                 const std::filesystem::path& tempDirectory = {});
// Makes the entries of a folder (creations, renames, removals) durable.
Result<void> syncDirectory(const std::filesystem::path& directory);

}  // namespace tandrel
