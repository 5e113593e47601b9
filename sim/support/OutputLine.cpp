#include "OutputLine.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/coding/Text.hpp"

namespace tandrel::sim {

void say(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    std::fputs((printableLine(line) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string printableLine(std::string_view text) { return printableText(text); }

std::string outcomeText(const PairingOutcome& outcome) {
    if (auto f = outcome.as<PairingOutcome::failure>()) return "failure " + f->_0.description();
    if (auto c = outcome.as<PairingOutcome::challenge>()) {
        return std::string("challenge") + (c->lastAttemptIncorrect ? " lastAttemptIncorrect" : "") +
               (c->throttleSeconds ? " throttle=" + std::to_string(*c->throttleSeconds) : "");
    }
    if (outcome.as<PairingOutcome::success>()) return "success";
    return "awaitingUserConsent";
}

std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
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
