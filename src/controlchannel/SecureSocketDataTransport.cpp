/*
 * Moves bytes over a connected socket through caller-supplied read and write routines, for a
 * secure layer that keeps buffers of its own. receive() and send() queue requests, and readiness
 * sources on a private serial queue work them off from the front, armed while there is work. That
 * queue guards the request queues, the receive buffer and the sources, while completions and
 * events go out on the target queue. start() must succeed before either call is accepted.
 * Invalidation fails what is still waiting, cancels the sources and releases the owner's
 * connection once both are gone.
 */
#include "controlchannel/SecureSocketDataTransport.hpp"

#include <cerrno>
#include <limits>

#include "controlchannel/ChannelErrors.hpp"
#include "platform/log/Logger.hpp"
#include "shared/util/Concurrency.hpp"

namespace tandrel {

namespace {

const Logger& socketLog() {
    static const Logger l(kLogSubsystem, "SecureSocketDataTransport");
    return l;
}

AtomicCounter& socketTransportCounter() {
    static AtomicCounter c;
    return c;
}

// Limits a single read, not a request: a larger minimum is met by looping and by later wake-ups,
// with the bytes gathered in partialReceivedData_.
constexpr std::size_t kReadChunk = 8192;
constexpr std::uint64_t kWriteHeadroom = 1024;

Error velkorError(const std::string& text, const std::optional<Error>& underlying = std::nullopt) {
    return channelerrors::withText(TandrelError::velkorError(), text, underlying);
}

Error connectionClosed(const std::string& text) {
    return channelerrors::withText(TandrelError::connectionFailed(), text);
}

// EINTR belongs here because the request stays queued and the source armed, so the next wake-up
// repeats the call.
bool isNoDataYet(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// Hands out a shared pointer from the outset, since start() uses shared_from_this(), which needs
// an existing shared owner.
std::shared_ptr<SecureSocketDataTransport> SecureSocketDataTransport::create(
    bool physicallyConnected, int underlyingConnectionSocket, BufferedReceiveSizeHandler bufferedReceiveSizeHandler,
    SyncReceiveHandler syncReceiveHandler, SyncSendHandler syncSendHandler,
    CleanupConnectionHandler cleanupConnectionHandler) {
    return std::make_shared<SecureSocketDataTransport>(Private(), physicallyConnected, underlyingConnectionSocket,
                                                       std::move(bufferedReceiveSizeHandler),
                                                       std::move(syncReceiveHandler), std::move(syncSendHandler),
                                                       std::move(cleanupConnectionHandler));
}

// The target queue is the I/O queue until start() replaces it, so a receive(), send() or
// invalidation before the start still has a queue for its completions and cleanup.
SecureSocketDataTransport::SecureSocketDataTransport(Private, bool physicallyConnected, int underlyingConnectionSocket,
                                                     BufferedReceiveSizeHandler bufferedReceiveSizeHandler,
                                                     SyncReceiveHandler syncReceiveHandler,
                                                     SyncSendHandler syncSendHandler,
                                                     CleanupConnectionHandler cleanupConnectionHandler)
    : underlyingConnectionSocket_(underlyingConnectionSocket),
      bufferedReceiveSizeHandler_(std::move(bufferedReceiveSizeHandler)),
      syncReceiveHandler_(std::move(syncReceiveHandler)), syncSendHandler_(std::move(syncSendHandler)),
      cleanupConnectionHandler_(std::move(cleanupConnectionHandler)),
      ioQueue_(SerialQueue::create("com.quorvel.tandrel.SecureSocketDataTransportIO")), targetQueue_(ioQueue_),
      physicallyConnected_(physicallyConnected) {
    id_ = socketTransportCounter().nextIdentifier("socket-");
}

// Sources hold the transport weakly, so the last reference may go away anywhere, the I/O
// queue included; there the invalidation runs directly instead of waiting on itself.
SecureSocketDataTransport::~SecureSocketDataTransport() {
    auto teardown = [this] {
        invalidateOnIOQueue();
        // The sources' cancel routines cannot reach this object any more: the owner's
        // connection is closed from here (the sources watch duplicates, so that is safe).
        if (cleanupConnectionHandler_) targetQueue_->async(std::exchange(cleanupConnectionHandler_, nullptr));
    };
    if (ioQueue_->isCurrent()) teardown();
    else ioQueue_->sync(teardown);
}

// The id has its own lock because it is read outside the I/O queue as well as in the log lines
// written on it.
std::string SecureSocketDataTransport::id() const {
    std::lock_guard<std::mutex> g(idLock_);
    return id_;
}

void SecureSocketDataTransport::setId(std::string id) {
    std::lock_guard<std::mutex> g(idLock_);
    id_ = std::move(id);
}

// The block takes a copy of the handler, so an event already posted is delivered even if the
// transport is gone by then.
void SecureSocketDataTransport::postEvent(ControlChannelTransportEvent event) {
    targetQueue_->async([handler = eventHandler_, event = std::move(event)] { handler(event); });
}

// Setup runs synchronously on the I/O queue, but its outcome arrives through the handler on
// targetQueue. A second start reports its error to the handler passed with that call and leaves
// the running transport as it was.
void SecureSocketDataTransport::start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) {
    ioQueue_->sync([&] {
        std::string failure;
        if (eventHandler_) failure = "Transport already started";
        else if (underlyingConnectionSocket_ < 0) failure = "Invalid underlying connection socket";
        // The cleanup routine has already closed the owner's connection.
        else if (invalidationBegun_) failure = "Transport invalidated";

        std::optional<Error> error;
        if (failure.empty()) {
            // Strong references would form a cycle, the transport owning the sources and their
            // routines owning the transport, and the destructor would not run.
            std::weak_ptr<SecureSocketDataTransport> weak =
                std::static_pointer_cast<SecureSocketDataTransport>(shared_from_this());
            auto receiveSource = ReadinessSource::create(
                underlyingConnectionSocket_, ReadinessSource::Direction::read, ioQueue_,
                [weak](std::uint64_t estimate) {
                    if (auto self = weak.lock()) self->handleCanReceive(estimate);
                },
                [weak] {
                    if (auto self = weak.lock()) {
                        // A source pointer stays set until its cancel routine has run, which is
                        // how cleanupConnectionIfPossible() knows that the source may still be
                        // using the socket.
                        self->canReceiveSource_ = nullptr;
                        self->cleanupConnectionIfPossible();
                    }
                });
            auto sendSource = ReadinessSource::create(
                underlyingConnectionSocket_, ReadinessSource::Direction::write, ioQueue_,
                [weak](std::uint64_t estimate) {
                    if (auto self = weak.lock()) self->handleCanSend(estimate);
                },
                [weak] {
                    if (auto self = weak.lock()) {
                        self->canSendSource_ = nullptr;
                        self->cleanupConnectionIfPossible();
                    }
                });
            if (!receiveSource) error = receiveSource.error();
            else if (!sendSource) error = sendSource.error();
            if (!error) {
                // State is stored only after both sources exist. A failed attempt therefore leaves
                // eventHandler_ empty, and since that member doubles as the started flag, start()
                // may be called again.
                targetQueue_ = targetQueue;
                eventHandler_ = eventHandler;
                canReceiveSource_ = std::move(receiveSource).value();
                canSendSource_ = std::move(sendSource).value();
                // The start event and the first receive share one block, so no message can be
                // reported ahead of transportStarted.
                targetQueue_->async([weak, eventHandler] {
                    auto self = weak.lock();
                    if (!self) return;
                    eventHandler(ControlChannelTransportEvent::transportStarted{});
                    self->startReceivingMessages(eventHandler);
                });
                return;
            }
        } else {
            error = velkorError(failure);
        }
        socketLog().error("%{public}s: Unable to start transport: %s", id(), error->description());
        targetQueue->async([eventHandler, e = *error] { eventHandler(ControlChannelTransportEvent::error{e}); });
    });
}

// Removes up to maxLength bytes from the front of the buffer and leaves the rest for the next
// request. With 10 bytes held and a maximum of 4, it returns the first 4 and keeps 6; a negative
// maximum counts as 0.
Bytes SecureSocketDataTransport::takeBuffered(std::int64_t maxLength) {
    auto n = std::min<std::size_t>(partialReceivedData_.size(), static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0)));
    Bytes taken(partialReceivedData_.begin(), partialReceivedData_.begin() + static_cast<std::ptrdiff_t>(n));
    partialReceivedData_.erase(partialReceivedData_.begin(), partialReceivedData_.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}

void SecureSocketDataTransport::receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) {
    ioQueue_->sync([&] {
        if (!canReceiveSource_ || invalidationBegun_) {
            targetQueue_->async([completion = std::move(completion)] {
                completion(velkorError("Receive called on invalidated transport"));
            });
            return;
        }
        // Buffered bytes may be handed out at once only when no earlier request is waiting;
        // otherwise this one would take bytes that belong to the request ahead of it and break the
        // stream order.
        if (pendingReceiveRequests_.empty() &&
            static_cast<std::int64_t>(partialReceivedData_.size()) >= minLength) {
            targetQueue_->async([completion = std::move(completion), bytes = takeBuffered(maxLength)]() mutable {
                completion(std::move(bytes));
            });
            return;
        }
        pendingReceiveRequests_.push_back({minLength, maxLength, std::move(completion)});
        // Arming is needed only when the queue goes from empty to one request, because the source
        // stays armed while others wait.
        if (pendingReceiveRequests_.size() == 1) canReceiveSource_->arm();
    });
}

