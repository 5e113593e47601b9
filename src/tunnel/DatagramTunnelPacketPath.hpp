#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tunnel/StreamBasedTunnelConnection.hpp"
#include "tunnel/UDPTunnelConnection.hpp"

namespace tandrel {

// The packets of a tunnel that has a datagram path beside its reliable stream (the QUIC
// tunnels, at both ends). A packet goes in one datagram while it fits what the path carries now;
// a larger one goes on the stream behind the handshake, back to back as on a byte-stream tunnel.
// So a path narrower than the least MTU of an IPv6 link still carries every packet the
// interface must pass, and nothing is lost for its size. Receives take from both sources, one
// batch at a time, in turn; each source has at most one receive outstanding and one batch held.
// On the tunnel queue only.
class DatagramTunnelPacketPath : public std::enable_shared_from_this<DatagramTunnelPacketPath> {
public:
    static constexpr std::size_t minimumIPv6MTU = 1280;

    static std::shared_ptr<DatagramTunnelPacketPath> create(std::shared_ptr<UDPTunnelConnection> datagrams,
                                                            std::shared_ptr<StreamBasedTunnelConnection> stream);

    // The largest packet carried once the search of the path has ended: what one datagram
    // holds, and never less than the least MTU of an IPv6 link, which the stream carries.
    // Before, none: the stream carries what the datagrams cannot hold yet.
    std::optional<std::size_t> packetSizeLimit() const;
    void send(std::vector<TunnelPacket> packets, TunnelConnection::SendCompletion completion);
    void receivePackets(TunnelConnection::PacketsCompletion completion);

private:
    DatagramTunnelPacketPath(std::shared_ptr<UDPTunnelConnection> datagrams, std::shared_ptr<StreamBasedTunnelConnection> stream)
        : datagrams_(std::move(datagrams)), stream_(std::move(stream)) {}
    void arm(std::size_t source);
    void arrived(std::size_t source, Result<std::vector<TunnelPacket>> result);
    void deliver();

    const std::shared_ptr<UDPTunnelConnection> datagrams_;
    const std::shared_ptr<StreamBasedTunnelConnection> stream_;
    struct Source {
        bool armed = false;
        std::optional<Result<std::vector<TunnelPacket>>> held;
    };
    std::array<Source, 2> sources_;  // the datagrams, the stream
    std::size_t nextSource_ = 0;
    TunnelConnection::PacketsCompletion waiting_;
};

}  // namespace tandrel
