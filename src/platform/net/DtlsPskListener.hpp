#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>

#include "platform/Result.hpp"
#include "platform/net/DtlsPskDatagramConnection.hpp"

namespace tandrel {

// A UDP port that waits for one DTLS peer: the first sender gets the socket, for it alone,
// as an unstarted server connection, and the listener ends. A handshake that then fails does
// not reopen it.
class DtlsPskListener : public std::enable_shared_from_this<DtlsPskListener> {
public:
    using NewConnectionHandler = std::function<void(std::shared_ptr<DtlsPskDatagramConnection>)>;

    // port 0 picks a free one. psk and identity go to the connection and are never logged.
    static Result<std::shared_ptr<DtlsPskListener>> create(const NetHostPort& local, Bytes psk, Bytes identity);
    ~DtlsPskListener();
    DtlsPskListener(const DtlsPskListener&) = delete;
    DtlsPskListener& operator=(const DtlsPskListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The connection is handed to the handler on queue.
    void start(QueuePtr queue, NewConnectionHandler handler);
    // Safe from any thread.
    void cancel();

private:
    DtlsPskListener(int fd, std::uint16_t port, Bytes psk, Bytes identity);
    void waitForPeer();
    void readable();

    std::uint16_t port_;
    Bytes psk_;
    const Bytes identity_;
    QueuePtr queue_;
    NewConnectionHandler handler_;
    // On queue_.
    std::optional<asio::posix::stream_descriptor> socket_;
};

}  // namespace tandrel
