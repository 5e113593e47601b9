#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controlchannel/ControlChannelConnectionState.hpp"

namespace tandrel {

// Whether a dead control channel is replaced on the same endpoint, and with what budget.
// Pure: everything it looks at comes in the input, the clock included.
struct ControlChannelReconnectionPolicy {
    struct Input {
        std::string connectionId;
        std::optional<ControlChannelConnectionInvalidationReason> invalidationReason;
        bool hasEndpoint = false;
        bool endpointIsValid = false;
        bool endpointHasBeenUpdatedSinceInitialization = false;
        bool connectionSetupDidComplete = false;
        std::chrono::steady_clock::time_point startedAt;
        std::chrono::steady_clock::time_point now;
        std::chrono::seconds lifetimeReconnectionThreshold{5};
        std::int64_t maxReconnectionAttempts = 3;
        std::int64_t defaultMaxReconnectionAttempts = 3;
        std::optional<bool> peerDeviceSupportsPairSetup;
        bool peerDeviceSupportsTunnelConnections = false;
    };

    struct LogLine {
        enum class Level { info, defaultLevel, error };
        Level level;
        std::string text;
    };

    struct Decision {
        enum class Outcome { stop, giveUp, reconnect };
        Outcome outcome = Outcome::stop;
        std::int64_t remaining = 0;
        // The stored pairing of the device is to be removed first.
        bool removePairing = false;
        std::vector<LogLine> log;
    };

    static Decision decide(const Input& input);
};

}  // namespace tandrel
