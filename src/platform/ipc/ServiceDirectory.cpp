#include "platform/ipc/ServiceDirectory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/InstallLocation.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/SeqPacket.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel::servicedir {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "ipc");
    return l;
}

Error unreachable(std::string why) { return ipcError(IpcErrorCode::connectionInvalid, std::move(why)); }

// A directory that only its owner can use. Anything else (a symlink, a file, a directory of
// another user or open to others) is refused rather than repaired.
Result<std::string> privateDirectory(const std::string& path, uid_t owner, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return unreachable("Cannot create " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return unreachable("Cannot inspect " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return unreachable(path + " is not a directory");
    if (st.st_uid != owner) return unreachable(path + " belongs to another user");
    if ((st.st_mode & 077) != 0) return unreachable(path + " is open to other users");
    return path;
}

}  // namespace

bool isValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> runtimeDirectory(ServiceScope scope) {
    if (scope == ServiceScope::privileged) {
        const char* over = std::getenv(kSystemRuntimeDirVariable);
        std::string dir = over && *over ? over : "/run/tandrel";
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            // Clients only need it to exist; creating it is the service's business.
            if (errno != EACCES) return unreachable("Cannot create " + dir + ": " + std::strerror(errno));
        }
        return dir;
    }
    uid_t uid = ::getuid();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') {
        auto base = privateDirectory(xdg, uid, false);
        if (base.ok()) return privateDirectory(std::string(xdg) + "/tandrel", uid, true);
        log().error("Not using XDG_RUNTIME_DIR: %{public}s", base.error().description());
    }
    return privateDirectory("/tmp/tandrel-" + std::to_string(uid), uid, true);
}

Result<std::string> socketPath(std::string_view name, ServiceScope scope) {
    if (!isValidServiceName(name)) return ipcError(IpcErrorCode::invalidInput, "Invalid service name");
    auto dir = runtimeDirectory(scope);
    if (!dir.ok()) return dir.error();
    std::string path = dir.value() + "/" + std::string(name);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return unreachable("Socket path too long: " + path);
    return path;
}

std::optional<UniqueFd> activatedSocket(std::string_view name) {
    char** names = nullptr;
    int n = sd_listen_fds_with_names(0, &names);
    std::optional<UniqueFd> found;
    for (int i = 0; i < n; ++i) {
        int fd = SD_LISTEN_FDS_START + i;
        bool matches = names && names[i] && (name == names[i] || (n == 1 && std::string_view(names[i]) == "unknown"));
        if (!names) matches = n == 1;
        if (!found && matches && sd_is_socket(fd, AF_UNIX, SOCK_SEQPACKET, 1) > 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            found.emplace(fd);
        }
    }
    if (names) {
        for (int i = 0; i < n; ++i) std::free(names[i]);
        std::free(names);
    }
    return found;
}

std::optional<std::string> installedProgram(std::string_view name) {
    if (!isValidServiceName(name)) return std::nullopt;
    std::string dirs;
    if (const char* over = std::getenv(kServiceDirsVariable); over && *over) dirs = over;
    else {
        dirs = (InstallLocation::current().dataDir / "tandrel" / "services").string();
    }
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty()) continue;
        std::ifstream in(dir + "/" + std::string(name) + ".service");
        std::string line;
        while (in && std::getline(in, line)) {
            if (line.rfind("Program=", 0) == 0) {
                std::string program = line.substr(8);
                if (!program.empty() && program.front() == '/') return program;
            }
        }
    }
    return std::nullopt;
}

