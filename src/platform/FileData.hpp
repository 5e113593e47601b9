#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// The whole content of an open descriptor or a file, refused with EFBIG beyond limit bytes.
Result<Bytes> readAllBounded(int fd, std::size_t limit);
Result<Bytes> readFileBounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace tandrel
