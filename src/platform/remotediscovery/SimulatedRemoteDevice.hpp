#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"

namespace tandrel {

// A cable-attached device played over TCP: it announces its name, type, properties and the
// versions of its named services to hosts that browse it, and hands each connection to one of
// its services to that service's handler. Every message is one length-prefixed CBOR value.
class SimulatedRemoteDevice : public std::enable_shared_from_this<SimulatedRemoteDevice> {
public:
    struct Configuration {
        std::string name = "Simulated device";
        RemoteDeviceType type = RemoteDeviceType::ncmDevice;
        Value properties = Value::object();
        std::string listenAddress = "127.0.0.1";
        std::uint16_t port = 0;  // 0: any free port
        std::string uuid;        // announced when set
    };
    // Gets the device's side of a new connection, not yet activated. Runs on the device's queue.
    using ServiceHandler = std::function<void(std::shared_ptr<RemoteWispPeerConnection>)>;

    // Listens at once; throws the socket error when it cannot.
    static std::shared_ptr<SimulatedRemoteDevice> create(Configuration configuration);
    ~SimulatedRemoteDevice();

    // Where hosts find the device.
    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

    // Offers a service (replacing one of the same name) and tells browsing hosts.
    void registerService(const std::string& name, std::int64_t version, ServiceHandler handler);
    // Withdraws a service: its open connections end on both sides, browsing hosts are told.
    void removeService(const std::string& name);
    // A device that stops answering heartbeats still announces itself and its services.
    void setAnswersHeartbeats(bool answers);
    // Unplugs the device: every connection ends and nothing more is accepted.
    void shutdown();

private:
    struct Service {
        std::int64_t version = 0;
        ServiceHandler handler;
        std::vector<std::weak_ptr<RemoteWispPeerConnection::Impl>> connections;
    };

    class HelloReader;

    explicit SimulatedRemoteDevice(Configuration configuration);
    void onQueue(const std::function<void()>& work);
    void acceptNext();
    void readHello(std::shared_ptr<asio::ip::tcp::socket> socket);
    void helloReceived(std::shared_ptr<asio::ip::tcp::socket> socket, RemoteWispFrameDecoder decoder,
                       const Value& hello);
    Value announcement() const;
    void announce();

    Configuration configuration_;
    QueuePtr queue_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint endpoint_;
    bool shutDown_ = false;
    bool answersHeartbeats_ = true;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> unanswered_;
    std::map<std::string, Service> services_;
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> browsers_;
};

}  // namespace tandrel
