/*
 * Carries typed messages over a Unix seqpacket socket and turns what arrives into callbacks on a
 * serial queue. Outgoing messages are encoded, cut into packets and queued by enqueue, then pushed
 * out by flushLocked; incoming packets are reassembled in onReadable, sorted by route and handed
 * over by drain. Methods ending in Locked expect lock_ to be held, while the event handler runs
 * without it. Readiness waits are one-shot and carry a socket generation, so a wait that outlives
 * its socket is ignored. A failure ends the connection through invalidate, unless a connector may
 * supply one more socket.
 */
#include "platform/NoDestructor.hpp"
#include "platform/ipc/WispConnection.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include <asio/post.hpp>

#include "platform/dispatch/WakeFlag.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& ipcLog() {
    static const Logger l(kLogSubsystem, "ipc");
    return l;
}

// What a peer sends decides whether these lines are written: one per episode and uid.
LogLimiter& droppedLog() {
    static NoDestructor<LogLimiter> limiter;
    return *limiter;
}

// Takes lock_ through peerCredentials(), so the caller must not hold it: the mutex is not
// recursive. Uid 1000 gives the key "1000"; peers without known credentials share "?".
std::string peerKey(const WispConnection& connection) {
    auto credentials = connection.peerCredentials();
    return credentials ? std::to_string(credentials->uid) : std::string("?");
}

// A peer that stops reading must not make us hold unbounded memory for it.
constexpr std::size_t kMaxOutgoingBytes = 16 * 1024 * 1024;
// Messages read but not yet handled; reading pauses above this, so a flooding peer is held
// back by its own socket buffer.
constexpr std::size_t kMaxUndelivered = 256;
// Packets after which one onReadable pass stops asking for more. The check sits between batches of
// up to kReceiveBatch, so a pass standing at 31 can still take 8 and end at 39.
constexpr int kReadBatch = 32;
// A message in pieces comes in one go from a sender that means it.
constexpr std::chrono::seconds kPartialMessageDeadline{10};
// Deliveries handled in one turn on the target queue. With 150 waiting they take turns of 64, 64
// and 22, and other work on that queue can run in between.
constexpr int kDrainBatch = 64;

}  // namespace

// Also runs the deadline timers below, so a handler that blocks this queue delays those deadlines
// too.
QueuePtr WispConnection::defaultQueue() {
    static NoDestructor<QueuePtr> q(SerialQueue::create("com.quorvel.dt.tandrel.ipc.default"));
    return *q;
}

// The queue is copied in now: at process exit the static may be gone while I/O threads still
// deliver.
WispConnection::WispConnection(std::string description)
    : description_(std::move(description)), targetQueue_(defaultQueue()) {}

// Reading does not start here: armReadLocked refuses until activate(), so the caller can set
// handler and limits first while early input stays in the socket. The given peer is stored before
// the attach, which asks the socket for credentials when peer_ is empty.
std::shared_ptr<WispConnection> WispConnection::fromSocket(UniqueFd socket, std::optional<PeerCredentials> peer,
                                                           std::string description) {
    std::shared_ptr<WispConnection> c(new WispConnection(std::move(description)));
    std::lock_guard<std::mutex> g(c->lock_);
    c->peer_ = peer;
    c->attachSocketLocked(std::move(socket));
    return c;
}

// There is no socket yet: activate() or the first message sent, whichever comes first, starts the
// connector. Messages sent before it answers wait in outgoing_ until connected() flushes them.
std::shared_ptr<WispConnection> WispConnection::deferred(Connector connector, std::string description) {
    std::shared_ptr<WispConnection> c(new WispConnection(std::move(description)));
    c->connector_ = std::move(connector);
    return c;
}

// Weak references can no longer be locked here, so late timers and readiness callbacks find
// nothing and return. deliveries_ needs no care: a scheduled drain holds a shared reference, so
// the connection cannot go while one waits.
WispConnection::~WispConnection() {
    // Nobody holds the connection any more: its replies can only fail now.
    std::unordered_map<std::uint64_t, Pending> pending;
    QueuePtr fallback;
    std::function<void()> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        pending.swap(pending_);
        fallback = targetQueue_;
        Error e = invalidation_ ? *invalidation_ : ipcError(IpcErrorCode::connectionInvalid);
        for (auto& [id, p] : pending) complete(std::move(p), e, fallback);
        closeSocketLocked();
        if (unreadDeadline_) unreadDeadline_->cancel();
        ended.swap(endHandler_);
    }
    // The last reference may go while whoever hears of the end holds a lock of its own (a
    // listener's table asking after the connection): it hears a moment later.
    if (ended) asio::post(SerialQueue::ioContext(), std::move(ended));
}