void SecureSocketDataTransport::send(Bytes content, ControlChannelSendCompletion completion) {
    ioQueue_->sync([&] {
        if (!canSendSource_ || invalidationBegun_) {
            targetQueue_->async([completion = std::move(completion)] {
                completion(velkorError("Send called on invalidated transport"));
            });
            return;
        }
        // The offset starts at 0 and records how much of the content has been written, so a
        // request can be spread over several wake-ups.
        pendingSendRequests_.push_back({std::move(content), 0, std::move(completion)});
        if (pendingSendRequests_.size() == 1) canSendSource_->arm();
    });
}

// Serves at most the front request per wake-up. An estimate of 0 is taken as the end of the
// connection: it is posted as an event, while requests still waiting are left for invalidation to
// fail.
void SecureSocketDataTransport::handleCanReceive(std::uint64_t estimate) {
    ioQueue_->assertOnQueueHierarchy();
    if (!canReceiveSource_ || !eventHandler_) return;
    if (estimate == 0) {
        Error closed = connectionClosed("No more data can be received, connection was closed");
        socketLog().info("%{public}s: %s", id(), closed.description());
        postEvent(ControlChannelTransportEvent::error{closed});
        // Level-triggered: left armed, a closed socket would report again and again.
        canReceiveSource_->disarm();
        return;
    }
    if (pendingReceiveRequests_.empty()) {
        canReceiveSource_->disarm();
        return;
    }
    // Taken off the queue while reading; it goes back to the front if the bytes do not suffice, so
    // requests complete in the order they were made.
    ReceiveRequest request = std::move(pendingReceiveRequests_.front());
    pendingReceiveRequests_.pop_front();

    std::optional<Error> readError;
    Bytes scratch(kReadChunk);
    for (;;) {
        // Cleared so that a read routine that fails without setting errno shows up as 0, reported
        // below as EIO, and not as a leftover code that might look like "no data yet".
        errno = 0;
        std::int64_t n = syncReceiveHandler_(scratch.data(), kReadChunk);
        if (n > 0) {
            partialReceivedData_.insert(partialReceivedData_.end(), scratch.begin(),
                                        scratch.begin() + static_cast<std::ptrdiff_t>(std::min<std::int64_t>(n, kReadChunk)));
            // Bytes the secure layer has already taken from the socket no longer make it readable,
            // so no wake-up would announce them. Reading goes on until that layer is empty, even
            // past what the request asked for; the surplus stays in partialReceivedData_.
            if (bufferedReceiveSizeHandler_() > 0) continue;
            break;
        }
        if (n < 0) {
            int e = errno;
            if (isNoDataYet(e)) break;  // a partial record or a spurious wake-up: wait for more
            readError = posixError(e == 0 ? EIO : e);
        } else {
            readError = velkorError("Could not receive data from connection");
        }
        break;
    }

    // Fails this request alone. Bytes read before the error stay buffered, and the source remains
    // armed if other requests are waiting.
    if (readError) {
        socketLog().error("%{public}s: Connection receive error: %s", id(), readError->description());
        targetQueue_->async([completion = std::move(request.completion), e = velkorError("Connection receive error", *readError)] {
            completion(e);
        });
        if (pendingReceiveRequests_.empty()) canReceiveSource_->disarm();
        return;
    }
    // The source stays armed. With a minimum of 100 and 60 bytes buffered, the request waits at
    // the front until a later wake-up brings the other 40.
    if (static_cast<std::int64_t>(partialReceivedData_.size()) < request.minLength) {
        pendingReceiveRequests_.push_front(std::move(request));
        return;
    }
    targetQueue_->async([completion = std::move(request.completion), bytes = takeBuffered(request.maxLength)]() mutable {
        completion(std::move(bytes));
    });
    if (pendingReceiveRequests_.empty()) canReceiveSource_->disarm();
}

