/*
 * Browses the remote-device daemon over one connection per browse and turns its events into
 * devices. A Session sends the browse request; each connect event then becomes a
 * RemoteServiceDevice, which is offered to the browser's handler on the browser's own queue and
 * takes its state and heartbeats from the same connection. Work on the connection, the device map
 * and the handler runs on the session's serial queue, while an atomic flag lets the browser stop
 * reports from outside it. Releasing the token that browse returns ends the reports, but devices
 * still in use keep the session alive.
 */
#include "platform/remotediscovery/HalcydRemoteServiceDiscovery.hpp"

#include <atomic>
#include <limits>

#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "halcyddiscovery");
    return l;
}

// The pointer refers into v, so it is usable only while v lives unchanged; a missing key and a
// value of another type both give null.
const std::string* textField(const Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

// One connection to the daemon. Devices keep it (through their heartbeat) and it keeps them
// only weakly, so it ends with the last of them and the browse.
class HalcydRemoteServiceDiscovery::Session : public std::enable_shared_from_this<Session> {
public:
    // handler_ is filled from request_, so request_ has to stay declared before it: members are
    // initialised in declaration order.
    explicit Session(BrowseRequest request)
        : request_(std::move(request)), queue_(SerialQueue::create("halcyddiscovery.session")), handler_(std::move(request_.handler)) {}

    ~Session() {
        if (connection_) connection_->cancel();
    }

    // shared_from_this needs a shared_ptr owner, so browse calls this once the session is built;
    // the constructor could not do it.
    void start() {
        queue_->async([self = shared_from_this()] {
            self->connection_ = SystemWispConnection::privilegedServiceConnection(halcyd::kServiceName, self->queue_);
            // Held weakly: the session owns the connection, and a strong reference in its event
            // handler would tie the two into a cycle.
            std::weak_ptr<Session> weak = self;
            self->connection_->setEventHandler([weak](Result<IpcMessage> event) {
                if (auto s = weak.lock()) s->received(std::move(event));
            });
            self->connection_->activate();
            IpcValue v = {{halcyd::kCommandKey, halcyd::kBrowseDevices}};
            self->connection_->sendRequest(IpcOutgoing{"", std::move(v), {}}, self->queue_, [weak](Result<IpcMessage> reply) {
                auto s = weak.lock();
                if (!s) return;
                // A failed request, a reply of another kind or a result other than OK ends the
                // session; after OK nothing is left to do here, since the devices arrive as
                // events.
                bool ok = reply && reply.value().kind == IpcMessageKind::reply && reply.value().value.is_object();
                auto result = ok ? textField(reply.value().value, halcyd::kResultKey) : nullptr;
                if (!result || *result != halcyd::kResultOK) {
                    log().error("Cannot browse the devices of halcyd: %s",
                                reply ? reply.value().value.dump() : reply.error().description());
                    s->ended();
                }
            });
        });
    }

    // The browser let go: nothing more is reported to it, and its handler (which may hold the
    // devices that hold this session) is dropped.
    void stopReporting() {
        // The flag works at once from the releasing thread; handler_ belongs to queue_, so it is
        // cleared there.
        reporting_ = false;
        queue_->async([self = shared_from_this()] { self->handler_ = nullptr; });
    }

private:
    void received(Result<IpcMessage> event) {
        if (!event) {
            log().info("Connection to halcyd ended: %s", event.error().description());
            return ended();
        }
        const auto& v = event.value().value;
        auto kind = v.is_object() ? textField(v, halcyd::kEventKey) : nullptr;
        auto name = v.is_object() ? textField(v, halcyd::kDeviceNameKey) : nullptr;
        if (!kind || !name) return log().error("Ignoring a malformed message from halcyd");
        if (*kind == halcyd::kDeviceDisconnected) {
            auto it = devices_.find(*name);
            if (it == devices_.end()) return;
            auto device = it->second.lock();
            devices_.erase(it);
            if (device) device->setState(VuvaroRivezoState::disconnected);
            return;
        }
        if (*kind != halcyd::kDeviceConnected) return;
        Value properties = Value::object();
        if (auto uuid = textField(v, halcyd::kUuidKey)) properties["UUID"] = *uuid;
        if (auto interface = textField(v, halcyd::kInterfaceNameKey)) properties["InterfaceName"] = *interface;
        std::optional<RemoteServiceDevice::Address> address;
        auto host = textField(v, halcyd::kListenerAddressKey);
        auto port = v.find(halcyd::kListenerPortKey);
        // The bound keeps the cast exact: 70000 would be cut to 4464. With a bad port or no host
        // the device is still made, only without an address.
        if (host && port != v.end() && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535)
            address = RemoteServiceDevice::Address{*host, static_cast<std::uint16_t>(port->get<std::uint64_t>())};
        auto device = std::make_shared<RemoteServiceDevice>(*name, RemoteDeviceType::feldric, std::move(properties),
                                                            std::map<std::string, std::int64_t>{}, std::move(address));
        // A reconnection is a new device under the old name; the old one is gone for good.
        if (auto old = devices_[*name].lock(); old && old != device) old->setState(VuvaroRivezoState::disconnected);
        devices_[*name] = device;
        device->setHeartbeat([self = shared_from_this(), name = *name](std::function<void(bool)> done) {
            self->heartbeat(name, std::move(done));
        });
        // The local pointer is the only strong reference so far, so a device filtered out here is
        // destroyed on return and leaves an expired entry in devices_.
        bool wanted = request_.service.empty() && (!request_.deviceType || *request_.deviceType == RemoteDeviceType::feldric);
        if (!wanted || !reporting_ || !handler_) return;
        auto rivezo = VuvaroRivezo::create(device);
        // This runs later on the browser's queue, so reporting_ is tested again there: the browse
        // may have been released in between.
        request_.queue->async([weak = weak_from_this(), handler = handler_, rivezo] {
            auto s = weak.lock();
            if (s && s->reporting_) handler(VuvaroRivezoBrowserEvent::deviceConnected{rivezo});
        });
    }

    void heartbeat(const std::string& name, std::function<void(bool)> done) {
        queue_->async([self = shared_from_this(), name, done = std::move(done)] {
            if (!self->connection_ || self->ended_) return done(false);
            IpcValue v = {{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, name}};
            self->connection_->sendRequest(IpcOutgoing{"", std::move(v), {}}, self->queue_, [done](Result<IpcMessage> reply) {
                bool success = false;
                if (reply && reply.value().kind == IpcMessageKind::reply && reply.value().value.is_object()) {
                    // Only a boolean true counts: a missing field, the number 1 or a failed
                    // request all give false.
                    auto it = reply.value().value.find(halcyd::kSuccessKey);
                    success = it != reply.value().value.end() && it->is_boolean() && it->get<bool>();
                }
                done(success);
            });
        });
    }

    void ended() {
        // A failed browse reply and a connection error both lead here, so the flag keeps a second
        // call from cancelling and reporting again.
        if (ended_) return;
        ended_ = true;
        if (connection_) connection_->cancel();
        auto devices = std::move(devices_);
        devices_.clear();
        for (auto& [name, weak] : devices)
            if (auto d = weak.lock()) d->setState(VuvaroRivezoState::disconnected);
        if (!reporting_ || !handler_) return;
        request_.queue->async([weak = weak_from_this(), handler = handler_] {
            auto s = weak.lock();
            // The exchange lets cancelled through at most once and makes it the last event this
            // session reports.
            if (s && s->reporting_.exchange(false)) handler(VuvaroRivezoBrowserEvent::cancelled{});
        });
    }

    BrowseRequest request_;  // its handler moved to handler_
    const QueuePtr queue_;
    std::atomic<bool> reporting_ = true;
    // On queue_.
    std::shared_ptr<WispConnection> connection_;
    std::function<void(const VuvaroRivezoBrowserEvent&)> handler_;
    std::map<std::string, std::weak_ptr<RemoteServiceDevice>> devices_;
    bool ended_ = false;
};

std::shared_ptr<void> HalcydRemoteServiceDiscovery::browse(BrowseRequest request) {
    auto session = std::make_shared<Session>(std::move(request));
    session->start();
    // Ties the browse to its holder: the token cannot be copied, so stopReporting runs once, when
    // the last reference to it goes.
    struct Token {
        explicit Token(std::shared_ptr<Session> s) : session(std::move(s)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { session->stopReporting(); }
        std::shared_ptr<Session> session;
    };
    return std::make_shared<Token>(std::move(session));
}

}  // namespace tandrel
