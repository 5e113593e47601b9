#pragma once

#include <chrono>
#include <filesystem>

#include "platform/Result.hpp"

namespace tandrel {

// Asks the protected storage helper for the protected location and settles this user's
// directory in it ("user_<uid>", a real directory of ours with mode 0700, made when missing).
// Blocks at most `helperDeadline` for the helper's answer.
Result<std::filesystem::path> prepareUserCorlithDirectory(std::chrono::milliseconds helperDeadline = std::chrono::seconds(30));

// The directory part alone, below a protected location already known.
Result<std::filesystem::path> settleUserCorlithDirectory(const std::filesystem::path& protectedURL);

}  // namespace tandrel
