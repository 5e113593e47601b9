/*
 * Gives tests a client of a device's endpoint that can create and release tunnel usage assertions
 * and look up which of them were invalidated. Requests go out over a connection on the client's
 * own queue, and their answers come back through promises the test thread waits on. Invalidations
 * arrive unasked through the event handler and are stored in a locked record shared between
 * handler and client.
 */
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"

namespace tandrel::test {

// One client connection to the device's endpoint and the invalidations it was sent.
class Client {
public:
    explicit Client(const WispEndpoint& endpoint) {
        // The handler captures the record and not this, so an event delivered while or after the
        // client is destroyed still writes to live memory.
        auto seen = seen_;
        connection_ = SystemWispConnection::connect(endpoint, queue_);
        connection_->setEventHandler([seen](Result<IpcMessage> event) {
            // The end of the connection is not recorded; only invalidations are.
            if (!event) return;
            auto decoded = decodeFromIpc<ServiceEvent>(event.value());
            std::lock_guard g(seen->lock);
            if (auto i = decoded.as<ServiceEvent::tunnelUsageAssertionsInvalidated>())
                for (const auto& id : i->assertionIdentifiers) seen->invalidated.emplace_back(id, i->error);
        });
        connection_->activate();
    }
    ~Client() { connection_->cancel(); }

    // The answer, or absent when none came in time.
    std::optional<Result<CreateAssertionResult>> assertion(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // Shared with the callback because the wait can time out first; an answer that comes later
        // then still finds its promise.
        auto answer = std::make_shared<Promise<Result<CreateAssertionResult>>>();
        send<CreateAssertionResult>(*connection_, CreateAssertionCommand{}, nullptr,
                                    std::function<void(Result<CreateAssertionResult>)>(
                                        [answer](Result<CreateAssertionResult> r) { answer->set(std::move(r)); }));
        return answer->wait(timeout);
    }
    // Sends the same request without waiting. The caller keeps the promise and decides when to
    // wait, which lets it act while the answer is pending.
    void startAssertion(std::shared_ptr<Promise<Result<CreateAssertionResult>>> answer) {
        send<CreateAssertionResult>(*connection_, CreateAssertionCommand{}, nullptr,
                                    std::function<void(Result<CreateAssertionResult>)>(
                                        [answer](Result<CreateAssertionResult> r) { answer->set(std::move(r)); }));
    }
    bool release(const Uuid& id) {
        Promise<bool> done;
        ReleaseAssertionRequest request;
        request.assertionIdentifier = id;
        send<EmptyResponse>(*connection_, request, nullptr,
                            std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { done.set(r.ok()); }));
        // False stands both for a failed release and for no answer within 30 seconds.
        return done.wait(std::chrono::seconds(30)).value_or(false);
    }
    // Looks at what has arrived so far and does not wait, so an absent result may just be early
    // and callers have to poll. With several entries for one identifier, the first to arrive is
    // returned.
    std::optional<Error> invalidation(const Uuid& id) {
        std::lock_guard g(seen_->lock);
        for (const auto& entry : seen_->invalidated)
            if (entry.first == id) return entry.second;
        return std::nullopt;
    }
    void disconnect() { connection_->cancel(); }

private:
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<Uuid, Error>> invalidated;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    QueuePtr queue_ = SerialQueue::create("assertion-client");
    std::shared_ptr<WispConnection> connection_;
};

}  // namespace tandrel::test
