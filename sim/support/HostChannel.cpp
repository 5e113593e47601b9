/*
 * Lets ordinary blocking code drive the host's end of a control channel. Calls on the connection
 * run on one serial queue through onQueue(), its handlers record what happened in Shared, and the
 * wait methods sleep until the record shows it or time runs out. Requests with a single answer go
 * through await(), which gives each call a slot of its own. Call the waiting methods from another
 * thread than the queue's, which they would otherwise hold up.
 */
#include "HostChannel.hpp"

#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"

namespace tandrel::sim {

// What the connection's handlers report; they hold this, never the channel object.
struct HostChannel::Shared {
    std::mutex lock;
    std::condition_variable changed;
    // Both flags go from false to true and are never reset.
    bool setUp = false;
    bool ended = false;
    std::deque<PairingOutcome> outcomes;

    template <class F>
    void update(F&& f) {
        std::lock_guard<std::mutex> g(lock);
        f();
        // Waiters for setup, the end and an outcome share one condition variable, so all are woken
        // and each checks its own predicate.
        changed.notify_all();
    }
    template <class P>
    bool waitFor(std::chrono::milliseconds timeout, P&& predicate) {
        std::unique_lock<std::mutex> g(lock);
        // The predicate is checked before sleeping, so an event reported before the wait began is
        // not missed.
        return changed.wait_for(g, timeout, predicate);
    }
};

HostChannel::HostChannel(const NetHostPort& device, bool attemptPairVerify, std::shared_ptr<PairingDataStorageProvider> store,
                         std::optional<std::string> hostName)
    : HostChannel(NetworkConnectionControlChannelTransport::create(
                      NetConnection::create(NetEndpoint(device), makeControlChannelConnectionParameters(true, {}, {})),
                      nullptr, nullptr),
                  attemptPairVerify, std::move(store), std::move(hostName)) {}

HostChannel::HostChannel(std::shared_ptr<ControlChannelTransport> transport, bool attemptPairVerify,
                         std::shared_ptr<PairingDataStorageProvider> store, std::optional<std::string> hostName)
    : queue_(SerialQueue::create("host-channel")), shared_(std::make_shared<Shared>()) {
    ControlChannelConnectionHostOptions options;
    options.attemptPairVerify = attemptPairVerify;
    connection_ = ControlChannelConnection::create(transport, queue_, ControlChannelConnection::Options(options),
                                                   ControlChannelConnection::defaultMaxReconnectionAttempts(), std::move(store));
    if (hostName) connection_->setDeviceProperties(DeviceProperties::fromValues({{"UserAssignedDeviceName", *hostName}}));
    // A report that comes after the channel is gone finds this reference expired and does nothing.
    std::weak_ptr<Shared> weak = shared_;
    connection_->setConnectionSetupCompleteHandler([weak] {
        if (auto s = weak.lock()) s->update([&] { s->setUp = true; });
    });
    connection_->setInvalidationHandler([weak] {
        if (auto s = weak.lock()) s->update([&] { s->ended = true; });
    });
    // Started last, so that the handlers and the device name are in place for the first report.
    onQueue([&] { connection_->start(); });
}

HostChannel::~HostChannel() {
    // The block uses connection_, so it has to finish before the members are destroyed. A
    // connection that has already ended is left as it is.
    onQueue([&] {
        if (!connection_->state().is<ControlChannelConnectionState::invalidated>()) {
            connection_->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
        }
    });
}

// Waits for the work, which lets callers pass lambdas that capture their locals by reference.
void HostChannel::onQueue(const std::function<void()>& work) const { queue_->sync(work); }

std::string HostChannel::state() const {
    std::string out;
    onQueue([&] { out = connection_->state().description(); });
    return out;
}

bool HostChannel::waitForSetup(std::chrono::milliseconds timeout) {
    // An end before setup cuts the wait short with false; setup followed by an end still gives
    // true.
    return shared_->waitFor(timeout, [&] { return shared_->setUp || shared_->ended; }) && shared_->setUp;
}

bool HostChannel::waitForInvalidation(std::chrono::milliseconds timeout) {
    return shared_->waitFor(timeout, [&] { return shared_->ended; });
}

bool HostChannel::invalidated() const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->ended;
}

std::optional<ControlChannelConnectionInvalidationReason> HostChannel::invalidationReason() const {
    std::optional<ControlChannelConnectionInvalidationReason> out;
    onQueue([&] { out = connection_->invalidationReason(); });
    return out;
}

