#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace tandrel::test {

// A child process (of `uid`, when given) that connects `count` times to the seqpacket socket at
// `path`, writes how many connections it holds to `report`, and keeps them, sending nothing,
// until killed. Only system calls after fork.
inline pid_t holdConnections(const std::string& path, int count, int report, std::optional<uid_t> uid = std::nullopt) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) ::_exit(10);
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

}  // namespace tandrel::test
