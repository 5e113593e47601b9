/*
 * Picks the current user's runtime folder and creates or checks it, so that it is a real directory
 * of that user with mode 0700.
 */
#include "platform/RuntimeDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tandrel {

Result<std::filesystem::path> ensurePrivateDirectory(const std::filesystem::path& dir) {
    // Only the last folder of the path is created; a missing parent gives ENOENT.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno);
    struct stat st {};
    // lstat: a symbolic link planted in a shared folder must not redirect us.
    if (::lstat(dir.c_str(), &st) != 0) return posixError(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return posixError(EPERM);
    // An existing folder with mode 0755, say, is tightened to 0700 instead of refused.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return posixError(errno);
    return dir;
}

Result<std::filesystem::path> userRuntimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to /tmp.
    if (xdg && xdg[0] == '/') return ensurePrivateDirectory(std::filesystem::path(xdg) / "tandrel");
    return ensurePrivateDirectory("/tmp/tandrel-" + std::to_string(::geteuid()));
}

}  // namespace tandrel
