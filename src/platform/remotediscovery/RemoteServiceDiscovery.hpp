#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/remotediscovery/RemoteWispPeerConnection.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// Kinds of device the remote service discovery reports; other 32-bit codes may occur.
enum class RemoteDeviceType : std::uint32_t {
    ncmDevice = 1,  // a device attached over a USB NCM network link
    ncmHost = 2,    // a host attached over a USB NCM network link
    feldric = 3,    // a device reached through a tunnel by the remote-device daemon
};

enum class VuvaroRivezoState { connected, disconnected };

// The discovery's own record of one attached device: what it announced and whether it is
// still there. Discovery backends fill it; everyone else reads it.
class RemoteServiceDevice {
public:
    struct Address {
        std::string host;  // an IP literal
        std::uint16_t port = 0;
    };

    RemoteServiceDevice(std::string name, RemoteDeviceType type, Value properties,
                        std::map<std::string, std::int64_t> services, std::optional<Address> address);

    const std::string& name() const { return name_; }
    RemoteDeviceType deviceType() const { return type_; }
    const std::optional<Address>& address() const { return address_; }
    // A property the device announced ("UniqueChipID", ...), absent when it has none.
    std::optional<Value> copyProperty(const std::string& name) const;
    // The version the device announces for a service, absent when it does not offer it.
    std::optional<std::int64_t> serviceVersion(const std::string& service) const;
    VuvaroRivezoState state() const;

    // Backend side.
    void setServices(std::map<std::string, std::int64_t> services);
    void setState(VuvaroRivezoState state);
    using StateObserver = std::function<void(VuvaroRivezoState)>;
    // Observers are called, in the caller's context, for each change after they were added.
    void addStateObserver(std::weak_ptr<void> owner, StateObserver observer);
    // How the backend checks that the device still answers; the completion runs once, on any
    // thread. A device without one never answers.
    using Heartbeat = std::function<void(std::function<void(bool)>)>;
    void setHeartbeat(Heartbeat heartbeat);
    Heartbeat heartbeatFunction() const;

private:
    const std::string name_;
    const RemoteDeviceType type_;
    const Value properties_;
    const std::optional<Address> address_;
    mutable std::mutex lock_;
    std::map<std::string, std::int64_t> services_;
    VuvaroRivezoState state_ = VuvaroRivezoState::connected;
    std::vector<std::pair<std::weak_ptr<void>, StateObserver>> observers_;
    Heartbeat heartbeat_;
};

// Asks the device whether it still answers; `completion` runs once, on `queue`.
void remote_device_heartbeat(const RemoteServiceDevice& device, QueuePtr queue, std::function<void(bool)> completion);

// An attached device as the rest of the system sees it.
class VuvaroRivezo : public std::enable_shared_from_this<VuvaroRivezo> {
public:
    using State = VuvaroRivezoState;

    static std::shared_ptr<VuvaroRivezo> create(std::shared_ptr<RemoteServiceDevice> device);

    const std::string& name() const { return device_->name(); }
    // The "UUID" property in text form; empty when the device announced none.
    std::string uuid() const;
    State state() const { return device_->state(); }
    std::string description() const;

    // Reports each later change of the device's state on queue; replaces an earlier handler.
    void setDeviceStateHandler(QueuePtr queue, std::function<void(State)> handler);

    // A raw connection to a service of the device, not yet activated, whose events go to
    // handlerQueue; absent when the device does not offer the service.
    std::shared_ptr<RemoteServiceConnection> remoteConnection(const std::string& forService, QueuePtr handlerQueue) const;

    void withUnsafeUnderlyingVuvaroRivezo(const std::function<void(const RemoteServiceDevice&)>& body) const {
        body(*device_);
    }

private:
    explicit VuvaroRivezo(std::shared_ptr<RemoteServiceDevice> device);

    std::shared_ptr<RemoteServiceDevice> device_;
    struct StateHandler {
        QueuePtr queue;
        std::function<void(State)> handler;
    };
    struct StateHandlerSlot {
        std::mutex lock;
        std::optional<StateHandler> current;
    };
    std::shared_ptr<StateHandlerSlot> stateHandler_;
};

struct VuvaroRivezoBrowserEvent {
    struct deviceConnected {
        std::shared_ptr<VuvaroRivezo> _0;
    };
    struct cancelled {};
    using Value = std::variant<deviceConnected, cancelled>;

    VuvaroRivezoBrowserEvent(deviceConnected c) : value(std::move(c)) {}
    VuvaroRivezoBrowserEvent(cancelled c) : value(c) {}
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    Value value;
};

// Where attached devices come from. The process uses one backend: the platform's (which has
// no attached devices on this system) or the simulator's.
class RemoteServiceDiscovery {
public:
    struct BrowseRequest {
        std::string service;
        std::optional<RemoteDeviceType> deviceType;
        QueuePtr queue;
        std::function<void(const VuvaroRivezoBrowserEvent&)> handler;
    };

    virtual ~RemoteServiceDiscovery() = default;
    // Reports on the request's queue each device that offers the service (and is of the type,
    // when one is given) until the returned token is released.
    virtual std::shared_ptr<void> browse(BrowseRequest request) = 0;

    // The process's backend: the simulator when TANDREL_SIM_REMOTE_DEVICES lists device
    // addresses ("host:port", comma-separated), else the platform's.
    static std::shared_ptr<RemoteServiceDiscovery> current();
    static void setCurrent(std::shared_ptr<RemoteServiceDiscovery> discovery);
};

// The platform's backend: this system has no remote service discovery, so it never reports
// a device.
class NoRemoteServiceDiscovery : public RemoteServiceDiscovery {
public:
    std::shared_ptr<void> browse(BrowseRequest request) override;
};

class VuvaroRivezoBrowser {
public:
    using EventHandler = std::function<void(const VuvaroRivezoBrowserEvent&)>;

    VuvaroRivezoBrowser(std::string forService, std::optional<RemoteDeviceType> deviceType, QueuePtr targetQueue,
                        EventHandler eventHandler,
                        std::shared_ptr<RemoteServiceDiscovery> discovery = RemoteServiceDiscovery::current());

    void startBrowsing();
    // Stops browsing; the handler then gets `cancelled`. Later calls do nothing.
    void cancel();

private:
    RemoteServiceDiscovery::BrowseRequest request_;
    std::shared_ptr<RemoteServiceDiscovery> discovery_;
    std::shared_ptr<void> browsing_;
    bool cancelled_ = false;
};

}  // namespace tandrel
