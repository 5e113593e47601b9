/*
 * Lets permitted local processes add client devices, watch them come and go, and heartbeat them.
 * Requests reach received, which checks the caller's ids and then dispatches on the command.
 * peers_ holds what each connection owns: its devices, its subscription and its idle timer;
 * devices_ finds reached devices by name for browse and heartbeat. A device lives no longer than
 * the connection that added it: peerGone closes it and tells the subscribers. Handlers and timers
 * refer weakly to the service and its peers. A change to a connection's devices or subscription
 * must be followed by noteHeldState or, once the peer is gone, noteEssentials.
 */
#include "HalcydService.hpp"

#include <net/if.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <utility>

#include "platform/ipc/IpcError.hpp"
#include "platform/coding/ErrorCoding.hpp"
#include "platform/ConnectionLimits.hpp"
#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel::halcyd {

namespace {

// Any local user can send what is refused here: one line per episode and uid.
LogLimiter& refusedLog() {
    static NoDestructor<LogLimiter> limiter;
    return *limiter;
}

// Keys the limiter by kind of refusal and user: uid 501 gives "refused 501", and a peer without
// credentials "refused ?", so one user's lines do not use up another's.
std::string uidKey(const char* what, const WispConnection& peer) {
    auto credentials = peer.peerCredentials();
    return std::string(what) + " " + (credentials ? std::to_string(credentials->uid) : std::string("?"));
}

const Logger& log() {
    static const Logger l(kLogSubsystem, "halcyd");
    return l;
}

IpcOutgoing failure(const std::string& why) {
    IpcValue v = IpcValue::object();
    v[kResultKey] = kResultError;
    v[kErrorKey] = why;
    return IpcOutgoing{"", std::move(v), {}};
}

IpcOutgoing ok(IpcValue v = IpcValue::object()) {
    v[kResultKey] = kResultOK;
    return IpcOutgoing{"", std::move(v), {}};
}

// The pointer leads into v, so v must outlive it. A missing key and a value of another type both
// give null.
const std::string* textField(const IpcValue& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool outOfDescriptors() {
    UniqueFd probe(::eventfd(0, EFD_CLOEXEC));
    return !probe && (errno == EMFILE || errno == ENFILE);
}

// The target of an add request, or why the request is refused.
Result<ClientDevice::Target> parseTarget(const IpcValue& v) {
    auto invalid = [](std::string why) { return Error(kIpcErrorDomain, 0, std::move(why)); };
    ClientDevice::Target t;
    auto name = textField(v, kInterfaceNameKey);
    // IF_NAMESIZE counts the ending zero byte: with 16, names of up to 15 bytes pass.
    if (!name || name->empty() || name->size() >= IF_NAMESIZE) return invalid("\"interface_name\" must be an interface name");
    t.interfaceName = *name;
    t.interfaceIndex = ::if_nametoindex(name->c_str());
    // The lookup opens a socket of its own, and what it leaves in errno when that fails tells
    // little: a descriptor of ours is opened to find out.
    if (t.interfaceIndex == 0 && outOfDescriptors())
        return invalid("halcyd is out of descriptors: cannot look up interface " + *name);
    if (t.interfaceIndex == 0) return invalid("No interface named " + *name);
    auto address = textField(v, kListenerAddressKey);
    if (!address) return invalid("\"listener_address\" must be an IPv6 address text");
    std::error_code ec;
    t.address = asio::ip::make_address_v6(*address, ec);
    // A text such as fe80::1%tun0 names an interface of its own and could contradict
    // "interface_name", so a scope is refused; ClientDevice::connect() adds it from
    // interfaceIndex.
    if (ec || address->find('%') != std::string::npos || t.address.is_unspecified() || t.address.is_multicast())
        return invalid("\"listener_address\" is no unicast IPv6 address: " + *address);
    auto port = v.find(kListenerPortKey);
    // Compared as 64 bits before the cast, which would turn 65537 into port 1. Negative numbers,
    // fractions and port texts in quotes fail the type check.
    if (port == v.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535)
        return invalid("\"listener_port\" must be a port number from 1 to 65535");
    t.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    return t;
}

}  // namespace

Result<std::shared_ptr<HalcydService>> HalcydService::create(AccessPolicy policy, ClientDeviceTimeouts timeouts,
                                                             QueuePtr queue, std::chrono::milliseconds idleTimeout) {
    std::shared_ptr<HalcydService> service(new HalcydService(std::move(policy), timeouts, queue, idleTimeout));
    auto listener = WispListener::service(kServiceName, ServiceScope::privileged, queue);
    if (!listener) return listener.error();
    service->listener_ = listener.value();
    service->listener_->setPeerLimits(kUntrustedPeerLimits);
    // The service owns the listener and the listener its handler, so a strong reference here would
    // keep all of them alive for good. Whoever called create() must hold the service.
    std::weak_ptr<HalcydService> weak = service;
    service->listener_->setPeerConnectionHandler([weak](Result<std::shared_ptr<WispConnection>> peer) {
        auto self = weak.lock();
        if (!self) return;
        if (!peer) return log().error("Accepting a peer failed: %{public}s", peer.error().description());
        self->accepted(peer.value());
    });
    return service;
}

HalcydService::HalcydService(AccessPolicy policy, ClientDeviceTimeouts timeouts, QueuePtr queue,
                             std::chrono::milliseconds idleTimeout)
    : policy_(std::move(policy)), timeouts_(timeouts), queue_(std::move(queue)), idleTimeout_(idleTimeout) {}

void HalcydService::start() { listener_->activate(); }

void HalcydService::accepted(std::shared_ptr<WispConnection> peer) {
    peer->setTargetQueue(queue_);
    std::weak_ptr<HalcydService> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    peer->setEventHandler([weakSelf, weakPeer](Result<IpcMessage> event) {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer) return;
        if (!event) return self->peerGone(peer);
        self->received(peer, event.value());
    });
    // Entered before activate(), since watchIdle() and the request handlers look the peer up here.
    peers_[peer];
    watchIdle(peer, idleTimeout_);
    peer->activate();
}

