/*
 * Points the settings suites of a test process at a throwaway folder and gives tests two ways in:
 * directly through defaultsSuite, or by running the command-line program. A child started by
 * runDefaults inherits XDG_CONFIG_HOME, so it looks under the same folder. configHome has to run
 * before a suite is opened, which SettingsFixture and runDefaults see to themselves.
 */
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/settings/SettingsSuite.hpp"
#include "shared/settings/Defaults.hpp"

extern char** environ;

namespace tandrel::test {

// Every settings suite of this test process lives in a private folder, set before any
// suite is opened.
inline const std::filesystem::path& configHome() {
    struct Home {
        std::filesystem::path path;
        Home() {
            std::string pattern = (std::filesystem::temp_directory_path() / "settings-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so afterwards pattern holds the real
            // folder name.
            if (!::mkdtemp(pattern.data())) std::abort();
            ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
            path = pattern;
        }
        ~Home() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    // Made on the first call and kept until the process exits, when the destructor deletes the
    // folder.
    static const Home home;
    return home.path;
}

inline std::filesystem::path suiteFile(DefaultsDomain domain) {
    return configHome() / "tandrel" / "defaults" / (std::string(suiteName(domain)) + ".plist");
}

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

// Runs tandrel-defaults with these arguments and collects its standard output.
inline ProgramResult runDefaults(const std::vector<std::string>& args) {
    configHome();
    std::string command = DEFAULTS_PROGRAM;
    for (const auto& a : args) {
        command += " '";
        // A quote inside an argument closes the quoting, adds an escaped quote and reopens it:
        // it's becomes 'it'\''s'.
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>/dev/null";
    ProgramResult result;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) result.output.append(buffer, n);
    int status = ::pclose(p);
    // A program ended by a signal has no exit code and gives -1, as does a failed popen.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Both suites start empty.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        configHome();
        std::filesystem::remove(suiteFile(DefaultsDomain::tandrel));
        std::filesystem::remove(suiteFile(DefaultsDomain::feldric));
    }
    void store(DefaultsDomain domain, const std::string& key, PlistValue value) {
        ASSERT_TRUE(defaultsSuite(domain).set(key, std::move(value)));
    }
    std::optional<PlistValue> stored(DefaultsDomain domain, const std::string& key) {
        return defaultsSuite(domain).object(key);
    }
};

}  // namespace tandrel::test
