/*
 * Carries a device from a client's request for a tunnel to an answered usage assertion, and back
 * down when the last user goes. A request either joins the current state, or starts the chain of
 * optional unlock key, tunnel, halcyd backend and browse for the remote device; pending
 * assertions, channels and the bring-up deadline are handed from state to state. Replies, timers
 * and events come back on the device's queue and are checked against the current state, and mostly
 * against the attempt, manager, connection or timer they belong to, so stale ones are dropped.
 * Failures fall back to available, or to unavailable without channels, and the waiting assertions
 * are then failed or retried once over TCP. State must be copied before setState, which replaces
 * the value that pointers from as() look into.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"
#include "platform/remotediscovery/HalcydRemoteServiceDiscovery.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/TunnelEndpoint.hpp"

namespace tandrel {

namespace {

// A function-local static is built on the first call, so the logger does not depend on the
// initialization order of other globals.
const Logger& defaultLog() {
    static const Logger l(kLogSubsystem, "default");
    return l;
}

using AssertionPtr = DiscoveredDevice::AssertionPtr;
using State = DiscoveredDevice::State;

// Covers one attempt from establishTunnel until the remote device is found: the same timer is
// handed through the three bring-up states. A retry over TCP is a new attempt with a full 90
// seconds of its own.
constexpr auto kTunnelBringupDeadline = std::chrono::seconds(90);
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
constexpr const char* kTunnelAddressInvariant = "tunnelDeviceAddress must be non-nil after tunnel is connected";

// The one stop of the device object whose text carries no "BUG" prefix.
[[noreturn]] void stopForMissingTunnelAddress() {
    // The text goes to the log and also straight to standard error with write(), which has no
    // user-space buffer that abort() could lose. The result is ignored because the process ends
    // either way.
    daemonLog().fault("%{public}s", std::string(kTunnelAddressInvariant));
    const std::string line = std::string(kTunnelAddressInvariant) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

// Gives "[a, b]" for two assertions and "[]" for none; the separator is put before each element
// but the first.
std::string identifierList(const std::vector<AssertionPtr>& assertions) {
    std::string text = "[";
    for (std::size_t i = 0; i < assertions.size(); ++i) text += (i ? ", " : "") + assertions[i]->identifier().text();
    return text + "]";
}

// Compares domain and code only, so an error still matches its kind after describedAs gave it
// another text or an underlying error was attached.
bool sameError(const Error& error, const Error& kind) { return error.domain() == kind.domain() && error.code() == kind.code(); }

bool isMtuError(const std::optional<Error>& error) {
    // No error at all counts as no MTU error, so a plain cancellation does not lead to a retry.
    return error && (sameError(*error, TandrelError::mtuIsLessThanMinSupportedMTU()) ||
                     sameError(*error, TandrelError::mtuIsMoreThanMaxSupportedMTU()));
}

BCYDeviceInfo bcyDeviceInfo(const VuvaroRivezo& device) {
    // A remote device whose uuid text does not parse is still reported, with a default-constructed
    // Uuid in its place.
    return BCYDeviceInfo(device.name(), Uuid::fromText(device.uuid()).value_or(Uuid{}));
}

// Where a paired device goes when its tunnel or bring-up ends. Keeps the rule that available holds
// at least one channel: without channels the device becomes unavailable. Pending assertions are
// not carried over, so callers must take them out of the old state first.
State pairedFallback(std::vector<DiscoveredDevice::AuthChannel> channels) {
    if (channels.empty()) return State::unavailable{};
    return State::available{std::move(channels)};
}

template <class Channels>
typename Channels::value_type preferredChannel(const Channels& channels) {
    // The first physically connected channel wins, else the first in the list: of two channels
    // where only the second is physically connected, the second is taken. The list must not be
    // empty, since front() of an empty vector is undefined; callers check that before.
    for (const auto& c : channels)
        if (c->physicallyConnected()) return c;
    return channels.front();
}

// What a state holds that must not outlive it.
struct Held {
    // Each pointer is null when the state has no such thing, which releaseLeftBehind reads as
    // nothing to end.
    std::shared_ptr<NetworkTunnelManager> manager;
    std::shared_ptr<WispConnection> halcyd;
    std::shared_ptr<VuvaroRivezoBrowser> browser;
    TimerPtr heartbeat;
    TimerPtr deadline;
};

// Collects by member name rather than by case: each requires test asks whether the visited struct
// has that member. A new state that uses the same member names is covered without a change here,
// while one that names its tunnel manager differently would be missed.
Held heldBy(const State& state) {
    Held held;
    std::visit(
        [&](const auto& s) {
            if constexpr (requires { s.tunnelManager; }) held.manager = s.tunnelManager;
            if constexpr (requires { s.halcydWispConnection; }) held.halcyd = s.halcydWispConnection;
            if constexpr (requires { s.browser; }) held.browser = s.browser;
            if constexpr (requires { s.heartbeatTimerSource; }) held.heartbeat = s.heartbeatTimerSource;
        },
        state.value);
    // Asked of the state itself instead of the visitor, because the timer sits inside the timeout
    // info rather than directly in the case.
    held.deadline = state.timeoutWorkItem();
    return held;
}

void closeHalcydConnection(const std::shared_ptr<WispConnection>& connection) {
    // Our own close is no error of halcyd's: it must not cancel a tunnel.
    connection->setEventHandler([](Result<IpcMessage>) {});
    // Must come after the handler was replaced: the handler set in createRemoteServiceBackend
    // answers an error event by cancelling the tunnel manager.
    connection->cancel();
}

// The length of the valid UTF-8 text at the start of `text`.
std::size_t validUtf8Prefix(std::string_view text) {
    // i stays at the start of a character until that character is checked whole, so each early
    // return gives a length that ends on a character boundary. Empty text gives 0.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t value = 0;
        // The lead byte gives the length n and the top bits of the value. 0xC0 and 0xC1 could only
        // begin overlong two-byte forms, and bytes from 0xF5 up would pass U+10FFFF, so they end
        // the prefix like a stray continuation byte does.
        if (c < 0x80) n = 1, value = c;
        else if (c >= 0xC2 && c <= 0xDF) n = 2, value = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 3, value = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 4, value = c & 0x07;
        else return i;
        // Checked before the continuation bytes are read, so the loop below does not run past the
        // end of text that stops inside a character.
        if (i + n > text.size()) return i;
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82
            // to 0x20AC, the euro sign.
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        if ((n == 3 && value < 0x800) || (n == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
            (value >= 0xD800 && value <= 0xDFFF))
            return i;
        // Reached only by a well-formed character. E0 80 80 (value 0 in three bytes), ED A0 80
        // (0xD800) and F4 90 80 80 (0x110000) are turned away just above.
        i += n;
    }
    return i;
}

// Whether `tail` is the start of one character and nothing else.
bool incompleteCharacter(std::string_view tail) {
    // A UTF-8 character has at most four bytes, so a cut one has one to three left. An empty tail
    // means nothing was cut.
    if (tail.empty() || tail.size() > 3) return false;
    const auto lead = static_cast<unsigned char>(tail[0]);
    // The length the lead byte promises, or 0 for a byte that cannot lead. The test below then
    // fails for 0 and for a tail that already has all its bytes: E2 82 promises three and has two,
    // so it may be a cut character, while E2 82 41 is simply broken text.
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n <= tail.size()) return false;
    for (auto c : tail.substr(1))
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

std::string clientProcessName(pid_t pid) {
    // Linux keeps the name in 16 bytes including the terminator, which leaves 15 for text. Only a
    // name of exactly this length can have been cut by the kernel.
    constexpr std::size_t kKernelNameLength = 15;
    constexpr std::size_t kMaximumLength = 31;
    // Read from procfs at the time of the call. A process that is already gone has no such entry,
    // so the read fails and the name becomes "Unknown".
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name) || name.empty()) return "Unknown";
    // A name cut here has 31 bytes, not 15, so a character split by this cut is not forgiven below
    // and gives "Unknown".
    if (name.size() > kMaximumLength) name.resize(kMaximumLength);
    // With 14 ASCII bytes and a final C3, the length is 15 and the valid prefix 14; the lone C3
    // promises two bytes, so the 14 ASCII bytes are returned. The same stray byte in a shorter
    // name gives "Unknown".
    const auto valid = validUtf8Prefix(name);
    if (valid == name.size()) return name;
    // The kernel keeps 15 bytes of a name and may cut a character: the name is the rest.
    if (name.size() == kKernelNameLength && incompleteCharacter(std::string_view(name).substr(valid)))
        return name.substr(0, valid);
    return "Unknown";
}

// --- the assertion --------------------------------------------------------------------------------

DiscoveredDevice::UsageAssertion::UsageAssertion(Peer owningPeer, Uuid identifier, TDTunnelUsageAssertionFlags flags,
                                                 OutcomeHandler fulfillmentOutcomeHandler, QueuePtr queue)
    : owningPeer_(std::move(owningPeer)),
      identifier_(identifier),
      flags_(flags),
      fulfillmentOutcomeHandler_(std::move(fulfillmentOutcomeHandler)),
      queue_(std::move(queue)) {}

// Leaves owningPeer_ and queue_ empty. clientPID() then answers with ownerPid, invalidations go to
// onInvalidate instead of a connection, and the destructor's backstop is off.
DiscoveredDevice::UsageAssertion::UsageAssertion(Uuid identifier, pid_t ownerPid, TDTunnelUsageAssertionFlags flags,
                                                 std::function<void(const Error&)> onInvalidate)
    : identifier_(identifier), ownerPid_(ownerPid), flags_(flags), onInvalidate_(std::move(onInvalidate)) {}

DiscoveredDevice::UsageAssertion::~UsageAssertion() {
    // Without a queue this is the form with no client connection, and there is nobody to tell from
    // here.
    if (!queue_) return;
    // A request that was never answered still owes its outcome. An invalidation is owed only after
    // a success: an assertion that was failed through invalidate() has its outcome flag set and
    // wasFulfilled_ false, so it leaves at the return below.
    const bool outcomeMissing = !clientNotifiedForOutcome_;
    const bool invalidationMissing = !clientNotifiedOfInvalidation_ && wasFulfilled_;
    if (!outcomeMissing && !invalidationMissing) return;
    // Told later on the device's queue: a destructor sends nothing itself.
    auto handler = std::move(fulfillmentOutcomeHandler_);
    // The closure gets copies of the peer and identifier, and the handler moved out above, because
    // this object is gone by the time the queue runs it. Capturing this would leave it dangling.
    auto peer = owningPeer_;
    auto id = identifier_;
    auto work = [handler, peer, id, outcomeMissing, invalidationMissing] {
        if (outcomeMissing) {
            daemonLog().fault("BUG in tandreld:  UsageAssertion %s was deallocated without notifying client of fulfillment outcome",
                        id.text());
            // The client still gets one answer to its request, if only an unknown error, instead
            // of waiting for a reply that cannot come any more.
            if (handler) handler(Error(TandrelError::unknown()));
        }
        if (invalidationMissing) {
            daemonLog().fault("BUG in tandreld:  UsageAssertion %s was deallocated without notifying client of invalidation",
                        id.text());
            if (peer) send(*peer, ServiceEvent(ServiceEvent::tunnelUsageAssertionsInvalidated{{id}, TandrelError::unknown()}));
        }
    };
    // Needs nothing from the device object itself, so it also works when the assertion is
    // destroyed along with the device that held it.
    queue_->async(std::move(work));
}

void DiscoveredDevice::UsageAssertion::setClientNotifiedForOutcome() {
    // A second notification is logged, not prevented: by now the message has been sent. Keeping it
    // to one is up to the code that calls fulfill() and invalidate().
    if (clientNotifiedForOutcome_) daemonLog().fault("BUG in tandreld: UsageAssertion %s notified client twice", identifier_.text());
    clientNotifiedForOutcome_ = true;
}

void DiscoveredDevice::UsageAssertion::setClientNotifiedOfInvalidation() {
    if (clientNotifiedOfInvalidation_)
        daemonLog().fault("BUG in tandreld: UsageAssertion %s notified client twice", identifier_.text());
    clientNotifiedOfInvalidation_ = true;
}

void DiscoveredDevice::UsageAssertion::sendInvalidation(const Error& error) const {
    // The peer takes precedence over the callback. With a peer the client gets an event that names
    // this one identifier; with neither, nothing happens.
    if (owningPeer_) {
        send(*owningPeer_, ServiceEvent(ServiceEvent::tunnelUsageAssertionsInvalidated{{identifier_}, error}));
    } else if (onInvalidate_) {
        onInvalidate_(error);
    }
}

void DiscoveredDevice::UsageAssertion::fulfill(const CreateAssertionResult& result) {
    // Answers the client first and records it afterwards. An assertion without an outcome handler
    // is only marked, so that a later invalidate() takes the branch for an assertion that was
    // already granted.
    if (fulfillmentOutcomeHandler_) fulfillmentOutcomeHandler_(result);
    wasFulfilled_ = true;
    setClientNotifiedForOutcome();
}

void DiscoveredDevice::UsageAssertion::invalidate(const Error& error) {
    // The outcome flag decides what the client hears: an error as the reply to its pending
    // request, or an event that ends an assertion it already had. A repeated call is not swallowed
    // here, so each assertion should be invalidated once.
    if (clientNotifiedForOutcome_) {
        sendInvalidation(error);
        setClientNotifiedOfInvalidation();
    } else {
        if (fulfillmentOutcomeHandler_) fulfillmentOutcomeHandler_(error);
        else if (onInvalidate_) onInvalidate_(error);
        setClientNotifiedForOutcome();
    }
}

std::string DiscoveredDevice::UsageAssertion::description() const {
    return identifier_.text() + " (pid " + std::to_string(clientPID()) + ", flags " + std::to_string(flags_.rawValue) + ")";
}

// --- create, release, answer ----------------------------------------------------------------------

void DiscoveredDevice::createAssertion(const CreateAssertionCommand& command, const Peer& peer,
                                       Completion<CreateAssertionResult> completion) {
    queue_->assertOnQueueHierarchy();
    // The completion moves into the assertion, so from here on the request is answered through
    // fulfill() or invalidate(), with the destructor as backstop. A command without flags counts
    // as flags 0.
    auto assertion = std::make_shared<UsageAssertion>(peer, Uuid::random(),
                                                      command.flags.value_or(TDTunnelUsageAssertionFlags{0}),
                                                      std::move(completion), queue_);
    // A copy, because the pointers taken from it below are still used after setState replaced
    // state_.
    const State old = state_;
    // For states whose tunnel is already up. Such a tunnel must have a device address; a missing
    // one breaks an invariant and ends the process instead of sending the client an incomplete
    // answer.
    auto answerAtOnce = [&](const std::shared_ptr<NetworkTunnelManager>& manager, const VuvaroRivezo& remote) {
        auto address = manager ? manager->tunnelDeviceAddress() : std::nullopt;
        if (!address) stopForMissingTunnelAddress();
        fulfillUsageAssertions({assertion}, FulfilledAssertionInfo{bcyDeviceInfo(remote), *address});
    };
    if (old.is<State::availableUnauthenticated>() || old.is<State::manualPairingInProgress>()) {
        daemonLog().error("%{public}s: Invalid state to handle tunnel bringup request: %{public}s", id(), old.description());
        // The assertion was put into no state, so this answer is its whole life: it is destroyed
        // on return with nothing left owing.
        assertion->invalidate(TandrelError::permissionDenied("The device must be paired before it can be connected."));
    } else if (old.is<State::unavailable>()) {
        daemonLog().error("%{public}s: Invalid state to handle tunnel bringup request: %{public}s", id(), old.description());
        assertion->invalidate(TandrelError::deviceNotFound());
    } else if (old.is<State::available>()) {
        // The first request on an idle device starts the bring-up; later ones join it in the last
        // branch.
        continueTunnelBringup({assertion});
    } else if (auto r = old.as<State::browsingForReconnectedVuvaroRivezo>()) {
        // The tunnel is still up while the remote device is looked for again, so the client is
        // answered at once with the identity of the device that was lost.
        auto next = *r;
        next.assertions.push_back(assertion);
        setState(next);
        answerAtOnce(r->tunnelManager, *r->disconnectedTrustedDevice);
    } else if (auto c = old.as<State::connected>()) {
        auto next = *c;
        next.assertions.push_back(assertion);
        // Stored before it is answered: releaseUsageAssertions searches only the state, so a
        // client that has its identifier must be able to find the assertion there.
        setState(next);
        answerAtOnce(c->tunnelManager, *c->trustedDevice);
    } else {
        // Left over are the unlock-key request and the three bring-up states, which all have
        // pendingAssertions. The newcomer waits with the others for the attempt under way, and the
        // deadline is not extended for it.
        State next = old;
        std::visit(
            [&](auto& s) {
                if constexpr (requires { s.pendingAssertions; }) s.pendingAssertions.push_back(assertion);
            },
            next.value);
        setState(std::move(next));
    }
}

Result<void> DiscoveredDevice::releaseAssertion(const ReleaseAssertionRequest& request, const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    daemonLog().info("%{public}s: Received request to release tunnel use assertion %{public}s", id(),
               request.assertionIdentifier.text());
    const auto wanted = request.assertionIdentifier;
    // Both the identifier and the owner must match, so a client cannot release another client's
    // assertion by its identifier. Success is returned even when nothing matched.
    releaseUsageAssertions([&](const UsageAssertion& a) { return a.identifier() == wanted && a.owningPeer() == peer; });
    return {};
}

void DiscoveredDevice::peerDidDisconnect(const Peer& peer) {
    queue_->assertOnQueueHierarchy();
    // A client can hold a pairing as well as assertions, so both are cleaned up when its
    // connection goes.
    cancelPairingRequestedBy(peer);
    releaseUsageAssertions([&](const UsageAssertion& a) { return a.owningPeer() == peer; });
}

// The common end of a release by request and of a lost client. The assertions that stay decide
// what happens: with some left the state is kept with a shorter list, with none left the tunnel or
// its bring-up ends.
void DiscoveredDevice::releaseUsageAssertions(const std::function<bool(const UsageAssertion&)>& predicate) {
    const State old = state_;
    std::vector<AssertionPtr> released, remaining;
    // Splits the list in its old order; each assertion lands in exactly one of the two.
    for (const auto& a : old.assertions()) (predicate(*a) ? released : remaining).push_back(a);

    if (old.is<State::availableUnauthenticated>() || old.is<State::manualPairingInProgress>() ||
        old.is<State::available>() || old.is<State::unavailable>()) {
        // A client that goes, or releases what already ended, leaves nothing to release here.
        defaultLog().info("%{public}s: Trying to release usage assertions but we are in state %s already. Ignoring", id(),
                          old.description());
        return;
    }
    // This state is kept even with an empty list, because the answer to the key request is still
    // on its way and the key is worth storing. handleRemoteUnlockKeyResponse then goes back to
    // available and starts no tunnel.
    if (auto r = old.as<State::requestingRemoteUnlockKey>()) {
        auto next = *r;
        next.pendingAssertions = remaining;
        setState(std::move(next));
    } else if (remaining.empty()) {
        if (auto e = old.as<State::establishingTunnel>(); e && e->timeoutInfo.teardownWorkItem)
            e->timeoutInfo.teardownWorkItem->cancel();
        std::vector<AuthChannel> channels;
        std::shared_ptr<NetworkTunnelManager> activeTunnel;
        std::visit(
            [&](const auto& s) {
                if constexpr (requires { s.controlChannels; s.tunnelManager; }) {
                    channels = s.controlChannels;
                    // Only connected and the search for a reconnected device have a member called
                    // assertions, so only an established tunnel is cancelled here with this
                    // reason. A manager dropped during bring-up is left to releaseLeftBehind.
                    if constexpr (requires { s.assertions; }) activeTunnel = s.tunnelManager;
                }
            },
            old.value);
        // Before the state change, so that this reason reaches the manager ahead of the general
        // one that releaseLeftBehind queues.
        if (activeTunnel) activeTunnel->cancelTunnel("No active usage assertions");
        setState(pairedFallback(std::move(channels)));
    } else {
        State next = old;
        std::visit(
            [&](auto& s) {
                // Bring-up states name the list pendingAssertions, the later ones assertions. No
                // state has both, so the order of the two tests does not matter.
                if constexpr (requires { s.pendingAssertions; }) s.pendingAssertions = remaining;
                else if constexpr (requires { s.assertions; }) s.assertions = remaining;
            },
            next.value);
        setState(std::move(next));
    }
    // After the state has let them go, so whatever a client does in response meets the new state.
    // A waiting request gets this error as its answer; a granted assertion gets an invalidation
    // event.
    for (const auto& a : released) a->invalidate(TandrelError::unknown());
}

void DiscoveredDevice::fulfillUsageAssertions(const std::vector<AssertionPtr>& assertions, const FulfilledAssertionInfo& info) {
    daemonLog().info("%{public}s: Fullfilling assertions: %s", id(), identifierList(assertions));
    // Made once and shared by the whole batch. Callers set the new state first, so the snapshot is
    // taken from the device as it is after the change.
    const auto snapshot = makeDeviceInfo();
    for (const auto& a : assertions) a->fulfill(CreateAssertionResult(a->identifier(), info, snapshot));
}

void DiscoveredDevice::invalidateUsageAssertions(const std::vector<AssertionPtr>& assertions, const Error& error) {
    daemonLog().info("%{public}s: Publishing invalidation message with error %s for assertions %s", id(), error.description(),
               identifierList(assertions));
    // Nothing is removed from the state here, so callers move the device on before they call this.
    for (const auto& a : assertions) a->invalidate(error);
}

// --- remote unlock key ----------------------------------------------------------------------------

bool DiscoveredDevice::shouldRequestRemoteUnlockKey() const {
    const auto channels = state_.controlChannels();
    // Asks only when all of this holds: there is a channel, the first channel's connection says
    // the peer supports remote unlock, a pairing exists to store the key in, that pairing has no
    // key yet, and the device has not already answered that it has none.
    if (channels.empty()) return false;
    auto connection = channels.front()->controlChannelConnection();
    if (!connection || !connection->peerDeviceSupportsRemoteUnlock()) return false;
    if (!resolvedPairing_ || remoteUnlockKey(*resolvedPairing_)) return false;
    return !remoteUnlockUnsupported_;
}

void DiscoveredDevice::continueTunnelBringup(std::vector<AssertionPtr> pending) {
    // The unlock-key step runs first: time for the host identity's key to be made meanwhile.
    CertificateManager::shared().prepareSpareKey();
    // Clients do not see this detour: the assertions wait in the key-request state and go on to
    // establishTunnel whether or not a key was obtained.
    if (shouldRequestRemoteUnlockKey()) {
        requestRemoteUnlockKey(std::move(pending));
    } else {
        establishTunnel(std::move(pending), false);
    }
}

void DiscoveredDevice::requestRemoteUnlockKey(std::vector<AssertionPtr> pending) {
    // Repeats the conditions that would make the request pointless or leave no channel to ask on.
    // shouldRequestRemoteUnlockKey does not look at the state, so a call from outside available is
    // stopped here.
    auto a = state_.as<State::available>();
    if (!a || a->controlChannels.empty() || !resolvedPairing_ || remoteUnlockKey(*resolvedPairing_))
        TANDREL_BUG(daemonLog(), "remote unlock key requested in an invalid state");
    auto chosen = preferredChannel(a->controlChannels);
    // The other channels are kept in the state so that all of them can return to available with
    // the answer.
    std::vector<AuthChannel> others;
    for (const auto& c : a->controlChannels)
        if (c != chosen) others.push_back(c);
    // The state is set before the request goes out, since the response handler ignores an answer
    // that finds the device in any other state.
    setState(State::requestingRemoteUnlockKey{chosen, std::move(others), std::move(pending)});
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // Weak, so an outstanding request does not keep the device alive; an answer after its end is
    // dropped.
    chosen->requestRemoteUnlockKey([weak](Result<Bytes> response) {
        if (auto self = weak.lock()) self->handleRemoteUnlockKeyResponse(std::move(response));
    });
}

void DiscoveredDevice::handleRemoteUnlockKeyResponse(Result<Bytes> response) {
    auto r = state_.as<State::requestingRemoteUnlockKey>();
    if (!r) {
        daemonLog().error("Received remote unlock key response in invalid state: %@", state_.description());
        return;
    }
    // Copied because setState below replaces the state that r points into, while the channels and
    // assertions are still needed after it.
    const auto requesting = *r;
    std::optional<Error> failure;
    if (!response) {
        failure = response.error();
    } else if (!resolvedPairing_) {
        // The pairing may have been removed while the request was out, and then there is no record
        // to put the key in.
        failure = describedAs(TandrelError::pairingRecordNotFound(), "Not paired with device.");
    } else {
        // Set on the pairing in memory first, then saved. A failed save is only logged: the key
        // stays usable through this object, and the tunnel bring-up goes on.
        setRemoteUnlockKey(*resolvedPairing_, response.value());
        auto saved = pairingManager_ ? pairingManager_->save(*resolvedPairing_)
                                     : Result<void>(Error(TandrelError::pairingRecordNotFound()));
        if (!saved) {
            daemonLog().error("Error enountered saving updated paired peer object after adding remote unlock key: %@",
                        saved.error().description());
        } else {
            daemonLog().info("Successfully updated existing pairing record (id=%{public}@) with remote unlock key",
                       resolvedPairing_->identifier);
        }
    }
    if (failure) {
        // A device without remote unlock keys says so, once: nothing failed.
        if (sameError(*failure, TandrelError::remoteUnlockKeysUnsupported())) {
            daemonLog().info("Failed to request new remote unlock key: %@", failure->description());
            // Makes shouldRequestRemoteUnlockKey answer no from now on. Other failures leave the
            // flag alone, so a later bring-up may ask again.
            remoteUnlockUnsupported_ = true;
        } else {
            daemonLog().error("Failed to request new remote unlock key: %@", failure->description());
        }
    }
    // The channel that was asked goes to the front, ahead of the others in their old order.
    std::vector<AuthChannel> channels{requesting.controlChannelRequesting};
    channels.insert(channels.end(), requesting.otherChannels.begin(), requesting.otherChannels.end());
    setState(State::available{std::move(channels)});
    if (!requesting.pendingAssertions.empty()) {
        // Only from available: the change above may already have moved the device on.
        if (state_.is<State::available>()) {
            // Goes straight to establishTunnel rather than through continueTunnelBringup. After a
            // failed request there is still no key, so that path would ask for it again and could
            // go round without end.
            establishTunnel(requesting.pendingAssertions, false);
        } else {
            invalidateUsageAssertions(requesting.pendingAssertions,
                                      describedAs(TandrelError::connectionFailed(), "The device became unreachable."));
        }
    }
}

// --- tunnel bring-up ------------------------------------------------------------------------------

void DiscoveredDevice::establishTunnel(std::vector<AssertionPtr> pending, bool forceTCP) {
    auto a = state_.as<State::available>();
    if (!a) TANDREL_BUG(daemonLog(), "tunnel bring-up started outside the available state");
    // Copied, because a points into the state that is replaced below.
    const auto channels = a->controlChannels;
    daemonLog().info("%{public}s: Sending tunnel establish request", id());
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // The callback holds the device weakly, as the device's state holds the manager; a strong
    // capture would keep both alive in a ring.
    auto manager = NetworkTunnelManager::create(
        queue_, [weak](const std::shared_ptr<NetworkTunnelManager>& m, const NetworkTunnelManager::State& s) {
            if (auto self = weak.lock()) self->handleTunnelStateChange(m, s);
        });
    daemonLog().log("%{public}s: created tunnel to device: %{public}s, forcefully using TCP:%{public}s", id(), manager->id(),
              forceTCP ? "true" : "false");
    // The random identifier names this attempt. Timer, certificate callback and response each
    // carry it, and one that outlives its attempt finds another identifier in the state and does
    // nothing.
    EstablishTunnelTimeoutInfo timeout;
    timeout.teardownAttemptUUID = Uuid::random();
    const auto attempt = timeout.teardownAttemptUUID;
    timeout.teardownWorkItem = queue_->after(kTunnelBringupDeadline, [weak, attempt] {
        if (auto self = weak.lock()) self->handleTunnelBringupTimeout(attempt);
    });
    timeout.teardownTime = std::chrono::steady_clock::now() + kTunnelBringupDeadline;
    // Must come before any request is sent: the response, the certificate callback and the
    // manager's state handler all look for the establishingTunnel state.
    setState(State::establishingTunnel{manager, channels, timeout, std::move(pending)});

    // The host identity's RSA key takes long to make: it is made ahead of time or off this queue.
    if (!CertificateManager::shared().createCertificateWithSpareKey("HostTunnelCertificate")) {
        // A false result here means the certificate could be made from the spare key, so the
        // request goes out in this same turn. Otherwise it is created asynchronously below.
        sendTunnelRequest(manager, attempt, forceTCP);
        return;
    }
    // Weak, so that making a certificate does not keep the manager of an abandoned attempt alive.
    std::weak_ptr<NetworkTunnelManager> weakManager = manager;
    CertificateManager::shared().createCertificate(
        "HostTunnelCertificate", queue_, [weak, weakManager, attempt, forceTCP](std::optional<Error> error) {
            auto self = weak.lock();
            auto m = weakManager.lock();
            if (!self || !m) return;
            auto e = self->state_.as<State::establishingTunnel>();
            // While the certificate was made, the attempt may have timed out, been released or
            // been replaced by a newer one. State, manager and identifier must all still match
            // before anything is sent or failed.
            if (!e || e->tunnelManager != m || !(e->timeoutInfo.teardownAttemptUUID == attempt)) return;
            if (error) {
                daemonLog().error("%{public}s: Failed to create the host tunnel identity: %{public}s", self->id(),
                            error->description());
                self->failTunnelBringup(*error);
                return;
            }
            self->sendTunnelRequest(m, attempt, forceTCP);
        });
}

void DiscoveredDevice::sendTunnelRequest(const std::shared_ptr<NetworkTunnelManager>& manager, const Uuid& attempt,
                                         bool forceTCP) {
    // May be called only in establishingTunnel, as the pointer is used without a check. It also
    // stays valid only until the next setState, which is why each failure path below returns at
    // once.
    auto e = state_.as<State::establishingTunnel>();
    // The last channel may have gone while the host identity was made.
    if (e->controlChannels.empty()) {
        failTunnelBringup(describedAs(TandrelError::connectionFailed(), "The device became unreachable."));
        return;
    }
    const auto chosen = preferredChannel(e->controlChannels);
    // Key and certificate from one identity: an overlapping bring-up may replace the current one.
    auto identity = CertificateManager::shared().identityRef();
    if (!identity || !identity->certificate) TANDREL_BUG(daemonLog(), "host tunnel identity missing after creation");
    const auto& certificate = identity->certificate;
    // The raw public key goes to the device in the QUIC options; without it the attempt ends here
    // and the waiting clients get the error.
    auto raw = CertificateManager::rawPublicKey(certificate);
    if (!raw) {
        failTunnelBringup(raw.error());
        return;
    }

    // Anything but "udp", "quic" and "tcp" is logged and leaves TCP, the value that transport
    // starts with.
    const auto setting = Defaults::hostTunnelConnectionProtocol().wrappedValue();
    auto transport = TransportProtocolType::tcp;
    if (setting == "udp") transport = TransportProtocolType::udp;
    else if (setting == "quic") transport = TransportProtocolType::quic;
    else if (setting != "tcp")
        daemonLog().error("%{public}s: couldn't match the preferredTunnelTypeName to a tunnel protocol. Please use `quic`, `udp`, "
                    "or `tcp`. Falling back to TCP",
                    id());
    // Set for the second attempt, after a tunnel over the preferred transport failed; it overrides
    // the setting without changing it.
    if (forceTCP) {
        daemonLog().log("%{public}s: Ignoring preferredTunnelTypeName %{public}s and using TCP as there is an error when using "
                  "the preferred Tunnel",
                  id(), setting);
        transport = TransportProtocolType::tcp;
    }
    daemonLog().log("%{public}s: creating a tunnel with of type: %{public}s", id(), std::string(rawValue(transport)));

    StartTunnelOptions options;
    // A fresh key for each request. TCP and QUIC credentials are both filled in whatever the
    // preference says, because the device's response decides which of them the tunnel will use.
    options.tcpOptions.presharedKey = randomBytes(32);
    options.quicOptions.quicRawPublicKey = raw.value();
    options.quicOptions.quicHostIdentity = identity;
    options.preferredTransportProtocol = transport;
    std::string described = "[";
    // Tells the device which host processes wait for the tunnel. Only assertions present now are
    // listed; one that joins later shares the tunnel without being named in this request.
    for (const auto& a : e->pendingAssertions) {
        PeerConnectionInfo info{a->clientPID(), clientProcessName(a->clientPID())};
        described += (described.size() > 1 ? ", " : "") + info.description();
        options.peerConnectionsInfo.push_back(std::move(info));
    }
    daemonLog().log("%{public}s: Creating assertion for: %{public}s)", id(), described + "]");

    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    std::weak_ptr<NetworkTunnelManager> weakManager = manager;
    // The options are moved into the request, but the preshared key and host identity are needed
    // again when the answer comes, to secure the connection with the same credentials.
    auto copy = options;
    chosen->startTunnel(std::move(options), [weak, weakManager, attempt, copy](Result<StartTunnelResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        // weakManager may give null by now, which the handler treats like any other outdated
        // answer.
        self->handleTunnelBringupResponse(std::move(response), copy, weakManager.lock(), attempt);
    });
}

// Ends the current attempt before its request went out: the deadline and the manager go with
// the state.
void DiscoveredDevice::failTunnelBringup(const Error& error) {
    // Needs the establishingTunnel state, like sendTunnelRequest.
    auto e = state_.as<State::establishingTunnel>();
    // Copied first, because setState destroys the list that e points into.
    const auto pending = e->pendingAssertions;
    setState(pairedFallback(e->controlChannels));
    for (const auto& a : pending) a->invalidate(error);
}

void DiscoveredDevice::handleTunnelBringupResponse(Result<StartTunnelResponse> response, const StartTunnelOptions& options,
                                                   const std::shared_ptr<NetworkTunnelManager>& manager,
                                                   const Uuid& attempt) {
    auto e = state_.as<State::establishingTunnel>();
    // A late answer to an earlier attempt must not start the newer attempt's manager.
    if (!e || !manager || e->tunnelManager != manager || !(e->timeoutInfo.teardownAttemptUUID == attempt)) {
        daemonLog().info("%{public}s: Control channel responded to tunnel bringup request but no longer in establishing tunnel "
                   "state: %{public}s",
                   id(), state_.description());
        return;
    }
    if (!response) {
        // A refusal by the device is passed on as it is. The retry over TCP is only for tunnels
        // that fail later, in handleTunnelCancellation.
        daemonLog().info("%{public}s: Publishing tunnel request completion failure for error: %{public}s", id(),
                   response.error().description());
        const auto pending = e->pendingAssertions;
        setState(pairedFallback(e->controlChannels));
        for (const auto& a : pending) a->invalidate(response.error());
        return;
    }
    const auto& r = response.value();
    TunnelProtocolSecurityOptions security;
    // The alternative in the response picks the security. TCP uses the preshared key this host
    // sent; QUIC pairs the host's identity with the key the device returned; the third form also
    // takes the UDP port and DTLS key from the response.
    if (std::holds_alternative<StartTunnelResponse::tcp>(r.protocolOptions)) {
        security.value = TunnelProtocolSecurityOptions::tcp{options.tcpOptions.presharedKey};
    } else if (auto q = std::get_if<StartTunnelResponse::quic>(&r.protocolOptions)) {
        security.value = TunnelProtocolSecurityOptions::quic{options.quicOptions.quicRawPublicKey, q->deviceRawPublicKey,
                                                             options.quicOptions.quicHostIdentity};
    } else if (auto u = std::get_if<StartTunnelResponse::quicPlusUDP>(&r.protocolOptions)) {
        security.value = TunnelProtocolSecurityOptions::quicPlusUDP{options.quicOptions.quicRawPublicKey,
                                                                    u->deviceRawPublicKey,
                                                                    options.quicOptions.quicHostIdentity, u->udpPort, u->dtlsPSK};
    }
    // The host is either a name or another address type that NetHost can be built from; only the
    // string needs the separate named constructor.
    const auto host = std::visit(
        [](const auto& h) -> NetHost {
            if constexpr (std::is_same_v<std::decay_t<decltype(h)>, std::string>) return NetHost::name(h);
            else return NetHost(h);
        },
        r.host);
    // Only starts connecting. The result, established or cancelled, comes through
    // handleTunnelStateChange, and the deadline keeps running meanwhile.
    manager->startConnection(host, r.port, std::move(security));
}

// One handler for all three bring-up states, since each carries the same timeout info onward. A
// timer of an earlier attempt has another identifier and changes nothing.
void DiscoveredDevice::handleTunnelBringupTimeout(const Uuid& attemptID) {
    const State old = state_;
    std::shared_ptr<NetworkTunnelManager> manager;
    std::vector<AuthChannel> channels;
    std::vector<AssertionPtr> pending;
    bool matches = false;
    std::visit(
        [&](const auto& s) {
            // Picks the states by their members: the unlock-key request has pending assertions but
            // no deadline, and connected has neither of the two, so both leave matches false.
            if constexpr (requires { s.timeoutInfo; s.pendingAssertions; }) {
                matches = s.timeoutInfo.teardownAttemptUUID == attemptID;
                manager = s.tunnelManager;
                channels = s.controlChannels;
                pending = s.pendingAssertions;
            }
        },
        old.value);
    if (!matches) return;
    daemonLog().error("%{public}s: Cancelling tunnel bringup attempt because it exceeded maximum permitted time.", id());
    // The state changes before the manager is cancelled. The cancellation then finds a device that
    // no longer owns this manager and is ignored, so the clients hear of a time-out and no TCP
    // retry begins.
    setState(pairedFallback(std::move(channels)));
    for (const auto& a : pending)
        a->invalidate(describedAs(TandrelError::connectionFailed(), "Timed out attempting to establish tunnel to the device."));
    manager->cancelTunnel("Establishing tunnel timed out");
}

// Reacts to the two states that end a connection attempt; the manager's other states are passed
// over. A stop of an established tunnel arrives here too, as cancelled.
void DiscoveredDevice::handleTunnelStateChange(const std::shared_ptr<NetworkTunnelManager>& manager,
                                               const NetworkTunnelManager::State& state) {
    if (auto established = state.as<NetworkTunnelManager::State::tunnelEstablished>()) {
        if (!state_.is<State::establishingTunnel>()) {
            daemonLog().error("%{public}s: Tunnel established but no longer in establishing tunnel state: %{public}s", id(),
                        state_.description());
            return;
        }
        createRemoteServiceBackend(*established->endpoint, manager);
    } else if (auto cancelled = state.as<NetworkTunnelManager::State::cancelled>()) {
        handleTunnelCancellation(cancelled->error, manager);
    }
}

void DiscoveredDevice::handleTunnelCancellation(const std::optional<Error>& error,
                                                const std::shared_ptr<NetworkTunnelManager>& manager) {
    const State old = state_;
    // The manager the current state owns, or null for states without one. Comparing it with the
    // sender keeps the late end of an old tunnel from tearing down a newer one.
    std::shared_ptr<NetworkTunnelManager> own;
    std::visit(
        [&](const auto& s) {
            if constexpr (requires { s.tunnelManager; }) own = s.tunnelManager;
        },
        old.value);
    if (!own || own != manager) {
        daemonLog().info("Ignoring tunnel cancellation message as we are no longer attempting to establish a connection with that "
                   "tunnel manager");
        return;
    }
    // What clients are told when a connection attempt fails: a general networking error, with the
    // manager's own error, if there is one, attached underneath.
    auto connectFailure = [&] {
        auto failure = describedAs(TandrelError::networkingError(),
                                   "The tunnel connection failed while the system tried to connect to the device.");
        if (error) failure.setUnderlying(std::make_shared<Error>(*error));
        return failure;
    };
    // Here the clients already have their tunnel, so the manager's error goes to them directly and
    // no retry is made; they must ask for a new assertion.
    if (auto c = old.as<State::connected>()) {
        daemonLog().info("%{public}s: Received tunnel cancellation while connected", id());
        setState(pairedFallback(c->controlChannels));
        invalidateUsageAssertions(c->assertions, error ? *error : Error(TandrelError::networkingError()));
        return;
    }
    daemonLog().info("%{public}s: Received tunnel cancellation while in connecting state %{public}s", id(), old.description());
    // Also past its bring-up: these assertions were granted earlier, so they are invalidated
    // instead of retried.
    if (auto r = old.as<State::browsingForReconnectedVuvaroRivezo>()) {
        setState(pairedFallback(r->controlChannels));
        invalidateUsageAssertions(r->assertions, connectFailure());
        return;
    }
    std::vector<AuthChannel> channels;
    std::vector<AssertionPtr> pending;
    std::visit(
        [&](const auto& s) {
            // Only the three bring-up states are left, as both members are needed and the states
            // with granted assertions returned above.
            if constexpr (requires { s.pendingAssertions; s.tunnelManager; }) {
                channels = s.controlChannels;
                pending = s.pendingAssertions;
            }
        },
        old.value);
    if (auto e = old.as<State::establishingTunnel>(); e && e->timeoutInfo.teardownWorkItem) e->timeoutInfo.teardownWorkItem->cancel();
    // Done before any retry, because establishTunnel accepts only the available state.
    setState(pairedFallback(std::move(channels)));
    // A datagram tunnel that failed (a path that drops UDP, or carries less than QUIC's least
    // datagram, ends in a handshake time-out) may still be reached over TCP, as after an MTU
    // the interface cannot take.
    const bool datagramFailed = error && manager->transportProtocolType() != TransportProtocolType::tcp;
    // Both conditions need an error, so a cancellation without one always ends here. Past this
    // point error is set, which the dereferences below rely on.
    if (!isMtuError(error) && !datagramFailed) {
        for (const auto& a : pending) a->invalidate(connectFailure());
        return;
    }
    daemonLog().info("%{public}s: The %{public}s tunnel failed (%{public}s); trying TCP", id(),
                     std::string(rawValue(manager->transportProtocolType())), error->description());
    // One retry with TCP per assertion; a second failure ends it.
    std::vector<AssertionPtr> retry;
    // The mark sits on each assertion, not on the attempt. One that came in on a QUIC attempt is
    // marked and retried when that fails; if the TCP attempt fails with an MTU error, it is ended,
    // while one that joined in between may still get its own retry.
    for (const auto& a : pending) {
        if (a->retriedWithTCP) {
            a->invalidate(*error);
        } else {
            a->retriedWithTCP = true;
            retry.push_back(a);
        }
    }
    if (retry.empty()) return;
    // The device may have moved on inside setState, as its reaction to becoming available can
    // start a key request. The retry then joins the assertions waiting there, and in any other
    // state it ends with the original error.
    if (state_.is<State::available>()) {
        establishTunnel(std::move(retry), true);
    } else if (auto r = state_.as<State::requestingRemoteUnlockKey>()) {
        auto next = *r;
        next.pendingAssertions.insert(next.pendingAssertions.end(), retry.begin(), retry.end());
        setState(std::move(next));
    } else {
        for (const auto& a : retry) a->invalidate(*error);
    }
}

// --- remote-service backend -----------------------------------------------------------------------

void DiscoveredDevice::createRemoteServiceBackend(const TunnelEndpoint& endpoint,
                                                  const std::shared_ptr<NetworkTunnelManager>& manager) {
    // The manager is compared as well as the state, so a tunnel left over from an earlier attempt
    // cannot continue the present one.
    auto e = state_.as<State::establishingTunnel>();
    if (!e || e->tunnelManager != manager) {
        daemonLog().info("%{public}s: Preparing to establish BCY backend but no longer in correct state for device", id());
        return;
    }
    const auto& interface = endpoint.localTunnelInterface();
    const auto remote = endpoint.remoteAddress();
    const auto port = endpoint.serverBCYPort();
    // All three values are needed for the request to halcyd, and an established tunnel is expected
    // to have them; a missing one is a programming error, not a failure to report to clients.
    if (!interface || !remote || !port) TANDREL_BUG(daemonLog(), "established tunnel endpoint is incomplete");

    auto self = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    auto connection = SystemWispConnection::privilegedServiceConnection(halcyd::kServiceName, queue_);
    // Holds device and manager strongly, while the device's state holds the connection.
    // closeHalcydConnection puts an empty handler in its place when the connection is let go.
    connection->setEventHandler([self, manager](Result<IpcMessage> event) { self->handleHalcydWispEvent(std::move(event), manager); });
    // The handler is in place before the connection is activated, so no early event is missed.
    connection->activate();
    // Passes the same manager and deadline on, so neither counts as left behind and the time
    // already used still counts. The state is set before the request, because the reply is
    // accepted only in this state.
    setState(State::establishingHalcydBackend{manager, connection, e->controlChannels, e->pendingAssertions, e->timeoutInfo});

    daemonLog().info("%{public}s: Tunnel established - interface: %{public}s, local %{public}s-> remote %{public}s", id(),
               interface->interfaceName(), interface->address().text(), remote->text());
    daemonLog().info("%{public}s: Creating BCY backend client device for server port %hu", id(), *port);
    // The reply handler itself does not hold the connection; a reply after the connection is gone
    // is dropped.
    std::weak_ptr<WispConnection> weakConnection = connection;
    connection->sendRequest(halcyd::addClientDeviceRequest(interface->interfaceName(), remote->text(), *port), queue_,
                            [self, weakConnection](Result<IpcMessage> reply) {
                                auto c = weakConnection.lock();
                                if (!c) return;
                                self->handleHalcydBackendCreationReply(c, std::move(reply));
                            });
}

void DiscoveredDevice::handleHalcydWispEvent(Result<IpcMessage> event, const std::shared_ptr<NetworkTunnelManager>& manager) {
    if (!event) {
        daemonLog().info("%{public}s: Error on halcyd Wisp connection: %{public}s", id(), event.error().description());
        // Changes no state here. The manager reports its cancellation to handleTunnelStateChange,
        // and the fallback and the clients' answers follow from there.
        manager->cancelTunnel("Error on halcyd Wisp connection", event.error());
        return;
    }
    // halcyd is expected to speak only in replies, so a message of its own is logged and otherwise
    // ignored.
    daemonLog().error("%{public}s: Unexpected message on halcyd Wisp connection: %s", id(), event.value().value.dump());
}

void DiscoveredDevice::handleHalcydBackendCreationReply(const std::shared_ptr<WispConnection>& connection,
                                                        Result<IpcMessage> reply) {
    auto h = state_.as<State::establishingHalcydBackend>();
    // The connection tells which attempt the reply belongs to, as each attempt opens its own.
    if (!h || h->halcydWispConnection != connection) {
        daemonLog().info("%{public}s: Received BCY backend creation response but no longer in correct state: %{public}s", id(),
                   state_.description());
        return;
    }
    // A copy that outlives the setState calls below, on the failure paths as well as on success.
    const auto current = *h;
    // Two kinds of failure are treated alike: no reply arrived, or a message arrived that is not
    // of the reply kind.
    std::optional<Error> ipcError;
    if (!reply) ipcError = reply.error();
    else if (reply.value().kind != IpcMessageKind::reply) ipcError = Error(TandrelError::unknown("halcyd answered with an error."));
    if (ipcError) {
        daemonLog().error("%{public}s: halcyd BCY backend creation returned error: %{public}s", id(), ipcError->description());
        current.tunnelManager->cancelTunnel("Wisp reply error", *ipcError);
        setState(pairedFallback(current.controlChannels));
        for (const auto& a : current.pendingAssertions) a->invalidate(*ipcError);
        return;
    }
    const auto& value = reply.value().value;
    const auto result = value.is_object() ? value.find(halcyd::kResultKey) : value.end();
    // The tests run from left to right, so the text is read only once the entry is known to exist
    // and to be a string.
    if (!value.is_object() || result == value.end() || !result->is_string() || result->get<std::string>() != halcyd::kResultOK) {
        daemonLog().error("%{public}s: halcyd BCY backend creation Wisp not successful. Got reply: %{public}s", id(), value.dump());
        current.tunnelManager->cancelTunnel("Wisp reply indicated failure");
        setState(pairedFallback(current.controlChannels));
        for (const auto& a : current.pendingAssertions)
            a->invalidate(describedAs(TandrelError::connectionFailed(), "Received BCY device creation failure from halcyd."));
        return;
    }
    // The name is the only link between the backend just created and the devices a browser
    // reports, so a success without it cannot be used.
    const auto name = value.find(halcyd::kDeviceNameKey);
    if (name == value.end() || !name->is_string()) {
        daemonLog().error("%{public}s: Invalid response from halcyd missing remote device name", id());
        setState(pairedFallback(current.controlChannels));
        for (const auto& a : current.pendingAssertions)
            a->invalidate(TandrelError::dataCorrupted("Invalid response from halcyd: missing remote device name."));
        return;
    }
    const auto deviceName = name->get<std::string>();
    daemonLog().info("%{public}s: Created BCY client device name: %{public}s", id(), deviceName);
    auto browser = makeVuvaroRivezoBrowser();
    // The assertions stay pending and the deadline keeps running: clients are answered when the
    // device appears, not when its backend exists. Set before startBrowsing so that the first
    // event finds this state.
    setState(State::browsingForVuvaroRivezo{current.tunnelManager, current.halcydWispConnection, deviceName, browser,
                                            current.controlChannels, current.pendingAssertions, current.timeoutInfo});
    browser->startBrowsing();
}

std::shared_ptr<VuvaroRivezoBrowser> DiscoveredDevice::makeVuvaroRivezoBrowser() {
    // The default discovery is made on first use and then kept, so later browsers share it.
    if (!remoteServiceDiscovery_) remoteServiceDiscovery_ = std::make_shared<HalcydRemoteServiceDiscovery>();
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // A new browser for each search. Its callback holds the device weakly, since the device's
    // state holds the browser.
    return std::make_shared<VuvaroRivezoBrowser>(
        "", RemoteDeviceType::feldric, queue_,
        [weak](const VuvaroRivezoBrowserEvent& event) {
            if (auto self = weak.lock()) self->handleVuvaroRivezoBrowserEvent(event);
        },
        remoteServiceDiscovery_);
}

void DiscoveredDevice::handleVuvaroRivezoBrowserEvent(const VuvaroRivezoBrowserEvent& event) {
    // A copy, so that the browser, assertions and manager taken from it remain valid after the
    // switch to connected.
    const State old = state_;
    auto connectedDevice = event.as<VuvaroRivezoBrowserEvent::deviceConnected>();
    const bool ended = event.as<VuvaroRivezoBrowserEvent::cancelled>() != nullptr;
    const auto notFound = describedAs(TandrelError::connectionFailed(), "Unable to find newly created BCY device.");
    if (auto b = old.as<State::browsingForVuvaroRivezo>()) {
        if (connectedDevice) {
            // Browsing is not limited to one device, so other names are skipped without ending the
            // search.
            if (connectedDevice->_0->name() != b->vuvaroRivezoName) return;
            auto remote = connectedDevice->_0;
            // The bring-up is complete; connected has no deadline of its own.
            if (b->timeoutInfo.teardownWorkItem) b->timeoutInfo.teardownWorkItem->cancel();
            auto timer = startBCYHeartbeatTimer();
            // The pending list becomes the list of assertions in use. This comes before they are
            // fulfilled, so a client that releases at once finds its assertion in the state.
            setState(State::connected{b->tunnelManager, b->halcydWispConnection, b->controlChannels, remote, timer,
                                      b->pendingAssertions});
            auto address = b->tunnelManager->tunnelDeviceAddress();
            if (!address) stopForMissingTunnelAddress();
            fulfillUsageAssertions(b->pendingAssertions, FulfilledAssertionInfo{bcyDeviceInfo(*remote), *address});
            // Cancelled after the state left browsing: an ended event caused by this call is then
            // only logged, instead of being taken for a failed search.
            b->browser->cancel();
            // Installed last, when connected already holds this device, because
            // handleVuvaroRivezoStateChange ignores a device that is not the state's own.
            installVuvaroRivezoStateHandler(remote);
            return;
        }
        if (ended) {
            // The browser stopped without finding the device, so no further event can complete
            // this bring-up and there is no point in waiting for the deadline.
            setState(pairedFallback(b->controlChannels));
            for (const auto& a : b->pendingAssertions) a->invalidate(notFound);
            return;
        }
    } else if (auto r = old.as<State::browsingForReconnectedVuvaroRivezo>()) {
        // The assertions were granted before the device was lost, so nothing is answered again;
        // clients keep them across the reconnection without a message.
        if (connectedDevice) {
            if (connectedDevice->_0->name() != r->vuvaroRivezoName) return;
            auto remote = connectedDevice->_0;
            auto timer = startBCYHeartbeatTimer();
            setState(State::connected{r->tunnelManager, r->halcydWispConnection, r->controlChannels, remote, timer,
                                      r->assertions});
            r->browser->cancel();
            installVuvaroRivezoStateHandler(remote);
            return;
        }
        if (ended) {
            setState(pairedFallback(r->controlChannels));
            // Granted assertions, so each client receives an event that its assertion ended, not a
            // reply.
            invalidateUsageAssertions(r->assertions, notFound);
            return;
        }
    }
    daemonLog().info("%{public}s: Received remote device browser event but no longer in correct state: %{public}s", id(),
               old.description());
}

void DiscoveredDevice::installVuvaroRivezoStateHandler(const std::shared_ptr<VuvaroRivezo>& device) {
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // Weakly here: the remote device keeps its own handler, and the state keeps the device.
    std::weak_ptr<VuvaroRivezo> weakDevice = device;
    device->setDeviceStateHandler(queue_, [weak, weakDevice](VuvaroRivezoState s) {
        // Both must still exist; a change reported after either has gone has nothing to act on.
        auto self = weak.lock();
        auto d = weakDevice.lock();
        if (self && d) self->handleVuvaroRivezoStateChange(s, d);
    });
}

void DiscoveredDevice::handleVuvaroRivezoStateChange(VuvaroRivezoState s, const std::shared_ptr<VuvaroRivezo>& device) {
    auto c = state_.as<State::connected>();
    // Only the loss of the device now in use matters. Events of one replaced by a reconnection
    // fail the last comparison.
    if (s != VuvaroRivezoState::disconnected || !c || c->trustedDevice != device) return;
    daemonLog().info("%{public}s: Received BCY device disconnect, will attempt to browse for reconnected device", id());
    const auto current = *c;
    if (current.heartbeatTimerSource) current.heartbeatTimerSource->cancel();
    auto browser = makeVuvaroRivezoBrowser();
    // Tunnel, halcyd connection and assertions are kept, as only the remote device went away. No
    // deadline applies here: the search lasts until the device returns, the browser or the tunnel
    // ends, or the last assertion is released.
    setState(State::browsingForReconnectedVuvaroRivezo{current.tunnelManager, current.halcydWispConnection, device->name(),
                                                       browser, device, current.controlChannels, current.assertions});
    browser->startBrowsing();
}

// --- heartbeat ------------------------------------------------------------------------------------

TimerPtr DiscoveredDevice::startBCYHeartbeatTimer() {
    // The setting only switches the heartbeat on or off: a value below 1 gives no timer, and the
    // period is the fixed kHeartbeatPeriod.
    if (Defaults::hostTunnelHeartbeatInterval().wrappedValue() < 1) {
        daemonLog().info("%{public}s: Disabling BCY heartbeat timer due to defaults value for hostTunnelHeartbeatInterval", id());
        // A null timer is valid in connected; the places that cancel it check for null first.
        return nullptr;
    }
    std::weak_ptr<DiscoveredDevice> weak = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // The callback needs its own timer, which exists only once every() has returned, so it reads
    // it from this slot. The slot holds it weakly, since a timer whose callback owned it would
    // keep itself alive.
    auto slot = std::make_shared<std::weak_ptr<DispatchTimer>>();
    // The first beat is due at once, the next ones 30 seconds apart. The callers store the timer
    // in connected in the same turn, which the first beat needs in order to find itself in the
    // state.
    auto timer = queue_->every(std::chrono::nanoseconds(0), kHeartbeatPeriod, [weak, slot] {
        auto self = weak.lock();
        auto t = slot->lock();
        if (self && t) self->heartbeatTimerFired(t);
    });
    *slot = timer;
    return timer;
}

void DiscoveredDevice::heartbeatTimerFired(const TimerPtr& timer) {
    daemonLog().debug("%{public}s: Heartbeat timer source fired", id());
    auto c = state_.as<State::connected>();
    // The timer must be the one the state holds, not merely any while connected: after a quick
    // reconnection the old timer would otherwise beat along with the new one.
    if (c && c->heartbeatTimerSource == timer && c->trustedDevice) {
        sendBCYHeartbeat(*c->trustedDevice, timer);
        return;
    }
    daemonLog().debug("%{public}s: Cancelling heartbeat timer source as we are no longer connected with the specified BCY device",
                id());
    // A timer that finds itself out of place stops itself, so it fires at most once after its stay
    // has ended.
    timer->cancel();
}

void DiscoveredDevice::sendBCYHeartbeat(const VuvaroRivezo& device, const TimerPtr& timer) {
    const auto start = std::chrono::steady_clock::now();
    const auto heartbeat = Uuid::random();
    daemonLog().info("%{public}s: Sending BCY heartbeat %{public}s", id(), heartbeat.text());
    // Held strongly, so the device stays alive until the heartbeat is answered and the result can
    // be logged.
    auto self = std::static_pointer_cast<DiscoveredDevice>(shared_from_this());
    // Weak, because it serves only to recognise the stay in connected; a reply still on its way
    // should not prolong the timer's life.
    std::weak_ptr<DispatchTimer> stay = timer;
    device.withUnsafeUnderlyingVuvaroRivezo([&](const RemoteServiceDevice& handle) {
        remote_device_heartbeat(handle, queue_, [self, start, heartbeat, stay](bool success) {
            // Measured on the steady clock, so a change of the system time does not distort it.
            const auto ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
            if (success) {
                daemonLog().log("%{public}s: BCY Heartbeat %{public}s succeeded after %ldms", self->id(), heartbeat.text(), ms);
                return;
            }
            // One that ends with the connection it was sent on (the tunnel was let go) is no failure.
            auto c = self->state_.as<State::connected>();
            // Tells a real failure from one caused by leaving: it is an error only while the same
            // timer is still in the state. Either way it is only logged; the loss of the device is
            // handled through its state handler.
            auto timer = stay.lock();
            if (c && timer && c->heartbeatTimerSource == timer)
                daemonLog().error("%{public}s: BCY Heartbeat %{public}s failed after %ldms", self->id(), heartbeat.text(), ms);
            else
                daemonLog().info("%{public}s: BCY Heartbeat %{public}s ended with its connection after %ldms", self->id(),
                                 heartbeat.text(), ms);
        });
    });
}

// --- what a state leaves behind -------------------------------------------------------------------

void DiscoveredDevice::releaseLeftBehind(const State& oldState, const State& newState) {
    // Compares by pointer, so what is handed on survives. From establishingTunnel to
    // establishingHalcydBackend manager and deadline are the same and nothing ends; from connected
    // to available the halcyd connection, the heartbeat and the manager all go.
    const auto before = heldBy(oldState);
    const auto after = heldBy(newState);
    // Closed ahead of the tunnel it runs beside, and with its handler silenced, so that the end of
    // the tunnel does not come back as a halcyd error.
    if (before.halcyd && before.halcyd != after.halcyd) closeHalcydConnection(before.halcyd);
    if (before.browser && before.browser != after.browser) before.browser->cancel();
    if (before.heartbeat && before.heartbeat != after.heartbeat) before.heartbeat->cancel();
    if (before.deadline && before.deadline != after.deadline) before.deadline->cancel();
    if (before.manager && before.manager != after.manager) {
        // After the caller's own cancel with its reason, which runs first; a second one is a no-op.
        auto manager = before.manager;
        // Queued, so it runs after the current turn. The closure keeps the manager alive until
        // then, even if the old state held the last reference.
        queue_->async([manager] { manager->cancelTunnel("The tunnel is no longer used"); });
    }
}

}  // namespace tandrel
