/*
 * Gives the transport tests a recorder for events and a pair of helpers to build and read
 * envelopes. The handler appends events as the transport reports them, while the test thread polls
 * or copies the list under the same lock. A payload put in by sealedEnvelope comes back unchanged
 * through payloadOf at the receiving end.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "TestSupport.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel::test {

// Events a transport reported, with whether each arrived on the expected queue.
class TransportEvents {
public:
    ControlChannelTransportEventHandler handler(QueuePtr expected) {
        return [this, expected](ControlChannelTransportEvent e) {
            // A wrong queue is only noted here, so the event is still recorded and the test
            // decides by asking offQueue().
            if (!expected->isCurrent()) offQueue_ = true;
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(std::move(e));
        };
    }
    template <class Case>
    std::size_t count() const {
        std::lock_guard<std::mutex> g(lock_);
        std::size_t n = 0;
        // The comparison adds 1 where the event holds the wanted case and 0 where it does not.
        for (auto& e : events_) n += e.as<Case>() != nullptr;
        return n;
    }
    // True as soon as at least n events have come, so more may follow; use count() for an exact
    // number.
    template <class Case>
    bool waitFor(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil([&] { return count<Case>() >= n; }, timeout);
    }
    std::vector<ControlChannelTransportEvent> all() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::optional<Error> firstError() const {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& e : events_)
            if (auto err = e.as<ControlChannelTransportEvent::error>()) return err->_0;
        return std::nullopt;
    }
    bool offQueue() const { return offQueue_; }
    // Forgets the events but not a wrong queue seen earlier.
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<ControlChannelTransportEvent> events_;
    // Atomic because it is written and read without the lock.
    std::atomic<bool> offQueue_{false};
};

// Nothing is encrypted: the payload bytes go as they are into the encrypted case.
inline ControlChannelMessageEnvelope sealedEnvelope(std::uint64_t sequence, const std::string& payload) {
    return ControlChannelMessageEnvelope{ControlChannelConnectionPeerType::host, sequence,
                                        ControlChannelMessageEnvelope::Message(
                                            ControlChannelMessageEnvelope::Message::streamEncrypted{
                                                Bytes(payload.begin(), payload.end())})};
}

// Other events give a marker text, so a failed comparison shows what came instead.
inline std::string payloadOf(const ControlChannelTransportEvent& e) {
    auto m = e.as<ControlChannelTransportEvent::message>();
    if (!m) return "<not a message>";
    auto sealed = m->_0.message.as<ControlChannelMessageEnvelope::Message::streamEncrypted>();
    return sealed ? std::string(sealed->_0.begin(), sealed->_0.end()) : "<plain>";
}

}  // namespace tandrel::test
