#include "platform/ipc/WispListener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ipc/IpcError.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& listenerLog() {
    static const Logger l(kLogSubsystem, "ipc");
    return l;
}

constexpr int kAcceptBatch = 32;

// Anyone may reach a privileged service: each uid gets a small share of its connections (and
// so of the memory their unfinished messages may hold), and a full table makes room, so that
// uids that only hold connections, or do not read, or hold more than others, cannot lock out
// one with work.
constexpr ConnectionCaps::Limits kPrivilegedLimits{256, 16, 16, true};
constexpr std::size_t kPerProcessShare = 64;

// Another uid that connects faster than the service accepts keeps the backlog full: a newcomer
// waits behind all of it, so a privileged service keeps it short (a client whose connect finds
// it full tries again a moment later).
constexpr int kPrivilegedBacklog = 128;

// The listeners of one user's processes (its named services and every endpoint) draw on one
// table sized by the descriptors the process may open: a quarter (at least 256) stays for the
// process's own work, so no mix of endpoints lets the user's programs take what it needs to
// answer the others; each program gets a share of the rest.
const std::shared_ptr<ConnectionCaps>& perUserCaps() {
    static const std::shared_ptr<ConnectionCaps> caps = [] {
        rlimit limit{};
        std::size_t descriptors = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
        descriptors = std::min<std::size_t>(descriptors, std::size_t(1) << 20);
        const std::size_t reserve = std::max<std::size_t>(256, descriptors / 4);
        const std::size_t total = std::max(kPerProcessShare, descriptors > reserve ? descriptors - reserve : 0);
        return std::make_shared<ConnectionCaps>(ConnectionCaps::Limits{total, total, kPerProcessShare});
    }();
    return caps;
}

std::string peerDescription(const std::string& listener, const PeerCredentials& c) {
    return listener + " peer[" + std::to_string(c.pid) + "]";
}

}  // namespace

WispListener::WispListener(std::string description, QueuePtr queue, std::shared_ptr<ConnectionCaps> caps)
    : description_(std::move(description)), queue_(queue ? std::move(queue) : WispConnection::defaultQueue()),
      caps_(std::move(caps)) {}

