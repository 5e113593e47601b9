// The protected storage helper: a system service that prepares the directory below the
// protected root in which each user's daemon keeps its pairing store.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "CorlithHelperService.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;

int main() {
    static const Logger log(kLogSubsystem, "corlithhelper");
    auto queue = SerialQueue::create("com.quorvel.dt.TandrelCorlithHelper.main");
    // Tests point the helper at a root of their own.
    const char* root = std::getenv("TANDREL_CORLITH_ROOT");
    auto service = CorlithHelperService::create(queue, root && *root ? root : CorlithHelperService::kProtectedRoot);
    if (!service) {
        log.error("Failed to start corlith helper service with error: %s", service.error().description());
        return 1;
    }
    queue->sync([&] { service.value()->start(); });
    // No idle exit: the helper serves until the system ends it.
    while (true) ::pause();
}
