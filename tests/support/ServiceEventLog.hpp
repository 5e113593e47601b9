#pragma once

// A client connection to the daemon or to a device endpoint that keeps every ServiceEvent it
// receives, and requests sent on it whose replies are awaited later.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TestSupport.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"

namespace tandrel::test {

struct EventLog {
    std::mutex lock;
    std::vector<ServiceEvent> events;
    bool closed = false;
    // Leaves out the devices known only from their manual-pairing advert.
    bool skipPairable = false;

    void attach(WispConnection& connection, const std::shared_ptr<EventLog>& self) {
        std::weak_ptr<EventLog> weak = self;
        connection.setEventHandler([weak](Result<IpcMessage> event) {
            auto log = weak.lock();
            if (!log) return;
            std::lock_guard g(log->lock);
            if (!event) {
                log->closed = true;
                return;
            }
            try {
                log->events.push_back(decodeFromIpc<ServiceEvent>(event.value()));
            } catch (const Error&) {
            }
        });
    }
    // The deviceFound events received so far.
    std::vector<DeviceInfo> found() {
        std::lock_guard g(lock);
        std::vector<DeviceInfo> infos;
        for (const auto& e : events)
            if (auto f = e.as<ServiceEvent::deviceFound>(); f && !(skipPairable && f->_0.deviceInfo.isWirelesslyPairableDevice))
                infos.push_back(f->_0.deviceInfo);
        return infos;
    }
    std::optional<DeviceInfo> waitForFound(std::size_t count, const std::function<bool(const DeviceInfo&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::optional<DeviceInfo> hit;
        waitUntil([&] {
            auto infos = found();
            if (infos.size() < count || !match(infos[count - 1])) return false;
            hit = infos[count - 1];
            return true;
        }, timeout);
        return hit;
    }
    // The first deviceFound event so far that matches.
    std::optional<DeviceInfo> waitForAny(const std::function<bool(const DeviceInfo&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::optional<DeviceInfo> hit;
        waitUntil([&] {
            for (const auto& info : found())
                if (match(info)) {
                    hit = info;
                    return true;
                }
            return false;
        }, timeout);
        return hit;
    }
    // The pairing challenges received so far.
    std::vector<PairingChallengeEvent> challenges() {
        std::lock_guard g(lock);
        std::vector<PairingChallengeEvent> all;
        for (const auto& e : events)
            if (auto c = e.as<ServiceEvent::pairingChallenge>()) all.push_back(c->_0);
        return all;
    }
    std::optional<PairingChallengeEvent> waitForChallenge(std::size_t count,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!waitUntil([&] { return challenges().size() >= count; }, timeout)) return std::nullopt;
        return challenges()[count - 1];
    }
};

// A request whose reply is awaited later.
template <class Reply, class Request>
std::shared_ptr<Promise<Result<Reply>>> sendRequest(WispConnection& connection, const Request& request) {
    auto reply = std::make_shared<Promise<Result<Reply>>>();
    send<Reply>(connection, request, nullptr, std::function<void(Result<Reply>)>([reply](Result<Reply> r) { reply->set(r); }));
    return reply;
}

}  // namespace tandrel::test