WispListener::~WispListener() {
    if (socket_) {
        std::error_code ec;
        socket_->close(ec);
    }
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

Result<std::shared_ptr<WispListener>> WispListener::anonymous(QueuePtr targetQueue) {
    auto pair = seqpacket::socketPair();
    if (!pair.ok()) return pair.error();
    std::shared_ptr<WispListener> l(new WispListener("anonymous-listener", std::move(targetQueue), perUserCaps()));
    seqpacket::enableCredentialPassing(pair.value().first.get());
    l->socket_.emplace(SerialQueue::ioContext(), pair.value().first.release());
    l->endpoint_ = WispEndpoint(std::make_shared<const UniqueFd>(std::move(pair.value().second)));
    return l;
}

Result<std::shared_ptr<WispListener>> WispListener::service(std::string name, ServiceScope scope, QueuePtr targetQueue) {
    if (!servicedir::isValidServiceName(name)) return ipcError(IpcErrorCode::invalidInput, "Invalid service name");
    // A program a client started serves from here on: the client stops hearing its standard
    // error, which goes where its log goes.
    standardErrorToLogFile();
    std::shared_ptr<WispListener> l(new WispListener(
        name, std::move(targetQueue),
        scope == ServiceScope::privileged ? std::make_shared<ConnectionCaps>(kPrivilegedLimits) : perUserCaps()));
    l->named_ = true;
    l->scope_ = scope;
    if (scope == ServiceScope::privileged) l->spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto path = servicedir::socketPath(name, scope);
    if (!path.ok()) return path.error();
    // One instance per service, however it was started: the lock is taken before anything
    // else, and a stale socket file left by a dead instance can be replaced without racing a
    // live one.
    std::string lockPath = path.value() + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return ipcError(IpcErrorCode::connectionInvalid, "Cannot open " + lockPath + ": " + std::strerror(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return ipcError(IpcErrorCode::serviceRunning, "Service " + name + " is already running");
    }
    l->instanceLock_ = std::move(lock);
    l->servicePath_ = path.value();
    if (auto fd = servicedir::activatedSocket(name)) {
        // The manager made it listen with its own backlog.
        if (scope == ServiceScope::privileged) ::listen(fd->get(), kPrivilegedBacklog);
        l->socket_.emplace(SerialQueue::ioContext(), fd->release());
        return l;
    }
    // Bound and listening under another name first: whoever sees the socket file can connect.
    const std::string building = path.value() + "~";
    if (building.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return ipcError(IpcErrorCode::connectionInvalid, "Socket path too long: " + building);
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return ipcError(IpcErrorCode::connectionInvalid, std::string("socket: ") + std::strerror(errno));
    ::unlink(building.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, building.c_str(), building.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(building.c_str(), scope == ServiceScope::privileged ? 0666 : 0600) != 0 ||
        ::listen(fd.get(), scope == ServiceScope::privileged ? kPrivilegedBacklog : SOMAXCONN) != 0 ||
        ::rename(building.c_str(), path.value().c_str()) != 0) {
        int e = errno;
        ::unlink(building.c_str());
        return ipcError(IpcErrorCode::connectionInvalid, "Cannot listen on " + path.value() + ": " + std::strerror(e));
    }
    l->socketPath_ = path.value();
    l->socket_.emplace(SerialQueue::ioContext(), fd.release());
    return l;
}

void WispListener::setPeerConnectionHandler(PeerHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

void WispListener::activate() {
    std::lock_guard<std::mutex> g(lock_);
    if (activated_ || cancelled_) return;
    activated_ = true;
    if (!servicePath_.empty()) servicedir::forgetStartFailures(servicePath_);
    armLocked();
}

void WispListener::cancel() {
    decltype(pending_) dropped;  // closed once the lock is let go
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped.swap(pending_);
    // The file goes first: a client that finds it can still connect.
    if (!socketPath_.empty()) {
        ::unlink(socketPath_.c_str());
        socketPath_.clear();
    }
    if (socket_) {
        std::error_code ec;
        socket_->close(ec);
    }
    // The instance lock stays until the listener goes (with the process, for a service): a
    // stopping instance may still write what a new one would sweep.
    handler_ = nullptr;
    if (backoffTimer_) backoffTimer_->cancel();
}

void WispListener::cancelBeforeServing(const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Written while the socket still takes connections: whoever it turns away next finds it.
        if (!servicePath_.empty() && !cancelled_) servicedir::recordStartFailure(servicePath_, reason);
    }
    cancel();
}

void WispListener::armLocked() {
    if (armed_ || cancelled_ || !socket_) return;
    armed_ = true;
    std::weak_ptr<WispListener> weak = weak_from_this();
    socket_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& ec) {
        if (auto self = weak.lock()) self->onReadable(ec);
    });
}

void WispListener::onReadable(const std::error_code& ec) {
    {
        std::lock_guard<std::mutex> g(lock_);
        armed_ = false;
        if (ec || cancelled_) return;
    }
    int exhausted = 0;
    if (named_) exhausted = acceptAll();
    else readHellos();
    afterPass(exhausted);
}

void WispListener::afterPass(int exhausted) {
    Batch batch;
    bool acceptNow = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return;
        if (!delivering_ && !pending_.empty()) {
            delivering_ = true;
            batch = takeBatchLocked();
        }
        // Anyone may reach a privileged service, so accepting keeps pace with its peers whatever
        // the service is doing: a newcomer (root's, say) never waits behind a backlog of another
        // uid's, and what each uid leaves waiting is bounded. A per-user service's peers are the
        // user's own programs: the next pass waits until the service has taken this one.
        acceptNow = scope_ == ServiceScope::privileged || !delivering_;
        if (!acceptNow) pausedBy_ = exhausted;
    }
    if (!batch.empty()) deliver(std::move(batch));
    if (acceptNow) resume(exhausted);
}

bool WispListener::mayWait(const PeerCredentials& peer) {
    std::lock_guard<std::mutex> g(lock_);
    if (scope_ != ServiceScope::privileged) return true;
    auto at = pending_.find(peer.uid);
    if (at == pending_.end() || at->second.size() < kPrivilegedLimits.perPeer) return true;
    refusedLog_.error(listenerLog(), "waiting " + std::to_string(peer.uid),
                      "%{public}s: uid %u has %zu new connections waiting for the service; closing its newer ones at "
                      "once (pid %d)",
                      description_, peer.uid, at->second.size(), peer.pid);
    return false;
}