// Counting the generation up makes waits armed on an earlier socket fail the comparison in
// onReadable and onWritable.
void WispConnection::attachSocketLocked(UniqueFd socket) {
    socket_ = std::move(socket);
    ++socketGeneration_;
    readiness_ = std::make_unique<EdgeReadiness>(socket_.get());
    if (!peer_) peer_ = seqpacket::peerCredentials(socket_.get());
}

// readiness_ was built on the raw descriptor, so it goes first; otherwise it could be left with a
// number the system has given to another file.
void WispConnection::closeSocketLocked() {
    readiness_.reset();
    socket_.reset();
}

// Null selects the default queue, so targetQueue_ can be used unchecked. Deliveries already
// waiting move as well: a drain scheduled on the old queue sees the change and reschedules on the
// new one.
void WispConnection::setTargetQueue(QueuePtr queue) {
    if (!queue) queue = defaultQueue();
    std::lock_guard<std::mutex> g(lock_);
    targetQueue_ = std::move(queue);
}

QueuePtr WispConnection::targetQueue() const {
    std::lock_guard<std::mutex> g(lock_);
    return targetQueue_;
}

void WispConnection::setEventHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    if (invalidated_ && !activated_) return;
    eventHandler_ = std::move(handler);
}

void WispConnection::setAcceptsFileDescriptors(bool accepts) {
    std::lock_guard<std::mutex> g(lock_);
    acceptsFileDescriptors_ = accepts;
}

// The first call counts, later ones return. Until then nothing is read, so a request sent earlier
// may go out but its answer stays in the socket.
void WispConnection::activate() {
    std::lock_guard<std::mutex> g(lock_);
    if (activated_) return;
    activated_ = true;
    if (invalidated_) {
        // Ended before anyone listened: the handler still learns of it, once.
        deliveries_.push_back({*invalidation_, true, std::nullopt});
        scheduleDrainLocked();
        return;
    }
    if (socket_) armReadLocked();
    else startConnectingLocked();
}

// The second argument marks a local cancel: drain then discards undelivered requests and events,
// though waiting replies and the final error still go through.
void WispConnection::cancel() { invalidate(ipcError(IpcErrorCode::connectionInvalid), true); }

bool WispConnection::isInvalidated() const {
    std::lock_guard<std::mutex> g(lock_);
    return invalidated_;
}

