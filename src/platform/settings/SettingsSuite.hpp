#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Result.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

// One settings suite of the current user: a dictionary kept as a binary property list at
// ${XDG_CONFIG_HOME:-$HOME/.config}/tandrel/defaults/<suite>.plist. Every read sees the
// file's current content (it is read again whenever it changed), so a value written by any
// process is seen by every other at its next read. A missing file is an empty suite; an
// unreadable or corrupt one reads as empty too, with one error line.
class SettingsSuite {
public:
    static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

    // The suite of that name in the user's settings folder.
    static std::shared_ptr<SettingsSuite> open(const std::string& name);
    static std::filesystem::path settingsDirectory();

    explicit SettingsSuite(std::filesystem::path file);

    const std::filesystem::path& path() const { return file_; }

    std::optional<PlistValue> object(const std::string& key);
    PlistValue::Dictionary dictionary();
    // Writes go through a lock shared with other processes, to a temporary file that then
    // replaces the suite, so readers never see half a file. Errors are returned, not logged.
    Result<void> set(const std::string& key, PlistValue value);
    Result<void> remove(const std::string& key);

private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // The dictionary as the file holds it now; read again only when the file changed.
    const PlistValue::Dictionary& refreshLocked();
    template <class Change>
    Result<void> update(Change&& change);

    std::filesystem::path file_;
    std::mutex lock_;
    bool loaded_ = false;
    std::optional<FileStamp> cachedStamp_;  // absent: the file could not be opened
    int cachedOpenError_ = 0;
    PlistValue::Dictionary cached_;
};

}  // namespace tandrel
