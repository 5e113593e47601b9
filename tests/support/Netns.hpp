#pragma once

// Network namespaces, veth pairs and helper processes for tests that need a real network.
// Everything is created under names unique to this process and removed by those names.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.hpp"

extern char** environ;

namespace tandrel::test {

// Runs a shell command; true when it exits 0. Output goes to the test's stderr.
inline bool sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    return rc == 0;
}

// What a shell command prints on stdout.
inline std::string shOutput(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

// Waits until `ip -o link show <selection>` ("dev tdtun0", "type tun") lists no link. The kernel
// removes an interface in its own time, tens of seconds on a busy machine: the bound only
// guards against a hang.
inline bool waitUntilNoLink(const std::string& selection, std::chrono::seconds bound = std::chrono::seconds(120)) {
    return waitUntil([&] { return shOutput("ip -o link show " + selection + " 2>/dev/null").empty(); }, bound);
}

inline std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

// Gives this process a network namespace of its own, with loopback up, so that interfaces
// it creates vanish with it. Call before any thread opens a socket (first thing in main).
inline bool enterPrivateNetworkNamespace() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}

// A named namespace (ip netns), deleted when the object goes.
class NetNamespace {
public:
    NetNamespace() : name_(uniqueName("tnd")) {
        ok_ = sh("ip netns add " + name_) && exec("ip link set lo up");
    }
    ~NetNamespace() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::string prefix() const { return "ip netns exec " + name_ + " "; }
    bool exec(const std::string& command) const { return sh(prefix() + command); }

private:
    std::string name_;
    bool ok_ = false;
};

// A veth pair with one end here (in this process's namespace) and the other in peer, both up.
// Removing the local end removes both.
class VethPair {
public:
    VethPair(std::string localName, std::string peerName, const NetNamespace& peer)
        : local_(std::move(localName)), peer_(std::move(peerName)) {
        ok_ = sh("ip link add " + local_ + " type veth peer name " + peer_ + " netns " + peer.name()) &&
              sh("ip link set " + local_ + " up") && peer.exec("ip link set " + peer_ + " up");
    }
    ~VethPair() { std::system(("ip link del " + local_ + " 2>/dev/null").c_str()); }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& local() const { return local_; }
    const std::string& peer() const { return peer_; }

private:
    std::string local_, peer_;
    bool ok_ = false;
};

// A child process with its stdout readable line by line; killed (by its pid) and reaped
// when the object goes.
class ChildProcess {
public:
    // withInput: its stdin is a pipe that writeLine() feeds.
    explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        int in[2] = {-1, -1};
        if (withInput && ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (withInput) {
            ::close(in[0]);
            in_ = in[1];
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends the signal and reaps the process; its wait status, or -1 when none ends by the
    // timeout (it is then killed).
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            ::usleep(2000);
        }
        pid_ = -1;
        return status;
    }

    // Stops the process and returns once every thread of it has stopped: kill() alone
    // returns before that, and a thread not yet stopped can still answer.
    bool pause() {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        return r == pid_ && WIFSTOPPED(status);
    }
    bool resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

    bool writeLine(const std::string& line) {
        std::string data = line + "\n";
        return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    // The next line of output, or absent after the timeout or at the end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; returns the rest of that line.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = readLine(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

// A peer namespace joined to this process's namespace by numbered veth pairs: pair n gives the
// local end 10.(70+n).0.1 and fe80::a:n, the peer end 10.(70+n).0.2 and fe80::b:n.
class PeerNetwork {
public:
    bool ok() const { return ns_.ok(); }
    const NetNamespace& ns() const { return ns_; }

    bool addLink(const std::string& localName, int n) {
        auto pair = std::make_unique<VethPair>(localName, "p" + std::to_string(n) + localName.substr(0, 8), ns_);
        if (!pair->ok()) return false;
        std::string net = "10." + std::to_string(70 + n) + ".0.";
        std::string suffix = std::to_string(n) + "/64 dev ";
        bool ok = sh("ip addr add " + net + "1/24 dev " + localName) &&
                  sh("ip addr add fe80::a:" + suffix + localName + " nodad") &&
                  ns_.exec("ip addr add " + net + "2/24 dev " + pair->peer()) &&
                  ns_.exec("ip addr add fe80::b:" + suffix + pair->peer() + " nodad");
        links_.push_back(std::move(pair));
        return ok;
    }
    const VethPair& link(std::size_t i) const { return *links_.at(i); }

    static std::string peerIPv4(int n) { return "10." + std::to_string(70 + n) + ".0.2"; }
    static std::string peerLinkLocal(int n, const std::string& localName) {
        return "fe80::b:" + std::to_string(n) + "%" + localName;
    }

    // A program run inside the peer namespace.
    std::unique_ptr<ChildProcess> run(std::vector<std::string> argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", ns_.name()};
        full.insert(full.end(), argv.begin(), argv.end());
        return std::make_unique<ChildProcess>(full);
    }

private:
    NetNamespace ns_;
    std::vector<std::unique_ptr<VethPair>> links_;
};

// A path inside the build directory (helper programs built beside the tests).
inline std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("TANDREL_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

}  // namespace tandrel::test