// Polls with a zero timeout, so it does not wait. A connection still without a socket counts as
// open, an ended one as closed. The kernel reports POLLHUP and POLLERR unasked, but POLLRDHUP has
// to be requested.
bool WispConnection::hasPeerClosed() const {
    std::lock_guard<std::mutex> g(lock_);
    if (invalidated_) return true;
    if (!socket_) return false;
    pollfd p{socket_.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

// Either change restarts the idle clock: a peer whose last object goes now has been idle since
// now, not since its last message.
void WispConnection::setHoldsState(bool holds) {
    std::lock_guard<std::mutex> g(lock_);
    holdsState_ = holds;
    lastActivity_ = std::chrono::steady_clock::now();
}

void WispConnection::setEssential(bool essential) {
    std::lock_guard<std::mutex> g(lock_);
    essential_ = essential;
}

bool WispConnection::isEssential() const {
    std::lock_guard<std::mutex> g(lock_);
    return essential_;
}

// With reading_ or unreadLeft_ set, the missing pieces may already lie in the socket, so the wait
// cannot be laid to the peer and no time is given.
std::optional<std::chrono::steady_clock::time_point> WispConnection::partialSince() const {
    std::lock_guard<std::mutex> g(lock_);
    if (!reassembler_.inProgress() || reading_ || unreadLeft_ || invalidated_) return std::nullopt;
    return partialMessageSince_;
}

// unanswered_ covers a request from routing until its answer is enqueued, and deliveries_ whatever
// still has to be handed over. reading_ covers the gap between taking packets off the socket and
// routing them, when neither count shows them yet.
std::optional<std::chrono::steady_clock::time_point> WispConnection::idleSince() const {
    std::lock_guard<std::mutex> g(lock_);
    if (holdsState_ || unanswered_ > 0 || reading_ || !deliveries_.empty() || !outgoing_.empty() ||
        reassembler_.inProgress())
        return std::nullopt;
    return lastActivity_;
}

std::size_t WispConnection::leftUnread() const {
    std::lock_guard<std::mutex> g(lock_);
    if (!socket_ || (holdsState_ && outgoing_.empty())) return 0;
    int inSocket = 0;
    // A failed query counts as nothing in the socket, which leaves our own queue. With 3000 bytes
    // in the socket and 5000 in outgoing_ the result is 8000.
    if (::ioctl(socket_.get(), SIOCOUTQ, &inSocket) != 0 || inSocket < 0) inSocket = 0;
    return static_cast<std::size_t>(inSocket) + outgoingBytes_;
}

void WispConnection::setPeerLimits(PeerLimits limits) {
    std::lock_guard<std::mutex> g(lock_);
    peerLimits_ = limits;
}

// Before the end the handler is stored, replacing an earlier one; the swap in invalidate or the
// destructor takes it out, so it cannot run twice. After the end it runs at once on the calling
// thread, outside the lock so that it may call back into the connection.
void WispConnection::setEndHandler(std::function<void()> handler) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!invalidated_) {
            endHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

bool WispConnection::hasUnreadInput() const {
    std::lock_guard<std::mutex> g(lock_);
    if (!socket_) return false;
    pollfd p{socket_.get(), POLLIN | POLLRDHUP, 0};
    // End of stream raises POLLIN too, so that bit alone does not prove a message is there; the
    // hang-up bits rule the case out.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::optional<PeerCredentials> WispConnection::peerCredentials() const {
    std::lock_guard<std::mutex> g(lock_);
    return peer_;
}

pid_t WispConnection::pid() const {
    auto p = peerCredentials();
    return p ? p->pid : 0;
}

// Does nothing while an attempt runs, a socket exists, no connector was given or the connection
// has ended, so callers need not check first.
void WispConnection::startConnectingLocked(std::optional<LostPeer> lost) {
    if (connecting_ || socket_ || !connector_ || invalidated_) return;
    connecting_ = true;
    connectingSince_ = std::chrono::steady_clock::now();
    // Copied out because the posted task may run after the connection is gone; the weak reference
    // below keeps a pending attempt from holding the connection alive.
    auto connector = connector_;
    std::weak_ptr<WispConnection> weak = weak_from_this();
    // The connector may call back at once; it must not find our lock held.
    asio::post(SerialQueue::ioContext(), [connector, weak, lost] {
        connector(lost, [weak](Result<UniqueFd> socket) {
            if (auto self = weak.lock()) self->connected(std::move(socket));
        });
    });
}

// Holds until the first piece of a message arrives from the peer. lookedAgain_ allows one retry
// per connection, and flushLocked sets it as well when it can no longer keep what it sent for a
// second sending.
bool WispConnection::mayLookAgainLocked() const {
    return connector_ && !lookedAgain_ && socket_ && !invalidated_ && messagesRead_ == 0 && !reassembler_.inProgress();
}

// A service's instance that goes before it has said anything (it could not start after all, or
// it was stopping as we reached it) is looked for once more, as when none was running: the
// connector gives the next, or the reason the lost one recorded.
void WispConnection::socketFailed(Error error, std::uint64_t socketGeneration) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The socket was given up already, its end seen on another thread.
        if (socketGeneration != socketGeneration_) return;
        // Other errors, a protocol error among them, end the connection without a second look.
        if (mayLookAgainLocked() && isIpcError(error, IpcErrorCode::connectionInterrupted)) {
            lookedAgain_ = true;
            // connectingSince_ is read here because startConnectingLocked overwrites it with the
            // time of the new attempt.
            const LostPeer lost{peer_ ? peer_->pid : 0, connectingSince_};
            ipcLog().debug("%{public}s: the peer went before it answered (%{public}s); looking again", description_,
                           error.description());
            // What went out goes again first, in its order.
            for (; !sentUnanswered_.empty(); sentUnanswered_.pop_back()) {
                // Taken from the back and pushed to the front: with A and B sent and C waiting, B
                // goes before C, then A before B, giving A, B, C. The bytes are counted again
                // because flushLocked subtracts them on the second sending.
                outgoingBytes_ += sentUnanswered_.back().data.size();
                outgoing_.push_front(std::move(sentUnanswered_.back()));
            }
            sentUnansweredBytes_ = 0;
            closeSocketLocked();
            // Raised at the close as well as at the next attach, say from 1 to 2 here and to 3
            // there, so a late callback meets a mismatch even while there is no socket.
            ++socketGeneration_;
            peer_.reset();
            // Callbacks of the old socket return at the generation check and no longer clear these
            // flags; left set, they would keep the new socket from being armed. pending_ stays, as
            // the same requests go out again under the same ids.
            readArmed_ = writeArmed_ = reading_ = unreadLeft_ = false;
            startConnectingLocked(lost);
            return;
        }
    }
    invalidate(std::move(error), false);
}

// Receives the connector's result. A failed attempt ends the connection; otherwise what queued up
// meanwhile is flushed before reading is armed.
void WispConnection::connected(Result<UniqueFd> socket) {
    if (!socket.ok()) {
        invalidate(socket.error(), false);
        return;
    }
    Result<void> flushed;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> g(lock_);
        connecting_ = false;
        if (invalidated_) return;
        attachSocketLocked(std::move(socket.value()));
        // Noted under the lock: by the time socketFailed runs, another thread may have replaced
        // the socket, and the failure must not be charged to the new one.
        generation = socketGeneration_;
        flushed = flushLocked();
        if (flushed.ok()) armReadLocked();
    }
    if (!flushed.ok()) socketFailed(flushed.error(), generation);
}

