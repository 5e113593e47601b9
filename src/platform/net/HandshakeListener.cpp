#include "platform/net/HandshakeListener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "platform/Handle.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

// Candidates start no more often than this: a failing one logs a few lines of its own.
constexpr std::chrono::milliseconds kCandidateSpacing{100};

const Logger& handshakeListenLog() {
    static const Logger l(kLogSubsystem, "handshakelistener");
    return l;
}

bool powerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

Result<std::shared_ptr<HandshakeListener>> HandshakeListener::open(const sockaddr_storage& local, FirstDatagram::Opens opens,
                                                                   std::string what) {
    const int opened = openUdpListeningSocket(local);
    if (opened < 0) return posixError(-opened);
    UniqueFd fd(opened);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return posixError(errno);
    const std::uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                                 : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    return std::shared_ptr<HandshakeListener>(new HandshakeListener(fd.release(), port, opens, std::move(what)));
}

HandshakeListener::HandshakeListener(int fd, std::uint16_t port, FirstDatagram::Opens opens, std::string what)
    : port_(port), opens_(opens), what_(std::move(what) + " on port " + std::to_string(port)) {
    socket_.emplace(SerialQueue::ioContext(), fd);
}

HandshakeListener::~HandshakeListener() {
    closeSocket();
    if (candidateTimer_) candidateTimer_->cancel();
    if (cancelCandidate_) cancelCandidate_();
}

void HandshakeListener::start(QueuePtr queue, std::chrono::milliseconds deadline, StartCandidate startCandidate) {
    queue_ = std::move(queue);
    deadline_ = deadline;
    startCandidate_ = std::move(startCandidate);
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->waitForPeer();
    });
}

void HandshakeListener::cancel() {
    auto doCancel = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    };
    if (!queue_ || queue_->isCurrent()) doCancel();
    else queue_->async(doCancel);
}

void HandshakeListener::closeSocket() {
    if (!socket_) return;
    // Not asio's close: that puts the descriptor back in blocking mode, and a connection may
    // go on over the same open socket (a listener bound to one address hands on a duplicate).
    std::error_code ignored;
    socket_->cancel(ignored);
    ::close(socket_->release());
    socket_.reset();
}

void HandshakeListener::close() {
    closeSocket();
    candidate_ = 0;
    if (candidateTimer_) candidateTimer_->cancel();
    candidateTimer_.reset();
    startCandidate_ = nullptr;
    if (auto cancelCandidate = std::exchange(cancelCandidate_, nullptr)) cancelCandidate();
}

void HandshakeListener::waitForPeer() {
    if (!socket_ || candidate_) return;
    socket_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), queue = queue_](const std::error_code& ec) {
        if (ec) return;
        queue->async([weak] {
            if (auto self = weak.lock()) self->readable();
        });
    });
}

void HandshakeListener::readable() {
    if (!socket_ || candidate_ || !startCandidate_) return;
    const std::uint64_t skippedBefore = skipped_;
    auto first = FirstDatagram::take(socket_->native_handle(), opens_, skipped_);
    // Told once, then at every doubling: outside input must not flood the log.
    if (skipped_ > skippedBefore && std::bit_floor(skipped_) > skippedBefore)
        handshakeListenLog().error("%{public}s: dropped %llu datagrams that open no handshake", what_, (unsigned long long)skipped_);
    // None yet, or one that cannot be answered (its address gone): the next is awaited.
    if (!first.ok()) return waitForPeer();
    const std::uint64_t candidate = ++candidates_;
    candidate_ = candidate;
    lastCandidate_ = std::chrono::steady_clock::now();
    std::weak_ptr<HandshakeListener> weak = weak_from_this();
    candidateTimer_ = queue_->after(deadline_, [weak, candidate] {
        if (auto self = weak.lock()) self->candidateEnded(candidate, false);
    });
    auto cancel = startCandidate_(std::move(first).value(), [weak, candidate](bool completed) {
        auto self = weak.lock();
        return self && self->candidateEnded(candidate, completed);
    });
    if (candidate_ == candidate) cancelCandidate_ = std::move(cancel);
    else if (cancel) cancel();
}

bool HandshakeListener::candidateEnded(std::uint64_t candidate, bool completed) {
    if (!socket_ || candidate != candidate_) return false;
    candidate_ = 0;
    if (candidateTimer_) candidateTimer_->cancel();
    candidateTimer_.reset();
    auto cancelCandidate = std::exchange(cancelCandidate_, nullptr);
    if (completed) {
        // The peer's: what else waits on the port is nobody's.
        closeSocket();
        startCandidate_ = nullptr;
        return true;
    }
    // Past its deadline it may still run.
    if (cancelCandidate) cancelCandidate();
    if (powerOfTwo(++failed_))
        handshakeListenLog().error("%{public}s: %llu handshakes failed or ran out of time; waiting on", what_, (unsigned long long)failed_);
    resumeListening(socket_->native_handle());
    const auto next = lastCandidate_ + kCandidateSpacing;
    if (std::chrono::steady_clock::now() >= next) {
        waitForPeer();
        return false;
    }
    candidateTimer_ = queue_->after(next - std::chrono::steady_clock::now(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->candidate_) self->waitForPeer();
    });
    return false;
}

}  // namespace tandrel
