/*
 * Connects a client's pairing request with the control channel that carries it out: the PIN goes
 * in, outcomes come back as events or as the final reply, and a cancel is given a time limit. The
 * closures built here outlive the calls that make them, so they hold the device or channel weakly
 * and share a reply slot that is emptied on first use. That slot is what keeps a late outcome or a
 * second answer from reaching the client twice.
 */
#include "daemon/PairingRelay.hpp"

#include <chrono>

#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

constexpr std::chrono::seconds kCancelAnswerDeadline{10};

}  // namespace

// A throttled challenge reads "challenge(lastAttemptIncorrect: true, throttleSeconds: 30)".
// Whatever is not a failure, challenge or success falls through to "awaitingUserConsent", so a new
// kind of outcome needs its own branch.
std::string describe(const clientmessages::PairingOutcome& outcome) {
    using O = clientmessages::PairingOutcome;
    if (auto f = outcome.as<O::failure>()) return "failure(" + f->error.description() + ")";
    if (auto c = outcome.as<O::challenge>()) {
        std::string text = std::string("challenge(lastAttemptIncorrect: ") + (c->lastAttemptIncorrect ? "true" : "false");
        if (c->throttleSeconds) text += ", throttleSeconds: " + std::to_string(*c->throttleSeconds);
        return text + ")";
    }
    if (outcome.as<O::success>()) return "success";
    return "awaitingUserConsent";
}

Error notBeingPaired() {
    return describedAs(TandrelError::invalidOperation(), "The device is not currently being paired.");
}

Result<void> enterPairingPin(ControlChannelConnection& connection, const std::string& pin) {
    try {
        // An empty result says only that the attempt was accepted without an Error being thrown,
        // not that the PIN was right. Exceptions of other types pass through to the caller.
        connection.attempt(pin);
    } catch (const Error& e) {
        return e;
    }
    return {};
}

void cancelPairSetupWithinDeadline(const DiscoveredDeviceBase& device, const std::shared_ptr<ControlChannelConnection>& connection,
                                   std::function<bool()> stillCurrent, std::function<void(std::optional<Error>)> completion) {
    std::weak_ptr<ControlChannelConnection> weak = connection;
    auto closed = std::make_shared<bool>(false);
    // Whichever comes first, the device's answer or the deadline, answers the cancel.
    auto pending = std::make_shared<std::function<void(std::optional<Error>)>>(std::move(completion));
    auto answer = [pending, stillCurrent](const std::optional<Error>& error) {
        // The slot is emptied before the reply runs, so a second answer finds nothing to call. An
        // error is passed on only while the pairing is still current; otherwise the attempt has
        // ended and the cancel counts as done.
        if (auto reply = std::exchange(*pending, nullptr)) reply(stillCurrent() ? error : std::nullopt);
    };
    // unanswered: the device let the cancel go unanswered. Its answer may yet come and would
    // then cancel whatever pairing runs on the channel by then: unless another client's has
    // begun there, the channel goes though the cancelled pairing has ended.
    auto close = [weak, id = device.id(), stillCurrent, closed](const Error& why, bool unanswered) {
        auto channel = weak.lock();
        if (!channel) return;
        const bool pairingThere = channel->state().pairSetupHandler() ||
                                  channel->state().is<ControlChannelConnectionState::preparingPairingSession>();
        // While the pairing is still current the channel is closed in either case. Once it is not,
        // a refusal leaves the channel alone, and silence closes it only if no other pairing is
        // being prepared or running there.
        if (!stillCurrent() && (!unanswered || pairingThere)) return;
        daemonLog().info("%{public}s: The device did not cancel the pairing; closing channel %{public}s", id, channel->id());
        // Closing answers the pending cancel, which must then read as done.
        *closed = true;
        channel->invalidateWithInternalError(why);
    };
    auto deadline = connection->queue()->after(kCancelAnswerDeadline, [close, answer] {
        const auto why = describedAs(TandrelError::pairingFailed(), "The device did not answer the cancel of a pairing in time.");
        // Closing goes first: if it delivers the cancel's answer straight away, the completion
        // gets no error and the next line finds the slot empty. If the channel is already gone,
        // closing does nothing and the next line gives the answer.
        close(why, true);
        answer(why);
    });
    connection->cancelPairSetup([close, deadline, closed, answer](std::optional<Error> error) {
        deadline->cancel();
        // The flag is tested so that an error caused by our own closing does not close the channel
        // again. After a refusal that does close it, the flag is set and the line below reports no
        // error.
        if (error && !*closed) close(*error, false);
        answer(*closed ? std::nullopt : error);
    });
}

void cancelPairingOfDisconnectedPeer(const DiscoveredDeviceBase& device, const std::shared_ptr<ControlChannelConnection>& connection,
                                     const WispConnection& peer, std::function<bool()> stillTheirs) {
    daemonLog().info("%{public}s: Cancelling the pairing of disconnected peer %s", device.id(), peer.description());
    // The completion is empty because the client that would have read it is gone; a refusal or
    // silence still closes the channel as described above.
    cancelPairSetupWithinDeadline(device, connection, std::move(stillTheirs), [](std::optional<Error>) {});
}

std::function<void(const clientmessages::PairingOutcome&)> makePairingRelay(
    const std::shared_ptr<DiscoveredDeviceBase>& device, std::string channelDescription, DiscoveredDeviceBase::Peer peer,
    DiscoveredDeviceBase::Completion<DeviceInfo> reply) {
    using O = clientmessages::PairingOutcome;
    std::weak_ptr<DiscoveredDeviceBase> weak = device;
    auto pending = std::make_shared<DiscoveredDeviceBase::Completion<DeviceInfo>>(std::move(reply));
    return [weak, channelDescription = std::move(channelDescription), peer = std::move(peer), pending](const O& outcome) {
        auto self = weak.lock();
        // An empty slot means the end has been reported already. Challenges and consent notices
        // leave it filled, so several may pass, for instance after wrong PINs, before the final
        // reply.
        if (!self || !*pending) return;
        daemonLog().info("%{public}s: Received pairing outcome %{public}s from channel %{public}s", self->id(),
                         describe(outcome), channelDescription);
        if (auto c = outcome.as<O::challenge>()) {
            send(*peer, ServiceEvent(ServiceEvent::pairingChallenge{PairingChallengeEvent{c->lastAttemptIncorrect, c->throttleSeconds}}));
            return;
        }
        if (outcome.as<O::awaitingUserConsent>()) {
            send(*peer, ServiceEvent(ServiceEvent::awaitingUserConsent{}));
            return;
        }
        // Emptied before answering, so an outcome reported from within the reply is dropped by the
        // check at the top. What is not a failure by now is a success, and the device info is
        // built at this moment rather than when the pairing was requested.
        auto answer = std::exchange(*pending, nullptr);
        if (auto f = outcome.as<O::failure>()) answer(f->error);
        else answer(self->makeDeviceInfo());
    };
}

}  // namespace tandrel