// Called after a request changes browsing or devices. It marks this one connection as holding
// state or not, then works out again which of the user's connections are essential, as one
// connection's device can matter to another's browse.
void HalcydService::noteHeldState(const std::shared_ptr<WispConnection>& peer) {
    auto it = peers_.find(peer);
    if (it != peers_.end()) peer->setHoldsState(it->second.browsing || !it->second.devices.empty());
    noteEssentials(peer->peerCredentials());
}

void HalcydService::noteEssentials(const std::optional<PeerCredentials>& user) {
    if (!user) return;
    auto sameUser = [&](const std::shared_ptr<WispConnection>& c) {
        auto credentials = c->peerCredentials();
        return credentials && credentials->uid == user->uid;
    };
    // Two passes, because the mark on a browse depends on devices that another connection may own.
    // With a device on A and a browse on B, both are essential; once A is gone, B alone is not.
    bool ownsDevice = false;
    for (const auto& [c, state] : peers_) ownsDevice = ownsDevice || (!state.devices.empty() && sameUser(c));
    // A user's browse is the session that heartbeats the devices it owns: closing either
    // connection for room would take the user's tunnel.
    for (const auto& [c, state] : peers_)
        if (sameUser(c)) c->setEssential(!state.devices.empty() || (state.browsing && ownsDevice));
}

void HalcydService::watchIdle(const std::shared_ptr<WispConnection>& peer, std::chrono::steady_clock::duration delay) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    std::weak_ptr<HalcydService> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    it->second.idleTimer = queue_->after(delay, [weakSelf, weakPeer] {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->closeIfIdle(peer);
    });
}