// --- sending -----------------------------------------------------------------------------------

void WispConnection::complete(Pending pending, Result<IpcMessage> result, const QueuePtr& fallback) {
    // A direct handler runs right here, possibly with lock_ held by the caller, so it may do no
    // more than store the result and wake its waiter. Others go through a queue, which keeps them
    // out of the call that sent the request.
    if (pending.direct) {
        pending.handler(std::move(result));
        return;
    }
    QueuePtr q = pending.queue ? pending.queue : fallback;
    q->async([h = std::move(pending.handler), r = std::move(result)]() mutable { h(std::move(r)); });
}

// Success means the message was accepted, not that it was sent: a send failure or overflow ends
// the connection, which the caller learns from the event handler and the pending replies. A coding
// error concerns this one message and leaves the connection up.
Result<void> WispConnection::enqueue(IpcMessage message, std::optional<Pending> pending) {
    auto encoded = ipcwire::encode(message);
    if (!encoded.ok()) {
        if (pending) complete(std::move(*pending), encoded.error(), targetQueue());
        return encoded.error();
    }
    auto packets = ipcwire::fragment(encoded.value());
    Result<void> status;
    std::optional<std::uint64_t> sendFailedOn;  // the socket's generation
    {
        std::lock_guard<std::mutex> g(lock_);
        if (invalidated_) {
            Error e = *invalidation_;
            if (pending) complete(std::move(*pending), e, targetQueue_);
            return e;
        }
        // Entered in the same locked section that sends, so route cannot look for the answer
        // before its entry exists.
        if (pending) pending_.emplace(message.id, std::move(*pending));
        if (message.kind == IpcMessageKind::reply || message.kind == IpcMessageKind::error) {
            // An answer frees one place in the peer's allowance. The test for zero keeps a surplus
            // reply from wrapping the unsigned count.
            if (unanswered_ > 0) --unanswered_;
            lastActivity_ = std::chrono::steady_clock::now();
        }
        bool first = true;
        for (auto& p : packets) {
            outgoingBytes_ += p.size();
            // Descriptors travel with the first packet. The packet shares ownership of them, which
            // keeps them open until it has been sent.
            outgoing_.push_back({std::move(p), first ? std::move(message.fds) : std::vector<SharedFd>{}});
            first = false;
        }
        // Checked after the whole message is queued: 15 MiB waiting plus 2 MiB makes 17 and ends
        // the connection. This goes to invalidate, not socketFailed, so there is no second look.
        if (outgoingBytes_ > kMaxOutgoingBytes) {
            status = ipcError(IpcErrorCode::connectionInterrupted, "The peer does not read its messages.");
        } else if (socket_) {
            status = flushLocked();
            if (!status.ok()) sendFailedOn = socketGeneration_;
        } else {
            startConnectingLocked();
        }
        // An answer may be what the peer's next request waited for.
        if (status.ok() && peerLimits_) armReadLocked();
    }
    if (sendFailedOn) socketFailed(status.error(), *sendFailedOn);
    else if (!status.ok()) invalidate(status.error(), false);
    return Result<void>();
}

// Needs a socket; callers check. Sends from the front until the queue is empty or the socket is
// full. A packet not taken stays in front with its bytes still counted, and onWritable resumes
// with it.
Result<void> WispConnection::flushLocked() {
    while (!outgoing_.empty()) {
        auto& p = outgoing_.front();
        std::vector<int> raw;
        raw.reserve(p.fds.size());
        for (auto& fd : p.fds) raw.push_back(fd->get());
        auto sent = seqpacket::send(socket_.get(), p.data, raw, false);
        if (!sent.ok()) return sent.error();
        if (!sent.value()) {
            armWriteLocked();
            break;
        }
        outgoingBytes_ -= p.data.size();
        // While a second look is possible, a sent packet is kept in sentUnanswered_ instead of
        // being dropped. If it would push the kept bytes over 16 MiB, the branch below gives up
        // the retry, since sending only part of the stream again would break it.
        if (mayLookAgainLocked() && sentUnansweredBytes_ + p.data.size() <= kMaxOutgoingBytes) {
            sentUnansweredBytes_ += p.data.size();
            sentUnanswered_.push_back(std::move(p));
        } else if (!sentUnanswered_.empty() || mayLookAgainLocked()) {
            // Too much to send again: this connection no longer looks again.
            lookedAgain_ = true;
            sentUnanswered_.clear();
            sentUnansweredBytes_ = 0;
        }
        outgoing_.pop_front();
    }
    // Runs even when nothing was queued: onWritable depends on it to notice that the peer has
    // read.
    watchUnreadLocked();
    return Result<void>();
}

