#include "platform/net/InlinePoller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"

namespace tandrel {

struct InlinePoller::Shared {
    struct Waits {
        Handler read;
        Handler write;
        bool registered = false;
        bool edges = false;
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
    std::unordered_map<int, Waits> waits;

    // Under lock. Watches fd once for what its waits ask; nothing when they ask nothing.
    bool arm(int fd, Waits& w) {
        if (w.edges) return true;
        std::uint32_t events = (w.read ? std::uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | (w.write ? std::uint32_t(EPOLLOUT) : 0u);
        if (events == 0) return true;
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll.get(), w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        w.registered = true;
        return true;
    }

    bool wait(int fd, Handler handler, bool read) {
        if (!epoll) return false;
        std::unique_lock<std::mutex> g(lock);
        auto& w = waits[fd];
        if (w.edges && std::exchange(read ? w.readReady : w.writeReady, false)) {
            g.unlock();
            queue->async(std::move(handler));
            return true;
        }
        (read ? w.read : w.write) = std::move(handler);
        if (arm(fd, w)) return true;
        (read ? w.read : w.write) = nullptr;
        if (!w.registered) waits.erase(fd);
        return false;
    }

    static void run(const std::shared_ptr<Shared>& self) {
        epoll_event events[16];
        while (!self->stop.load(std::memory_order_acquire)) {
            int n = ::epoll_wait(self->epoll.get(), events, 16, -1);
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
                    auto it = self->waits.find(fd);
                    if (it == self->waits.end()) continue;
                    std::uint32_t e = events[i].events;
                    bool failed = e & (EPOLLERR | EPOLLHUP);
                    if (failed || (e & EPOLLRDHUP)) it->second.ended = true;
                    bool readable = failed || (e & (EPOLLIN | EPOLLRDHUP)), writable = failed || (e & EPOLLOUT);
                    if (it->second.read && readable) read = std::move(it->second.read);
                    if (it->second.write && writable) write = std::move(it->second.write);
                    if (it->second.edges) {
                        it->second.readReady = it->second.readReady || (readable && !read);
                        it->second.writeReady = it->second.writeReady || (writable && !write);
                    }
                    it->second.read = read ? nullptr : std::move(it->second.read);
                    it->second.write = write ? nullptr : std::move(it->second.write);
                    self->arm(fd, it->second);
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

bool InlinePoller::watchEdges(int fd) {
    if (!shared_->epoll || fd < 0) return false;
    std::lock_guard<std::mutex> g(shared_->lock);
    auto& w = shared_->waits[fd];
    if (w.edges) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(shared_->epoll.get(), w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (!w.registered && !w.read && !w.write) shared_->waits.erase(fd);
        return false;
    }
    // The first wait each way runs at once, so no readiness from before the switch is lost.
    w.registered = w.edges = true;
    w.readReady = w.writeReady = true;
    return true;
}

bool InlinePoller::reportedEnd(int fd) const {
    std::lock_guard<std::mutex> g(shared_->lock);
    auto it = shared_->waits.find(fd);
    return it == shared_->waits.end() || !it->second.edges || it->second.ended;
}

void InlinePoller::forget(int fd) {
    std::lock_guard<std::mutex> g(shared_->lock);
    auto it = shared_->waits.find(fd);
    if (it == shared_->waits.end()) return;
    if (it->second.registered) ::epoll_ctl(shared_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    shared_->waits.erase(it);
}

}  // namespace tandrel
