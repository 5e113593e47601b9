/*
 * Holds the part of remote device discovery that is common to the backends: the record of a
 * device, the handle clients see, the choice of backend and the browser. A backend's setState on a
 * RemoteServiceDevice runs its observers, and the one added with each VuvaroRivezo passes the
 * state to the client's handler on that handler's queue. A browser starts by taking a token from
 * its backend and stops by releasing it. A device's services, state, observers and heartbeat are
 * guarded by its lock; its other fields are fixed at construction.
 */
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"

#include <cstdlib>

#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

namespace tandrel {

RemoteServiceDevice::RemoteServiceDevice(std::string name, RemoteDeviceType type, Value properties,
                                         std::map<std::string, std::int64_t> services, std::optional<Address> address)
    : name_(std::move(name)), type_(type), properties_(std::move(properties)), address_(std::move(address)),
      services_(std::move(services)) {}

std::optional<Value> RemoteServiceDevice::copyProperty(const std::string& name) const {
    if (!properties_.is_object()) return std::nullopt;
    auto it = properties_.find(name);
    if (it == properties_.end()) return std::nullopt;
    return *it;
}

std::optional<std::int64_t> RemoteServiceDevice::serviceVersion(const std::string& service) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = services_.find(service);
    if (it == services_.end()) return std::nullopt;
    return it->second;
}

VuvaroRivezoState RemoteServiceDevice::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

void RemoteServiceDevice::setServices(std::map<std::string, std::int64_t> services) {
    std::lock_guard<std::mutex> g(lock_);
    services_ = std::move(services);
}

void RemoteServiceDevice::setState(VuvaroRivezoState state) {
    // Observers are copied under the lock and called after its release, so one may call back into
    // the device, for instance state(), without deadlocking on the non-recursive mutex.
    std::vector<StateObserver> toCall;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Setting the present state again is no change, so a device disconnected twice in a row
        // reports it once.
        if (state_ == state) return;
        state_ = state;
        // Observers whose owner is gone are removed only here, at a change of state.
        std::erase_if(observers_, [](const auto& o) { return o.first.expired(); });
        for (const auto& o : observers_) toCall.push_back(o.second);
    }
    for (const auto& observer : toCall) observer(state);
}

void RemoteServiceDevice::addStateObserver(std::weak_ptr<void> owner, StateObserver observer) {
    std::lock_guard<std::mutex> g(lock_);
    observers_.emplace_back(std::move(owner), std::move(observer));
}

void RemoteServiceDevice::setHeartbeat(Heartbeat heartbeat) {
    std::lock_guard<std::mutex> g(lock_);
    heartbeat_ = std::move(heartbeat);
}

RemoteServiceDevice::Heartbeat RemoteServiceDevice::heartbeatFunction() const {
    std::lock_guard<std::mutex> g(lock_);
    return heartbeat_;
}

