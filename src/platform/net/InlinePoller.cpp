/*
 * Watches descriptors with epoll on one detached thread per poller and posts a handler to the
 * poller's queue once its descriptor is ready. A wait stores its handler in a table indexed by
 * descriptor, and the thread takes it out when a matching event comes. Descriptors start in
 * one-shot mode, where a system call arms each wait, until watchEdges() gives them one lasting
 * registration and remembered readiness flags instead. Callers and the thread share the table
 * under one lock, which is released before a handler is posted.
 */
#include "platform/net/InlinePoller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"

namespace tandrel {

// Owned jointly by the poller and its thread, so it outlives whichever ends first. It also keeps
// the queue alive for as long as a handler may still be posted.
struct InlinePoller::Shared {
    struct Waits {
        Handler read;
        Handler write;
        bool registered = false;
        bool edges = false;
        // Edge mode: writability is watched too.
        bool edgeWrites = false;
        // Edge mode: readiness that came while no wait was armed.
        bool readReady = false;
        bool writeReady = false;
        // Edge mode: an event told of an end from the peer, a hang-up or an error.
        bool ended = false;
    };

    QueuePtr queue;
    UniqueFd epoll;
    UniqueFd wake;
    std::atomic<bool> stop{false};
    std::mutex lock;
    // By descriptor: descriptors are small and dense, and a lookup here runs on every wake.
    std::vector<Waits> waits;

    // Under lock.
    Waits& at(int fd) {
        // Growing the vector moves its elements, so a reference from at() or find() is good only
        // while the lock is held. Callers reject negative descriptors first: -1 would wrap to a
        // size of 0 here.
        if (std::size_t(fd) >= waits.size()) waits.resize(std::size_t(fd) + 1);
        return waits[std::size_t(fd)];
    }
    Waits* find(int fd) { return std::size_t(fd) < waits.size() ? &waits[std::size_t(fd)] : nullptr; }

    // Under lock. Watches fd once for what its waits ask; nothing when they ask nothing.
    bool arm(int fd, Waits& w) {
        if (w.edges) return true;
        // With neither direction waiting the mask is 0 and the kernel is left alone. EPOLLERR and
        // EPOLLHUP need no bit, as epoll reports them regardless.
        std::uint32_t events = (w.read ? std::uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | (w.write ? std::uint32_t(EPOLLOUT) : 0u);
        if (events == 0) return true;
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.fd = fd;
        // A one-shot registration stays in the epoll set after it fires, merely disabled, so a
        // later wait has to modify it; adding it again would fail with EEXIST.
        if (::epoll_ctl(epoll.get(), w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        w.registered = true;
        return true;
    }

    bool wait(int fd, Handler handler, bool read) {
        if (!epoll || fd < 0) return false;
        std::unique_lock<std::mutex> g(lock);
        auto& w = at(fd);
        if (w.edges && !read && !w.edgeWrites) return false;
        // Takes the remembered readiness and clears it in one step, so it serves a single wait.
        if (w.edges && std::exchange(read ? w.readReady : w.writeReady, false)) {
            g.unlock();
            queue->async(std::move(handler));
            return true;
        }
        (read ? w.read : w.write) = std::move(handler);
        if (arm(fd, w)) return true;
        (read ? w.read : w.write) = nullptr;
        // A failed add leaves nothing watched, so the entry returns to its defaults. After a
        // failed modify it is kept, since the other direction may still have a wait.
        if (!w.registered) w = Waits{};
        return false;
    }

    static void run(const std::shared_ptr<Shared>& self) {
        epoll_event events[16];
        while (!self->stop.load(std::memory_order_acquire)) {
            int n = ::epoll_wait(self->epoll.get(), events, 16, -1);
            // An interrupted wait gives -1, which skips the loop below and leads back to the check
            // of stop.
            if (n < 0 && errno != EINTR) break;
            // What the events make ready runs here once they are all queued.
            SerialQueue::CompletionScope scope;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == self->wake.get()) {
                    std::uint64_t ignored;
                    [[maybe_unused]] auto r = ::read(fd, &ignored, sizeof ignored);
                    continue;
                }
                Handler read, write;
                {
                    std::lock_guard<std::mutex> g(self->lock);
                    Waits* w = self->find(fd);
                    // forget() may have cleared the entry after this batch was fetched; its event
                    // is then dropped.
                    if (!w || !w->registered) continue;
                    std::uint32_t e = events[i].events;
                    bool failed = e & (EPOLLERR | EPOLLHUP);
                    if (failed || (e & EPOLLRDHUP)) w->ended = true;
                    // An error or hang-up wakes both directions, because the next read or write is
                    // what reveals the cause to the handler.
                    bool readable = failed || (e & (EPOLLIN | EPOLLRDHUP)), writable = failed || (e & EPOLLOUT);
                    if (w->read && readable) read = std::move(w->read);
                    if (w->write && writable) write = std::move(w->write);
                    if (w->edges) {
                        // Readiness that found no handler is kept, as an edge is not reported
                        // twice. With EPOLLHUP and only a read waiting, the read runs and
                        // writeReady becomes true.
                        w->readReady = w->readReady || (readable && !read);
                        w->writeReady = w->writeReady || (writable && !write);
                    }
                    // A moved-from std::function has an unspecified value, so a handler that was
                    // taken is set to null explicitly; arm() tests these fields.
                    w->read = read ? nullptr : std::move(w->read);
                    w->write = write ? nullptr : std::move(w->write);
                    // The one-shot event disabled both directions. If only the write fired, this
                    // arms the read that is still waiting; in edge mode it does nothing.
                    self->arm(fd, *w);
                }
                if (read) self->queue->async(std::move(read));
                if (write) self->queue->async(std::move(write));
            }
        }
    }
};

std::shared_ptr<InlinePoller> InlinePoller::forQueue(const QueuePtr& queue) {
    static NoDestructor<std::mutex> registryLock;
    static NoDestructor<std::map<const SerialQueue*, std::weak_ptr<InlinePoller>>> registry;
    std::lock_guard<std::mutex> g(*registryLock);
    // Expired entries go before the lookup, since a new queue may have the same address as one
    // whose poller is gone.
    std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = registry->find(queue.get()); it != registry->end()) return it->second.lock();

