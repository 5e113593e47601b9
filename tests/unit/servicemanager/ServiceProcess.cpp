// A stand-in per-user service for tests: registers itself in a runtime folder with a
// version and runs until SIGTERM (or, with --ignore-term, until killed). With --log <n> it
// first writes a line to standard error and n log lines of about a kilobyte each, the last
// one "line <n> done".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/log/Logger.hpp"
#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <runtime-folder> <label> <version> [--ignore-term]\n", argv[0]);
        return 2;
    }
    bool ignoreTerm = argc > 4 && std::strcmp(argv[4], "--ignore-term") == 0;
    if (argc > 5 && std::strcmp(argv[4], "--log") == 0) {
        ::setenv("TANDREL_LOG_STDERR", "1", 1);
        std::fprintf(stderr, "written to standard error\n");
        std::fflush(stderr);
        const tandrel::Logger log(tandrel::kLogSubsystem, "testservice");
        const std::string filler(1000, 'x');
        const int lines = std::atoi(argv[5]);
        for (int i = 1; i < lines; ++i) log.log("line %d %{public}s", i, filler);
        log.log("line %d done", lines);
    }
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
