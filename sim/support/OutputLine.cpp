/*
 * Writes events and pairing outcomes as single lines on stdout. One mutex covers the write and the
 * flush, so lines from different threads do not mix.
 */
#include "OutputLine.hpp"

#include <cstdio>
#include <mutex>

#include "platform/coding/Text.hpp"

namespace tandrel::sim {

void say(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    // The newline is added after the text is made printable; added before, it would be replaced
    // like any other control character.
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

}  // namespace tandrel::sim
