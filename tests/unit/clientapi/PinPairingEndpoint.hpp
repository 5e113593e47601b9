/*
 * Plays the daemon's side of PIN pairing for tests. Starting a pairing keeps the completion
 * unanswered and sends the peer a challenge. A PIN attempt is acknowledged at once, and then
 * either brings a new challenge or completes the kept request; cancelling fails it. The kept
 * completion is the state these handlers share, guarded by a lock.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "FakeDaemon.hpp"

namespace tandrel::test {

inline DeviceInfo authenticatedInfo(const FakeDeviceEndpoint& endpoint, std::uint64_t id) {
    return makeDeviceInfo(endpoint.endpoint(), id, ConnectionState::available{false},
                          AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)});
}

// A device endpoint that pairs by PIN "123456" and throttles wrong attempts by 5 seconds.
struct PinPairingEndpoint {
    using Context = WispMessageDispatcher::Context;
    template <class R>
    using Completion = WispMessageDispatcher::Completion<R>;

    std::mutex lock;
    std::optional<Completion<DeviceInfo>> pending;
    // Starts at 10 and grows with each reply, so replies count as newer than a device that a test
    // created with a low identifier such as 1.
    std::atomic<std::uint64_t> nextId{10};
    // Last: it goes first, so its handlers never outlive what they use.
    FakeDeviceEndpoint endpoint;

    PinPairingEndpoint() {
        endpoint.on<InitiatePairingCommand, DeviceInfo>(
            [this](InitiatePairingCommand, const Context& context, Completion<DeviceInfo> done) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    pending = done;
                }
                send(*context.peer, ServiceEvent(ServiceEvent::pairingChallenge{PairingChallengeEvent{false, std::nullopt}}));
            });
        endpoint.on<AttemptPairingPinCommand, EmptyResponse>(
            [this](AttemptPairingPinCommand command, const Context& context, Completion<EmptyResponse> done) {
                // Acknowledges the command itself, right or wrong. A wrong PIN is reported by the
                // challenge event, not as an error here.
                done(EmptyResponse{});
                if (command.pinAttempt != "123456") {
                    send(*context.peer, ServiceEvent(ServiceEvent::pairingChallenge{PairingChallengeEvent{true, 5}}));
                    return;
                }
                finish(authenticatedInfo(endpoint, nextId++));
            });
        endpoint.on<CancelPairingCommand, DeviceInfo>(
            [this](CancelPairingCommand, const Context&, Completion<DeviceInfo> done) {
                finish(TandrelError::pairingFailed());
                done(makeDeviceInfo(endpoint.endpoint(), nextId++));
            });
    }
    void finish(Result<DeviceInfo> result) {
        std::optional<Completion<DeviceInfo>> done;
        {
            std::lock_guard<std::mutex> g(lock);
            done = std::move(pending);
            // A moved-from optional still counts as filled, so without the reset a second finish
            // would call an emptied completion.
            pending.reset();
        }
        // Called outside the lock, so a completion that leads back into this object cannot
        // deadlock. With nothing pending, finish does nothing.
        if (done) (*done)(std::move(result));
    }
};

}  // namespace tandrel::test
