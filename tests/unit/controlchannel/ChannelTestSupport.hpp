/*
 * Gives the control channel tests both ends of a conversation, either over a real socket pair or
 * through a transport held in memory. With sockets, passThroughTransport wraps one end of a
 * SocketPair, EventLog gathers what that transport reports, and writeAll and readExactly can play
 * the peer on the other end. RecordingTransport does without sockets: it keeps sent envelopes and
 * passes injected events to the handler it got in start, so start has to run before inject or
 * injectHere. EventLog and RecordingTransport guard their containers with a mutex, because queues
 * write to them while the test thread reads.
 */
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "TestSupport.hpp"
#include "controlchannel/SecureSocketDataTransport.hpp"
#include "platform/Handle.hpp"

namespace tandrel::test {

// Events a transport reported, as they arrived on the target queue. Handlers share the log's
// storage, so events that arrive after a test ended land nowhere harmful.
class EventLog {
public:
    // With a queue given, each event is also checked to arrive on it. A miss fails the test but
    // the event is still stored, since EXPECT does not return.
    ControlChannelTransportEventHandler handler(QueuePtr expectedQueue = nullptr) {
        return [state = state_, expectedQueue](ControlChannelTransportEvent e) {
            if (expectedQueue) {
                EXPECT_TRUE(expectedQueue->isCurrent());
            }
            std::lock_guard<std::mutex> g(state->lock);
            state->events.push_back(std::move(e));
        };
    }
    std::vector<ControlChannelTransportEvent> events() const {
        std::lock_guard<std::mutex> g(state_->lock);
        return state_->events;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(state_->lock);
        return state_->events.size();
    }
    // The condition is at least n, so surplus events pass; a test that needs exactly n must check
    // size() as well.
    bool waitForCount(std::size_t n) {
        return waitUntil([&] { return size() >= n; });
    }

private:
    struct State {
        std::mutex lock;
        std::vector<ControlChannelTransportEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A connected stream socket pair; the transport side is non-blocking.
struct SocketPair {
    UniqueFd local;
    // Stays blocking so that readExactly can wait for data; a test that gives this end to a second
    // transport sets O_NONBLOCK itself.
    UniqueFd remote;

    SocketPair() {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        local.reset(fds[0]);
        remote.reset(fds[1]);
    }
};

// The owner's routines for a socket with no secure layer in between.
inline std::shared_ptr<SecureSocketDataTransport> passThroughTransport(UniqueFd fd, bool physicallyConnected = true,
                                                                       std::function<void()> onCleanup = nullptr) {
    auto shared = std::make_shared<UniqueFd>(std::move(fd));
    // The receive and send closures get only the number and do not keep the descriptor open, so
    // neither may run after the cleanup closure, which holds the owner.
    int raw = shared->get();
    return SecureSocketDataTransport::create(
        physicallyConnected, raw, [] { return std::int64_t(0); },
        [raw](std::uint8_t* b, std::size_t n) { return std::int64_t(::recv(raw, b, n, MSG_DONTWAIT)); },
        [raw](const std::uint8_t* b, std::size_t n) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result; otherwise SIGPIPE
            // would by default end the whole test process.
            return std::int64_t(::send(raw, b, n, MSG_DONTWAIT | MSG_NOSIGNAL));
        },
        [shared, onCleanup] {
            shared->reset();
            if (onCleanup) onCleanup();
        });
}

// An error's description and, when it has one, its failure reason (where extra texts go).
inline std::string fullText(const Error& e) {
    std::string text = e.description();
    auto info = e.userInfo();
    auto it = info.find(kLocalizedFailureReasonKey);
    if (it != info.end()) {
        // A reason that is not a string is left out. Description "Boom" with reason "late" gives
        // "Boom (late)".
        if (auto s = it->second.get<std::string>()) text += " (" + *s + ")";
    }
    return text;
}

// Loops because write may take only part: if 4 of 10 bytes go out, the next call starts at offset
// 4 with 6 left. ASSERT_GT leaves only this function, so the calling test runs on after a failure.
inline void writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// End of stream or an error cuts the result to what arrived, so callers notice a short read by its
// size.
inline Bytes readExactly(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out.data() + done, n - done);
        if (r <= 0) {
            out.resize(done);
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace tandrel::test

namespace tandrel::test {

// A transport that keeps what the connection sends and lets a test play the peer.
class RecordingTransport : public ControlChannelTransport, public std::enable_shared_from_this<RecordingTransport> {
public:
    std::string id() const override { return "test-0"; }
    bool physicallyConnected() const override { return physical; }
    std::optional<bool> networkAdvertActive() const override { return std::nullopt; }
    void start(QueuePtr q, ControlChannelTransportEventHandler h) override {
        std::lock_guard<std::mutex> g(lock_);
        ++starts;
        queue_ = q;
        handler_ = h;
        // Posted rather than called, because a handler that answers with send would lock lock_ a
        // second time on the same thread.
        if (autoStart) q->async([h] { h(ControlChannelTransportEvent::transportStarted{}); });
    }
    void send(ControlChannelMessageEnvelope m, QueuePtr q, ControlChannelSendCompletion c) override {
        std::lock_guard<std::mutex> g(lock_);
        sent_.push_back(std::move(m));
        std::optional<Error> e = failSends ? std::optional<Error>(Error("test", 5, "send failed")) : std::nullopt;
        q->async([c, e] { c(e); });
    }
    void invalidate() override {
        std::lock_guard<std::mutex> g(lock_);
        // Only counts: the handler stays in place, so a test can still inject events into a
        // connection that has ended.
        ++invalidations;
    }
    Result<NetworkHost> getHost() override { return NetworkHost(std::string("peer.local")); }
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return nullptr; }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return false; }
    bool isPeerToPeer() const override { return false; }

    // Delivers an event the way a transport does: on the connection's queue.
    void inject(ControlChannelTransportEvent e) {
        std::lock_guard<std::mutex> g(lock_);
        queue_->async([h = handler_, e] { h(e); });
    }
    // Calls the handler in the caller's context, as the link manager's reports arrive.
    void injectHere(ControlChannelTransportEvent e) {
        // Copied out and called after the lock is released, since the handler may come back into
        // send.
        ControlChannelTransportEventHandler h;
        {
            std::lock_guard<std::mutex> g(lock_);
            h = handler_;
        }
        h(std::move(e));
    }
    std::vector<ControlChannelMessageEnvelope> sent() const {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }

    bool physical = false;
    bool autoStart = true;
    bool failSends = false;
    // Read without the lock, so look at the counters only once the queue has settled.
    int starts = 0;
    int invalidations = 0;

private:
    mutable std::mutex lock_;
    QueuePtr queue_;
    ControlChannelTransportEventHandler handler_;
    std::vector<ControlChannelMessageEnvelope> sent_;
};

}  // namespace tandrel::test
