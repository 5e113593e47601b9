/*
 * Tracks the life of one assertion and tells its handlers when it ends. Every ending goes through
 * invalidate, which changes the state, posts the handlers and forgets them under one lock.
 */
#include "clientapi/TunnelUsageAssertion.hpp"

#include "clientapi/ConnectableDevice.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& assertionLog() {
    static const Logger l(kLogSubsystem, "usageassertion");
    return l;
}

}  // namespace

TunnelUsageAssertion::TunnelUsageAssertion(Uuid identifier, FulfilledAssertionInfo info, TDTunnelUsageAssertionFlags flags,
                                           bool invalidateOnDealloc, std::weak_ptr<ConnectableDevice> associatedDevice)
    : identifier_(identifier),
      invalidateOnDealloc_(invalidateOnDealloc),
      info_(std::move(info)),
      flags_(flags),
      associatedDevice_(std::move(associatedDevice)) {}

// An assertion that has already ended is not released again.
TunnelUsageAssertion::~TunnelUsageAssertion() {
    if (!invalidateOnDealloc_) return;
    if (invalidated()) return;
    assertionLog().info("Implicitly releasing tunnel usage assertion %{public}s on deinit", identifier_.text());
    releaseAssertion();
}

TunnelUsageAssertion::State TunnelUsageAssertion::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

bool TunnelUsageAssertion::invalidated() const {
    std::lock_guard<std::mutex> g(lock_);
    return std::holds_alternative<State::invalidated>(state_.value);
}

// The entry only posts to the queue, so running it under lock_ runs no client code there. A
// handler can therefore call invalidated() without deadlock.
void TunnelUsageAssertion::registerInvalidationHandler(QueuePtr queue, InvalidationHandler handler) {
    if (!handler) return;
    if (!queue) queue = ConnectableDevice::clientCallbackQueue();
    InvalidationHandler entry = [queue, handler](std::optional<Error> error) {
        queue->async([handler, error] { handler(error); });
    };
    // Testing and storing under one lock keeps an invalidation from slipping in between and
    // missing the handler.
    std::lock_guard<std::mutex> g(lock_);
    if (auto* ended = std::get_if<State::invalidated>(&state_.value)) {
        entry(ended->error);
        return;
    }
    handlers_.push_back(std::move(entry));
}

// The device is told before the local state changes, and without lock_ held. If the device is
// gone, only the local state ends.
void TunnelUsageAssertion::releaseAssertion() {
    assertionLog().info("Releasing tunnel usage assertion %{public}s", identifier_.text());
    if (auto device = associatedDevice_.lock()) device->releaseUsageAssertion(identifier_);
    invalidate(std::nullopt);
}

void TunnelUsageAssertion::invalidate(std::optional<Error> error) {
    std::lock_guard<std::mutex> g(lock_);
    // The first ending wins; its error is the one late handlers receive.
    if (std::holds_alternative<State::invalidated>(state_.value)) return;
    assertionLog().log("Tunnel usage assertion %{public}s invalidated with error %{public}s", identifier_.text(),
              error ? error->description() : std::string("nil"));
    state_ = State{State::invalidated{error}};
    for (auto& handler : handlers_) handler(error);
    handlers_.clear();
}

}  // namespace tandrel
