#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "LineInput.hpp"
#include "controlchannel/PairingOutcome.hpp"

namespace tandrel::sim {

// The tooling reports one event per output line, and tests parse those lines; text that comes
// from a peer (a host name, an error's description) must not be able to start a line of its
// own. Control characters become '?'.
std::string printableLine(std::string_view text);
// One line per event on stdout, made printable and flushed at once: what tests and the demo follow.
void say(const std::string& line);

// An outcome in one output line: "success", "failure <description>",
// "challenge lastAttemptIncorrect throttle=5", "awaitingUserConsent".
std::string outcomeText(const PairingOutcome& outcome);


}  // namespace tandrel::sim