// Packets left in outgoing_ count against a peer with or without limits. Bytes the kernel still
// holds count just for a limited peer without state, and a failed query counts as not behind.
bool WispConnection::peerBehindLocked() const {
    if (!outgoing_.empty()) return true;
    // A peer we do not trust that holds nothing gets its next request read only once it has
    // taken our answer: one that never reads then costs us one answer, not a buffer of them.
    if (!peerLimits_ || holdsState_ || !socket_) return false;
    int inSocket = 0;
    return ::ioctl(socket_.get(), SIOCOUTQ, &inSocket) == 0 && inSocket > 0;
}

// Follows one episode from falling behind to catching up, marked by unreadSince_. Later sends
// within the episode leave the mark alone, so they do not push the deadline back.
void WispConnection::watchUnreadLocked() {
    const bool behind = peerBehindLocked();
    // The peer's reading raises a writable edge (or left one the reactor kept): we hear of it.
    if (behind && outgoing_.empty()) armWriteLocked();
    if (!behind) {
        if (!unreadSince_) return;
        unreadSince_.reset();
        if (unreadDeadline_) unreadDeadline_->cancel();
        unreadDeadline_ = nullptr;
        // readPausedLocked held reading back while unreadSince_ was set, so it has to be armed
        // again here.
        armReadLocked();
        return;
    }
    if (unreadSince_) return;
    const auto since = std::chrono::steady_clock::now();
    unreadSince_ = since;
    // Without limits the episode is noted but gets no deadline.
    if (!peerLimits_) return;
    std::weak_ptr<WispConnection> weak = weak_from_this();
    const auto deadline = peerLimits_->unreadDeadline;
    unreadDeadline_ = defaultQueue()->after(deadline, [weak, since, deadline] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            // The start time identifies the episode: if the peer caught up and fell behind again,
            // unreadSince_ is newer and an old timer does nothing. The lock is dropped after this
            // check because peerKey and invalidate take it themselves.
            if (self->invalidated_ || self->unreadSince_ != since) return;
        }
        droppedLog().error(ipcLog(), peerKey(*self), "%{public}s: dropping connection: the peer left what we sent unread for %lld ms",
                           self->description_, static_cast<long long>(deadline.count()));
        self->invalidate(ipcError(IpcErrorCode::connectionInterrupted, "The peer does not read its messages."), false);
    });
}

namespace {

// re names the request that an answer belongs to; 0 means none, as ids are drawn from 1 upwards.
IpcMessage makeMessage(IpcMessageKind kind, IpcOutgoing out, std::uint64_t re = 0) {
    IpcMessage m;
    m.kind = kind;
    m.re = re;
    m.type = std::move(out.type);
    m.value = std::move(out.value);
    m.fds = std::move(out.fds);
    return m;
}

}  // namespace

// The result of enqueue can be dropped, since on failure the handler gets the error. The counter
// is atomic, so drawing an id needs no lock.
void WispConnection::sendRequest(IpcOutgoing request, QueuePtr replyQueue, MessageHandler handler) {
    IpcMessage m = makeMessage(IpcMessageKind::request, std::move(request));
    m.id = nextId_++;
    enqueue(std::move(m), Pending{std::move(replyQueue), std::move(handler), false});
}

Result<void> WispConnection::send(IpcOutgoing event) {
    return enqueue(makeMessage(IpcMessageKind::event, std::move(event)), std::nullopt);
}

Result<void> WispConnection::reply(const IpcMessage& request, IpcOutgoing reply) {
    return enqueue(makeMessage(IpcMessageKind::reply, std::move(reply), request.id), std::nullopt);
}

// Goes out with an empty type and, like a reply, counts as the answer to the request.
Result<void> WispConnection::replyError(const IpcMessage& request, IpcValue codedError) {
    return enqueue(makeMessage(IpcMessageKind::error, {{}, std::move(codedError), {}}, request.id), std::nullopt);
}

Result<IpcMessage> WispConnection::sendSynchronously(IpcOutgoing request, std::chrono::milliseconds timeout) {
    struct Waiter {
        WakeFlag done;
        std::optional<Result<IpcMessage>> result;
    };
    // Shared with the handler: the completing thread may still be inside done.set() when this one
    // wakes and returns.
    auto waiter = std::make_shared<Waiter>();
    IpcMessage m = makeMessage(IpcMessageKind::request, std::move(request));
    m.id = nextId_++;
    const std::uint64_t id = m.id;
    Pending p{nullptr,
              [waiter](Result<IpcMessage> r) {
                  waiter->result.emplace(std::move(r));
                  waiter->done.set();
              },
              true};
    // If this fails, the handler has already been run and the wait below returns at once with the
    // error.
    enqueue(std::move(m), std::move(p));
    // The reply comes through the pool's reactor.
    SerialQueue::BlockingScope blocking;
    if (!waiter->done.waitFor(timeout)) {
        bool removed;
        {
            std::lock_guard<std::mutex> cg(lock_);
            // Whoever takes the entry out under the lock decides between timeout and answer. The
            // request itself is not withdrawn, and an answer that comes later is dropped in route
            // as unknown.
            removed = pending_.erase(id) > 0;
        }
        // Not removed: the answer is being completed right now.
        if (removed) return ipcError(IpcErrorCode::timedOut);
        waiter->done.wait();
    }
    return std::move(*waiter->result);
}

