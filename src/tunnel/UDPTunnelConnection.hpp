#pragma once

#include <memory>
#include <string>

#include "platform/net/DatagramConnection.hpp"
#include "tunnel/TunnelConnection.hpp"

namespace tandrel {

// Tunnel packets one per datagram, without framing; handshake messages travel elsewhere and are
// refused here.
class UDPTunnelConnection final : public TunnelConnection, public std::enable_shared_from_this<UDPTunnelConnection> {
public:
    static constexpr std::size_t maxDatagramsPerReceive = 16;

    static std::shared_ptr<UDPTunnelConnection> create(std::string id, std::shared_ptr<DatagramConnection> stream);

    const std::string& id() const { return id_; }
    std::string description() const override { return "<UDPTunnelConnection: " + id_ + ">"; }
    const std::shared_ptr<DatagramConnection>& stream() const { return stream_; }

    // What a datagram carries on the link; packetSizeLimit() what it carries on the path now.
    std::optional<std::uint16_t> maxSupportedMTU() const override;
    std::optional<std::size_t> packetSizeLimit() const override { return stream_->maximumDatagramSize(); }
    std::optional<std::string> physicalInterfaceName() const override;
    void send(std::vector<TunnelPacket> packets, SendCompletion completion) override;
    void send(const TunnelMessage& controlMessage, SendCompletion completion) override;
    void receivePackets(PacketsCompletion completion) override;
    void receiveControlMessage(MessageCompletion completion) override;
    void cancel() override;
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;

private:
    UDPTunnelConnection(std::string id, std::shared_ptr<DatagramConnection> stream)
        : id_(std::move(id)), stream_(std::move(stream)), batches_(dynamic_cast<DatagramBatchReceiver*>(stream_.get())) {}
    // Drops, with the reason logged, a datagram too short to be an IPv6 packet.
    void appendPacket(std::vector<TunnelPacket>& packets, std::shared_ptr<const Bytes> buffer, std::size_t offset,
                      std::size_t length) const;

    const std::string id_;
    const std::shared_ptr<DatagramConnection> stream_;
    // The stream itself when it hands batches over in one shared buffer.
    DatagramBatchReceiver* const batches_;
};

}  // namespace tandrel