// Makes at most one write per wake-up, for the front request; a level-triggered source fires again
// while there is room, so large contents go out in steps.
void SecureSocketDataTransport::handleCanSend(std::uint64_t estimate) {
    ioQueue_->assertOnQueueHierarchy();
    if (!canSendSource_ || !eventHandler_) return;
    if (estimate == 0) {
        Error closed = connectionClosed("No more data can be sent, connection was closed");
        socketLog().info("%{public}s: %s", id(), closed.description());
        postEvent(ControlChannelTransportEvent::error{closed});
        canSendSource_->disarm();
        return;
    }
    // Returns with the source still armed, so a waiting request is tried again when more room is
    // reported.
    if (estimate <= kWriteHeadroom) return;
    if (pendingSendRequests_.empty()) {
        canSendSource_->disarm();
        return;
    }
    // The estimate is capped because the send routine reports its count as a signed 64-bit number.
    // With an estimate of 5000 and 10000 bytes left, 5000 - 1024 = 3976 bytes are offered; if all
    // are taken, 6024 remain for later wake-ups.
    std::uint64_t room = std::min<std::uint64_t>(estimate, std::numeric_limits<std::int64_t>::max()) - kWriteHeadroom;
    SendRequest& request = pendingSendRequests_.front();
    std::size_t remaining = request.content.size() - request.offset;
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining));

    errno = 0;
    std::int64_t n = syncSendHandler_(request.content.data() + request.offset, length);
    std::optional<Error> writeError;
    if (n < 0) {
        int e = errno;
        if (isNoDataYet(e)) return;  // the secure layer is not ready; the request stays first
        writeError = posixError(e == 0 ? EIO : e);
    } else if (n == 0) {
        writeError = velkorError("Could not send data to connection");
    }
    // A failed request is dropped, even if part of its content has gone out, and the next one
    // moves to the front.
    if (writeError) {
        socketLog().error("%{public}s: Connection send error: %s", id(), writeError->description());
        targetQueue_->async([completion = std::move(request.completion), e = velkorError("Connection send error", *writeError)] {
            completion(e);
        });
        pendingSendRequests_.pop_front();
        if (pendingSendRequests_.empty()) canSendSource_->disarm();
        return;
    }
    // Capped at what was left, so the offset cannot pass the end of the content and the
    // subtraction above cannot wrap around.
    request.offset += static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(remaining)));
    if (request.offset < request.content.size()) return;
    // Success means that the send routine has accepted the last byte, not that the peer has read
    // it.
    targetQueue_->async([completion = std::move(request.completion)] { completion(std::nullopt); });
    pendingSendRequests_.pop_front();
    if (pendingSendRequests_.empty()) canSendSource_->disarm();
}