// --- receiving ---------------------------------------------------------------------------------

bool WispConnection::readPausedLocked() const {
    if (deliveries_.size() >= kMaxUndelivered) return true;
    if (!peerLimits_) return false;
    // An undelivered request is in both counts, so the larger is taken, not the sum: 3 unanswered,
    // 2 of them undelivered, make 3, and a limit of 4 still lets one more be read.
    const std::size_t inFlight = std::max(unanswered_, deliveries_.size());
    return inFlight >= peerLimits_->requestsInFlight || unreadSince_.has_value();
}

void WispConnection::armReadLocked() {
    // Called whenever something that held reading back may have changed. reading_ keeps a second
    // reader from starting while the first still routes messages outside the lock, which would mix
    // up their order.
    if (!socket_ || readArmed_ || reading_ || invalidated_ || !activated_) return;
    if (readPausedLocked()) return;
    readArmed_ = true;
    std::weak_ptr<WispConnection> weak = weak_from_this();
    auto handler = [weak, generation = socketGeneration_](const std::error_code& ec) {
        if (auto self = weak.lock()) self->onReadable(ec, generation);
    };
    // What is left from the last read raises no new edge.
    if (unreadLeft_) EdgeReadiness::post(std::move(handler));
    else readiness_->waitReadable(std::move(handler));
}

// writeArmed_ stays set until onWritable clears it, so a flush that finds the socket full again
// does not stack a second wait.
void WispConnection::armWriteLocked() {
    if (!socket_ || writeArmed_ || invalidated_) return;
    writeArmed_ = true;
    std::weak_ptr<WispConnection> weak = weak_from_this();
    readiness_->waitWritable([weak, generation = socketGeneration_](const std::error_code& ec) {
        if (auto self = weak.lock()) self->onWritable(ec, generation);
    });
}

void WispConnection::onWritable(const std::error_code& ec, std::uint64_t socketGeneration) {
    SerialQueue::CompletionScope scope;
    Result<void> status;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A wait for a socket given up since (looking again) knows nothing of the one we have.
        if (socketGeneration != socketGeneration_) return;
        writeArmed_ = false;
        if (ec || invalidated_ || !socket_) return;
        status = flushLocked();
    }
    if (!status.ok()) socketFailed(status.error(), socketGeneration);
}

namespace {

// Datagrams taken from the socket in one system call; the buffer is the reading thread's, as
// everything in it is copied out before the connection is unlocked.
constexpr std::size_t kReceiveBatch = 8;
// Allocated on a thread's first read and kept for the thread's lifetime, without zeroing. The next
// batch on the same thread overwrites it.
std::span<std::uint8_t> receiveScratch() {
    thread_local std::unique_ptr<std::uint8_t[]> scratch;
    constexpr std::size_t size = kReceiveBatch * (ipcwire::kMaxPacketSize + 1);
    if (!scratch) scratch = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    return {scratch.get(), size};
}

}  // namespace

