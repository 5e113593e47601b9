#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Result.hpp"
#include "platform/dispatch/EdgeReadiness.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/IpcMessage.hpp"
#include "platform/ipc/SeqPacket.hpp"

namespace tandrel {

// A value ready to go out: its record type, its tree, and the descriptors it references.
struct IpcOutgoing {
    std::string type;
    IpcValue value;
    std::vector<SharedFd> fds;
};

// One end of an IPC conversation over a connected AF_UNIX SOCK_SEQPACKET socket.
//
// Incoming requests and events, and finally the error that ends the connection, reach the
// event handler on the target queue, one at a time and in order. Every reply handler runs
// exactly once, on its reply queue: with the reply, the error reply, or the connection's
// error; never inside the call that sent the request. Sends may come from any thread and
// never block: what the socket cannot take yet waits in a bounded outgoing queue.
class WispConnection : public std::enable_shared_from_this<WispConnection> {
public:
    using MessageHandler = std::function<void(Result<IpcMessage>)>;
    // The instance a connection reached (no earlier than `since`) and lost before anything came
    // from it.
    struct LostPeer {
        pid_t pid = 0;
        std::chrono::steady_clock::time_point since;
    };
    // Produces the connected socket later (connecting to a named service may need to start it).
    // It is asked once more when the instance it gave goes away before anything came from it,
    // and told which: what was sent then goes again to the one it gives next.
    using Connector = std::function<void(std::optional<LostPeer>, std::function<void(Result<UniqueFd>)>)>;

    // A peer of the conversation on a connected socket owned by this process.
    static std::shared_ptr<WispConnection> fromSocket(UniqueFd socket, std::optional<PeerCredentials> peer,
                                                      std::string description);
    static std::shared_ptr<WispConnection> deferred(Connector connector, std::string description);
    ~WispConnection();

    WispConnection(const WispConnection&) = delete;
    WispConnection& operator=(const WispConnection&) = delete;

    void setTargetQueue(QueuePtr queue);
    QueuePtr targetQueue() const;
    void setEventHandler(MessageHandler handler);
    // Lets the peer pass descriptors of any kind (file handles), not only IPC endpoints.
    void setAcceptsFileDescriptors(bool accepts);
    void activate();
    // Ends the connection; the peer sees it closed. Pending replies fail with connectionInvalid.
    void cancel();

    // Sends a request. The handler gets the reply or error message, or the IPC error.
    void sendRequest(IpcOutgoing request, QueuePtr replyQueue, MessageHandler handler);
    // Sends a one-way message. Fails when it cannot be coded or the connection has ended.
    Result<void> send(IpcOutgoing event);
    Result<void> reply(const IpcMessage& request, IpcOutgoing reply);
    Result<void> replyError(const IpcMessage& request, IpcValue codedError);
    // Sends a request and waits for its answer at most `timeout`. Must not be called on the
    // connection's target queue when that queue is needed to read (it is not: replies to
    // waiting senders are completed as they are read).
    Result<IpcMessage> sendSynchronously(IpcOutgoing request, std::chrono::milliseconds timeout);

    std::optional<PeerCredentials> peerCredentials() const;
    pid_t pid() const;
    const std::string& description() const { return description_; }
    bool isInvalidated() const;
    // Whether the other end has closed, even when what it sent before has not been read yet.
    bool hasPeerClosed() const;

    // A service says so while it keeps something for this peer (an object the peer owns, a
    // subscription): such a connection is never idle, so never closed to make room for another.
    void setHoldsState(bool holds);
    // A service says so while closing the connection would take from its peer something it
    // cannot do without (an object it owns, the session that keeps one alive): such a
    // connection is never closed to make room for another.
    void setEssential(bool essential);
    bool isEssential() const;
    // Since when nothing has been in flight: nothing of the peer's half-read, undelivered or
    // unanswered, nothing of ours waiting to go out, and no state held. Nothing while busy.
    // Cheap: the socket is not looked at.
    std::optional<std::chrono::steady_clock::time_point> idleSince() const;
    // Since when a message the peer began has waited for its rest, with nothing left to read on
    // our side (a read we paused is no stall of the peer's). Cheap.
    std::optional<std::chrono::steady_clock::time_point> partialSince() const;
    // Whether the peer's socket holds something not read yet (one system call). A peer that has
    // closed waits for no answer: what it left does not count.
    bool hasUnreadInput() const;

    // How much of what we sent the peer has left unread, ours still waiting to go included (one
    // system call). A connection that holds state counts only once it keeps ours waiting: a
    // subscriber may be a moment behind its events.
    std::size_t leftUnread() const;

