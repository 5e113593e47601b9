#pragma once

// Inside of RemoteWispPeerConnection, shared with the simulator in this folder.

#include <asio/ip/tcp.hpp>

#include <mutex>
#include <optional>

#include "platform/remotediscovery/RemoteWispPeerConnection.hpp"

namespace tandrel {

// Error a failed socket operation is reported as.
Error remoteWispSocketError(const std::error_code& ec);

struct RemoteWispPeerConnection::Impl : std::enable_shared_from_this<RemoteWispPeerConnection::Impl> {
    // Connects to the raw connection's endpoint on activation and sends hello first; with
    // awaitAccept the first value received must be {"k": "accepted"}.
    static std::shared_ptr<Impl> outgoing(std::shared_ptr<RemoteServiceConnection> raw, Value hello,
                                          bool awaitAccept);
    // Takes over an accepted socket together with bytes already read from it.
    static std::shared_ptr<Impl> incoming(std::shared_ptr<RemoteServiceConnection> raw, asio::ip::tcp::socket socket,
                                          RemoteWispFrameDecoder received);

    explicit Impl(std::shared_ptr<RemoteServiceConnection> raw);

    void setTargetQueue(QueuePtr queue);
    void setEventHandler(EventHandler handler);
    void activate();
    void sendFrame(Bytes frame);
    void cancel();
    // Ends the link as a failure, so the local handler hears of it too.
    void abort();

    const std::shared_ptr<RemoteServiceConnection> raw;

private:
    void open();
    void connected();
    void writeMore();
    void readMore();
    void consume();
    void fail(Error error);
    void deliver(Result<Value> event, bool final);

    QueuePtr io_;
    asio::ip::tcp::socket socket_;
    RemoteWispFrameDecoder decoder_;
    Bytes readBuffer_;
    bool awaitingAccept_ = false;
    bool outgoing_ = false;

    std::mutex lock_;
    QueuePtr target_;
    EventHandler handler_;
    Bytes pending_;
    bool activated_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    bool open_ = false;
    bool writing_ = false;
};

}  // namespace tandrel