// Takes packets off the socket under the lock, decodes and routes the finished messages without
// it, then arms the next read. reading_ stays set across these steps, so messages are routed in
// the order they were read.
void WispConnection::onReadable(const std::error_code& ec, std::uint64_t socketGeneration) {
    // The queues this makes ready run on this thread once reading is re-armed.
    SerialQueue::CompletionScope scope;
    std::vector<std::pair<Bytes, std::vector<UniqueFd>>> complete;
    std::optional<Error> failure;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Compared before readArmed_ is cleared, as that flag may by now belong to a newer
        // socket's wait.
        if (socketGeneration != socketGeneration_) return;
        readArmed_ = false;
        if (ec || invalidated_ || !socket_) return;
        reading_ = true;
        // Assumed until the socket reports itself drained. Stopping at the batch size or the
        // peer's allowance leaves it set, and armReadLocked then posts the next read instead of
        // waiting for an edge.
        unreadLeft_ = true;
        std::vector<SeqPacket> packets;
        for (int read = 0; read < kReadBatch && !failure;) {
            std::size_t room = kReceiveBatch;
            if (peerLimits_) {
                // Messages finished in this pass are in neither count yet, so they are added. With
                // a limit of 4, one unanswered and one just completed, 2 places remain and at most
                // 2 packets are asked for; a packet completes at most one message, so the limit
                // holds.
                const std::size_t inFlight = std::max(unanswered_, deliveries_.size()) + complete.size();
                if (inFlight >= peerLimits_->requestsInFlight) break;
                room = std::min(room, peerLimits_->requestsInFlight - inFlight);
            }
            packets.clear();
            auto drained = seqpacket::receiveMany(socket_.get(), receiveScratch().first(room * (ipcwire::kMaxPacketSize + 1)),
                                                  ipcwire::kMaxPacketSize + 1, ipcwire::kMaxDescriptors, packets);
            read += static_cast<int>(packets.size());
            for (auto& packet : packets) {
                auto message = reassembler_.add(std::move(packet.data), std::move(packet.fds));
                if (!message.ok()) {
                    failure = message.error();
                    break;
                }
                if (message.value()) {
                    complete.push_back(std::move(*message.value()));
                    ++messagesRead_;
                }
            }
            if (!drained.ok()) {
                // An error from the reassembler concerns packets received before the socket
                // failed, so it is kept.
                if (!failure) failure = drained.error();
                break;
            }
            if (drained.value()) {
                unreadLeft_ = false;
                break;
            }
        }
        if (!complete.empty()) lastActivity_ = std::chrono::steady_clock::now();
        // The peer has spoken, which rules out a second look, so the kept copies can go.
        if (messagesRead_ > 0 && !sentUnanswered_.empty()) {
            sentUnanswered_.clear();
            sentUnansweredBytes_ = 0;
        }
        watchPartialMessageLocked();
    }
    // Messages read before the end of the connection are still delivered: a peer may send its
    // last words and close at once.
    std::optional<Error> readFailure = std::move(failure);
    failure.reset();
    for (auto& [bytes, fds] : complete) {
        if (failure) break;
        for (auto& fd : fds) {
            // Only sockets of our kind travel as endpoints; anything else is a forgery.
            if (!acceptsFileDescriptors_ && !seqpacket::isUnixSeqPacketSocket(fd.get())) {
                failure = ipcError(IpcErrorCode::protocolError, "The peer passed a descriptor that is no IPC endpoint.");
                break;
            }
        }
        if (failure) break;
        auto message = ipcwire::decode(bytes, std::move(fds));
        if (!message.ok()) {
            failure = message.error();
            break;
        }
        route(std::move(message.value()));
    }
    // A message that fails to decode came earlier in the stream than the read failure, so its
    // error takes precedence.
    if (!failure) failure = std::move(readFailure);
    if (failure) {
        if (isIpcError(*failure, IpcErrorCode::protocolError)) {
            droppedLog().error(ipcLog(), peerKey(*this), "%{public}s: dropping connection: %{public}s", description_,
                               failure->description());
        } else {
            ipcLog().debug("%{public}s: connection ended: %{public}s", description_, failure->description());
        }
        // reading_ is left set: a second look clears it for the new socket, and otherwise the
        // connection has ended.
        socketFailed(*failure, socketGeneration);
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    // On a mismatch the flags belong to the new socket and must be left alone.
    if (socketGeneration != socketGeneration_) return;
    reading_ = false;
    armReadLocked();
}

// A peer that sends part of a message and stops would hold its buffer for good.
void WispConnection::watchPartialMessageLocked() {
    if (!reassembler_.inProgress()) {
        if (partialMessageDeadline_) partialMessageDeadline_->cancel();
        partialMessageDeadline_ = nullptr;
        return;
    }
    // One deadline per message: a message that follows a completed one gets its own.
    if (partialMessageDeadline_ && partialMessageMark_ == messagesRead_) return;
    if (partialMessageDeadline_) partialMessageDeadline_->cancel();
    std::weak_ptr<WispConnection> weak = weak_from_this();
    // messagesRead_ identifies the unfinished message: with 5 completed, pieces of the sixth share
    // mark 5 and do not extend its deadline. Once the sixth is complete the count is 6 and the
    // timer's check no longer matches.
    const std::uint64_t mark = partialMessageMark_ = messagesRead_;
    partialMessageSince_ = std::chrono::steady_clock::now();
    partialMessageDeadline_ = defaultQueue()->after(kPartialMessageDeadline, [weak, mark] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            if (self->invalidated_ || !self->reassembler_.inProgress() || self->messagesRead_ != mark) return;
        }
        droppedLog().error(ipcLog(), peerKey(*self),
                           "%{public}s: dropping connection: a message in pieces was not completed in time", self->description_);
        self->invalidate(ipcError(IpcErrorCode::protocolError, "A message in pieces was not completed in time."), false);
    });
}