void remote_device_heartbeat(const RemoteServiceDevice& device, QueuePtr queue, std::function<void(bool)> completion) {
    auto heartbeat = device.heartbeatFunction();
    // Without a heartbeat the answer is false, still sent through queue like any other answer.
    if (!heartbeat) {
        queue->async([completion = std::move(completion)] { completion(false); });
        return;
    }
    // The backend may finish on any thread; this wrapper moves the answer to the caller's queue.
    heartbeat([queue, completion = std::move(completion)](bool success) {
        queue->async([completion, success] { completion(success); });
    });
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<VuvaroRivezo> VuvaroRivezo::create(std::shared_ptr<RemoteServiceDevice> device) {
    auto rivezo = std::shared_ptr<VuvaroRivezo>(new VuvaroRivezo(std::move(device)));
    // The slot, not the device object, is what the observer keeps: the device may be gone
    // by the time its state changes.
    std::weak_ptr<StateHandlerSlot> slot = rivezo->stateHandler_;
    // The slot is also the observer's owner, so once the VuvaroRivezo is gone the device drops
    // this observer at its next state change.
    rivezo->device_->addStateObserver(rivezo->stateHandler_, [slot](VuvaroRivezoState state) {
        auto s = slot.lock();
        if (!s) return;
        std::optional<StateHandler> current;
        {
            std::lock_guard<std::mutex> g(s->lock);
            // Copied under the slot's lock, since setDeviceStateHandler may run at the same time;
            // a handler replaced after this point still gets the present change.
            current = s->current;
        }
        if (current) current->queue->async([handler = current->handler, state] { handler(state); });
    });
    return rivezo;
}

VuvaroRivezo::VuvaroRivezo(std::shared_ptr<RemoteServiceDevice> device)
    : device_(std::move(device)), stateHandler_(std::make_shared<StateHandlerSlot>()) {}

std::string VuvaroRivezo::description() const {
    std::string text = "<VuvaroRivezo name=" + device_->name() +
                       " type=" + std::to_string(static_cast<std::uint32_t>(device_->deviceType()));
    if (const auto& a = device_->address()) text += " address=" + a->host + ":" + std::to_string(a->port);
    text += device_->state() == State::connected ? " connected>" : " disconnected>";
    return text;
}

std::string VuvaroRivezo::uuid() const {
    auto value = device_->copyProperty("UUID");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void VuvaroRivezo::setDeviceStateHandler(QueuePtr queue, std::function<void(State)> handler) {
    std::lock_guard<std::mutex> g(stateHandler_->lock);
    // Both are needed: a null queue or an empty function removes the present handler.
    if (queue && handler) stateHandler_->current = StateHandler{std::move(queue), std::move(handler)};
    else stateHandler_->current.reset();
}

std::shared_ptr<RemoteServiceConnection> VuvaroRivezo::remoteConnection(const std::string& forService,
                                                                      QueuePtr handlerQueue) const {
    auto version = device_->serviceVersion(forService);
    if (!version) return nullptr;
    std::optional<asio::ip::tcp::endpoint> remote;
    if (const auto& a = device_->address()) {
        std::error_code ec;
        auto address = asio::ip::make_address(a->host, ec);
        // Only an IP literal parses; a host name such as localhost leaves remote empty, and the
        // connection is still made, without an endpoint.
        if (!ec) remote = asio::ip::tcp::endpoint(address, a->port);
    }
    return std::make_shared<RemoteServiceConnection>(forService, *version, remote, std::move(handlerQueue));
}

// ---------------------------------------------------------------------------------------------

namespace {

std::mutex& currentLock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<RemoteServiceDiscovery>& currentDiscovery() {
    static std::shared_ptr<RemoteServiceDiscovery> d;
    return d;
}

}  // namespace

// The backend is chosen at the first call and kept, so later changes to the environment have no
// effect unless setCurrent stores null, which makes the next call choose again.
std::shared_ptr<RemoteServiceDiscovery> RemoteServiceDiscovery::current() {
    std::lock_guard<std::mutex> g(currentLock());
    auto& d = currentDiscovery();
    if (!d) {
        const char* devices = std::getenv("TANDREL_SIM_REMOTE_DEVICES");
        auto endpoints = devices ? SimulatedRemoteServiceDiscovery::parseDeviceList(devices) : std::nullopt;
        // A variable that is unset, does not parse or lists nothing gives the backend that finds
        // no devices.
        if (endpoints && !endpoints->empty()) d = std::make_shared<SimulatedRemoteServiceDiscovery>(std::move(*endpoints));
        else d = std::make_shared<NoRemoteServiceDiscovery>();
    }
    return d;
}

void RemoteServiceDiscovery::setCurrent(std::shared_ptr<RemoteServiceDiscovery> discovery) {
    std::lock_guard<std::mutex> g(currentLock());
    currentDiscovery() = std::move(discovery);
}

// The token carries nothing but must not be null, because startBrowsing takes a null browsing_ to
// mean that no browse is running.
std::shared_ptr<void> NoRemoteServiceDiscovery::browse(BrowseRequest) { return std::make_shared<int>(0); }

VuvaroRivezoBrowser::VuvaroRivezoBrowser(std::string forService, std::optional<RemoteDeviceType> deviceType,
                                         QueuePtr targetQueue, EventHandler eventHandler,
                                         std::shared_ptr<RemoteServiceDiscovery> discovery)
    : request_{std::move(forService), deviceType, std::move(targetQueue), std::move(eventHandler)},
      discovery_(std::move(discovery)) {}

void VuvaroRivezoBrowser::startBrowsing() {
    // A second start while browsing is ignored, and a cancelled browser cannot be started again.
    if (browsing_ || cancelled_ || !discovery_) return;
    // request_ is not moved from, because cancel still needs its queue and handler.
    browsing_ = discovery_->browse(request_);
}

void VuvaroRivezoBrowser::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // Released before cancelled is queued, so that the backend can stop its own reports first. A
    // browser that was never started gets the event too.
    browsing_.reset();
    if (request_.queue && request_.handler)
        request_.queue->async([handler = request_.handler] { handler(VuvaroRivezoBrowserEvent::cancelled{}); });
}

}  // namespace tandrel
