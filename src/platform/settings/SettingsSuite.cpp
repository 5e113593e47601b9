/*
 * Keeps a dictionary in a property-list file that several processes may share. Reads go through
 * refreshLocked, which compares the file's stamp with the last one seen and decodes only on a
 * difference. Writes go through update, which holds a lock file while it reads the suite afresh,
 * applies one change and replaces the file. A write leaves the cache alone; the next read notices
 * the new stamp. A damaged file reads as empty, but a write refuses to replace it.
 */
#include "platform/settings/SettingsSuite.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileData.hpp"
#include "platform/log/Logger.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

const Logger& suiteLog() {
    static const Logger l(kLogSubsystem, "settings");
    return l;
}

// Creates each missing level in turn: "/home/u" tries "/", "/home", then "/home/u". EEXIST counts
// as success, which also covers another process creating the same level at that moment. Existing
// folders keep their mode.
Result<void> makeDirectories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno);
    }
    return {};
}

// The suite's dictionary from file bytes; an empty file is an empty suite.
Result<PlistValue::Dictionary> decodeSuite(ByteView bytes) {
    if (bytes.empty()) return PlistValue::Dictionary{};
    try {
        PlistValue value = readPropertyList(bytes);
        auto* dict = value.get<PlistValue::Dictionary>();
        if (!dict) return Error(kPosixErrorDomain, EILSEQ, "The settings file holds no dictionary.");
        return std::move(*dict);
    } catch (const Error& e) {
        // Parser exceptions become results here, so callers have one way to handle a bad file.
        return e;
    }
}

}  // namespace

std::filesystem::path SettingsSuite::settingsDirectory() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the result would depend on the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw ? pw->pw_dir : "/";
        }
        base = std::filesystem::path(home) / ".config";
    }
    return base / "tandrel" / "defaults";
}

std::shared_ptr<SettingsSuite> SettingsSuite::open(const std::string& name) {
    return std::make_shared<SettingsSuite>(settingsDirectory() / (name + ".plist"));
}

SettingsSuite::SettingsSuite(std::filesystem::path file) : file_(std::move(file)) {}

// Returns a copy, because the reference from refreshLocked holds good only while lock_ is held.
PlistValue::Dictionary SettingsSuite::dictionary() {
    std::lock_guard<std::mutex> g(lock_);
    return refreshLocked();
}

// The caller must hold lock_. The stamp comes from the open descriptor, not the path, so it
// describes the same file that is read below even if the path is replaced meanwhile.
const PlistValue::Dictionary& SettingsSuite::refreshLocked() {
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    // Saved at once, before a later call can overwrite errno.
    int openError = fd.get() < 0 ? errno : 0;
    std::optional<FileStamp> stamp;
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0)
        stamp = FileStamp{st.st_dev, st.st_ino, st.st_size,
                          std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                          std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    // A file state already seen (and reported, if bad) is neither read nor reported again.
    if (loaded_ && stamp == cachedStamp_ && openError == cachedOpenError_) return cached_;
    // The stamp is recorded before decoding, so a bad file is remembered too and logged once per
    // state rather than at every read.
    loaded_ = true;
    cachedStamp_ = stamp;
    cachedOpenError_ = openError;
    // Cleared first so that each failure return below yields an empty dictionary.
    cached_.clear();
    if (openError) {
        if (openError != ENOENT)
            suiteLog().error("Settings file %{public}s is unreadable and reads as empty: %{public}s", file_.string(),
                           posixError(openError));
        return cached_;
    }
    auto bytes = readAllBounded(fd.get(), kMaxFileSize);
    auto dict = bytes ? decodeSuite(bytes.value()) : Result<PlistValue::Dictionary>(bytes.error());
    if (!dict) {
        suiteLog().error("Settings file %{public}s is unreadable and reads as empty: %{public}s", file_.string(),
                       dict.error());
        return cached_;
    }
    cached_ = std::move(dict.value());
    return cached_;
}

std::optional<PlistValue> SettingsSuite::object(const std::string& key) {
    std::lock_guard<std::mutex> g(lock_);
    const auto& dict = refreshLocked();
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    return it->second;
}

// Does not take lock_. Each call opens the lock file anew, and flock belongs to that open, so
// threads of this process exclude each other just as processes do.
template <class Change>
Result<void> SettingsSuite::update(Change&& change) {
    auto dir = file_.parent_path();
    if (auto made = makeDirectories(dir); !made) return made.error();
    // For "app.plist" this is ".app.plist.lock". The suite itself cannot carry the lock, because
    // replacing it would leave waiters locking the old file.
    auto lockPath = dir / ("." + file_.filename().string() + ".lock");
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lockFd.get() < 0) return posixError(errno);
    // A signal can interrupt the wait, which is then resumed. The lock lasts until lockFd closes
    // on return, so it covers the final write.
    while (::flock(lockFd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return posixError(errno);

    // Read under the lock, straight from the file: another process may have just written.
    PlistValue::Dictionary dict;
    {
        UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0) {
            auto bytes = readAllBounded(fd.get(), kMaxFileSize);
            if (!bytes) return bytes.error();
            auto decoded = decodeSuite(bytes.value());
            // Overwriting a file we cannot read would lose whatever it holds.
            if (!decoded) return decoded.error();
            dict = std::move(decoded.value());
        } else if (errno != ENOENT) {
            return posixError(errno);
        }
    }
    change(dict);
    // Encoding finishes before the file is touched, so a value that cannot be encoded leaves the
    // suite as it was.
    Bytes data;
    try {
        data = writeBinaryPropertyList(PlistValue(std::move(dict)));
    } catch (const Error& e) {
        return e;
    }
    return writeFileAtomically(file_, data, 0600);
}

Result<void> SettingsSuite::set(const std::string& key, PlistValue value) {
    return update([&](PlistValue::Dictionary& dict) { dict[key] = std::move(value); });
}

Result<void> SettingsSuite::remove(const std::string& key) {
    return update([&](PlistValue::Dictionary& dict) { dict.erase(key); });
}

}  // namespace tandrel
