#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/QuicConnection.hpp"
#include "tunnel/DatagramTunnelPacketPath.hpp"
#include "tunnel/StreamBasedTunnelConnection.hpp"
#include "tunnel/UDPTunnelConnection.hpp"

namespace tandrel {

// The handshake side of a QUIC tunnel: the framed messages over one bidirectional QUIC stream.
class QUICStreamTunnelConnection final : public StreamBasedTunnelConnection {
public:
    static std::shared_ptr<QUICStreamTunnelConnection> create(std::string id, std::shared_ptr<QuicStream> stream);

    const std::shared_ptr<QuicStream>& stream() const { return stream_; }

    std::optional<std::uint16_t> maxSupportedMTU() const override { return std::nullopt; }
    std::optional<std::string> physicalInterfaceName() const override;
    void sendContent(ByteView content, SendCompletion completion) override;
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override;
    void cancel() override;
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;

private:
    QUICStreamTunnelConnection(std::string id, std::shared_ptr<QuicStream> stream) : id_(std::move(id)), stream_(std::move(stream)) {}

    const std::string id_;
    const std::shared_ptr<QuicStream> stream_;
};

// A tunnel over one QUIC connection: handshake messages on a bidirectional stream, packets on
// the connection's datagram flow, or on a separate UDP tunnel connection when one is given;
// packets larger than the datagrams carry now go on the stream (DatagramTunnelPacketPath).
class QUICTunnelConnection final : public TunnelConnection, public std::enable_shared_from_this<QUICTunnelConnection> {
public:
    struct State {
        enum class Phase { waitingForStreamBringup, ready, cancelled };
        Phase phase = Phase::waitingForStreamBringup;
        bool datagramStreamReady = false;
        bool nonDatagramStreamReady = false;
        bool operator==(const State&) const = default;
    };

    static std::shared_ptr<QUICTunnelConnection> create(std::string id, std::shared_ptr<QuicConnection> group, QuicOptions options,
                                                        std::shared_ptr<UDPTunnelConnection> udpStream = nullptr);

    const std::string& id() const { return id_; }
    std::string description() const override { return "<QUICTunnelConnection: " + id_ + ">"; }
    bool isUsingUDP() const { return isUsingUDP_; }
    // On the tunnel queue only.
    const State& state() const { return state_; }
    const std::shared_ptr<QuicConnection>& group() const { return group_; }
    const std::shared_ptr<QUICStreamTunnelConnection>& nonDatagramStream() const { return nonDatagramStream_; }
    const std::shared_ptr<QuicStream>& datagramStream() const { return datagramStream_; }
    const std::shared_ptr<UDPTunnelConnection>& udpStream() const { return udpStream_; }

    void send(std::vector<TunnelPacket> packets, SendCompletion completion) override;
    void send(const TunnelMessage& controlMessage, SendCompletion completion) override;
    void receivePackets(PacketsCompletion completion) override;
    void receiveControlMessage(MessageCompletion completion) override;
    void cancel() override;
    void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) override;
    std::optional<std::uint16_t> maxSupportedMTU() const override;
    std::optional<std::size_t> packetSizeLimit() const override;
    std::optional<std::string> physicalInterfaceName() const override;

private:
    QUICTunnelConnection(std::string id, std::shared_ptr<QuicConnection> group, QuicOptions options,
                         std::shared_ptr<UDPTunnelConnection> udpStream);
    void extractStream(bool datagram);
    void startExtractedStream(const std::shared_ptr<QuicStream>& stream, bool datagram);
    void streamStateChanged(const std::shared_ptr<QuicStream>& stream, bool datagram, NetConnection::State state,
                            const std::optional<Error>& error);
    void sendInitialDatagram(DatagramConnection& connection);
    void markReady(bool datagramSide);
    void report();
    // Packet operations without a target end at once with an error rather than never.
    std::optional<Error> missingPacketTarget(bool sending) const;

    const std::string id_;
    const bool isUsingUDP_;
    std::shared_ptr<QuicConnection> group_;
    QuicOptions options_;
    std::shared_ptr<UDPTunnelConnection> udpStream_;
    State state_;
    QueuePtr queue_;
    StateHandler stateChangeHandler_;
    std::shared_ptr<QUICStreamTunnelConnection> nonDatagramStream_;
    std::shared_ptr<QuicStream> datagramStream_;
    // The packet operations over the datagram flow: one packet per datagram, as over UDP.
    std::shared_ptr<UDPTunnelConnection> datagramTunnel_;
    // Made once both sides are ready: the datagrams and the stream for what they cannot hold.
    std::shared_ptr<DatagramTunnelPacketPath> packetPath_;
    bool unexpectedStreamLogged_ = false;
};

}  // namespace tandrel
