// The protected storage helper: a system service that prepares the directory below the
// protected root in which each user's daemon keeps its pairing store.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "CorlithHelperService.hpp"
#include "platform/ConnectionLimits.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;

int main() {
    static const Logger log(kLogSubsystem, "corlithhelper");
    raiseOpenFileLimit(log);
    auto queue = SerialQueue::create("com.quorvel.dt.TandrelCorlithHelper.main");
    // Tests point the helper at a root of their own.
    const char* root = std::getenv("TANDREL_CORLITH_ROOT");
    // Tests shorten the wait before an idle client is closed.
    auto idleTimeout = CorlithHelperService::kIdleTimeout;
    if (const char* idle = std::getenv("TANDREL_CORLITH_HELPER_IDLE_MS"); idle && *idle) {
        idleTimeout = std::chrono::milliseconds(std::clamp<long long>(std::atoll(idle), 10, 60000));
    }
    auto service =
        CorlithHelperService::create(queue, root && *root ? root : CorlithHelperService::kProtectedRoot, idleTimeout);
    if (!service) {
        log.error("Failed to start corlith helper service with error: %s", service.error().description());
        return 1;
    }
    queue->sync([&] { service.value()->start(); });
    // No idle exit: the helper serves until the system ends it.
    while (true) ::pause();
}