// Runs on the reading thread without lock_. Answers are matched to pending_ by re; taking the
// entry out under the lock is what entitles this thread to complete it. Requests and events go
// through deliveries_ to the target queue.
void WispConnection::route(IpcMessage message) {
    switch (message.kind) {
        case IpcMessageKind::reply:
        case IpcMessageKind::error: {
            std::optional<Pending> p;
            QueuePtr fallback;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = pending_.find(message.re);
                if (it != pending_.end()) {
                    p = std::move(it->second);
                    pending_.erase(it);
                }
                fallback = targetQueue_;
                // Events read before this reply still wait for the target queue: the reply
                // goes behind them, so its handler never runs before what the peer sent first.
                if (p && !p->direct && !deliveries_.empty()) {
                    deliveries_.push_back({std::move(message), false, std::move(p)});
                    scheduleDrainLocked();
                    return;
                }
            }
            if (p) complete(std::move(*p), std::move(message), fallback);
            else ipcLog().debug("%{public}s: dropping reply to unknown request %llu", description_, message.re);
            return;
        }
        case IpcMessageKind::request:
        case IpcMessageKind::event: {
            std::lock_guard<std::mutex> g(lock_);
            if (invalidated_) return;
            // Counted until enqueue takes the answer, so a request being handled still uses the
            // peer's allowance after it has left deliveries_.
            if (message.kind == IpcMessageKind::request) ++unanswered_;
            deliveries_.push_back({std::move(message), false, std::nullopt});
            scheduleDrainLocked();
            return;
        }
        case IpcMessageKind::hello:
            ipcLog().debug("%{public}s: ignoring a hello on an established connection", description_);
            return;
    }
}

// With one drain outstanding at a time, event handlers do not overlap even when the target queue
// changes. The task's shared reference keeps the connection alive until its deliveries are handed
// over.
void WispConnection::scheduleDrainLocked() {
    if (drainScheduled_ || deliveries_.empty()) return;
    drainScheduled_ = true;
    QueuePtr q = targetQueue_;
    q->async([self = shared_from_this(), q] { self->drain(q); });
}

void WispConnection::drain(const QueuePtr& queue) {
    for (int i = 0; i < kDrainBatch; ++i) {
        std::optional<Delivery> d;
        MessageHandler handler;
        {
            std::lock_guard<std::mutex> g(lock_);
            QueuePtr current = targetQueue_;
            if (current != queue || deliveries_.empty()) {
                // Moved to another queue in between: carry on there, in the same order.
                drainScheduled_ = false;
                scheduleDrainLocked();
                return;
            }
            d.emplace(std::move(deliveries_.front()));
            deliveries_.pop_front();
            // Taking one out may have lifted a read pause, as when 256 waiting become 255.
            armReadLocked();
            if (!d->reply) {
                if (cancelled_ && !d->final) continue;
                handler = eventHandler_;
                if (d->final) eventHandler_ = nullptr;  // nothing follows the final error
            }
        }
        if (d->reply) {
            // Every reply handler runs exactly once, also on a connection cancelled meanwhile.
            if (!d->reply->queue || d->reply->queue == queue) {
                // Already on the right queue, so it runs directly and keeps its place among the
                // events.
                d->reply->handler(std::move(d->message));
            } else {
                complete(std::move(*d->reply), std::move(d->message), queue);
            }
            continue;
        }
        // Works on a copy with the lock released, so the handler may send, cancel or change the
        // target queue.
        if (handler) handler(std::move(d->message));
    }
    // The batch is used up; what remains goes behind other work on the queue as a new task.
    std::lock_guard<std::mutex> g(lock_);
    drainScheduled_ = false;
    scheduleDrainLocked();
}

// The first cause wins and later calls return. Takes lock_ itself, so callers must have released
// it. Events already read stay in deliveries_, with the final error queued behind them.
void WispConnection::invalidate(Error error, bool cancelled) {
    std::unordered_map<std::uint64_t, Pending> pending;
    QueuePtr fallback;
    std::function<void()> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (invalidated_) return;
        invalidated_ = true;
        cancelled_ = cancelled;
        invalidation_ = error;
        // Swapped out so that the replies can be completed after the lock is released.
        pending.swap(pending_);
        outgoing_.clear();
        outgoingBytes_ = 0;
        unreadSince_.reset();
        if (unreadDeadline_) unreadDeadline_->cancel();
        unreadDeadline_ = nullptr;
        closeSocketLocked();
        fallback = targetQueue_;
        // Before activation the error is just recorded; activate() queues it for the handler.
        if (activated_) {
            deliveries_.push_back({error, true, std::nullopt});
            scheduleDrainLocked();
        }
        ended.swap(endHandler_);
    }
    if (ended) ended();
    for (auto& [id, p] : pending) complete(std::move(p), error, fallback);
}

}  // namespace tandrel
