/*
 * Prepares a shared directory below the root for entitled peers and replies with its path.
 * create() wires the listener and the request handler, and start() begins accepting. Each new peer
 * gets an entry in peers_, an event handler and an idle timer; its messages go through the
 * dispatcher to createWritableCorlithLocation(), and the entry goes when the connection ends or
 * stays quiet too long. Peer events and timers run on one queue, so peers_ has no lock. Callbacks
 * hold weak references, so a late one finds its target gone and returns.
 */
#include "CorlithHelperService.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/Entitlements.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/log/Logger.hpp"
#include "shared/ServiceNames.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/TandrelError.hpp"
#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "corlithhelper");
    return l;
}

// A size above 1 means that something already follows the bracket: {"a", "b"} gives "[a, b]", and
// an empty set gives "[]".
std::string joined(const std::set<std::string>& keys) {
    std::string text = "[";
    for (const auto& k : keys) text += (text.size() > 1 ? ", " : "") + k;
    return text + "]";
}

// Any local user can make a request refused: one line per episode and uid.
LogLimiter& refusedLog() {
    // Never destroyed, so a handler still running while the process exits can use it.
    static NoDestructor<LogLimiter> limiter;
    return *limiter;
}

// The result becomes part of the limiter's key, so peers without credentials share the key ending
// in "?".
std::string uidOf(const std::shared_ptr<WispConnection>& peer) {
    auto credentials = peer ? peer->peerCredentials() : std::nullopt;
    return credentials ? std::to_string(credentials->uid) : std::string("?");
}

// Call it directly after the failed call. errno is read before unwinding closes any descriptor, so
// a close() cannot replace the error being reported.
[[noreturn]] void throwErrno() { throw posixError(errno); }

}  // namespace

Result<std::shared_ptr<CorlithHelperService>> CorlithHelperService::create(QueuePtr queue, std::string root,
                                                                          std::chrono::milliseconds idleTimeout) {
    // The queue is copied, not moved, because the listener below needs it as well.
    auto service = std::make_shared<CorlithHelperService>(Private(), queue, std::move(root), idleTimeout);
    auto listener = WispListener::service(MachServiceNames::corlithHelperService, ServiceScope::privileged, queue);
    if (!listener) return listener.error();
    service->systemWispListener_ = listener.value();
    service->systemWispListener_->setPeerLimits(kUntrustedPeerLimits);
    // The service owns the listener and the dispatcher, and they own these handlers. A strong
    // reference in a handler would close that circle and the service would never be freed.
    std::weak_ptr<CorlithHelperService> weak = service;
    service->systemWispListener_->setPeerConnectionHandler([weak](Result<std::shared_ptr<WispConnection>> peer) {
        auto self = weak.lock();
        if (!self) return;
        if (!peer) {
            log().error("Failed to start corlith helper service with error: %s", peer.error().description());
            return;
        }
        log().debug("Peer connected to corlith helper Wisp service");
        self->configurePeer(peer.value());
    });
    service->dispatcher_.registerSyncHandler<CreateWritableCorlithLocationRequest, CreateWritableCorlithLocationResponse>(
        [weak](CreateWritableCorlithLocationRequest, const WispMessageDispatcher::Context& context) {
            auto self = weak.lock();
            if (!self) throw TandrelError::unknown("Service is gone");
            try {
                return CreateWritableCorlithLocationResponse{{}, self->createWritableCorlithLocation(context)};
            } catch (const Error& e) {
                // A missing entitlement is logged under two keys, "rejected" where it is found and
                // "failed" here. Both carry the uid, so one user's failures do not use up
                // another's line.
                refusedLog().error(log(), "failed " + uidOf(context.peer), "Encountered error creating corlith location: %s",
                                   e.description());
                // Rethrows the same object, so the dispatcher gets the original error and its
                // type.
                throw;
            }
        });
    return service;
}

CorlithHelperService::CorlithHelperService(Private, QueuePtr queue, std::string root, std::chrono::milliseconds idleTimeout)
    : queue_(std::move(queue)), root_(std::move(root)), idleTimeout_(idleTimeout) {}

void CorlithHelperService::start() {
    systemWispListener_->activate();
    log().debug("Started corlith helper service");
    // It never makes the root, and each request that fails for want of it says only the
    // system's error: the folder is named once here.
    struct stat st {};
    // A missing root does not stop the service. Each request opens the root anew, so requests can
    // succeed as soon as it has been created.
    if (::stat(root_.c_str(), &st) != 0 && errno == ENOENT)
        log().error("The protected root %{public}s does not exist: every request fails until it is created", root_);
}

