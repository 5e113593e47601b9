#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"
#include "platform/dispatch/ReadinessSource.hpp"

namespace tandrel {

// A control channel over a socket whose bytes pass through a secure layer someone else owns.
// The transport never touches the descriptor's data: it watches it for readiness and calls the
// owner's routines, which read and write through the secure layer. All socket work runs on the
// transport's own I/O queue; every event and completion is posted to the target queue.
//
// start, receive, send and invalidate wait for the I/O queue and must not be called on it.
class SecureSocketDataTransport final : public JSONDataBasedControlChannelTransport {
public:
    // Bytes the secure layer holds and can hand over without waiting for the socket.
    using BufferedReceiveSizeHandler = std::function<std::int64_t()>;
    // Read or write at most length bytes: the count (> 0), 0, or < 0 with errno set. EAGAIN
    // means "nothing yet" (for example a partial record) and is not a failure.
    using SyncReceiveHandler = std::function<std::int64_t(std::uint8_t* buffer, std::size_t length)>;
    using SyncSendHandler = std::function<std::int64_t(const std::uint8_t* buffer, std::size_t length)>;
    // Closes the owner's connection; called once, after the transport stopped watching.
    using CleanupConnectionHandler = std::function<void()>;

    static std::shared_ptr<SecureSocketDataTransport> create(bool physicallyConnected, int underlyingConnectionSocket,
                                                             BufferedReceiveSizeHandler bufferedReceiveSizeHandler,
                                                             SyncReceiveHandler syncReceiveHandler,
                                                             SyncSendHandler syncSendHandler,
                                                             CleanupConnectionHandler cleanupConnectionHandler);
    ~SecureSocketDataTransport() override;

    std::string id() const override;
    void setId(std::string id);
    bool physicallyConnected() const override { return physicallyConnected_.load(); }
    void setPhysicallyConnected(bool value) { physicallyConnected_.store(value); }
    std::optional<bool> networkAdvertActive() const override { return std::nullopt; }
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return nullptr; }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return false; }
    bool isPeerToPeer() const override { return false; }

    void start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) override;
    using JSONDataBasedControlChannelTransport::send;
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override;
    void send(Bytes content, ControlChannelSendCompletion completion) override;
    void invalidate() override;
    Result<NetworkHost> getHost() override;

    // The transport's own queue (tests watch where things run).
    const QueuePtr& ioQueue() const { return ioQueue_; }

    struct Private {
        explicit Private() = default;
    };
    SecureSocketDataTransport(Private, bool physicallyConnected, int underlyingConnectionSocket,
                              BufferedReceiveSizeHandler bufferedReceiveSizeHandler,
                              SyncReceiveHandler syncReceiveHandler, SyncSendHandler syncSendHandler,
                              CleanupConnectionHandler cleanupConnectionHandler);

private:
    struct ReceiveRequest {
        std::int64_t minLength;
        std::int64_t maxLength;
        ReceiveCompletion completion;
    };
    struct SendRequest {
        Bytes content;
        std::size_t offset = 0;  // bytes already accepted
        ControlChannelSendCompletion completion;
    };

    void handleCanReceive(std::uint64_t estimate);
    void handleCanSend(std::uint64_t estimate);
    void cleanupConnectionIfPossible();
    void invalidateOnIOQueue();
    void postEvent(ControlChannelTransportEvent event);
    Bytes takeBuffered(std::int64_t maxLength);

    mutable std::mutex idLock_;
    std::string id_;
    const int underlyingConnectionSocket_;
    BufferedReceiveSizeHandler bufferedReceiveSizeHandler_;
    SyncReceiveHandler syncReceiveHandler_;
    SyncSendHandler syncSendHandler_;
    CleanupConnectionHandler cleanupConnectionHandler_;
    QueuePtr ioQueue_;
    // Everything below is touched only on the I/O queue.
    QueuePtr targetQueue_;
    ControlChannelTransportEventHandler eventHandler_;
    std::shared_ptr<ReadinessSource> canReceiveSource_;
    std::shared_ptr<ReadinessSource> canSendSource_;
    std::deque<ReceiveRequest> pendingReceiveRequests_;
    Bytes partialReceivedData_;
    std::deque<SendRequest> pendingSendRequests_;
    bool invalidationBegun_ = false;
    std::atomic<bool> physicallyConnected_;
};

}  // namespace tandrel
