/*
 * Reports descriptor readiness to handlers on a queue, using one detached thread that blocks in
 * epoll. arm() starts a wait, the poller thread looks up the reported id and posts to the source's
 * queue, and waitDone() there runs the handler and starts the next wait while the source stays
 * armed. A source's flags change only in work on its queue, while the id map is shared between
 * threads under the poller's lock. The map holds weak pointers, so a registered source still dies
 * with its last owner.
 */
#include "platform/dispatch/ReadinessSource.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

namespace {

class DescriptorSource;

// One thread waits on a level-triggered, one-shot epoll set for every source: a source is in
// the set only while armed and waiting, and each report takes it out until it is re-armed.
// The descriptor's own flags are never touched (it is the owner's, shared through the dup).
class Poller {
public:
    Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!epoll_) bugStop(Logger(kLogSubsystem, "dispatch"), "Unable to create the readiness poller");
        std::thread([this] { run(); }).detach();
    }

    // Ids start at 1 and are not reused, which leaves 0 free to mean "not registered" in
    // DescriptorSource::id_.
    std::uint64_t add(std::weak_ptr<DescriptorSource> source) {
        std::lock_guard<std::mutex> g(lock_);
        std::uint64_t id = ++nextId_;
        sources_.emplace(id, std::move(source));
        return id;
    }
    // Call while fd is still open. A source that was never armed is not in the epoll set, so a
    // failing delete is ignored.
    void remove(std::uint64_t id, int fd) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard<std::mutex> g(lock_);
        sources_.erase(id);
    }
    // Watches fd once for the events; false when the kernel refuses the descriptor.
    bool watch(std::uint64_t id, int fd, std::uint32_t events, bool& registered) {
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        // The key is an id, not a pointer: an event already fetched for a removed source then
        // finds no map entry and is dropped.
        ev.data.u64 = id;
        // After a one-shot report the kernel keeps the entry, only disabled, so later waits must
        // modify it; a second add would fail with EEXIST.
        if (!registered) {
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
            registered = true;
            return true;
        }
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
    }

private:
    void run();

    UniqueFd epoll_;
    std::mutex lock_;
    std::uint64_t nextId_ = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<DescriptorSource>> sources_;
};

Poller& poller() {
    static NoDestructor<Poller> p;
    return *p;
}

class DescriptorSource final : public ReadinessSource {
public:
    DescriptorSource(UniqueFd fd, Direction direction, QueuePtr queue, EventHandler onEvent, CancelHandler onCancel)
        : fd_(std::move(fd)), direction_(direction), queue_(std::move(queue)), onEvent_(std::move(onEvent)),
          onCancel_(std::move(onCancel)) {}

    // Covers a source dropped without cancel(); after finishCancel() id_ is 0 and nothing is left
    // to remove.
    ~DescriptorSource() override {
        if (id_) poller().remove(id_, fd_.get());
    }

    void registerWithPoller() { id_ = poller().add(std::static_pointer_cast<DescriptorSource>(shared_from_this())); }

    void arm() override {
        queue_->assertOnQueueHierarchy();
        if (cancelled_) return;
        armed_ = true;
        // After disarm() and arm() in quick succession the earlier wait is still pending and
        // serves the new arming.
        if (!waiting_) startWait();
    }

    // A pending wait is left to report; the report is ignored while disarmed.
    void disarm() override {
        queue_->assertOnQueueHierarchy();
        armed_ = false;
    }

    bool isArmed() const override { return armed_; }

    void cancel() override {
        queue_->assertOnQueueHierarchy();
        if (cancelled_) return;
        cancelled_ = true;
        armed_ = false;
        // Work already queued ahead of this, such as a waitDone(), sees cancelled_ and returns
        // without calling the event handler.
        queue_->async([self = self()] { self->finishCancel(); });
    }

    // From the poller thread.
    void ready() {
        queue_->async([self = self()] { self->waitDone(); });
    }

private:
    std::shared_ptr<DescriptorSource> self() {
        return std::static_pointer_cast<DescriptorSource>(shared_from_this());
    }