void CorlithHelperService::configurePeer(const std::shared_ptr<WispConnection>& peer) {
    peer->setTargetQueue(queue_);
    // The map entry keeps the connection alive. Its clock starts now, so a peer that never sends
    // anything is closed as well.
    peers_[peer].lastMessage = std::chrono::steady_clock::now();
    std::weak_ptr<CorlithHelperService> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    peer->setEventHandler([weakSelf, weakPeer](Result<IpcMessage> event) {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer) return;
        if (!event) {
            self->peers_.erase(peer);
            return;
        }
        // Uses find() and not operator[]: an event that comes after closeIfIdle() has removed the
        // peer must not bring its entry back.
        if (auto found = self->peers_.find(peer); found != self->peers_.end()) {
            found->second.lastMessage = std::chrono::steady_clock::now();
        }
        // Rendering costs more than refusing: only for a line that will be written.
        if (Logger::isEnabled(LogLevel::debug))
            log().debug("Received Wisp event from local peer: %s", describe(event.value()));
        // Moves the event away, so the debug line that renders it has to come first.
        self->dispatcher_.dispatch(std::move(event).value(), peer);
    });
    watchIdle(peer, idleTimeout_);
    peer->activate();
}

// Arms a single check. A message does not move the timer, it only updates lastMessage, and
// closeIfIdle() arms the next check for the time that is left. With 5000 ms and a message at 3000,
// the check at 5000 sees 2000 ms of quiet and waits another 3000, so the peer is closed at 8000.
void CorlithHelperService::watchIdle(const std::shared_ptr<WispConnection>& peer, std::chrono::steady_clock::duration delay) {
    auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    std::weak_ptr<CorlithHelperService> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    found->second.idleTimer = queue_->after(delay, [weakSelf, weakPeer] {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->closeIfIdle(peer);
    });
}

void CorlithHelperService::closeIfIdle(const std::shared_ptr<WispConnection>& peer) {
    auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    const auto quiet = std::chrono::steady_clock::now() - found->second.lastMessage;
    if (quiet < idleTimeout_) return watchIdle(peer, idleTimeout_ - quiet);
    log().debug("Closing a peer that has been idle for %lld ms",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
    // The caller's own strong reference keeps the connection alive past this erase, so cancel()
    // can still be called on it.
    peers_.erase(found);
    peer->cancel();
}

std::string CorlithHelperService::createWritableCorlithLocation(const WispMessageDispatcher::Context& forRequest) {
    // The kernel vouches for the sender's pid; its entitlements follow from its executable.
    auto entitlements = SenderEntitlements::forProcess(forRequest.peer->pid());
    // The entitlement must be present and true; one that is present but false is refused too.
    if (auto granted = entitlements.value(kRequiredEntitlement); !granted || granted.value() != true) {
        refusedLog().error(log(), "rejected " + uidOf(forRequest.peer),
                           "Rejecting request as client is missing required entitlement %{public}s. Entitlements = %s",
                           kRequiredEntitlement, joined(entitlements.keys()));
        throw TandrelError::permissionDenied("Required entitlement is missing");
    }

    log().debug("Checking root vault permissions");
    // The later checks and changes go through this descriptor, so they reach the same directory
    // even if the path is replaced meanwhile.
    UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throwErrno();
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) throwErrno();
    // Others need the execute bit to pass through the root to the subdirectory; it does not let
    // them list the root. The mask drops the file type bits: 0700 becomes 0701.
    if (!(st.st_mode & S_IXOTH)) {
        log().info("Configuring permissions on portcull corlith");
        if (::fchmod(root.get(), (st.st_mode & 07777) | S_IXOTH) != 0) throwErrno();
    }

    log().debug("Checking subdir permissions");
    const std::string location = root_ + "/" + kSubdirectory;
    // Opened without following a link, so a link planted there never gets its target opened up.
    UniqueFd sub(::openat(root.get(), kSubdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        // Only a missing name leads to creation. A link or a plain file there gives another error
        // and fails the request.
        if (errno != ENOENT) throwErrno();
        log().info("Creating Tandrel subdirectory");
        if (::mkdirat(root.get(), kSubdirectory, kSubdirectoryMode) != 0) throwErrno();
        // mkdirat() returns no descriptor, so the name is opened again, with the same refusal of
        // links.
        sub.reset(::openat(root.get(), kSubdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The creation mode passed through the umask; the directory must be open to everyone.
        if (!sub || ::fchmod(sub.get(), kSubdirectoryMode) != 0) throwErrno();
        return location;
    }
    if (::fstat(sub.get(), &st) != 0) throwErrno();
    // Only missing bits trigger a change: 0755 is set to 01777, while a mode with further bits,
    // such as 03777, stays as it is.
    if ((st.st_mode & kSubdirectoryMode) != kSubdirectoryMode) {
        if (::fchmod(sub.get(), kSubdirectoryMode) != 0) throwErrno();
    }
    log().debug("Finished checking permissions");
    return location;
}

}  // namespace tandrel
