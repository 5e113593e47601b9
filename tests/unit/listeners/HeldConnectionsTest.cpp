#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "HeldConnections.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"

// The holders tests start as other uids end with the test, even one killed with SIGKILL, and not
// only when its sweeper gets to them: a service's next test must not meet them.

using namespace tandrel;

namespace {

// Stands for a killed test: holders of two kinds, their pids sent on `pids`, then it waits.
[[noreturn]] void startHoldersAndWait(const std::string& path, int pids) {
    int report[2];
    if (::pipe(report) != 0) ::_exit(1);
    const pid_t holder = test::holdConnections(path, 2, report[1], 60001);
    int held = 0;
    if (::read(report[0], &held, sizeof held) != sizeof held || held != 2) ::_exit(2);
    test::ConnectionFlood flood(path, 60002, 2);
    while (!flood.inPlace()) ::usleep(1000);
    const pid_t both[2] = {holder, flood.pid()};
    (void)!::write(pids, both, sizeof both);
    for (;;) ::pause();
}

TEST(HeldConnections, HoldersOfAnotherUidEndWithAKilledTest) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root: the holders take other uids";
    const auto dir = test::makeTempDirectory("tandrel-held");
    ::chmod(dir.c_str(), 0755);
    const std::string path = (dir / "service").string();
    UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::listen(listening.get(), 64), 0);

    int pids[2];
    ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
    UniqueFd pidsIn(pids[0]), pidsOut(pids[1]);
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) startHoldersAndWait(path, pidsOut.get());
    pidsOut.reset();
    pid_t holders[2] = {};
    ASSERT_EQ(::read(pidsIn.get(), holders, sizeof holders), static_cast<ssize_t>(sizeof holders));
    // Held while they surely run: the kill below cannot have ended them yet.
    UniqueFd ends[2] = {UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, holders[0], 0))),
                        UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, holders[1], 0)))};
    ASSERT_TRUE(ends[0] && ends[1]);

    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    for (int i = 0; i < 2; ++i) {
        pollfd ended{ends[i].get(), POLLIN, 0};
        // The bound only stops a hang: without their own end they would wait for the sweep.
        EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "holder " << holders[i] << " outlived the killed test";
        // Orphans come to the test program, which reaps them.
        ::waitpid(holders[i], nullptr, WNOHANG);
    }
    std::cerr << "holders ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
              << " ms after the kill\n";
    std::filesystem::remove_all(dir);
}

}  // namespace
