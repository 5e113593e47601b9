#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

// Remote service discovery as the device-support services use it: devices looked up by UUID
// or browsed by type, their properties and services, and connections to those services.

// Device states. Values other than these are the discovery's own.
inline constexpr std::uint32_t kBeaconryDeviceStateConnected = 2;
inline constexpr std::uint32_t kBeaconryDeviceStateUnavailable = 3;

// A request and its reply are told apart from other messages by a number: the request
// dictionary carries it under "$id", the reply under "$re".
inline constexpr const char* kRemoteRequestIdKey = "$id";
inline constexpr const char* kRemoteReplyToKey = "$re";

// A request-and-answer conversation with one service of a device.
class BeaconryRemoteConnection {
public:
    // Told of a message that arrived while waiting and is not the reply; it is then dropped.
    using OtherMessageHandler = std::function<void(const Value&)>;
    // How many such messages one wait reports; later ones are dropped unreported.
    static constexpr int kMaxOtherMessagesReported = 16;

    virtual ~BeaconryRemoteConnection() = default;
    // Sends one dictionary as a request and waits at most `timeout` for its reply (without
    // "$re"); every other message that arrives meanwhile goes to `other`.
    virtual Result<Value> sendWithReply(const Value& message, std::chrono::milliseconds timeout,
                                        const OtherMessageHandler& other = {}) = 0;
    virtual void cancel() = 0;
};

class BeaconryDevice {
public:
    virtual ~BeaconryDevice() = default;
    // Upper-case text form.
    virtual std::string uuid() const = 0;
    virtual std::string name() const = 0;
    virtual std::uint32_t type() const = 0;
    virtual std::uint32_t state() const = 0;
    virtual std::optional<Value> copyProperty(const std::string& name) const = 0;
    // A dictionary of every property; absent when they cannot be read.
    virtual std::optional<Value> copyProperties() const = 0;
    virtual std::optional<std::vector<std::string>> copyServiceNames() const = 0;
    virtual bool hasService(const std::string& name) const = 0;
    // Called once from a thread of the discovery when the device is connected (at once when
    // it already is). Never called for a device that is gone.
    virtual void setConnectedCallback(std::function<void()> callback) = 0;
    // Completes once from a thread of the discovery with whether the device answered. A
    // device that does not answer may never complete it: callers wait with a time limit.
    virtual void heartbeat(std::function<void(bool)> completion) = 0;
    // A connected socket to the service; invalid (errno set) when it cannot be made. Blocks.
    virtual UniqueFd createSocket(const std::string& service) = 0;
    // A connection to the service; null when the service cannot be reached. Blocks.
    virtual std::unique_ptr<BeaconryRemoteConnection> remoteConnection(const std::string& service) = 0;
};

class Beaconry : public std::enable_shared_from_this<Beaconry> {
public:
    virtual ~Beaconry() = default;
    // The device with this UUID (text), or null. Blocks for a bounded time.
    virtual std::shared_ptr<BeaconryDevice> copyDevice(const std::string& uuid) = 0;
    // Reports each present device of the type from a thread of the discovery, then calls `done`
    // once. Returns at once.
    virtual void browse(std::uint32_t type, std::function<void(std::shared_ptr<BeaconryDevice>)> found,
                        std::function<void()> done) = 0;

    // The simulator when TANDREL_SIM_REMOTE_DEVICES lists device addresses, else a discovery
    // that has no devices (this system has no remote service discovery of its own).
    static std::shared_ptr<Beaconry> current();
};

// The discovery over simulated devices (SimulatedRemoteDevice) at known addresses; each call
// asks the devices afresh over short-lived connections.
class SimulatedBeaconry : public Beaconry {
public:
    explicit SimulatedBeaconry(std::vector<asio::ip::tcp::endpoint> devices,
                               std::chrono::milliseconds deviceTimeout = std::chrono::seconds(5));

    std::shared_ptr<BeaconryDevice> copyDevice(const std::string& uuid) override;
    void browse(std::uint32_t type, std::function<void(std::shared_ptr<BeaconryDevice>)> found,
                std::function<void()> done) override;

private:
    std::vector<std::shared_ptr<BeaconryDevice>> presentDevices() const;

    std::vector<asio::ip::tcp::endpoint> devices_;
    std::chrono::milliseconds deviceTimeout_;
};

}  // namespace tandrel
