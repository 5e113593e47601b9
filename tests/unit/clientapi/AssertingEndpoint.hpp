#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "FakeDaemon.hpp"
#include "PinPairingEndpoint.hpp"
#include "clientapi/ConnectableDevice.hpp"
#include "clientapi/TunnelUsageAssertion.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel::test {

// Values one thread posts and the test thread takes in order, each with a deadline.
template <class T>
class Inbox {
public:
    void put(T v) {
        std::lock_guard<std::mutex> g(m_);
        items_.push_back(std::move(v));
        cv_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return items_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

// A device endpoint that fulfils every assertion at once with a connected snapshot (or, while
// `refuse` is set, fails it with a tunnel error), and keeps the flags and releases it was sent.
// Like the daemon, it holds an assertion until it is released or its client's connection ends,
// and with `echoReleases` it tells the client of a released one before it answers the release.
struct AssertingEndpoint {
    using Context = WispMessageDispatcher::Context;
    template <class R>
    using Completion = WispMessageDispatcher::Completion<R>;

    AssertingEndpoint() {
        endpoint.on<CreateAssertionCommand, CreateAssertionResult>(
            [this](CreateAssertionCommand c, const Context& context, Completion<CreateAssertionResult> done) {
                flags.put(c.flags.value_or(TDTunnelUsageAssertionFlags{-1}).rawValue);
                if (refuse) return done(TandrelError::tunnelError());
                auto state = authenticatedInfo(endpoint, nextSnapshot++);
                state.connectionState = ConnectionState::connected{remote};
                state.tunnelDeviceAddress = address;
                auto id = Uuid::random();
                {
                    std::lock_guard<std::mutex> g(heldLock_);
                    held_.emplace(id.text(), context.peer);
                }
                done(CreateAssertionResult(id, FulfilledAssertionInfo{remote, address}, state));
            });
        endpoint.on<ReleaseAssertionRequest, EmptyResponse>(
            [this](ReleaseAssertionRequest r, const Context& context, Completion<EmptyResponse> done) {
                bool wasHeld = false;
                {
                    std::lock_guard<std::mutex> g(heldLock_);
                    wasHeld = held_.erase(r.assertionIdentifier.text()) > 0;
                }
                if (wasHeld && echoReleases)
                    send(*context.peer, ServiceEvent(ServiceEvent::tunnelUsageAssertionsInvalidated{
                                            {r.assertionIdentifier}, TandrelError::unknown()}));
                released.put(r.assertionIdentifier);
                done(EmptyResponse{});
            });
    }
    // The assertions held for clients whose connection is still open.
    std::size_t held() {
        std::lock_guard<std::mutex> g(heldLock_);
        return std::count_if(held_.begin(), held_.end(), [](const auto& a) { return !a.second->isInvalidated(); });
    }
    std::shared_ptr<TunnelUsageAssertion> create(ConnectableDevice& device) {
        Inbox<Result<std::shared_ptr<TunnelUsageAssertion>>> answers;
        device.createTunnelUsageAssertion(SerialQueue::create("assertion-answer"),
                                          [&](Result<std::shared_ptr<TunnelUsageAssertion>> r) { answers.put(r); });
        auto answer = answers.take();
        if (!answer || !answer->ok()) throw std::runtime_error("no assertion");
        return answer->value();
    }

    BCYDeviceInfo remote{"Remote Device", Uuid::random()};
    IPv6Address address = *IPv6Address::fromText("fd00:1:2:3::1");
    std::atomic<std::uint64_t> nextSnapshot{2};
    std::atomic<bool> refuse{false};
    std::atomic<bool> echoReleases{false};
    Inbox<std::int64_t> flags;
    Inbox<Uuid> released;

private:
    std::mutex heldLock_;
    std::map<std::string, std::shared_ptr<WispConnection>> held_;  // by identifier text

public:
    // Last: it goes first, so its handlers never outlive what they use.
    FakeDeviceEndpoint endpoint;
};

}  // namespace tandrel::test
