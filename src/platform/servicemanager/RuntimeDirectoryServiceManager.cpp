/*
 * Tracks per-user services through files in one folder: a running service publishes its pid and
 * version there, and the manager reads them to find, start and stop services. addBundle() spawns
 * each service that has no live registration and polls for its file, while bootoutUserService()
 * signals the registered process and waits for its exit. Lookups go through liveRegistration(),
 * which believes a file only while its process runs and deletes it otherwise. On the service side,
 * ServiceRegistration claims a label with a hard link and gives it up in its destructor.
 */
#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/log/Logger.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

const Logger& logger() {
    static const Logger l(kLogSubsystem, "servicemanager");
    return l;
}

struct Registration {
    pid_t pid = 0;
    std::string version;
};

// Largest registration accepted, in bytes.
constexpr std::size_t kMaxRegistrationSize = 4096;

// The label becomes part of a file name, so callers check it with isValidServiceName() first.
std::filesystem::path registrationPath(const std::filesystem::path& dir, const std::string& label) {
    return dir / (label + ".pid");
}

std::filesystem::path logFilePath(const std::filesystem::path& dir, const std::string& label) {
    return dir / (label + ".log");
}

// "<pid>\n<version>\n"; anything else is no registration.
std::optional<Registration> readRegistration(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link in this place count as no registration.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    // One byte over the limit tells a full file from an oversized one: 4096 bytes pass, while 4097
    // fill the buffer and are refused.
    std::string text(kMaxRegistrationSize + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxRegistrationSize) return std::nullopt;
    text.resize(used);
    // Exactly two lines.
    auto firstEnd = text.find('\n');
    // For "42\n1.0\n" the size is 7, firstEnd is 2 and the second newline is at 6, the last byte,
    // so it passes. "42\n" fails because nothing follows the first line; "42\n\n" passes with an
    // empty version.
    if (firstEnd == std::string::npos || firstEnd + 1 >= text.size() || text.back() != '\n' ||
        text.find('\n', firstEnd + 1) != text.size() - 1)
        return std::nullopt;
    Registration r;
    auto [end, ec] = std::from_chars(text.data(), text.data() + firstEnd, r.pid);
    // The whole first line must be a number that fits pid_t. Zero and negative values are refused
    // because kill() would take them for process groups.
    if (ec != std::errc() || end != text.data() + firstEnd || r.pid <= 0) return std::nullopt;
    r.version = text.substr(firstEnd + 1, text.size() - firstEnd - 2);
    return r;
}