    // What a service lets a peer it does not trust make it hold. Set before activation.
    struct PeerLimits {
        // Requests read ahead of their answers: beyond them, and while our answers wait for the
        // peer to read them, its socket is not read, so the peer's own buffer holds it back
        // and each peer's requests take their turn with everyone else's.
        std::size_t requestsInFlight;
        // How long what we send may wait for the peer to read it before the connection is
        // closed, as a server closes a slow reader.
        std::chrono::milliseconds unreadDeadline;
    };
    void setPeerLimits(PeerLimits limits);
    // Runs once, on any thread, when the connection ends or goes.
    void setEndHandler(std::function<void()> handler);

    static QueuePtr defaultQueue();

private:
    struct Pending {
        QueuePtr queue;
        MessageHandler handler;
        bool direct = false;  // complete on the reading thread (synchronous senders)
    };
    struct OutPacket {
        Bytes data;
        std::vector<SharedFd> fds;
    };
    struct Delivery {
        Result<IpcMessage> message;
        bool final = false;
        // A reply that arrived behind events not yet delivered: it waits its turn.
        std::optional<Pending> reply;
    };

    WispConnection(std::string description);

    void attachSocketLocked(UniqueFd socket);
    void startConnectingLocked(std::optional<LostPeer> lost = std::nullopt);
    void connected(Result<UniqueFd> socket);
    // Whether a socket that ends now is looked for again through the connector.
    bool mayLookAgainLocked() const;
    // The socket of that generation failed: looks again once when it may, else ends the
    // connection.
    void socketFailed(Error error, std::uint64_t socketGeneration);

    Result<void> enqueue(IpcMessage message, std::optional<Pending> pending);
    Result<void> flushLocked();
    void armReadLocked();
    void armWriteLocked();
    void onReadable(const std::error_code& ec, std::uint64_t socketGeneration);
    void watchPartialMessageLocked();
    // Notes whether what we send waits for the peer, and gives it until the deadline to read.
    void watchUnreadLocked();
    // Whether what we sent waits for the peer to read it.
    bool peerBehindLocked() const;
    bool readPausedLocked() const;
    void onWritable(const std::error_code& ec, std::uint64_t socketGeneration);
    void closeSocketLocked();
    void route(IpcMessage message);
    void scheduleDrainLocked();
    void drain(const QueuePtr& queue);
    void invalidate(Error error, bool cancelled);
    static void complete(Pending pending, Result<IpcMessage> result, const QueuePtr& fallback);

    const std::string description_;
    mutable std::mutex lock_;
    UniqueFd socket_;
    std::unique_ptr<EdgeReadiness> readiness_;  // with the socket
    std::uint64_t socketGeneration_ = 0;  // which socket a readiness wait was for
    Connector connector_;
    bool connecting_ = false;
    std::chrono::steady_clock::time_point connectingSince_;
    bool lookedAgain_ = false;
    // Sent to the connector's instance before anything came from it, to send again should it go.
    std::deque<OutPacket> sentUnanswered_;
    std::size_t sentUnansweredBytes_ = 0;
    std::optional<PeerCredentials> peer_;
    QueuePtr targetQueue_;
    MessageHandler eventHandler_;
    bool activated_ = false;
    bool acceptsFileDescriptors_ = false;
    bool invalidated_ = false;
    bool cancelled_ = false;
    std::optional<Error> invalidation_;
    bool readArmed_ = false;
    bool unreadLeft_ = false;  // the last read stopped before the socket was drained
    bool reading_ = false;  // one reader at a time keeps messages in order
    bool writeArmed_ = false;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::atomic<std::uint64_t> nextId_{1};
    std::deque<OutPacket> outgoing_;
    std::size_t outgoingBytes_ = 0;
    ipcwire::Reassembler reassembler_;
    std::uint64_t messagesRead_ = 0;
    std::size_t unanswered_ = 0;  // requests of the peer not replied to yet
    bool holdsState_ = false;
    bool essential_ = false;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    TimerPtr partialMessageDeadline_;  // while a message has arrived in part
    std::uint64_t partialMessageMark_ = 0;
    std::chrono::steady_clock::time_point partialMessageSince_;
    std::deque<Delivery> deliveries_;
    bool drainScheduled_ = false;
    std::optional<PeerLimits> peerLimits_;
    std::optional<std::chrono::steady_clock::time_point> unreadSince_;  // while what we sent waits for the peer
    TimerPtr unreadDeadline_;
    std::function<void()> endHandler_;
};

using WispPeerConnection = WispConnection;

}  // namespace tandrel
