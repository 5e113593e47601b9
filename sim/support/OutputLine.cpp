#include "OutputLine.hpp"

#include "platform/coding/Text.hpp"

namespace tandrel::sim {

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
