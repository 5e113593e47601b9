// A stand-in per-user service for tests: registers itself in a runtime folder with a
// version and runs until SIGTERM (or, with --ignore-term, until killed).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <runtime-folder> <label> <version> [--ignore-term]\n", argv[0]);
        return 2;
    }
    bool ignoreTerm = argc > 4 && std::strcmp(argv[4], "--ignore-term") == 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    auto registration = tandrel::ServiceRegistration::create(argv[1], argv[2], argv[3]);
    if (!registration) {
        std::fprintf(stderr, "cannot register: %s\n", registration.error().description().c_str());
        return 1;
    }
    for (;;) {
        int signal = 0;
        sigwait(&set, &signal);
        if (!ignoreTerm) break;
    }
    return 0;
}
