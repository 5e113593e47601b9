#pragma once

// Reading one line of input with a deadline; nothing of the library's, so that client programs
// on its public interface alone can use it too.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace tandrel::sim {

// One line from fd (a FIFO, a file or a terminal), at most 64 characters kept, waiting at
// most `timeout`; nothing at the end of input or after the deadline.
inline std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        if (line.size() < 64) line.push_back(c);
    }
}

}  // namespace tandrel::sim
