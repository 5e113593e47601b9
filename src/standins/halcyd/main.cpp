// The remote-device daemon: a root service that makes a device's remote services reachable
// through a tunnel interface and reports each such device to remote service discovery.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HalcydService.hpp"
#include "platform/ConnectionLimits.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace tandrel::halcyd;

namespace {

const char* kUsage = R"(usage: halcyd [options]
  --allow-user USER       a user (name or uid) besides root that may add client devices; repeatable
  --allow-group GROUP     members of this group (name or gid) may too; repeatable
  --ping-timeout-ms N     how long a heartbeat waits for the device (default 5000)
  --connect-timeout-ms N  how long reaching a device's service port may take (default 10000)
  --reconnect-ms N        pause before reaching a lost device again (default 1000)
  --idle-timeout-ms N     close a client that owns nothing and has sent nothing this long (default 5000)
  --exit-with-parent      stop when the process that started it ends (tests)
Prints READY once it accepts requests.
)";

// The exit status is 2 even with an empty problem, so --help also ends with 2. Since it never
// returns, callers such as milliseconds() go on as if their check had passed.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "halcyd: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Takes a plain decimal number from 1 to 3600000 (one hour) and nothing around it: "250" gives 250
// ms, while "", "0", "-1", "5s" and "3600001" end the process through usage().
std::chrono::milliseconds milliseconds(const std::string& option, const std::string& text) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 3600000)
        usage("bad " + option);
    return std::chrono::milliseconds(v);
}

}  // namespace

int main(int argc, char** argv) {
    static const Logger log(kLogSubsystem, "halcyd");
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the queue and the service exist, because new threads inherit this mask.
    // Otherwise a stop signal could reach another thread and end the process by its default action
    // instead of waiting for the sigwait() below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    AccessPolicy policy;
    ClientDeviceTimeouts timeouts;
    auto idleTimeout = HalcydService::kIdleTimeout;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help") usage("");
        if (option == "--exit-with-parent") {
            // The signal is sent only if the parent ends after this call. A parent that had
            // already ended leaves the process adopted, typically by pid 1, so that case is
            // checked afterwards.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() == 1) return 1;
            continue;
        }
        // The options handled below each need a value, so an unknown option in last place ends up
        // here too; hence the double wording.
        if (i + 1 >= argc) usage("unknown option or missing value: " + option);
        std::string value = argv[++i];
        if (option == "--allow-user") {
            auto uid = AccessPolicy::resolveUser(value);
            // Unlike a missing group, a missing user keeps the daemon from starting.
            if (!uid) usage("no user " + value);
            policy.allowUid(*uid);
        } else if (option == "--allow-group") {
            // A group that does not exist (yet) leaves access to root alone.
            if (auto gid = AccessPolicy::resolveGroup(value)) policy.allowGid(*gid);
            else log.error("No group %{public}s: its members cannot use halcyd", value);
        } else if (option == "--ping-timeout-ms") {
            timeouts.ping = milliseconds(option, value);
        } else if (option == "--connect-timeout-ms") {
            timeouts.connect = milliseconds(option, value);
        } else if (option == "--reconnect-ms") {
            timeouts.reconnect = milliseconds(option, value);
        } else if (option == "--idle-timeout-ms") {
            idleTimeout = milliseconds(option, value);
        } else {
            usage("unknown option " + option);
        }
    }

    raiseOpenFileLimit(log);
    auto queue = SerialQueue::create("com.quorvel.halcyd.main");
    auto service = HalcydService::create(std::move(policy), timeouts, queue, idleTimeout);
    if (!service) {
        std::fprintf(stderr, "halcyd: %s\n", service.error().description().c_str());
        return 1;
    }
    // The service's state belongs to the queue, so it is started there. sync() waits, so READY is
    // printed only once start() has returned.
    queue->sync([&] { service.value()->start(); });
    std::printf("READY\n");
    // Output to a pipe is buffered, and without the flush a process waiting for READY would not
    // see it.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // Unlinks the socket file; the peers see their connections close.
    queue->sync([&] { service.value().reset(); });
    // Ends at once without running static destructors, which could otherwise pull objects away
    // from threads still at work.
    std::_Exit(0);
}
