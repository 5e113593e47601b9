/*
 * Writes service information files and runs real child processes for the tests; a pid from
 * spawnProgram goes to waitForExit, which reaps it.
 */
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/plist/PropertyList.hpp"

extern char** environ;

namespace tandrel::test {

inline void writeServiceInfo(const std::filesystem::path& path, const PlistValue& info) {
    std::filesystem::create_directories(path.parent_path());
    Bytes data = writeBinaryPropertyList(info);
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()),
                                                                   static_cast<std::streamsize>(data.size()));
}

// Starts a program as a child of this process.
inline pid_t spawnProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call; posix_spawn does not
    // write to them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The child's exit status, or -1 when it has not exited within the timeout.
inline int waitForExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
        if (r == pid) return status;
        // waitpid gives 0 while the child runs; a negative result, as for a child already reaped,
        // ends the polling early.
        if (r < 0) return -1;
        ::usleep(2000);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

}  // namespace tandrel::test
