#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace tandrel::test {

// Ends the calling child of `parent` with the thread that forked it, however that ends: a killed
// test leaves no holders. A change of effective ids clears this, so it is called after each.
inline void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
}

// A child process (of `uid`, when given) that connects `count` times to the seqpacket socket at
// `path`, writes how many connections it holds to `report`, and keeps them, sending nothing,
// until killed or its parent ends. Only system calls after fork.
inline pid_t holdConnections(const std::string& path, int count, int report, std::optional<uid_t> uid = std::nullopt) {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) ::_exit(10);
    endWithParent(parent);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int held = 0;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++held;
    }
    (void)!::write(report, &held, sizeof held);
    for (;;) ::pause();
}

// How many sockets the process holds open.
inline int openSockets(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        n += std::filesystem::read_symlink(e.path(), linkError).string().rfind("socket:", 0) == 0;
    }
    return n;
}

// The process's resident memory in KiB, or -1.
inline long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The soft and hard open-file limits /proc shows for a process, as written there.
inline std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    const std::string key = "Max open files";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream fields(line.substr(key.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// What each connection of a ConnectionFlood does.
struct FloodOptions {
    int perUid = 1;
    // What each connection sends: nothing (it only holds the connection), this packet once
    // (then it reads whatever comes), or this packet again and again, never reading.
    std::string packet = {};
    bool neverRead = false;
    // A supplementary group every connection is made with.
    std::optional<gid_t> group = std::nullopt;
    // When set, the packet goes again at this interval, and the answers are read.
    std::chrono::milliseconds every{0};
};

// A child that holds connections to `path` for each of `count` uids from `firstUid` (a range of
// subordinate uids, as rootless containers have), connecting again as soon as one is closed,
// until the flood goes. It connects as each uid in turn (effective ids, switched back to root's
// in between). It ends with the thread that made it. Only system calls after fork.
class ConnectionFlood {
public:
    using Options = FloodOptions;

    ConnectionFlood(const std::string& path, uid_t firstUid, int count, Options options = {}) {
        void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        counts_ = new (shared) Counts;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) run(path, firstUid, count, options, *counts_, parent);
    }
    ~ConnectionFlood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (counts_) ::munmap(counts_, sizeof(Counts));
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether every uid has connected once.
    bool inPlace() const { return counts_ && counts_->inPlace.load(); }
    // How many times a closed connection was made again.
    int reconnections() const { return counts_ ? counts_->reconnections.load() : 0; }
    // Whether every one of the flood's connections has been closed and made again.
    bool everyConnectionRemade() const {
        if (!counts_ || !counts_->inPlace) return false;
        for (int i = 0; i < counts_->connections; ++i)
            if (counts_->remade[i].load() == 0) return false;
        return true;
    }

private:
    static constexpr int kMax = 1024;
    struct Counts {
        std::atomic<bool> inPlace{false};
        std::atomic<int> reconnections{0};
        int connections = 0;
        std::atomic<int> remade[kMax] = {};
    };

    [[noreturn]] static void run(const std::string& path, uid_t firstUid, int uids, const Options& options, Counts& counts,
                                 pid_t parent) {
        endWithParent(parent);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (options.group && ::setgroups(1, &*options.group) != 0) ::_exit(13);
        // Sends what it can without waiting; false once the connection has ended.
        auto sendAll = [&](int fd) {
            do {
                if (::send(fd, options.packet.data(), options.packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                    return errno == EAGAIN || errno == EWOULDBLOCK;
            } while (options.neverRead);
            return true;
        };
        auto connectAs = [&](uid_t uid) {
            if (::setresgid(-1, uid, -1) != 0 || ::setresuid(-1, uid, -1) != 0) ::_exit(10);
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd >= 0 && (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                            (!options.packet.empty() && !sendAll(fd)))) {
                ::close(fd);
                fd = -1;
            }
            if (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0) ::_exit(11);
            endWithParent(parent);
            return fd;
        };
        const int count = uids * options.perUid;
        if (count > kMax) ::_exit(12);
        counts.connections = count;
        auto uidOf = [&](int i) { return firstUid + static_cast<uid_t>(i / options.perUid); };
        // A connection that never reads always has something to read: it waits to write instead.
        const short events = options.neverRead ? POLLOUT : POLLIN;
        static pollfd held[kMax];
        for (int i = 0; i < count; ++i) held[i] = {connectAs(uidOf(i)), events, 0};
        counts.inPlace = true;
        const long every = static_cast<long>(options.every.count());
        auto nowMs = [] {
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
        };
        long nextRound = nowMs() + every;
        for (;;) {
            if (::poll(held, static_cast<nfds_t>(count), every > 0 ? 10 : 100) < 0) continue;
            if (every > 0 && nowMs() >= nextRound) {
                nextRound += every;
                for (int i = 0; i < count; ++i)
                    if (held[i].fd >= 0) (void)::send(held[i].fd, options.packet.data(), options.packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            bool reconnected = false;
            for (int i = 0; i < count; ++i) {
                if (held[i].fd >= 0 && !(held[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
                if (held[i].fd >= 0 && !(held[i].revents & (POLLHUP | POLLERR))) {
                    if (options.neverRead) {
                        if (sendAll(held[i].fd)) continue;
                    } else {
                        static char buffer[65536];
                        const ssize_t n = ::recv(held[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // a message, not the end
                    }
                }
                if (held[i].fd >= 0) ::close(held[i].fd);
                held[i].fd = connectAs(uidOf(i));
                held[i].revents = 0;
                ++counts.reconnections;
                ++counts.remade[i];
                reconnected = true;
            }
            // Hard on the service, not on the machine: a moment before the next round.
            if (reconnected) ::usleep(1000);
        }
    }

    Counts* counts_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace tandrel::test
