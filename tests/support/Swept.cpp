// Runs a test that is a script so that nothing it starts or makes outlives it, however it ends
// (killed at ctest's time limit included): the command runs in a cgroup of its own (as root),
// with TMPDIR a folder of its own, and the sweeper ends what is left in the cgroup and removes
// the folder once the command or this program is gone. The command may name more for the sweep
// in the file TANDREL_SWEEP_RECORD names, one line each ("netns NAME", "dir PATH").
//   tandrel-swept COMMAND ARG...
// Exits with the command's status (128 + the signal that ended it).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sweep.hpp"
#include "TestSupport.hpp"

namespace {
volatile pid_t commandPid = -1;
void passOn(int signal) {
    if (commandPid > 0) ::kill(commandPid, signal);
}
}  // namespace

int main(int argc, char** argv) {
    using namespace tandrel::test;
    if (argc < 2) {
        std::fprintf(stderr, "usage: tandrel-swept COMMAND ARG...\n");
        return 2;
    }
    Sweep sweep;
    if (!sweep.start()) std::fprintf(stderr, "tandrel-swept: no sweeper: what the command leaves stays\n");
    const auto folder = makeTempDirectory("tandrel-tests");
    // Tests that drop privileges below it need to pass through.
    ::chmod(folder.c_str(), 0755);
    const std::string record = (folder / "sweep-record").string();
    sweep.add("record", record);
    const std::string group = isRoot() ? sweep.makeCgroup("tandrel-swept-" + std::to_string(::getpid())) : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::setenv("TANDREL_SWEEP_RECORD", record.c_str(), 1);

    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("tandrel-swept: fork");
        return 2;
    }
    if (child == 0) {
        if (!group.empty() && !Sweep::enterCgroup(group))
            std::fprintf(stderr, "tandrel-swept: cannot enter %s: what double forks may stay\n", group.c_str());
        // Ends with this program even before the sweeper gets to it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(127);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "tandrel-swept: %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    // A stop goes to the command, whose own cleanup then runs; an interrupt from a terminal
    // reaches it by itself.
    commandPid = child;
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, passOn);
    ::signal(SIGHUP, passOn);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sweep.finish();
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
