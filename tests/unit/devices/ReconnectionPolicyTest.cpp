/*
 * Runs the reconnection policy over a table of dead-channel situations and checks what it decides,
 * how many attempts it leaves, whether it drops the pairing and what it logs. Each row becomes a
 * fresh policy input, with the channel's age given by two fixed time points, so nothing sleeps and
 * no row depends on another. The log is part of the contract here: rows match fragments of its
 * text, and giving up must be announced by one particular phrase.
 */
#include <gtest/gtest.h>

#include "daemon/ControlChannelReconnectionPolicy.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"

// The replacement decision for dead control channels, driven by an injected clock.

using namespace tandrel;
using namespace std::chrono_literals;
using Policy = ControlChannelReconnectionPolicy;
using Reason = ControlChannelConnectionInvalidationReason;
using Outcome = Policy::Decision::Outcome;

namespace {

// Only the distance from this point matters: a row that lived 5001ms gets a "now" of 1005.001s on
// the clock.
const auto kStart = std::chrono::steady_clock::time_point(1000s);

Reason internal(ControlChannelConnectionError::Code code = ControlChannelConnectionError::Code::transportError) {
    return Reason::internalError{ControlChannelConnectionError(code)};
}

// Matches a case-sensitive fragment within a single log line; a phrase split over two lines is not
// found, and an empty log gives false.
bool logged(const Policy::Decision& d, const std::string& part) {
    for (const auto& line : d.log)
        if (line.text.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ReconnectionPolicyTest, Table) {
    // Rows fill this aggregate by position, so a field inserted in the middle shifts the values
    // after it, and two swapped neighbouring bools still compile.
    struct Row {
        const char* name;
        std::optional<Reason> reason;
        bool endpoint = true, valid = true, updated = false, setupDone = true;
        std::chrono::milliseconds lived = 1s;
        std::int64_t budget = 3;
        // Three-valued: an unpaired peer is reconnected when this is true, but given up on when it
        // is empty.
        std::optional<bool> pairSetup;
        bool tunnels = false;
        Outcome outcome;
        // Not compared for rows that stop; the 0 written there is a filler.
        std::int64_t remaining;
        bool removesPairing = false;
        // Null skips the fragment check for the row.
        const char* line = nullptr;
    };
    // An updated endpoint outranks the reason: shutdown and an unsupported wire protocol reconnect
    // with one and give up without. It still costs an attempt, so a budget of 3 leaves 2, and a
    // budget of 1 leaves 0 and gives up. A long-lived channel that finished setup goes from 1 back
    // to 3 instead.
    const Row rows[] = {
        {"no reason", std::nullopt, true, true, false, true, 1s, 3, {}, false, Outcome::stop, 0, false,
         "invalidation reason is nil"},
        {"no endpoint", internal(), false, false, false, true, 1s, 3, {}, false, Outcome::stop, 0, false, "endpoint is nil"},
        {"endpoint gone", internal(), true, false, false, true, 1s, 3, {}, false, Outcome::stop, 0, false,
         "endpoint is no longer valid"},
        {"updated endpoint, shutdown", Reason::serviceShutdown{}, true, true, true, true, 1s, 3, {}, false, Outcome::reconnect, 2,
         false, "endpoint has been updated"},
        {"updated endpoint, pair-verify failure keeps the pairing", Reason::pairVerifyFailedUnexpectedly{}, true, true, true,
         true, 1s, 3, {}, false, Outcome::reconnect, 2},
        {"updated endpoint, unsupported wire protocol", internal(ControlChannelConnectionError::Code::unsupportedWireProtocol),
         true, true, true, true, 1s, 3, {}, false, Outcome::reconnect, 2},
        {"updated endpoint, last unit", Reason::serviceShutdown{}, true, true, true, true, 1s, 1, {}, false, Outcome::giveUp, 0},
        {"young death", internal(), true, true, false, true, 1s, 3, {}, false, Outcome::reconnect, 2, false,
         "completed-setup=true, long-lived=false"},
        {"young death with budget 1", internal(), true, true, false, true, 1s, 1, {}, false, Outcome::giveUp, 0, false,
         "maximum reattempt number is: 0"},
        {"exactly the threshold is not long-lived", internal(), true, true, false, true, 5s, 1, {}, false, Outcome::giveUp, 0},
        {"just past the threshold restores the budget", internal(), true, true, false, true, 5001ms, 1, {}, false,
         Outcome::reconnect, 3, false, "Resetting remaining reconnection attempt count"},
        {"long-lived without setup is decremented", internal(), true, true, false, false, 60s, 2, {}, false, Outcome::reconnect, 1,
         false, "completed-setup=false, long-lived=true"},
        {"unsupported wire protocol never reconnects", internal(ControlChannelConnectionError::Code::unsupportedWireProtocol),
         true, true, false, true, 60s, 3, {}, false, Outcome::giveUp, 3, false, "unsupported wire protocol version"},
        {"peer unpaired, pair setup allowed", Reason::peerUnpaired{}, true, true, false, true, 1s, 1, true, false,
         Outcome::reconnect, 3},
        {"peer unpaired, pair setup unknown", Reason::peerUnpaired{}, true, true, false, true, 1s, 1, {}, false, Outcome::giveUp, 3},
        {"pair-verify failure", Reason::pairVerifyFailedUnexpectedly{}, true, true, false, true, 1s, 3, {}, false,
         Outcome::reconnect, 2, true, "PairVerify with known device failed"},
        {"device paired, tunnels allowed", Reason::devicePaired{}, true, true, false, true, 1s, 1, {}, true, Outcome::reconnect, 3},
        {"device paired, no tunnels", Reason::devicePaired{}, true, true, false, true, 1s, 1, {}, false, Outcome::giveUp, 3},
        {"shutdown", Reason::serviceShutdown{}, true, true, false, true, 1s, 3, {}, false, Outcome::giveUp, 3, false,
         "maximum reattempt number is: 3"},
        {"task completed", Reason::onDemandTaskCompleted{}, true, true, false, true, 1s, 3, {}, false, Outcome::stop, 0, false,
         "Unknown invalidation reason: "},
    };
    for (const auto& row : rows) {
        // The checks below don't abort the test, so every row runs and a failure carries its row's
        // name.
        SCOPED_TRACE(row.name);
        Policy::Input in;
        // This id is repeated in the give-up phrase checked at the end of the loop; change both
        // together.
        in.connectionId = "tcp-7";
        in.invalidationReason = row.reason;
        in.hasEndpoint = row.endpoint;
        in.endpointIsValid = row.valid;
        in.endpointHasBeenUpdatedSinceInitialization = row.updated;
        in.connectionSetupDidComplete = row.setupDone;
        in.startedAt = kStart;
        in.now = kStart + row.lived;
        // The limit is exclusive: living exactly 5s counts as short, 5001ms as long.
        in.lifetimeReconnectionThreshold = 5s;
        in.maxReconnectionAttempts = row.budget;
        in.peerDeviceSupportsPairSetup = row.pairSetup;
        in.peerDeviceSupportsTunnelConnections = row.tunnels;
        auto d = Policy::decide(in);
        EXPECT_EQ(d.outcome, row.outcome);
        if (row.outcome != Outcome::stop) {
            EXPECT_EQ(d.remaining, row.remaining);
        }
        EXPECT_EQ(d.removePairing, row.removesPairing);
        if (row.line) {
            EXPECT_TRUE(logged(d, row.line)) << row.line;
        }
        // Checked in both directions: a row that gives up must log this phrase, and one that stops
        // or reconnects must not.
        EXPECT_EQ(logged(d, "Not attempting to reconnect invalidated control channel tcp-7, maximum reattempt number"),
                  row.outcome == Outcome::giveUp);
    }
}
