/*
 * Finds the one peer on a UDP port whose handshake completes first, and leaves the port to it.
 * Each wake of the socket drains datagrams into a table of waiting source addresses, a spaced
 * timer turns them into running candidates, and each candidate reports back by number through its
 * Outcome. After start, tables, counters and timers are used on the queue without a lock: socket
 * wakes and progress reports hop there first, and an ending must be told there. An engaged socket_
 * marks the listener as open, and closing empties it before anything else.
 */
#include "platform/net/HandshakeListener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>

#include "platform/Handle.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/UdpBatch.hpp"

namespace tandrel {

namespace {

const Logger& handshakeListenLog() {
    static const Logger l(kLogSubsystem, "handshakelistener");
    return l;
}

// n & (n - 1) clears the lowest set bit, so a single-bit number leaves zero: 8 & 7 is 0, but 6 & 5
// is 4. Zero would pass that test too, hence the first check.
bool powerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

Result<std::shared_ptr<HandshakeListener>> HandshakeListener::open(const sockaddr_storage& local, FirstDatagram::Opens opens,
                                                                   std::string what) {
    const int opened = openUdpListeningSocket(local);
    if (opened < 0) return posixError(-opened);
    UniqueFd fd(opened);
    // The port is read back from the socket because a local port of 0 leaves the choice to the
    // kernel at bind.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return posixError(errno);
    const std::uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                                 : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    return std::shared_ptr<HandshakeListener>(new HandshakeListener(fd.release(), port, opens, std::move(what)));
}

HandshakeListener::HandshakeListener(int fd, std::uint16_t port, FirstDatagram::Opens opens, std::string what)
    : port_(port), opens_(opens), what_(std::move(what) + " on port " + std::to_string(port)) {
    // The descriptor owns fd from here on and closes it.
    socket_.emplace(SerialQueue::ioContext(), fd);
    random_.seed(std::random_device{}());
}

HandshakeListener::~HandshakeListener() { close(); }

void HandshakeListener::start(QueuePtr queue, std::chrono::milliseconds deadline, StartCandidate startCandidate) {
    queue_ = std::move(queue);
    deadline_ = deadline;
    startCandidate_ = std::move(startCandidate);
    // Posted after the fields are set, so work on the queue sees them. The weak pointer lets the
    // listener go away while this is still queued.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->waitForPeer();
    });
}

void HandshakeListener::cancel() {
    auto doCancel = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    };
    // Before start there is no queue, and on the queue itself the close is finished when cancel
    // returns; from elsewhere it happens later.
    if (!queue_ || queue_->isCurrent()) doCancel();
    else queue_->async(doCancel);
}

void HandshakeListener::closeSocket() {
    if (!socket_) return;
    std::error_code ignored;
    // A pending wait completes with an error, on which waitForPeer's handler stops without waking
    // readable.
    socket_->cancel(ignored);
    socket_->close(ignored);
    socket_.reset();
}

// May run repeatedly, as the destructor calls it again. The socket goes first so that a candidate
// telling its outcome while being cancelled below gets false from candidateEnded.
void HandshakeListener::close() {
    closeSocket();
    if (spacingTimer_) spacingTimer_->cancel();
    spacingTimer_.reset();
    startCandidate_ = nullptr;
    waiting_.clear();
    waitingBytes_ = 0;
    while (!candidates_.empty()) drop(candidates_.begin());
}

// Invalidates iterators into candidates_. The cancel function is still empty while startCandidate_
// runs for this candidate; startCandidate then calls it once it has it.
void HandshakeListener::drop(std::vector<Candidate>::iterator candidate) {
    auto cancel = std::move(candidate->cancel);
    if (candidate->deadline) candidate->deadline->cancel();
    candidates_.erase(candidate);
    if (cancel) cancel();
}

void HandshakeListener::failed() {
    if (powerOfTwo(++failed_))
        handshakeListenLog().error("%{public}s: %llu handshakes failed, ran out of time or gave way; waiting on", what_,
                                   (unsigned long long)failed_);
}

void HandshakeListener::waitForPeer() {
    if (!socket_) return;
    // The wait fires once, so readable must arm it again. The handler runs outside the queue and
    // therefore only posts, using its own copy of the queue pointer.
    socket_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), queue = queue_](const std::error_code& ec) {
        if (ec) return;
        queue->async([weak] {
            if (auto self = weak.lock()) self->readable();
        });
    });
}