    auto shared = std::make_shared<Shared>();
    shared->queue = queue;
    shared->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    shared->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = shared->wake.get();
    if (!shared->epoll || !shared->wake || ::epoll_ctl(shared->epoll.get(), EPOLL_CTL_ADD, shared->wake.get(), &ev) != 0) {
        // Waits then fail and their callers report it.
        shared->epoll.reset();
    } else {
        std::thread([shared] { Shared::run(shared); }).detach();
    }
    std::shared_ptr<InlinePoller> poller(new InlinePoller(std::move(shared)));
    (*registry)[queue.get()] = poller;
    return poller;
}

InlinePoller::~InlinePoller() {
    // The thread holds the shared part and may be the one releasing us: it only needs telling.
    shared_->stop.store(true, std::memory_order_release);
    if (shared_->wake) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(shared_->wake.get(), &one, sizeof one);
    }
}

bool InlinePoller::waitReadable(int fd, Handler handler) { return shared_->wait(fd, std::move(handler), true); }
bool InlinePoller::waitWritable(int fd, Handler handler) { return shared_->wait(fd, std::move(handler), false); }

bool InlinePoller::watchEdges(int fd, bool writes) {
    if (!shared_->epoll || fd < 0) return false;
    std::lock_guard<std::mutex> g(shared_->lock);
    auto& w = shared_->at(fd);
    // The first call decides: a later one with another value for writes changes nothing until
    // forget().
    if (w.edges) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? std::uint32_t(EPOLLOUT) : 0u);
    ev.data.fd = fd;
    if (::epoll_ctl(shared_->epoll.get(), w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (!w.registered && !w.read && !w.write) w = Shared::Waits{};
        return false;
    }
    // The first wait each way runs at once, so no readiness from before the switch is lost.
    w.registered = w.edges = true;
    w.edgeWrites = writes;
    w.readReady = w.writeReady = true;
    return true;
}

bool InlinePoller::reportedEnd(int fd) const {
    std::lock_guard<std::mutex> g(shared_->lock);
    const auto* w = fd >= 0 ? shared_->find(fd) : nullptr;
    return !w || !w->edges || w->ended;
}

void InlinePoller::forget(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(shared_->lock);
    auto* w = shared_->find(fd);
    if (!w) return;
    // Clearing the entry also resets edges and ended, so a new descriptor with the same number
    // starts afresh in one-shot mode.
    if (w->registered) ::epoll_ctl(shared_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    *w = Shared::Waits{};
}

}  // namespace tandrel