// Alive and not yet a zombie waiting for its parent.
bool processIsRunning(pid_t pid) {
    // Signal 0 only tests for existence; EPERM means the process exists but belongs to someone
    // else.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie still answers kill(), so its state has to come from /proc. If that cannot be read,
    // the kill() result stands.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the program name in parentheses, and the name may itself contain
    // ')', so the last one counts. In "42 (a) b) Z 1" it is at 8 and the state at 10.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Removes the file only when it still names pid, so a successor's registration survives.
void removeRegistrationOf(const std::filesystem::path& path, pid_t pid) {
    auto r = readRegistration(path);
    if (r && r->pid == pid) ::unlink(path.c_str());
}

// Even a plain query through here can delete a file, namely one whose process is gone.
std::optional<Registration> liveRegistration(const std::filesystem::path& path) {
    auto r = readRegistration(path);
    if (!r) return std::nullopt;
    if (!processIsRunning(r->pid)) {
        removeRegistrationOf(path, r->pid);
        return std::nullopt;
    }
    return r;
}

// Starts the program detached from this process (its own session, no zombie left behind), its
// output going to the log file, which it keeps bounded.
bool spawnDetached(const ServiceDefinition& service, const std::filesystem::path& logFile) {
    std::filesystem::path program = service.program.is_absolute() ? service.program
                                                                   : service.contentsPath / service.program;
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), service.arguments.begin(), service.arguments.end());
    std::vector<char*> argv;
    // These pointers reach into args, which must not change until the exec. All of this is built
    // before fork(), since the child may not allocate memory.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) {
        logger().error("Cannot start %{public}s: /dev/null: %{public}s", service.label, std::strerror(errno));
        return false;
    }
    // Without a log file the program's output goes nowhere, as before.
    UniqueFd output(openLogFile(logFile.string()));
    if (output.get() < 0) {
        logger().error("Cannot write the log of %{public}s to %s: %{public}s", service.label, logFile.string(),
                       std::strerror(errno));
        // A duplicate, so that output and devNull each close a descriptor of their own.
        output = UniqueFd(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 0));
    }
    auto environment = environmentWithLogFile(logFile.string());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        logger().error("Cannot start %{public}s: %{public}s", service.label, std::strerror(errno));
        return false;
    }
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    // Above the standard descriptors, which the child replaces; matters when they were closed.
    for (UniqueFd* fd : {&devNull, &output, &reportWrite}) {
        // Otherwise the child's dup2() calls could overwrite a source before it is copied.
        // Descriptor 3 itself is fine: the report pipe goes there last, after the other two have
        // been copied.
        if (fd->get() < 3) *fd = UniqueFd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3));
        if (fd->get() < 0) {
            logger().error("Cannot start %{public}s: %{public}s", service.label, std::strerror(errno));
            return false;
        }
    }
    pid_t child = ::fork();
    if (child < 0) {
        logger().error("Cannot start %{public}s: %{public}s", service.label, std::strerror(errno));
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The middle process exits at once, so the parent's waitpid() returns quickly and the
        // program is later reaped by whoever adopts it. Not being the session leader, the program
        // also cannot pick up a controlling terminal by opening one.
        if (::fork() != 0) ::_exit(0);
        ::dup2(devNull.get(), 0);
        ::dup2(output.get(), 1);
        ::dup2(output.get(), 2);
        ::dup2(reportWrite.get(), 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        // Drops everything else inherited from the parent, whether or not it was marked
        // close-on-exec; 0 to 2 and the report pipe at 3 stay.
        closeDescriptorsFrom(4);
        ::execve(argv[0], argv.data(), envp.data());
        // Saved first, as write() may change errno.
        int error = errno;
        (void)!::write(3, &error, sizeof error);
        ::_exit(127);
    }
    // Without this the parent would hold the pipe open itself, and the read() below would never
    // see its end after a successful exec.
    reportWrite.reset();
    int status = 0;
    // Reaps the middle process, not the program.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(reportRead.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    // A full int is the errno of a failed execve().
    if (n == static_cast<ssize_t>(sizeof execError)) {
        logger().error("Cannot start %{public}s from %{public}s: %{public}s", service.label, program.string(),
                       std::strerror(execError));
        return false;
    }
    logger().info("Started %{public}s from %{public}s", service.label, program.string());
    return true;
}

}  // namespace

RuntimeDirectoryServiceManager::RuntimeDirectoryServiceManager(std::filesystem::path directory,
                                                               std::chrono::milliseconds bootoutWait,
                                                               std::chrono::milliseconds startWait)
    : directory_(std::move(directory)), bootoutWait_(bootoutWait), startWait_(startWait) {}

