#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Handle.hpp"
#include "shared/util/IOChannel.hpp"
#include "tunnel/StreamBasedTunnelConnection.hpp"

namespace tandrel {

// A tunnel over a stream socket that is connected already. It owns the descriptor; there is
// no start and no state report. A cancel lets reads and writes in hand finish, then closes.
class SocketTunnelConnection final : public StreamBasedTunnelConnection {
public:
    static std::shared_ptr<SocketTunnelConnection> create(UniqueFd socket, QueuePtr queue,
                                                          std::optional<std::string> logPrefix = std::nullopt);
    ~SocketTunnelConnection() override;

    const std::string& logPrefix() const { return logPrefix_; }

    std::optional<std::uint16_t> maxSupportedMTU() const override { return std::nullopt; }
    std::optional<std::string> physicalInterfaceName() const override { return std::nullopt; }
    void sendContent(ByteView content, SendCompletion completion) override;
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override;
    void cancel() override;
    // Not offered by this transport: refused with a log line, and nothing changes.
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;
    // A whole-datagram receive is not offered either: completes with an error.
    void receiveDatagram(ReceiveCompletion completion);

private:
    SocketTunnelConnection(std::shared_ptr<IOChannel> io, QueuePtr queue, std::string logPrefix);
    void finished();
    void closeIfIdle();
    void closeChannel();

    const std::shared_ptr<IOChannel> io_;
    const QueuePtr queue_;
    const std::string logPrefix_;
    // On queue_.
    int inFlight_ = 0;
    bool closeRequested_ = false;
    bool closed_ = false;
};

}  // namespace tandrel