void HostChannel::initiatePairing(std::optional<PlistValue::Dictionary> options) {
    std::weak_ptr<Shared> weak = shared_;
    onQueue([&] {
        connection_->initiatePairing(std::move(options), [weak](const PairingOutcome& outcome) {
            if (auto s = weak.lock()) s->update([&] { s->outcomes.push_back(outcome); });
        });
    });
}

std::optional<PairingOutcome> HostChannel::nextOutcome(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(shared_->lock);
    // Outcomes stay queued until taken, oldest first, so those that arrive between two calls are
    // not lost.
    if (!shared_->changed.wait_for(g, timeout, [&] { return !shared_->outcomes.empty(); })) return std::nullopt;
    PairingOutcome next = std::move(shared_->outcomes.front());
    shared_->outcomes.pop_front();
    return next;
}

bool HostChannel::pairWithoutPin(std::chrono::milliseconds timeout) {
    if (!waitForSetup(timeout)) return false;
    initiatePairing();
    // Each wait has the full timeout: with 5 seconds, setup, one interim outcome and success may
    // take up to 15 in all. Outcomes other than success and failure are dropped.
    for (;;) {
        auto outcome = nextOutcome(timeout);
        if (!outcome || outcome->as<PairingOutcome::failure>()) return false;
        if (outcome->as<PairingOutcome::success>()) return true;
    }
}

std::optional<Error> HostChannel::attempt(const std::string& pin) {
    std::optional<Error> thrown;
    onQueue([&] {
        // The error is caught inside the block and carried out by value, so it does not pass
        // through the queue. An empty result says only that the call did not throw; how the
        // pairing went comes from nextOutcome().
        try {
            connection_->attempt(pin);
        } catch (const Error& e) {
            thrown = e;
        }
    });
    return thrown;
}

template <class T>
std::optional<T> HostChannel::await(std::function<void(std::function<void(T)>)> start, std::chrono::milliseconds timeout) {
    struct Slot {
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> value;
    };
    // The callback shares ownership, so an answer that comes after the timeout still has a valid
    // place to go.
    auto slot = std::make_shared<Slot>();
    onQueue([&] {
        start([slot](T value) {
            std::lock_guard<std::mutex> g(slot->lock);
            // The first answer stands; a second one is ignored.
            if (!slot->value) slot->value.emplace(std::move(value));
            slot->done.notify_all();
        });
    });
    std::unique_lock<std::mutex> g(slot->lock);
    slot->done.wait_for(g, timeout, [&] { return slot->value.has_value(); });
    return slot->value;
}

std::optional<std::optional<Error>> HostChannel::cancelPairSetup(std::chrono::milliseconds timeout) {
    // The outer optional is empty when no answer came in time, the inner one when the answer
    // carried no error.
    return await<std::optional<Error>>([&](auto done) { connection_->cancelPairSetup(done); }, timeout);
}

Result<PeerDeviceInfo> HostChannel::requestPeerInfo(std::chrono::milliseconds timeout) {
    using Response = ControlChannelMessage::Response;
    auto answer = await<Result<PeerDeviceInfo>>(
        [&](auto done) {
            connection_->sendRequest(ControlChannelMessage::Request(ControlChannelMessage::Request::peerInfo{}),
                                     [done](const Response& response) {
                                         // Each match returns, so done runs once per response. An
                                         // answer of any other kind becomes code 1, and silence
                                         // until the timeout becomes code 2 below.
                                         if (auto info = response.as<Response::peerInfo>()) return done(info->_0);
                                         if (auto e = response.as<Response::errorExtended>()) return done(e->_0.wrappedValue());
                                         if (auto e = response.as<Response::error>()) return done(Error(e->_0));
                                         done(Error("tandrel.sim", 1, "Unexpected answer " + std::string(response.caseName())));
                                     });
        },
        timeout);
    if (!answer) return Error("tandrel.sim", 2, "No answer to the peer-info request");
    return std::move(*answer);
}

Result<ControlChannelConnection::TunnelBringupResult> HostChannel::requestTunnelBringup(
    Bytes hostKey, std::optional<TransportProtocolType> type, std::chrono::milliseconds timeout) {
    using Answer = Result<ControlChannelConnection::TunnelBringupResult>;
    // Moving hostKey out of the parameter works because await() calls start just once, before it
    // begins to wait.
    auto answer = await<Answer>(
        [&](auto done) { connection_->requestTunnelBringup(std::move(hostKey), type, std::nullopt, done); }, timeout);
    if (!answer) return Error("tandrel.sim", 2, "No answer to the tunnel request");
    return std::move(*answer);
}

}  // namespace tandrel::sim
