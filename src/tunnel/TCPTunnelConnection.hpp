#pragma once

#include <memory>
#include <string>

#include "platform/net/TlsPskStream.hpp"
#include "tunnel/StreamBasedTunnelConnection.hpp"

namespace tandrel {

// A tunnel over one TLS-over-TCP stream. It reports ready when the stream is, and stopped for
// every waiting, failed and cancelled update, cancelling the stream first.
class TCPTunnelConnection final : public StreamBasedTunnelConnection {
public:
    static std::shared_ptr<TCPTunnelConnection> create(std::string id, std::shared_ptr<TlsPskStream> stream);

    const std::string& id() const { return id_; }
    std::string description() const override { return "<TCPTunnelConnection: " + id_ + ">"; }
    const std::shared_ptr<TlsPskStream>& stream() const { return stream_; }

    std::optional<std::uint16_t> maxSupportedMTU() const override { return std::nullopt; }
    std::optional<std::string> physicalInterfaceName() const override;
    void sendContent(ByteView content, SendCompletion completion) override;
    bool sendContentCompleting(ByteView content, const std::function<SendCompletion()>& makeCompletion) override;
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override;
    void cancel() override;
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;

private:
    TCPTunnelConnection(std::string id, std::shared_ptr<TlsPskStream> stream) : id_(std::move(id)), stream_(std::move(stream)) {}

    const std::string id_;
    const std::shared_ptr<TlsPskStream> stream_;
};

// The first interface of the path that is not loopback, logged; absent without a path.
std::optional<std::string> tunnelPhysicalInterfaceName(const std::optional<NetPath>& path, const std::string& logPrefix);

}  // namespace tandrel
