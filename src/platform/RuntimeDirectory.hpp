#pragma once

#include <filesystem>

#include "platform/Result.hpp"

namespace tandrel {

// The current user's private runtime folder of this system: $XDG_RUNTIME_DIR/tandrel, or
// /tmp/tandrel-<uid> when there is no XDG runtime folder. Created with mode 0700 when
// missing; an existing folder must be a real directory of this user with mode 0700.
Result<std::filesystem::path> userRuntimeDirectory();

// The same checks for a given folder (created when missing).
Result<std::filesystem::path> ensurePrivateDirectory(const std::filesystem::path& dir);

}  // namespace tandrel