void RuntimeDirectoryServiceManager::addBundle(const std::filesystem::path& bundle) {
    for (const auto& service : serviceDefinitionsInBundle(bundle)) {
        if (!servicedir::isValidServiceName(service.label)) continue;
        auto path = registrationPath(directory_, service.label);
        // A running service is left alone whatever its version; replacing it takes a
        // bootoutUserService() first.
        if (liveRegistration(path)) continue;
        if (!spawnDetached(service, logFilePath(directory_, service.label))) continue;
        // A registered service is a loaded one: give the new process a moment to register,
        // so a version query right after this call finds it.
        auto deadline = std::chrono::steady_clock::now() + startWait_;
        // The wait applies to each started service in turn, so with the default 2 s three services
        // that never register hold the caller for about 6 s. Running out of time is not reported.
        while (!liveRegistration(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::string> RuntimeDirectoryServiceManager::versionForUserService(const std::string& label) {
    if (!servicedir::isValidServiceName(label)) return std::nullopt;
    auto r = liveRegistration(registrationPath(directory_, label));
    if (!r) return std::nullopt;
    return r->version;
}

int RuntimeDirectoryServiceManager::bootoutUserService(const std::string& label) {
    if (!servicedir::isValidServiceName(label)) return EINVAL;
    auto path = registrationPath(directory_, label);
    auto r = liveRegistration(path);
    if (!r) return ESRCH;
    // A pidfd pins the process, so the signal cannot reach a recycled pid.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, r->pid, 0)));
    if (pidfd.get() < 0) {
        // The process ended after the lookup, so nothing was loaded to boot out.
        if (errno == ESRCH) {
            removeRegistrationOf(path, r->pid);
            return ESRCH;
        }
        return errno;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
        // The process ended by itself after the pidfd was opened; the caller has what it wanted,
        // so this counts as success.
        if (errno == ESRCH) {
            removeRegistrationOf(path, r->pid);
            return 0;
        }
        return errno;
    }
    // A pidfd becomes readable when its process exits.
    pollfd p{pidfd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + bootoutWait_;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew on each pass, so interruptions do not lengthen the
        // wait. It is clamped to 0 because a negative timeout would make poll() wait forever.
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        // Still shutting down: the caller may retry.
        if (!processIsRunning(r->pid)) break;
        // SIGTERM has been sent by now, so a retry may find the process gone and get ESRCH.
        return EAGAIN;
    }
    // Needed when the service exited without running its ServiceRegistration destructor.
    removeRegistrationOf(path, r->pid);
    return 0;
}

Result<std::unique_ptr<ServiceRegistration>> ServiceRegistration::create(const std::filesystem::path& directory,
                                                                         const std::string& label,
                                                                         const std::string& version) {
    // A newline in the version would break the two-line format that readRegistration() insists on.
    if (!servicedir::isValidServiceName(label) || version.find('\n') != std::string::npos) return posixError(EINVAL);
    auto path = registrationPath(directory, label);
    // The text is written in full under a private name and only then linked to the real one, so
    // readers never see half a registration. The pid keeps two starting processes from sharing the
    // temporary file.
    auto temp = directory / ("." + label + ".pid." + std::to_string(::getpid()));
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return posixError(errno);
        std::string text = std::to_string(::getpid()) + "\n" + version + "\n";
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            // A short write need not set errno, hence the fallback to EIO.
            int e = errno ? errno : EIO;
            ::unlink(temp.c_str());
            return posixError(e);
        }
    }
    // link() refuses to replace, so two starting instances cannot both register.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(temp.c_str(), path.c_str()) == 0) {
            ::unlink(temp.c_str());
            return std::make_unique<ServiceRegistration>(Passkey{}, path);
        }
        // Saved because liveRegistration() and unlink() may change errno.
        int e = errno;
        if (e != EEXIST || liveRegistration(path)) {
            ::unlink(temp.c_str());
            return posixError(e);
        }
        // Left behind by a process that is gone (or unreadable): take its place.
        ::unlink(path.c_str());
    }
    ::unlink(temp.c_str());
    return posixError(EEXIST);
}

Result<std::unique_ptr<ServiceRegistration>> ServiceRegistration::createForCurrentUser(const std::string& label,
                                                                                       const std::string& version) {
    auto dir = servicedir::runtimeDirectory(ServiceScope::perUser);
    if (!dir) return dir.error();
    return create(dir.value(), label, version);
}

// The pid check also matters after a fork: a child that destroys its copy has another pid and
// leaves the parent's file in place.
ServiceRegistration::~ServiceRegistration() { removeRegistrationOf(path_, ::getpid()); }

}  // namespace tandrel
