#pragma once

// Stand-ins for the daemon's service socket and for one device's endpoint, over the real IPC
// layer, each answering on a queue (and so a thread) of its own. A test scripts the answers
// per request type; the fixtures hold no daemon logic.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel::test {

// Accepts peers on a listener and hands their requests to a dispatcher the test fills.
class FakePeerServer {
public:
    using Context = WispMessageDispatcher::Context;

    explicit FakePeerServer(std::string label) : queue_(SerialQueue::create(std::move(label))) {}
    virtual ~FakePeerServer() { stop(); }

    // Answered through the completion, at once or later (keep it to answer later).
    template <RequestRecord Req, ResponseRecord Reply>
    void on(std::function<void(Req, const Context&, WispMessageDispatcher::Completion<Reply>)> handler) {
        queue_->sync([&] { dispatcher_.registerHandler<Req, Reply>(std::move(handler)); });
    }

    void sendToAll(const ServiceEvent& event) {
        queue_->sync([&] {
            for (auto& p : peers_) send(*p, event);
        });
    }
    // A message as it stands, for what the typed senders cannot produce.
    void sendRawToAll(const IpcOutgoing& message) {
        queue_->sync([&] {
            for (auto& p : peers_) (void)p->send(message);
        });
    }
    void cancelPeers() {
        queue_->sync([&] {
            for (auto& p : peers_) p->cancel();
        });
    }
    std::size_t peerCount() {
        return queue_->syncResult([&] { return peers_.size(); });
    }
    // Record types of the requests received, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    bool waitForRequests(std::size_t count) {
        return waitUntil([&] { return requests().size() >= count; });
    }
    const QueuePtr& queue() const { return queue_; }

protected:
    // Once a handler running meanwhile is done, none runs again. Each derived fixture calls it
    // first thing in its destructor: a handler still running could use what that one destroys.
    void stop() {
        queue_->sync([this] {
            alive_.reset();
            if (listener_) listener_->cancel();
            for (auto& p : peers_) p->cancel();
            peers_.clear();
        });
    }
    void serve(std::shared_ptr<WispListener> listener) {
        listener_ = std::move(listener);
        std::weak_ptr<bool> alive = alive_;
        listener_->setPeerConnectionHandler([this, alive](Result<std::shared_ptr<WispConnection>> peer) {
            if (!peer.ok() || !alive.lock()) return;
            auto connection = peer.value();
            peers_.insert(connection);
            connection->setTargetQueue(queue_);
            std::weak_ptr<WispConnection> weak = connection;
            connection->setEventHandler([this, weak, alive](Result<IpcMessage> message) {
                auto c = weak.lock();
                if (!c || !alive.lock()) return;
                if (!message.ok()) {
                    c->cancel();
                    peers_.erase(c);
                    return;
                }
                {
                    std::lock_guard<std::mutex> g(lock_);
                    requests_.push_back(message.value().type);
                }
                dispatcher_.dispatch(std::move(message).value(), c);
            });
            connection->activate();
        });
        listener_->activate();
    }

    const QueuePtr queue_;
    // On queue_. Handlers that find it gone belong to a fixture being destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<WispListener> listener_;
    std::set<std::shared_ptr<WispConnection>> peers_;
    WispMessageDispatcher dispatcher_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// One device's endpoint.
class FakeDeviceEndpoint : public FakePeerServer {
public:
    FakeDeviceEndpoint() : FakePeerServer("fake-device") {
        auto listener = SystemWispConnection::anonymousListenerConnection(queue_);
        if (!listener.ok()) throw listener.error();
        queue_->sync([&] { serve(listener.value()); });
        // An unscripted check-in is simply accepted.
        on<DeviceCheckInRequest, EmptyResponse>(
            [](DeviceCheckInRequest, const Context&, WispMessageDispatcher::Completion<EmptyResponse> done) {
                done(EmptyResponse{});
            });
    }
    ~FakeDeviceEndpoint() override { stop(); }
    WispEndpoint endpoint() const { return listener_->endpoint(); }
};

// The daemon's named per-user service.
class FakeDaemonService : public FakePeerServer {
public:
    static constexpr const char* kName = "com.quorvel.Feldric.tandreld";

    FakeDaemonService() : FakePeerServer("fake-daemon") {
        auto listener = SystemWispConnection::serviceListenerConnection(kName, ServiceScope::perUser, queue_);
        if (!listener.ok()) throw listener.error();
        queue_->sync([&] { serve(listener.value()); });
    }
    ~FakeDaemonService() override { stop(); }

    // Answers every browse by listing `devices` (endpoints made by `make`), then
    // allCurrentDevicesListed; a current-devices browse is then ended with its reply.
    void listDevices(std::function<std::vector<DeviceInfo>()> make) {
        on<BrowseRequest, EmptyResponse>([this, make](BrowseRequest request, const Context& context,
                                                      WispMessageDispatcher::Completion<EmptyResponse> done) {
            for (auto& info : make()) send(*context.peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(info)}));
            send(*context.peer, ServiceEvent(ServiceEvent::allCurrentDevicesListed{}));
            if (request.currentDevicesOnly) {
                done(EmptyResponse{});
            } else {
                std::lock_guard<std::mutex> g(lock_);
                openBrowses_.push_back(done);
            }
        });
    }

private:
    std::vector<WispMessageDispatcher::Completion<EmptyResponse>> openBrowses_;
};

// A device snapshot as the daemon would send it.
inline DeviceInfo makeDeviceInfo(const WispEndpoint& endpoint, std::uint64_t monotonicIdentifier,
                                 ConnectionState connection = ConnectionState::available{false},
                                 AuthenticationState auth = AuthenticationState::unauthenticated{},
                                 std::string udid = "00008030-SIMULATED") {
    return DeviceInfo("Simulated Device", std::string("SimModel1,1"), std::nullopt, std::move(udid), std::nullopt,
                      std::move(connection), WirelessConnectivity::localNetwork(), std::nullopt, true, std::move(auth),
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, monotonicIdentifier, endpoint);
}

}  // namespace tandrel::test
