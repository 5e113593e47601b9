#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.hpp"
#include "platform/ipc/WispConnection.hpp"

namespace tandrel::test {

// A private runtime directory for the test and the processes it starts.
class RuntimeDir {
public:
    RuntimeDir() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        char tmpl[] = "/tmp/ipc-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        // A test killed before its end leaves the folder to the sweeper.
        recordForSweep("dir", path_);
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir() {
        // A service the test started on demand, perhaps a second one still starting, would
        // find the folder gone and serve from the shared fallback for ever.
        endDescendants();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> saved_;
};

// A child process whose stdout we read; killed at the end if still running.
class ChildProcess {
public:
    // Spawned, not forked: a forked copy of this process may find a lock held by one of the
    // threads that did not come along, and never reach exec.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env.begin(), env.end(), [&](const std::string& ours) { return ours.starts_with(name); }))
                envp.push_back(*e);
        }
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) ::close(out_);
    }
    pid_t pid() const { return pid_; }

    // The next line of its output, or empty after the deadline.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    void kill(int sig = SIGKILL) { ::kill(pid_, sig); }
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

inline std::string uniqueServiceName(const std::string& base) {
    static int n = 0;
    return "test." + base + "." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

}  // namespace tandrel::test
