#include "platform/ipc/Entitlements.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

std::optional<std::string> readAllowList() {
    const char* over = std::getenv(SenderEntitlements::kAllowListVariable);
    std::string path = over && *over ? over : SenderEntitlements::defaultAllowList();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        log().error("Ignoring the entitlement allow-list %{public}s: not owned by root or writable by others", path);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxAllowListSize) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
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
    if (n <= 0) return e;
    e.executable_.assign(buf, static_cast<std::size_t>(n));
    auto list = readAllowList();
    if (!list) return e;
    std::istringstream in(*list);
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string exe, key;
        if (!(words >> exe >> key)) continue;
        if (exe == e.executable_) e.keys_.insert(key);
    }
    return e;
}

std::optional<bool> SenderEntitlements::value(const std::string& key) const {
    if (keys_.count(key)) return true;
    return std::nullopt;
}

}  // namespace tandrel
