#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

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
struct AssertingEndpoint {
    using Context = WispMessageDispatcher::Context;
    template <class R>
    using Completion = WispMessageDispatcher::Completion<R>;

    AssertingEndpoint() {
        endpoint.on<CreateAssertionCommand, CreateAssertionResult>(
            [this](CreateAssertionCommand c, const Context&, Completion<CreateAssertionResult> done) {
                flags.put(c.flags.value_or(TDTunnelUsageAssertionFlags{-1}).rawValue);
                if (refuse) return done(TandrelError::tunnelError());
                auto state = authenticatedInfo(endpoint, nextSnapshot++);
                state.connectionState = ConnectionState::connected{remote};
                state.tunnelDeviceAddress = address;
                auto id = Uuid::random();
                done(CreateAssertionResult(id, FulfilledAssertionInfo{remote, address}, state));
            });
        endpoint.on<ReleaseAssertionRequest, EmptyResponse>(
            [this](ReleaseAssertionRequest r, const Context&, Completion<EmptyResponse> done) {
                released.put(r.assertionIdentifier);
                done(EmptyResponse{});
            });
    }
    std::shared_ptr<TunnelUsageAssertion> create(ConnectableDevice& device) {
        Inbox<Result<std::shared_ptr<TunnelUsageAssertion>>> answers;
        device.createTunnelUsageAssertion(SerialQueue::create("assertion-answer"),
                                          [&](Result<std::shared_ptr<TunnelUsageAssertion>> r) { answers.put(r); });
        auto answer = answers.take();
        if (!answer || !answer->ok()) throw std::runtime_error("no assertion");
        return answer->value();
    }

    FakeDeviceEndpoint endpoint;
    BCYDeviceInfo remote{"Remote Device", Uuid::random()};
    IPv6Address address = *IPv6Address::fromText("fd00:1:2:3::1");
    std::atomic<std::uint64_t> nextSnapshot{2};
    std::atomic<bool> refuse{false};
    Inbox<std::int64_t> flags;
    Inbox<Uuid> released;
};

}  // namespace tandrel::test