void HalcydService::closeIfIdle(const std::shared_ptr<WispConnection>& peer) {
    if (peers_.find(peer) == peers_.end()) return;
    // Busy or holding something: looked at again a whole timeout later.
    const auto since = peer->idleSince();
    const auto quiet = since ? std::chrono::steady_clock::now() - *since : std::chrono::steady_clock::duration::zero();
    // One timer serves a peer without being reset by each message: with a 60 s timeout and 45 s of
    // quiet, it looks again in 15 s.
    if (quiet < idleTimeout_) return watchIdle(peer, idleTimeout_ - quiet);
    log().debug("%{public}s: closing a peer that has been idle for %lld ms", peer->description(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
    // Forgotten before cancel(): should cancelling bring an error event, its peerGone() finds no
    // entry and does nothing.
    peerGone(peer);
    peer->cancel();
}

void HalcydService::received(const std::shared_ptr<WispConnection>& peer, const IpcMessage& message) {
    if (message.kind != IpcMessageKind::request) {
        refusedLog().error(log(), uidKey("ignored", *peer), "%{public}s: ignoring a message that is no request",
                           peer->description());
        return;
    }
    // The kernel vouched for these credentials when the peer connected.
    auto credentials = peer->peerCredentials();
    // Checked on each request, before anything in it but its kind is looked at. Missing
    // credentials count as not allowed.
    if (!credentials || !policy_.allows(*credentials)) {
        refusedLog().error(log(), uidKey("refused", *peer), "%{public}s: refusing uid %u: not allowed to use remote devices",
                           peer->description(), credentials ? credentials->uid : static_cast<uid_t>(-1));
        (void)peer->replyError(message, toValue(ipcError(IpcErrorCode::peerRefused,
                                                                  "Not allowed to use the remote-device daemon")));
        return;
    }
    auto command = message.value.is_object() ? textField(message.value, kCommandKey) : nullptr;
    // None of its requests takes a descriptor: one passed along would be held as long as the
    // request waits for a device.
    if (!message.fds.empty()) {
        refusedLog().error(log(), uidKey("descriptors", *peer), "%{public}s: refusing a request that passes descriptors",
                           peer->description());
        (void)peer->reply(message, failure("Requests to halcyd pass no descriptors"));
    } else if (!command) {
        (void)peer->reply(message, failure("The request has no \"cmd\""));
    } else if (*command == kAddClientDevice) {
        addClientDevice(peer, message);
    } else if (*command == kBrowseDevices) {
        browse(peer, message);
    } else if (*command == kHeartbeat) {
        heartbeat(peer, message);
    } else {
        (void)peer->reply(message, failure("Unknown command \"" + *command + "\""));
    }
}

std::optional<std::string> HalcydService::refuseClientDevice(const std::shared_ptr<WispConnection>& peer) {
    // Relies on received() having turned away peers without credentials.
    const uid_t uid = peer->peerCredentials()->uid;
    if (peers_[peer].devices.size() >= kMaxClientDevicesPerConnection)
        return "This connection holds its whole share of client devices (" +
               std::to_string(kMaxClientDevicesPerConnection) + ")";
    // Root is trusted with more; the reserve is what bounds it.
    if (uid == 0) return std::nullopt;
    // Summed over all the user's connections, so opening more of them gains nothing. Devices still
    // connecting count too, as addClientDevice() enters them before start().
    std::size_t ofUser = 0;
    for (const auto& [c, state] : peers_) {
        auto credentials = c->peerCredentials();
        if (credentials && credentials->uid == uid) ofUser += state.devices.size();
    }
    if (ofUser >= kMaxClientDevicesPerUser)
        return "uid " + std::to_string(uid) + " holds its whole share of client devices (" +
               std::to_string(kMaxClientDevicesPerUser) + ")";
    if (rootReserveReached()) return std::string("halcyd is short of descriptors: only root may add client devices now");
    return std::nullopt;
}

void HalcydService::addClientDevice(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request) {
    // Limits come first, so a peer over its share costs no interface lookup.
    if (auto refusal = refuseClientDevice(peer)) {
        refusedLog().error(log(), uidKey("devices", *peer), "%{public}s: refusing add_client_device: %{public}s",
                           peer->description(), *refusal);
        (void)peer->reply(request, failure(*refusal));
        return;
    }
    auto target = parseTarget(request.value);
    if (!target) {
        refusedLog().error(log(), uidKey("bad target", *peer), "%{public}s: refusing add_client_device: %{public}s",
                           peer->description(), target.error().description());
        (void)peer->reply(request, failure(target.error().description()));
        return;
    }
    // Names are not reused while the service runs, so a heartbeat for a removed device cannot
    // reach a later one. A failed connection leaves a gap in the numbers.
    std::string name = "remote-device-" + std::to_string(nextDeviceNumber_++);
    log().info("%{public}s: adding %{public}s for [%{public}s]:%u on %{public}s", peer->description(), name,
               target.value().address.to_string(), target.value().port, target.value().interfaceName);
    auto device = ClientDevice::create(name, target.value(), timeouts_, queue_, peer->peerCredentials()->uid == 0);
    // Entered before start(), so the device counts against the limits while it connects, and
    // peerGone() closes it if the requester leaves meanwhile.
    peers_[peer].devices.insert(device);
    noteHeldState(peer);
    std::weak_ptr<HalcydService> weakSelf = weak_from_this();
    std::weak_ptr<WispConnection> weakPeer = peer;
    // The callback holds the device and the device holds the callback; the cycle ends when the
    // callback is run or close() clears it. The request is kept for the reply, which can wait as
    // long as the connect timeout.
    device->start([weakSelf, weakPeer, device, request](Result<void> started) {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer) return device->close();
        auto it = self->peers_.find(peer);
        if (it == self->peers_.end()) return device->close();
        if (!started) {
            it->second.devices.erase(device);
            self->noteHeldState(peer);
            log().error("%{public}s: %{public}s", device->name(), started.error().description());
            (void)peer->reply(request, failure(started.error().description()));
            return;
        }
        // Listed only once reached, so browse() and heartbeat() never meet a device on its first
        // connection attempt.
        self->devices_[device->name()] = device;
        std::weak_ptr<ClientDevice> weakDevice = device;
        device->setConnectedHandler([weakSelf, weakDevice](bool connected) {
            auto self = weakSelf.lock();
            auto device = weakDevice.lock();
            if (self && device) self->announce(*device, connected);
        });
        IpcValue v = IpcValue::object();
        v[kDeviceNameKey] = device->name();
        (void)peer->reply(request, ok(std::move(v)));
        // Sent after the reply, so a requester that also browses learns the name before the event.
        // The connected handler covers only later changes, so the first connection is announced
        // here.
        self->announce(*device, true);
    });
}

void HalcydService::browse(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request) {
    auto& state = peers_[peer];
    // A subscriber from its answer on: never taken for a peer that leaves its answers unread.
    const bool already = std::exchange(state.browsing, true);
    noteHeldState(peer);
    (void)peer->reply(request, ok());
    // A repeated browse is acknowledged but gets no second list of devices.
    if (already) return;
    for (const auto& [name, device] : devices_) {
        // A device that is reconnecting is left out; announce() reports it when it returns.
        if (!device->isConnected()) continue;
        // The same fields as announce() sends for a connected device, so a subscriber can read
        // both alike; a change to one belongs in the other.
        IpcValue v = {{kEventKey, kDeviceConnected}, {kDeviceNameKey, name}, {kUuidKey, device->uuid()},
                      {kInterfaceNameKey, device->target().interfaceName},
                      {kListenerAddressKey, device->target().address.to_string()},
                      {kListenerPortKey, device->target().port}};
        (void)peer->send(IpcOutgoing{"", std::move(v), {}});
    }
}

void HalcydService::heartbeat(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request) {
    auto name = textField(request.value, kDeviceNameKey);
    // Looked up among all reached devices, not just this peer's: a user's browse connection
    // heartbeats devices that another connection added.
    auto it = name ? devices_.find(*name) : devices_.end();
    if (it == devices_.end()) {
        (void)peer->reply(request, failure(name ? "No remote device named " + *name : "The request has no \"device_name\""));
        return;
    }
    std::weak_ptr<WispConnection> weakPeer = peer;
    // A ping without an answer is still an ok reply, with success false; an error result means
    // that the request named no known device.
    it->second->ping([weakPeer, request](bool success) {
        if (auto peer = weakPeer.lock()) (void)peer->reply(request, ok({{kSuccessKey, success}}));
    });
}

void HalcydService::announce(const ClientDevice& device, bool connected) {
    log().info("%{public}s %{public}s", device.name(), connected ? "connected" : "disconnected");
    IpcValue v = {{kEventKey, connected ? kDeviceConnected : kDeviceDisconnected}, {kDeviceNameKey, device.name()}};
    if (connected) {
        v[kUuidKey] = device.uuid();
        v[kInterfaceNameKey] = device.target().interfaceName;
        v[kListenerAddressKey] = device.target().address.to_string();
        v[kListenerPortKey] = device.target().port;
    }
    for (const auto& [peer, state] : peers_)
        if (state.browsing) (void)peer->send(IpcOutgoing{"", v, {}});
}

void HalcydService::peerGone(const std::shared_ptr<WispConnection>& peer) {
    // Reached from an error event and from closeIfIdle(); a second call for the same peer finds
    // nothing and returns.
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    auto devices = std::move(it->second.devices);
    // A closed connection's idle timer would otherwise hold its memory for a whole timeout.
    if (it->second.idleTimer) it->second.idleTimer->cancel();
    // Gone from peers_ before the marks are worked out and the disconnects announced, so the
    // leaving peer counts for neither.
    peers_.erase(it);
    // Only a device changes what the user's other connections are essential for; a flood of
    // connections that own none must not each cost a look at every peer.
    if (!devices.empty()) noteEssentials(peer->peerCredentials());
    for (const auto& device : devices) {
        // False for a device still on its first attempt, and for one already lost, whose
        // disconnect has been announced.
        bool wasAnnounced = devices_.erase(device->name()) > 0 && device->isConnected();
        device->close();
        log().info("%{public}s: removed with its owner's connection", device->name());
        // close() drops the connected handler, so this event has to be sent from here.
        if (wasAnnounced) announce(*device, false);
    }
}

}  // namespace tandrel::halcyd