void HandshakeListener::readable() {
    if (!socket_ || !startCandidate_) return;
    const std::uint64_t skippedBefore = skipped_, crowdedBefore = crowded_;
    auto known = [this](const sockaddr_storage& sender) {
        return std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return sameHostAndPort(c.peer, sender); });
    };
    // Dry, or a run of what opens nothing, or a round's worth: a flood waits for the next wake,
    // behind the queue's other work.
    for (std::size_t n = 0; n < kMaxWaiting * 2; ++n) {
        // Any error ends the round, not just EAGAIN. Datagrams left in the kernel's buffer
        // complete the next wait at once.
        auto first = FirstDatagram::receive(socket_->native_handle(), opens_, skipped_, known);
        if (!first.ok()) break;
        keep(std::move(first).value());
    }
    // Told once, then at every doubling: outside input must not flood the log.
    if (skipped_ > skippedBefore && std::bit_floor(skipped_) > skippedBefore)
        handshakeListenLog().error("%{public}s: dropped %llu datagrams that open no handshake", what_, (unsigned long long)skipped_);
    // bit_floor gives the highest power of two reached: going from 5 to 9 gives 8, above 5, and
    // logs; going from 5 to 7 gives 4 and stays quiet.
    if (crowded_ > crowdedBefore && std::bit_floor(crowded_) > crowdedBefore)
        handshakeListenLog().error("%{public}s: dropped %llu handshakes that found too many waiting", what_, (unsigned long long)crowded_);
    startNext();
    waitForPeer();
}

void HandshakeListener::keep(FirstDatagram first) {
    auto address = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return sameHost(w.address, first.peer); });
    if (address == waiting_.end() && waiting_.size() >= kMaxWaiting) {
        ++crowded_;
        return;
    }
    if (address != waiting_.end()) {
        auto& datagrams = address->datagrams;
        // Sent again: its first waits already.
        if (std::any_of(datagrams.begin(), datagrams.end(), [&](const FirstDatagram& w) { return sameHostAndPort(w.peer, first.peer); }))
            return;
        if (datagrams.size() >= kMaxWaitingPerAddress) {
            // The distribution includes both ends, hence size() - 1.
            auto place = datagrams.begin() + std::ptrdiff_t(std::uniform_int_distribution<std::size_t>(0, datagrams.size() - 1)(random_));
            waitingBytes_ -= place->data.size();
            datagrams.erase(place);
        }
    }
    // The limit is 212992 bytes, so 177 datagrams of 1200 bytes fit and the next is refused, well
    // before 64 addresses with 4 places each are full.
    if (waitingBytes_ + first.data.size() > kMaxWaitingBytes) {
        ++crowded_;
        // startNext takes the front datagram unchecked, so no address may stay in the table
        // without one.
        if (address != waiting_.end() && address->datagrams.empty()) waiting_.erase(address);
        return;
    }
    waitingBytes_ += first.data.size();
    if (address == waiting_.end()) {
        waiting_.push_back(Waiting{first.peer, {}});
        // push_back invalidates deque iterators, so the entry is looked up afresh.
        address = std::prev(waiting_.end());
    }
    address->datagrams.push_back(std::move(first));
}

// Starts at most one candidate, then arms the timer for the next. For a start due at 1000 ms,
// running at 1030 sets the next to 1100, while running at 1070 sets it to 1170.
void HandshakeListener::startNext() {
    if (spacingTimer_ || waiting_.empty() || !startCandidate_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextStart_) {
        // The cast truncates, so the extra millisecond keeps the timer from firing early: 40.7 ms
        // left becomes 41.
        spacingTimer_ = queue_->after(std::chrono::duration_cast<std::chrono::milliseconds>(nextStart_ - now) + std::chrono::milliseconds(1),
                                      [weak = weak_from_this()] {
                                          auto self = weak.lock();
                                          if (!self) return;
                                          // Cleared first, since startNext returns while a timer
                                          // is set.
                                          self->spacingTimer_.reset();
                                          self->startNext();
                                      });
        return;
    }
    // Kept from the time each was due when a busy queue got to it a little late: the spacing
    // does not drift behind a sender that keeps to it, and a start never follows another by
    // less than half of it.
    nextStart_ = (now - nextStart_ < kCandidateSpacing / 2 ? nextStart_ : now) + kCandidateSpacing;
    Waiting address = std::move(waiting_.front());
    waiting_.pop_front();
    FirstDatagram first = std::move(address.datagrams.front());
    address.datagrams.pop_front();
    waitingBytes_ -= first.data.size();
    // Its next waits for the other addresses' turns.
    if (!address.datagrams.empty()) waiting_.push_back(std::move(address));
    startCandidate(std::move(first));
    startNext();
}