void SecureSocketDataTransport::invalidate() {
    if (ioQueue_->isCurrent()) invalidateOnIOQueue();
    else ioQueue_->sync([this] { invalidateOnIOQueue(); });
}

// The flag is set first, so later calls return at once and receive() and send() refuse new work.
// Completions are moved out before the queues are cleared, then run in one block on the target
// queue, receives before sends and each group in its request order.
void SecureSocketDataTransport::invalidateOnIOQueue() {
    if (invalidationBegun_) return;
    invalidationBegun_ = true;
    Error invalidated = velkorError("Transport invalidated");
    std::vector<ReceiveCompletion> receives;
    std::vector<ControlChannelSendCompletion> sends;
    for (auto& r : pendingReceiveRequests_) receives.push_back(std::move(r.completion));
    for (auto& s : pendingSendRequests_) sends.push_back(std::move(s.completion));
    pendingReceiveRequests_.clear();
    pendingSendRequests_.clear();
    targetQueue_->async([receives = std::move(receives), sends = std::move(sends), invalidated] {
        for (auto& r : receives) r(invalidated);
        for (auto& s : sends) s(invalidated);
    });
    if (canReceiveSource_) canReceiveSource_->cancel();
    if (canSendSource_) canSendSource_->cancel();
    // Covers a transport without sources, where no cancel routine will come to trigger the
    // cleanup. If a source is still set, this call does nothing and the routine that clears the
    // last one does the work.
    cleanupConnectionIfPossible();
}

void SecureSocketDataTransport::cleanupConnectionIfPossible() {
    ioQueue_->assertOnQueueHierarchy();
    // The owner's connection must outlast both sources. Of the two cancel routines the first finds
    // the other source still set and returns, and the second posts the handler; emptying the
    // member makes further calls harmless.
    if (!cleanupConnectionHandler_ || canReceiveSource_ || canSendSource_) return;
    targetQueue_->async(std::exchange(cleanupConnectionHandler_, nullptr));
}

// Answers with an error whatever the transport's state, so callers cannot use this transport to
// learn the peer's host.
Result<NetworkHost> SecureSocketDataTransport::getHost() {
    return channelerrors::withContext(
        channelerrors::Code::internalStateError,
        "Unimplemented: Tandrel.SecureSocketDataTransport does not support outgoing tunnel connections");
}

}  // namespace tandrel