namespace {

// Recorded start failures: one line each, "<pid> <steady-clock ns> <reason>".
constexpr std::size_t kStartFailuresKept = 16;
constexpr std::size_t kStartFailureReasonMax = 1024;
constexpr std::size_t kStartFailuresMaxBytes = kStartFailuresKept * (kStartFailureReasonMax + 64);

std::string startFailuresPath(const std::string& socketPath) { return socketPath + ".failed"; }

std::vector<std::string> readStartFailures(const std::string& socketPath) {
    std::vector<std::string> lines;
    UniqueFd fd(::open(startFailuresPath(socketPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return lines;
    std::string text(kStartFailuresMaxBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

void recordStartFailure(const std::string& socketPath, const std::string& reason) {
    auto lines = readStartFailures(socketPath);
    if (lines.size() >= kStartFailuresKept) lines.erase(lines.begin(), lines.end() - (kStartFailuresKept - 1));
    std::string said = reason.substr(0, kStartFailureReasonMax);
    std::replace_if(said.begin(), said.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    lines.push_back(std::to_string(::getpid()) + " " + std::to_string(now.count()) + " " + said);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // Whole or not at all for a client reading meanwhile.
    const std::string path = startFailuresPath(socketPath), writing = path + "~";
    UniqueFd fd(::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool written = fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written || ::rename(writing.c_str(), path.c_str()) != 0) {
        log().error("Cannot record why the service at %{public}s could not start: %{public}s", socketPath, std::strerror(errno));
        ::unlink(writing.c_str());
    }
}

std::optional<std::string> recordedStartFailure(const std::string& socketPath, pid_t pid,
                                                std::chrono::steady_clock::time_point since) {
    const auto lines = readStartFailures(socketPath);
    const auto earliest = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::istringstream in(*line);
        long long who = 0, when = 0;
        if (!(in >> who >> when) || in.get() != ' ') continue;
        if ((pid != 0 && who != pid) || when < earliest) continue;
        std::string reason;
        std::getline(in, reason);
        return reason;
    }
    return std::nullopt;
}

void forgetStartFailures(const std::string& socketPath) { ::unlink(startFailuresPath(socketPath).c_str()); }

namespace {

// A program started for a client: the read end of its standard error, and the process itself
// (none when it could not be pinned), or why it could not be run at all.
struct Started {
    UniqueFd errors;
    UniqueFd process;
    pid_t pid = 0;
    int execError = 0;
};

// Starts the program in its own session, detached from us (double fork, so no zombie), its
// output going to the log file, which it keeps bounded. Its standard error comes to us until it
// serves (it then closes it): a program that cannot start says why there. It holds nothing else
// of ours: a descriptor its client left open (a lock, a pipe's end) would live as long as it.
Result<Started> launch(const std::string& program, const std::string& logFile) {
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    auto environment = environmentWithLogFile(logFile);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nothing) return unreachable(std::string("/dev/null: ") + std::strerror(errno));
    UniqueFd output(openLogFile(logFile));
    int errors[2], link[2], exec[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return unreachable(std::string("pipe: ") + std::strerror(errno));
    UniqueFd errorsIn(errors[0]), errorsOut(errors[1]);
    // Closed by a successful exec; a failed one sends its errno first.
    if (::pipe2(exec, O_CLOEXEC) != 0) return unreachable(std::string("pipe: ") + std::strerror(errno));
    UniqueFd execIn(exec[0]), execOut(exec[1]);
    // Above the standard descriptors, which the child sets anew: matters when ours were closed.
    for (UniqueFd* fd : {&nothing, &output, &errorsOut, &execOut}) {
        if (*fd && fd->get() < 3) *fd = UniqueFd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3));
    }
    if (!nothing || !errorsOut || !execOut) return unreachable(std::string("fcntl: ") + std::strerror(errno));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        return unreachable(std::string("socketpair: ") + std::strerror(errno));
    UniqueFd ours(link[0]), theirs(link[1]);
    pid_t child = ::fork();
    if (child < 0) return unreachable(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(ours.get());
        ::close(execIn.get());
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(1);
        if (grandchild != 0) {
            ::close(execOut.get());
            // The program cannot be reaped, nor its pid reused, while we live: we go once our
            // parent holds it by a pidfd (or has given up).
            (void)!::write(theirs.get(), &grandchild, sizeof grandchild);
            char done;
            while (::read(theirs.get(), &done, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::dup2(nothing.get(), 0);
        // The file is named even when we could not open it: the program tries again, and where
        // it cannot either, it still lets go of our pipe once it serves.
        ::dup2(output ? output.get() : nothing.get(), 1);
        ::dup2(errorsOut.get(), 2);
        ::dup2(execOut.get(), 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        closeDescriptorsFrom(4);
        ::execve(program.c_str(), argv, envp.data());
        const int failed = errno;
        (void)!::write(3, &failed, sizeof failed);
        ::_exit(127);
    }
    errorsOut.reset();
    execOut.reset();
    theirs.reset();
    Started started;
    pid_t pid = 0;
    ssize_t n;
    while ((n = ::read(ours.get(), &pid, sizeof pid)) < 0 && errno == EINTR) {
    }
    if (n == sizeof pid) {
        started.pid = pid;
        started.process.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    // Only the program holds the other end by now, until its exec.
    int failed = 0;
    while ((n = ::read(execIn.get(), &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    if (n == sizeof failed) started.execError = failed;
    ours.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::fcntl(errorsIn.get(), F_SETFL, O_NONBLOCK);
    started.errors = std::move(errorsIn);
    return started;
}

// The most of a starting program's standard error that is kept: its reason is the last line.
constexpr std::size_t kStartErrorsKept = 4096;

// How long a started program has to appear before it is started again.
constexpr std::chrono::milliseconds kRelaunchInterval{1000};

class Attempt : public std::enable_shared_from_this<Attempt> {
public:
    Attempt(std::string name, ServiceScope scope, ConnectOptions options, std::function<void(Result<UniqueFd>)> done)
        : name_(std::move(name)), scope_(scope), options_(options), done_(std::move(done)),
          timer_(SerialQueue::ioContext()) {}

    void run() {
        auto path = socketPath(name_, scope_);
        if (!path.ok()) return finish(path.error());
        path_ = path.value();
        if (options_.lostInstance != 0) {
            auto why = recordedStartFailure(path_, options_.lostInstance, options_.lostInstanceSince);
            if (why) return finish(couldNotStart(*why));
        }
        tryOnce();
    }

private:
    // How the program started last is getting on.
    enum class Progress {
        gone,      // ended, or never pinned; startFailure_ is its last line, if it said anything
        starting,  // runs, and still talks to us
        serving,   // runs, and has closed its standard error, as it does once it serves
    };

    void tryOnce() {
        if (held_) return awaitServing();
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return finish(unreachable(std::string("socket: ") + std::strerror(errno)));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            // Ours may listen before it can serve, and still fail: the connection waits until it
            // says it serves, so that a failure reaches us as its reason, not as a reset.
            const auto peer = seqpacket::peerCredentials(fd.get());
            if (started_.process && peer && peer->pid == started_.pid) {
                held_ = std::move(fd);
                return awaitServing();
            }
            return finish(std::move(fd));
        }
        int e = errno;
        if (e == EAGAIN || e == EINTR) return retry(std::chrono::milliseconds(5));
        bool absent = e == ENOENT || e == ECONNREFUSED;
        if (!absent) return finish(unreachable("Cannot connect to " + path_ + ": " + std::strerror(e)));
        if (launched_) {
            const bool running = progress() != Progress::gone;
            if (!running && !startFailure_.empty()) return finish(couldNotStart(startFailure_));
            // Ours left without a word, having lost the service to another instance: when that
            // one ended before it served, its reason is ours too.
            if (!running) {
                if (auto why = recordedStartFailure(path_, 0, firstLaunch_)) return finish(couldNotStart(*why));
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) {
                return finish(ipcError(IpcErrorCode::timedOut, "Service " + name_ + " did not start in time"));
            }
            // An instance that is stopping still holds the service and sends ours away without a
            // word: once it has gone, another start succeeds. Ours is not doubled while it still
            // starts.
            if (running || now < relaunchAt_) return retry(std::chrono::milliseconds(10));
        } else if (scope_ != ServiceScope::perUser || !options_.startOnDemand) {
            return finish(unreachable("Service " + name_ + " is not running"));
        }
        auto program = installedProgram(name_);
        if (!program) return finish(unreachable("Service " + name_ + " is not running and not installed"));
        log().info("Starting %{public}s for service %{public}s", *program, name_);
        const auto launchedAt = std::chrono::steady_clock::now();
        auto started = launch(*program, path_ + ".log");
        if (!started.ok()) return finish(started.error());
        if (const int e = started.value().execError)
            return finish(couldNotStart("cannot run " + *program + ": " + std::strerror(e)));
        started_ = std::move(started).value();
        said_.clear();
        const auto now = std::chrono::steady_clock::now();
        if (!launched_) {
            deadline_ = now + options_.startTimeout;
            firstLaunch_ = launchedAt;
        }
        launched_ = true;
        relaunchAt_ = now + kRelaunchInterval;
        retry(std::chrono::milliseconds(5));
    }

    // With a connection to the program we started: it is handed on once the program serves (or
    // at the deadline, when it may still); the program's end brings its reason instead.
    void awaitServing() {
        switch (progress()) {
        case Progress::serving: return finish(std::move(held_));
        case Progress::starting:
            if (std::chrono::steady_clock::now() >= deadline_) return finish(std::move(held_));
            return retry(std::chrono::milliseconds(10));
        case Progress::gone:
            held_.reset();
            if (!startFailure_.empty()) return finish(couldNotStart(startFailure_));
            // Gone without a word: as if it had never listened.
            return tryOnce();
        }
    }

    Error couldNotStart(const std::string& why) const {
        return unreachable("Service " + name_ + " could not start: " + why);
    }

    // Keeps what the program says meanwhile.
    Progress progress() {
        if (!started_.errors || !started_.process) return Progress::gone;
        pollfd ended{started_.process.get(), POLLIN, 0};
        const bool runs = ::poll(&ended, 1, 0) == 0;
        // Read after the look: what it wrote before it ended is all in the pipe by now.
        bool closed = false;
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(started_.errors.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            said_.append(buffer, static_cast<std::size_t>(n));
            if (said_.size() > kStartErrorsKept) said_.erase(0, said_.size() - kStartErrorsKept);
        }
        if (runs) return closed ? Progress::serving : Progress::starting;
        started_ = Started();
        while (!said_.empty() && (said_.back() == '\n' || said_.back() == '\r')) said_.pop_back();
        const auto last = said_.rfind('\n');
        startFailure_ = last == std::string::npos ? said_ : said_.substr(last + 1);
        return Progress::gone;
    }

    void retry(std::chrono::milliseconds delay) {
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec) self->tryOnce();
        });
    }

    void finish(Result<UniqueFd> result) {
        auto done = std::move(done_);
        if (done) done(std::move(result));
    }

    std::string name_;
    ServiceScope scope_;
    ConnectOptions options_;
    std::function<void(Result<UniqueFd>)> done_;
    std::string path_;
    asio::steady_timer timer_;
    bool launched_ = false;
    Started started_;
    UniqueFd held_;  // connected to started_, which does not serve yet
    std::string said_, startFailure_;
    std::chrono::steady_clock::time_point deadline_, relaunchAt_, firstLaunch_;
};

}  // namespace

void connectToService(std::string name, ServiceScope scope, ConnectOptions options,
                      std::function<void(Result<UniqueFd>)> done) {
    std::make_shared<Attempt>(std::move(name), scope, options, std::move(done))->run();
}

}  // namespace tandrel::servicedir
