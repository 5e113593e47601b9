#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.hpp"

namespace tandrel::sim {

// The device's remote-service port: answers the remote-device daemon's hello and pings on
// every connection until it is cancelled (or the process stops answering).
class ServicePortResponder : public std::enable_shared_from_this<ServicePortResponder> {
public:
    static Result<std::shared_ptr<ServicePortResponder>> open(const asio::ip::tcp::endpoint& local, std::string name,
                                                              std::string udid);
    ~ServicePortResponder();
    std::uint16_t port() const { return port_; }
    void start();
    void cancel();

    class Session;

private:
    ServicePortResponder(asio::ip::tcp::acceptor acceptor, std::string name, std::string udid);
    void accept();

    std::mutex lock_;  // cancel() comes from another thread than the accept loop
    asio::ip::tcp::acceptor acceptor_;
    const std::string name_;
    const std::string udid_;
    std::uint16_t port_ = 0;
    std::vector<std::weak_ptr<Session>> sessions_;  // under lock_
};

}  // namespace tandrel::sim
