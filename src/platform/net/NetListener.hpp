#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "platform/ConnectionLimits.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/net/NetConnection.hpp"

namespace tandrel {

// Accepts TCP connections on a local address; each arrives as a NetConnection that is not
// started and carries the listener's parameters (keep-alive, drop time) on its socket.
class NetListener : public std::enable_shared_from_this<NetListener> {
public:
    using NewConnectionHandler = std::function<void(std::shared_ptr<NetConnection>)>;

    // port 0 picks a free one; a scoped link-local address listens on its interface only.
    static Result<std::shared_ptr<NetListener>> create(const NetHostPort& local, NetParameters parameters);
    ~NetListener();

    std::uint16_t port() const { return port_; }
    // New connections are handed to the handler on queue.
    void start(QueuePtr queue, NewConnectionHandler handler);
    void cancel();

private:
    NetListener(asio::ip::tcp::acceptor acceptor, NetParameters parameters);
    void acceptNext();
    void accepted(asio::ip::tcp::socket socket);

    asio::ip::tcp::acceptor acceptor_;
    NetParameters parameters_;
    std::uint16_t port_ = 0;
    QueuePtr queue_;
    NewConnectionHandler handler_;
    bool cancelled_ = false;
    // On queue_.
    ConnectionCaps caps_;
    AcceptBackoff backoff_;
    TimerPtr backoffTimer_;
    LogLimiter refusedLog_;
};

}  // namespace tandrel