// With 10 candidates from A and 6 from B, a newcomer from B makes B's share 7, so A's oldest
// unprogressed one goes. If all of A's have progressed, B's oldest unprogressed one goes instead.
// A newcomer from A counts 11, so B's 6 are spared, and it is refused if all of A's have
// progressed.
bool HandshakeListener::makeRoom(const sockaddr_storage& peer) {
    if (candidates_.size() < kMaxCandidates) return true;
    // Shares counted with the newcomer in its address's.
    auto share = [&](const Candidate& c) {
        auto n = std::count_if(candidates_.begin(), candidates_.end(), [&](const Candidate& o) { return sameHost(o.peer, c.peer); });
        return std::size_t(n) + (sameHost(c.peer, peer) ? 1 : 0);
    };
    const std::size_t own =
        std::size_t(std::count_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return sameHost(c.peer, peer); })) + 1;
    auto victim = candidates_.end();
    std::size_t victimShare = 0;
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
        if (it->progressed) continue;
        const std::size_t n = share(*it);
        if (n < own) continue;
        // Only a strictly larger share replaces the choice, so the oldest wins among equals. With
        // A at 8 and B at 7, a newcomer from B ties them at 8 and B's own gives way.
        const bool better = victim == candidates_.end() || n > victimShare ||
                            (n == victimShare && sameHost(it->peer, peer) && !sameHost(victim->peer, peer));
        if (better) {
            victim = it;
            victimShare = n;
        }
    }
    failed();
    if (victim == candidates_.end()) return false;
    drop(victim);
    return true;
}

void HandshakeListener::startCandidate(FirstDatagram first) {
    if (!socket_ || !makeRoom(first.peer) || !first.answerFrom(socket_->native_handle()).ok()) return;
    // A duplicate descriptor refers to the same socket, so disconnecting through it also affects
    // the one the handshake uses.
    UniqueFd socket(::fcntl(first.socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!socket) return;
    const std::uint64_t number = ++started_;
    std::weak_ptr<HandshakeListener> weak = weak_from_this();
    // Listed before startCandidate_ is called, because the handshake may end inside that call and
    // candidateEnded must find it by number.
    candidates_.push_back(Candidate{number, first.peer, std::move(socket), nullptr, queue_->after(deadline_, [weak, number] {
                                        if (auto self = weak.lock()) self->candidateEnded(number, false);
                                    })});
    auto cancel = startCandidate_(std::move(first), Outcome(weak, number));
    auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.number == number; });
    // A candidate that ended during the call is no longer listed, so its cancel function is called
    // right away instead of stored.
    if (it != candidates_.end()) it->cancel = std::move(cancel);
    else if (cancel) cancel();
}

bool HandshakeListener::Outcome::operator()(bool completed) const {
    auto listener = listener_.lock();
    return listener && listener->candidateEnded(number_, completed);
}

void HandshakeListener::Outcome::progressed() const {
    auto listener = listener_.lock();
    if (!listener || !listener->queue_) return;
    listener->queue_->async([weak = listener_, number = number_] {
        if (auto self = weak.lock()) self->candidateProgressed(number);
    });
}

void HandshakeListener::candidateProgressed(std::uint64_t number) {
    auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.number == number; });
    if (it != candidates_.end()) it->progressed = true;
}

// A number no longer listed gives false, so a late deadline or a second report does nothing.
bool HandshakeListener::candidateEnded(std::uint64_t number, bool completed) {
    auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.number == number; });
    if (!socket_ || it == candidates_.end()) return false;
    if (!completed) {
        // Past its deadline it may still run.
        drop(it);
        failed();
        return false;
    }
    // The peer's: what else waits on the port is nobody's.
    UniqueFd winner = std::move(it->socket);
    if (it->deadline) it->deadline->cancel();
    // Removed before close, which cancels every candidate still listed.
    candidates_.erase(it);
    close();
    // Only after the listening socket is closed: both hold the port, and an unconnected winner
    // would no longer be preferred for its peer's datagrams. The duplicate then closes on return,
    // while the connection keeps its own descriptor.
    disconnectFromPeer(winner.get());
    return true;
}

}  // namespace tandrel
