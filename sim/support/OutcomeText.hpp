#pragma once

#include <string>

#include "controlchannel/PairingOutcome.hpp"

namespace tandrel::sim {

// An outcome in one output line: "success", "failure <description>",
// "challenge lastAttemptIncorrect throttle=5", "awaitingUserConsent".
std::string outcomeText(const PairingOutcome& outcome);

}  // namespace tandrel::sim