    void startWait() {
        waiting_ = true;
        // EPOLLRDHUP also wakes a reader when the peer shuts down its sending side.
        std::uint32_t events = direction_ == Direction::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
        if (!poller().watch(id_, fd_.get(), events, registered_)) {
            // Not pollable (a regular file): always ready.
            queue_->async([self = self()] { self->waitDone(); });
        }
    }

    void waitDone() {
        // Cleared even when disarmed, or a later arm() would believe a wait is pending and start
        // none.
        waiting_ = false;
        if (cancelled_ || !armed_) return;
        auto keep = self();  // the handler may disarm, cancel or drop this source
        EventHandler handler = onEvent_;
        if (handler) handler(estimate());
        // The handler may itself have disarmed and armed again, which already began a wait. As the
        // set is level-triggered, data left unread is reported again at once.
        if (armed_ && !cancelled_ && !waiting_) startWait();
    }

    // Removal comes before the close: the caller's descriptor shares the open file, so closing the
    // duplicate alone would leave its entry in the epoll set. The cancel handler runs last, once
    // the event handler and the duplicate are released.
    void finishCancel() {
        if (finished_) return;
        finished_ = true;
        if (id_) {
            poller().remove(id_, fd_.get());
            id_ = 0;
        }
        onEvent_ = nullptr;
        CancelHandler handler = std::exchange(onCancel_, nullptr);
        fd_.reset();
        if (handler) handler();
    }

    // For writing, the result is the send buffer size less the bytes still queued, but at least 1,
    // because 0 stands for a closed direction. With a buffer of 200000, 50000 queued gives 150000,
    // and 200000 queued gives 1.
    std::uint64_t estimate() {
        int fd = fd_.get();
        pollfd p{fd, static_cast<short>(direction_ == Direction::read ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) < 0) return 0;
        if (direction_ == Direction::read) {
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
            return static_cast<std::uint64_t>(waiting);
        }
        if (p.revents & (POLLERR | POLLHUP)) return 0;
        int sndbuf = 0;
        socklen_t len = sizeof sndbuf;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
            // Not a socket (a pipe, a character device): writable means some room.
            return (p.revents & POLLOUT) ? 65536 : 1;
        }
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        return sndbuf > queued ? static_cast<std::uint64_t>(sndbuf - queued) : 1;
    }

    UniqueFd fd_;
    Direction direction_;
    QueuePtr queue_;
    EventHandler onEvent_;
    CancelHandler onCancel_;
    std::uint64_t id_ = 0;
    bool registered_ = false;
    bool armed_ = false;
    // True from startWait() until waitDone() runs, also across a disarm().
    bool waiting_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};

void Poller::run() {
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 64, -1);
        if (n < 0) continue;  // EINTR
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed: copy the key out before binding a reference to it.
            const std::uint64_t key = events[i].data.u64;
            // Declared outside the locked block: if this becomes the last reference, the
            // destructor calls remove(), which takes lock_ again and would deadlock under it.
            std::shared_ptr<DescriptorSource> source;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = sources_.find(key);
                if (it != sources_.end()) source = it->second.lock();
            }
            if (source) source->ready();
        }
    }
}

}  // namespace

Result<std::shared_ptr<ReadinessSource>> ReadinessSource::create(int fd, Direction direction, QueuePtr queue,
                                                                 EventHandler onEvent, CancelHandler onCancel) {
    // The duplicate has its own number, so a read source and a write source on one descriptor can
    // each have an entry in the epoll set.
    int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return posixError(errno);
    auto source = std::make_shared<DescriptorSource>(UniqueFd(dupFd), direction, std::move(queue), std::move(onEvent),
                                                     std::move(onCancel));
    // Needs the shared_ptr made above, since shared_from_this() does not work in the constructor;
    // it must precede arm(), which passes id_ to the poller.
    source->registerWithPoller();
    return std::shared_ptr<ReadinessSource>(source);
}

}  // namespace tandrel
