/*
 * Looks up which entitlement keys the allow-list grants to the executable a process is running.
 * forProcess() reads the executable's path from /proc, loads the list through readAllowList() and
 * keeps the keys of the matching lines. The list is read afresh on each such call, so an edit
 * applies to the next lookup and not to objects already made. A read failure is stored in the
 * object and comes out later through value().
 */
#include "platform/ipc/Entitlements.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/InstallLocation.hpp"
#include "platform/log/Logger.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "entitlements");
    return l;
}

constexpr std::size_t kMaxAllowListSize = 256 * 1024;

Error unreadable(const std::string& path, int number, const std::string& why) {
    return Error(kPosixErrorDomain, number, "The entitlement allow-list " + path + " " + why);
}

// After a system call failed, from its errno.
Error readFailed(const std::string& path) {
    // Saved first, since building the strings below may change errno.
    const int number = errno;
    return unreadable(path, number, std::string("cannot be read: ") + std::strerror(number));
}

// The allow-list's text; none when there is no allow-list or it is not to be trusted (said in
// the log); an error when it is there but cannot be read, so that a broken installation is
// told apart from a grant that was never made.
Result<std::optional<std::string>> readAllowList() {
    const char* over = std::getenv(SenderEntitlements::kAllowListVariable);
    std::string path = over && *over ? over : SenderEntitlements::defaultAllowList();
    // Not blocking: a FIFO planted there would keep the open waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return unreadable(path, ELOOP, "is a symbolic link");
        return readFailed(path);
    }
    struct stat st {};
    // Type, owner, mode and size are taken from the open descriptor, so they describe the very
    // file that is read below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return readFailed(path);
    if (!S_ISREG(st.st_mode)) return unreadable(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "is not a regular file");
    // Treated like a missing list and not as an error: nothing is granted, and only the log tells
    // why.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        log().error("Ignoring the entitlement allow-list %{public}s: not owned by root or writable by others", path);
        return std::optional<std::string>();
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxAllowListSize)
        return unreadable(path, EFBIG, "is larger than " + std::to_string(kMaxAllowListSize) + " bytes");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return readFailed(path);
        // The file became shorter after its size was taken; the resize below drops the unfilled
        // rest.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

std::string SenderEntitlements::defaultAllowList() {
    return (InstallLocation::current().configDir / "tandrel" / "entitlements").string();
}

SenderEntitlements SenderEntitlements::forProcess(pid_t pid) {
    SenderEntitlements e;
    if (pid <= 0) return e;
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    // The link cannot be read, for instance because the process has ended. The result has no
    // executable and no keys, and value() reports every key as absent.
    if (n <= 0) return e;
    e.executable_.assign(buf, static_cast<std::size_t>(n));
    auto list = readAllowList();
    if (!list) {
        e.allowListError_ = list.error();
        return e;
    }
    if (!list.value()) return e;
    std::istringstream in(*list.value());
    std::string line;
    while (std::getline(in, line)) {
        // A "#" cuts the line wherever it stands. From "/usr/bin/foo some.key # note" the two
        // words before it are used; a line with fewer than two words is skipped, and words after
        // the second are ignored.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string exe, key;
        if (!(words >> exe >> key)) continue;
        if (exe == e.executable_) e.keys_.insert(key);
    }
    return e;
}

// The stored error comes first, so a list that could not be read is never mistaken for a key that
// was not granted. The result is true or absent, never false.
Result<std::optional<bool>> SenderEntitlements::value(const std::string& key) const {
    if (allowListError_) return *allowListError_;
    if (keys_.count(key)) return std::optional<bool>(true);
    return std::optional<bool>();
}

}  // namespace tandrel
