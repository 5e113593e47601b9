#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "platform/Result.hpp"

namespace tandrel {

// What a sending process may ask for, by the executable it runs.
//
// This is a stand-in, NOT a security boundary: the executable is read from /proc/<pid>/exe
// at the time of the check, a pid can be reused, and any process of the allowed executable
// (including one driven by its user through ptrace or LD_PRELOAD) passes. It keeps honest
// programs from calling services they were not meant to call.
class SenderEntitlements {
public:
    inline static constexpr const char* kAllowListVariable = "TANDREL_ENTITLEMENTS_FILE";
    // tandrel/entitlements in the configuration folder of the library's installation.
    static std::string defaultAllowList();

    // The entitlements of the process `pid`. The allow-list has lines
    // "<absolute executable path> <entitlement key>" ('#' starts a comment) and counts only
    // when it is a regular file owned by root that nobody else may write. Without one nothing
    // is granted; one that is there but cannot be read is a failure value() reports.
    static SenderEntitlements forProcess(pid_t pid);

    // The Boolean value of an entitlement: true when granted, absent otherwise; why not when
    // the allow-list could not be read.
    [[nodiscard]] Result<std::optional<bool>> value(const std::string& key) const;
    const std::set<std::string>& keys() const { return keys_; }
    const std::string& executable() const { return executable_; }

private:
    std::string executable_;
    std::set<std::string> keys_;
    std::optional<Error> allowListError_;
};

}  // namespace tandrel