void WispListener::enqueue(uid_t uid, std::shared_ptr<WispConnection> connection) {
    std::lock_guard<std::mutex> g(lock_);
    pending_[uid].push_back(std::move(connection));
}

WispListener::Batch WispListener::takeBatchLocked() {
    Batch batch;
    while (batch.size() < std::size_t(kAcceptBatch) && !pending_.empty()) {
        auto at = pending_.lower_bound(nextUid_);
        if (at == pending_.end()) at = pending_.begin();
        batch.push_back(std::move(at->second.front()));
        at->second.pop_front();
        nextUid_ = at->first + 1;
        if (at->second.empty()) pending_.erase(at);
    }
    return batch;
}

void WispListener::resume(int exhausted) {
    std::lock_guard<std::mutex> g(lock_);
    if (!exhausted) {
        armLocked();
        return;
    }
    // The connection waits in the backlog; trying again at once would only spin.
    auto delay = backoff_.failed(listenerLog(), description_, exhausted);
    std::weak_ptr<WispListener> weak = weak_from_this();
    backoffTimer_ = queue_->after(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> g(self->lock_);
        self->armLocked();
    });
}

ConnectionCaps::Slot WispListener::admit(const PeerCredentials& peer) {
    const std::string uid = std::to_string(peer.uid);
    auto slot = caps_->admit(uid, std::to_string(peer.pid));
    switch (slot.verdict()) {
    case ConnectionCaps::Verdict::fits: break;
    // Accepting one connection does not end an episode: churn near a cap would log each time.
    case ConnectionCaps::Verdict::processFull:
        refusedLog_.error(listenerLog(), "process " + uid,
                          "%{public}s: too many connections from pid %d of uid %u; closing its new ones at once",
                          description_, peer.pid, peer.uid);
        break;
    case ConnectionCaps::Verdict::peerFull:
        refusedLog_.error(listenerLog(), "uid " + uid,
                          "%{public}s: uid %u holds its whole share of connections; closing every new one of it at once "
                          "(pid %d)",
                          description_, peer.uid, peer.pid);
        break;
    case ConnectionCaps::Verdict::full:
        refusedLog_.error(listenerLog(), "full",
                          "%{public}s: no connection left to give and none idle; closing new ones at once (uid %u, pid %d)",
                          description_, peer.uid, peer.pid);
        break;
    }
    return slot;
}

void WispListener::setPeerLimits(WispConnection::PeerLimits limits) {
    std::lock_guard<std::mutex> g(lock_);
    peerLimits_ = limits;
}

void WispListener::track(const std::shared_ptr<WispConnection>& connection, ConnectionCaps::Slot slot) {
    std::optional<WispConnection::PeerLimits> limits;
    {
        std::lock_guard<std::mutex> g(lock_);
        limits = peerLimits_;
    }
    if (limits) connection->setPeerLimits(*limits);
    std::weak_ptr<WispConnection> weak = connection;
    // How much a peer leaves unread tells a slow reader only where answers are bounded.
    std::function<std::size_t()> leftUnread;
    if (limits) {
        leftUnread = [weak] {
            auto c = weak.lock();
            return c ? c->leftUnread() : std::size_t(0);
        };
    }
    // The place is given back as soon as the connection ends.
    connection->setEndHandler(slot.hold(ConnectionCaps::Watch{
        [weak] {
            auto c = weak.lock();
            return c && !c->isInvalidated();
        },
        [weak] {
            auto c = weak.lock();
            return !c || c->hasPeerClosed();
        },
        [weak] {
            if (auto c = weak.lock()) c->cancel();
        },
        [weak] {
            auto c = weak.lock();
            return c ? c->idleSince() : std::nullopt;
        },
        [weak] {
            auto c = weak.lock();
            return c && c->hasUnreadInput();
        },
        std::move(leftUnread),
        [weak] {
            auto c = weak.lock();
            return c && c->isEssential();
        },
        [weak] {
            auto c = weak.lock();
            return c ? c->partialSince() : std::nullopt;
        }}));
}

