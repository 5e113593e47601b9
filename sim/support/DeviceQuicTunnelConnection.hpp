#pragma once

#include <memory>
#include <string>

#include "tunnel/QUICTunnelConnection.hpp"

namespace tandrel::sim {

// The device's end of a QUIC tunnel: the handshake on the stream the host opens, packets on
// the datagram flow or, when one is given, on a separate UDP tunnel connection, and those too
// large for it on the stream. Ready once both are; stopped once, when either or the connection
// ends.
class DeviceQuicTunnelConnection final : public TunnelConnection, public std::enable_shared_from_this<DeviceQuicTunnelConnection> {
public:
    static std::shared_ptr<DeviceQuicTunnelConnection> create(std::string id, std::shared_ptr<QuicConnection> connection,
                                                              std::shared_ptr<UDPTunnelConnection> udp = nullptr);

    void send(std::vector<TunnelPacket> packets, SendCompletion completion) override;
    void send(const TunnelMessage& controlMessage, SendCompletion completion) override;
    void receivePackets(PacketsCompletion completion) override;
    void receiveControlMessage(MessageCompletion completion) override;
    void cancel() override;
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;
    std::optional<std::uint16_t> maxSupportedMTU() const override;
    std::optional<std::size_t> packetSizeLimit() const override;
    std::optional<std::string> physicalInterfaceName() const override { return std::nullopt; }

private:
    DeviceQuicTunnelConnection(std::string id, std::shared_ptr<QuicConnection> connection, std::shared_ptr<UDPTunnelConnection> udp)
        : id_(std::move(id)), connection_(std::move(connection)), packets_(std::move(udp)) {}
    void startPackets();
    void stop();
    void readyIfComplete();

    const std::string id_;
    const std::shared_ptr<QuicConnection> connection_;
    QueuePtr queue_;
    StateHandler handler_;
    std::shared_ptr<QUICStreamTunnelConnection> control_;
    std::shared_ptr<QuicStream> datagrams_;
    std::shared_ptr<UDPTunnelConnection> packets_;
    // Once ready: the datagrams, and the stream for what they cannot hold.
    std::shared_ptr<DatagramTunnelPacketPath> path_;
    bool controlReady_ = false;
    bool datagramsReady_ = false;
    bool reportedReady_ = false;
    bool stopped_ = false;
};

}  // namespace tandrel::sim
