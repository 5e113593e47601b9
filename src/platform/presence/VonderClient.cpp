/*
 * Keeps a process-wide table of named handlers; posting a name queues one delivery on the queue of
 * each registration with that name. One mutex guards the table and the handlers, which table
 * entries and queued deliveries share through a pointer so that a cancel reaches both.
 */
#include "platform/NoDestructor.hpp"
#include "platform/presence/VonderClient.hpp"

namespace tandrel {

SystemNotificationCenter& SystemNotificationCenter::shared() {
    static NoDestructor<SystemNotificationCenter> center;
    return *center;
}

int SystemNotificationCenter::registerNotification(std::string name, QueuePtr queue,
                                                   std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> g(lock_);
    const int token = nextToken_++;
    registrations_[token] = {std::move(name), std::move(queue),
                             std::make_shared<std::function<void(const std::string&)>>(std::move(handler))};
    return token;
}

void SystemNotificationCenter::cancel(int token) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = registrations_.find(token);
    // Unknown or already cancelled tokens are ignored.
    if (it == registrations_.end()) return;
    // A delivery already queued must not run after the cancel.
    *it->second.handler = nullptr;
    registrations_.erase(it);
}

void SystemNotificationCenter::post(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [token, r] : registrations_) {
        if (r.name != name) continue;
        r.queue->async([handler = r.handler, name, this] {
            std::function<void(const std::string&)> h;
            {
                // The handler is copied under the lock but called outside it, so it may itself
                // register, cancel or post without deadlocking on this non-recursive mutex.
                std::lock_guard<std::mutex> g2(lock_);
                h = *handler;
            }
            if (h) h(name);
        });
    }
}

}  // namespace tandrel