int WispListener::acceptAll() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        int raw;
        bool spareTaken = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (cancelled_) return 0;
            if (scope_ == ServiceScope::privileged && !spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            raw = ::accept4(socket_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Out of descriptors: the spare makes room for one, so root is still let in and the
            // others are closed at once rather than left waiting in the backlog.
            if (raw < 0 && (errno == EMFILE || errno == ENFILE) && spare_) {
                spare_.reset();
                spareTaken = true;
                raw = ::accept4(socket_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                const int e = errno;
                if (raw < 0) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                errno = e;
            }
        }
        if (raw < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (AcceptBackoff::isResourceExhaustion(e)) return e;
            if (e != EAGAIN && e != EWOULDBLOCK) {
                listenerLog().error("%{public}s: accept failed: %{public}s", description_, std::strerror(e));
            }
            return 0;
        }
        // Through the spare the process is still short, yet the next peer (root's next
        // connection, say) must not wait out a back-off grown before.
        if (spareTaken) backoff_.restart();
        else backoff_.succeeded(listenerLog(), description_);
        UniqueFd fd(raw);
        auto creds = seqpacket::peerCredentials(fd.get());
        if (!creds) continue;
        if (scope_ == ServiceScope::perUser && creds->uid != ::getuid()) {
            refusedLog_.error(listenerLog(), std::to_string(creds->uid), "%{public}s: refusing peer pid %d of uid %u",
                              description_, creds->pid, creds->uid);
            continue;
        }
        if (scope_ == ServiceScope::privileged && creds->uid != 0 && (spareTaken || isInRootReserve(fd.get()))) {
            refusedLog_.error(listenerLog(), "reserve",
                              "%{public}s: short of descriptors; only root is let in, others are closed at once (uid %u, "
                              "pid %d)",
                              description_, creds->uid, creds->pid);
            continue;
        }
        auto slot = admit(*creds);
        if (!slot || !mayWait(*creds)) continue;
        auto connection = WispConnection::fromSocket(std::move(fd), creds, peerDescription(description_, *creds));
        track(connection, std::move(slot));
        enqueue(creds->uid, std::move(connection));
    }
    return 0;
}

void WispListener::readHellos() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        Result<std::optional<SeqPacket>> packet = std::optional<SeqPacket>();
        {
            std::lock_guard<std::mutex> g(lock_);
            if (cancelled_) return;
            packet = seqpacket::receive(socket_->native_handle(), ipcwire::kMaxPacketSize, 1);
        }
        if (!packet.ok()) {
            // Whatever one holder of the endpoint sends cannot end the listener for the others.
            refusedLog_.error(listenerLog(), "malformed", "%{public}s: dropping a malformed connection request: %{public}s",
                              description_, packet.error().description());
            continue;
        }
        if (!packet.value()) return;
        SeqPacket& p = *packet.value();
        auto refuse = [&](const char* why) {
            refusedLog_.error(listenerLog(), p.credentials ? std::to_string(p.credentials->uid) : std::string("?"),
                              "%{public}s: refusing a connection request: %{public}s", description_, why);
        };
        if (p.data.empty() || p.data[0] != 0) { refuse("not one packet"); continue; }
        auto hello = ipcwire::decode(ByteView(p.data).subspan(1), {});
        if (!hello.ok() || hello.value().kind != IpcMessageKind::hello) { refuse("no hello"); continue; }
        if (p.fds.size() != 1 || !p.credentials) { refuse("no socket or no credentials"); continue; }
        UniqueFd fd = std::move(p.fds[0]);
        if (!seqpacket::isUnixSeqPacketSocket(fd.get())) { refuse("the descriptor is no seqpacket socket"); continue; }
        auto slot = admit(*p.credentials);
        if (!slot) continue;
        // The socket must be one the sender made itself: a connection it holds to someone
        // else would otherwise speak to us under the sender's name.
        auto made = seqpacket::peerCredentials(fd.get());
        if (!made || made->pid != p.credentials->pid || made->uid != p.credentials->uid) {
            refuse("the socket was not made by its sender");
            continue;
        }
        auto connection = WispConnection::fromSocket(std::move(fd), *p.credentials, peerDescription(description_, *p.credentials));
        track(connection, std::move(slot));
        enqueue(p.credentials->uid, std::move(connection));
    }
}

