#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"

namespace tandrel::halcyd {

struct ClientDeviceTimeouts {
    std::chrono::milliseconds connect{10000};  // connect plus hello
    std::chrono::milliseconds ping{5000};
    std::chrono::milliseconds reconnect{1000};  // pause before trying a lost device again
};

// One client device: a TCP connection through a tunnel interface to a device's remote-service
// port. While it exists it keeps reconnecting after the device drops it. Lives on `queue`.
class ClientDevice : public std::enable_shared_from_this<ClientDevice> {
public:
    struct Target {
        std::string interfaceName;
        unsigned interfaceIndex = 0;
        asio::ip::address_v6 address;
        std::uint16_t port = 0;
    };
    // Reports each change of reachability after the first connection.
    using ConnectedHandler = std::function<void(bool connected)>;

    // `ofRoot`: the device is root's, and may take the descriptors kept for root.
    static std::shared_ptr<ClientDevice> create(std::string name, Target target, ClientDeviceTimeouts timeouts,
                                                QueuePtr queue, bool ofRoot);

    // Connects and exchanges hellos; `done` runs once, on the queue.
    void start(std::function<void(Result<void>)> done);
    void setConnectedHandler(ConnectedHandler handler) { connectedHandler_ = std::move(handler); }
    // A ping through the tunnel; `done` runs once, on the queue, with whether a pong came in time.
    void ping(std::function<void(bool)> done);
    // Closes for good; nothing is reported after it.
    void close();

    const std::string& name() const { return name_; }
    const std::string& uuid() const { return uuid_; }
    const Target& target() const { return target_; }
    bool isConnected() const { return connected_; }

private:
    ClientDevice(std::string name, Target target, ClientDeviceTimeouts timeouts, QueuePtr queue, bool ofRoot);
    void connect();
    void connectDone(std::error_code ec);
    void read();
    void received(std::string_view bytes);
    void handle(const ServicePortMessage& message);
    void send(const ServicePortMessage& message);
    void write();
    void lost(const std::string& why);

    const std::string name_;
    const std::string uuid_;
    const Target target_;
    const ClientDeviceTimeouts timeouts_;
    const QueuePtr queue_;
    const bool ofRoot_;
    // On queue_.
    std::optional<asio::ip::tcp::socket> socket_;
    std::uint64_t generation_ = 0;  // tells completions of an earlier socket apart
    ServicePortLineReader reader_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool helloReceived_ = false;
    bool connected_ = false;
    bool closed_ = false;
    std::function<void(Result<void>)> startDone_;
    TimerPtr deadline_;  // connecting, or waiting before reconnecting
    ConnectedHandler connectedHandler_;
    std::uint64_t nextPingId_ = 1;
    struct PendingPing {
        std::function<void(bool)> done;
        TimerPtr timer;
    };
    std::map<std::uint64_t, PendingPing> pings_;
    std::shared_ptr<std::array<char, 2048>> readBuffer_ = std::make_shared<std::array<char, 2048>>();
};

}  // namespace tandrel::halcyd
