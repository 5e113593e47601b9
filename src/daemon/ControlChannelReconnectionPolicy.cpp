/*
 * Turns the state of an invalidated control channel into a decision: stop, give up or reconnect,
 * with the attempts that remain and the lines to log. Missing preconditions end it early with the
 * default outcome, stop. After that an updated endpoint is looked at first, then the invalidation
 * reason, and each branch settles its budget through reconnectWhen. Logging is left to the caller,
 * which receives the lines in order.
 */
#include "daemon/ControlChannelReconnectionPolicy.hpp"

#include "platform/log/Logger.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"

namespace tandrel {

namespace {

using Reason = ControlChannelConnectionInvalidationReason;
using Decision = ControlChannelReconnectionPolicy::Decision;
using Level = ControlChannelReconnectionPolicy::LogLine::Level;

void add(Decision& d, Level level, std::string text) { d.log.push_back({level, std::move(text)}); }

// The remaining count is stored even when reconnecting is refused, because the closing log line of
// decide() prints it.
Decision& reconnectWhen(Decision& d, bool allowed, std::int64_t remaining) {
    d.remaining = remaining;
    d.outcome = allowed ? Decision::Outcome::reconnect : Decision::Outcome::giveUp;
    return d;
}

}  // namespace

ControlChannelReconnectionPolicy::Decision ControlChannelReconnectionPolicy::decide(const Input& in) {
    Decision d;
    const auto& id = in.connectionId;
    const auto budget = in.maxReconnectionAttempts;
    // This and the next two checks return with outcome stop and remaining 0, and so without the
    // closing line about the maximum.
    if (!in.invalidationReason) {
        add(d, Level::error, "Control channel " + id + " was invalidated but invalidation reason is nil");
        return d;
    }
    if (!in.hasEndpoint) {
        add(d, Level::info, "Not attempting to reconnect to invalidated control channel " + id + " as endpoint is nil");
        return d;
    }
    if (!in.endpointIsValid) {
        add(d, Level::info,
            "Not attempting to reconnect to invalidated control channel " + id + " as endpoint is no longer valid");
        return d;
    }
    const auto& reason = *in.invalidationReason;
    // Tested before the reason, so a new endpoint decides alone: even after a failed pair-verify
    // the pairing is kept and one attempt is spent.
    if (in.endpointHasBeenUpdatedSinceInitialization) {
        add(d, Level::info, "Will attempt to reconnect to device as endpoint has been updated since transport " + id +
                                " was created");
        // A budget of 3 leaves 2 and reconnects; a budget of 1 leaves 0 and gives up.
        reconnectWhen(d, budget - 1 > 0, budget - 1);
    } else if (auto internal = reason.as<Reason::internalError>()) {
        // The domain is compared along with the code, since the same number can mean something
        // else in another domain.
        const bool unsupportedWireProtocol =
            internal->_0.domain() == ControlChannelConnectionError::errorDomain &&
            internal->_0.code() == static_cast<std::int64_t>(ControlChannelConnectionError::Code::unsupportedWireProtocol);
        if (unsupportedWireProtocol)
            add(d, Level::info, "Not attempting to reconnect to invalidated control channel " + id +
                                    " as peer has unsupported wire protocol version");
        // Long-lived: strictly more than the threshold.
        const bool longLived = in.startedAt + in.lifetimeReconnectionThreshold < in.now;
        std::int64_t remaining;
        // Both conditions are needed. With the 5-second threshold, a channel that lived 6 seconds
        // but never completed setup still costs an attempt, 3 becoming 2, while one that completed
        // it gets the default budget back.
        if (in.connectionSetupDidComplete && longLived) {
            add(d, Level::info,
                "Resetting remaining reconnection attempt count for invalidated control channel as it was long-lived and "
                "completed setup");
            remaining = in.defaultMaxReconnectionAttempts;
        } else {
            // Rendered as the logger renders its Booleans.
            add(d, Level::info,
                renderLogMessage("Decrementing max reconnect attempt count for %{public}s. (completed-setup=%{bool}d, "
                                 "long-lived=%{bool}d",
                                 {LogArg(id), LogArg(int(in.connectionSetupDidComplete)), LogArg(int(longLived))}, false));
            remaining = budget - 1;
        }
        // An unsupported wire protocol gives up whatever the budget, as another attempt would meet
        // the same peer version.
        reconnectWhen(d, !unsupportedWireProtocol && remaining >= 1, remaining);
    } else if (reason.as<Reason::peerUnpaired>()) {
        // The peer's unpairing is not a connection failure, so the budget starts afresh. Unknown
        // pair-setup support counts as no.
        reconnectWhen(d, in.peerDeviceSupportsPairSetup.value_or(false), in.defaultMaxReconnectionAttempts);
    } else if (reason.as<Reason::pairVerifyFailedUnexpectedly>()) {
        add(d, Level::error, "Control channel " + id + " invalidated because PairVerify with known device failed");
        // Set whether or not an attempt is left: with a budget of 1 the outcome is giveUp and the
        // pairing is still marked for removal.
        d.removePairing = true;
        reconnectWhen(d, budget - 1 > 0, budget - 1);
    } else if (reason.as<Reason::devicePaired>()) {
        reconnectWhen(d, in.peerDeviceSupportsTunnelConnections, in.defaultMaxReconnectionAttempts);
    } else if (reason.as<Reason::serviceShutdown>()) {
        // The budget is passed unchanged, for the log line alone.
        reconnectWhen(d, false, budget);
    } else {
        add(d, Level::error, "Unknown invalidation reason: " + reason.description());
        // Returns with outcome stop, not giveUp, so the closing line is left out.
        return d;
    }
    if (d.outcome == Decision::Outcome::giveUp)
        add(d, Level::info, "Not attempting to reconnect invalidated control channel " + id +
                                ", maximum reattempt number is: " + std::to_string(d.remaining));
    return d;
}

}  // namespace tandrel