void WispListener::deliver(Batch batch) {
    std::weak_ptr<WispListener> weak = weak_from_this();
    queue_->async([weak, batch = std::move(batch)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        for (auto& peer : batch) {
            PeerHandler h;
            {
                std::lock_guard<std::mutex> g(self->lock_);
                if (self->cancelled_) return;
                h = self->handler_;
            }
            if (h) h(std::move(peer));
        }
        Batch next;
        int paused = 0;
        bool acceptNow = false;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            if (self->cancelled_) return;
            next = self->takeBatchLocked();
            if (next.empty()) {
                self->delivering_ = false;
                acceptNow = self->scope_ != ServiceScope::privileged;
                paused = std::exchange(self->pausedBy_, 0);
            }
        }
        // The next batch is an item of its own: what else waits on the queue (the requests of
        // the peers it serves) gets its turn first.
        if (!next.empty()) self->deliver(std::move(next));
        else if (acceptNow) self->resume(paused);
    });
}

// --- client side -------------------------------------------------------------------------------

namespace {

std::shared_ptr<WispConnection> serviceConnection(const std::string& name, ServiceScope scope, QueuePtr targetQueue,
                                                  servicedir::ConnectOptions options) {
    auto c = WispConnection::deferred(
        [name, scope, options](std::optional<WispConnection::LostPeer> lost, std::function<void(Result<UniqueFd>)> done) {
            auto looking = options;
            if (lost) {
                looking.lostInstance = lost->pid;
                looking.lostInstanceSince = lost->since;
            }
            servicedir::connectToService(name, scope, looking, std::move(done));
        },
        name);
    c->setTargetQueue(std::move(targetQueue));
    return c;
}

}  // namespace

std::shared_ptr<WispConnection> SystemWispConnection::wispServiceConnection(const std::string& name, QueuePtr targetQueue,
                                                                            servicedir::ConnectOptions options) {
    return serviceConnection(name, ServiceScope::perUser, std::move(targetQueue), options);
}

std::shared_ptr<WispConnection> SystemWispConnection::privilegedServiceConnection(const std::string& name,
                                                                                  QueuePtr targetQueue) {
    return serviceConnection(name, ServiceScope::privileged, std::move(targetQueue), {false, {}});
}

std::shared_ptr<WispConnection> SystemWispConnection::connect(const WispEndpoint& endpoint, QueuePtr targetQueue) {
    // The hello goes out at once: it carries our end of a new socket pair, so messages can be
    // queued on the other end before the listener has even read it.
    auto fail = [&](Error e) {
        auto c = WispConnection::deferred(
            [e](std::optional<WispConnection::LostPeer>, std::function<void(Result<UniqueFd>)> done) { done(e); }, "endpoint");
        c->setTargetQueue(targetQueue);
        return c;
    };
    if (!endpoint.isValid() || !seqpacket::isUnixSeqPacketSocket(endpoint.fd()->get())) {
        return fail(ipcError(IpcErrorCode::connectionInvalid, "Not an IPC endpoint"));
    }
    auto pair = seqpacket::socketPair();
    if (!pair.ok()) return fail(pair.error());
    IpcMessage hello;
    hello.kind = IpcMessageKind::hello;
    auto encoded = ipcwire::encode(hello);
    auto packets = ipcwire::fragment(encoded.value());
    int theirs = pair.value().second.get();
    auto sent = seqpacket::send(endpoint.fd()->get(), packets.front(), std::span<const int>(&theirs, 1), true);
    if (!sent.ok()) return fail(ipcError(IpcErrorCode::connectionInvalid, "The listener is gone"));
    if (!sent.value()) return fail(ipcError(IpcErrorCode::connectionInvalid, "The listener does not accept connections"));
    auto listener = seqpacket::peerCredentials(endpoint.fd()->get());
    std::string description = "endpoint[" + std::to_string(listener ? listener->pid : 0) + "]";
    auto c = WispConnection::fromSocket(std::move(pair.value().first), listener, description);
    c->setTargetQueue(std::move(targetQueue));
    return c;
}

}  // namespace tandrel
