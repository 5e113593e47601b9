#pragma once

#include <memory>
#include <optional>

#include "platform/Handle.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/netif/PacketChannel.hpp"
#include "tunnel/FlowrinVirtualInterfaceNetworkProtocol.hpp"
#include "tunnel/TunnelInterface.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel {

// The tunnel's local end as a TUN interface whose packets move through a packet channel's
// frames: reads hand out views of the input frames until the group is finalized, writes copy
// each packet once into an output frame. Frames move on the channel's context; read results
// and the channel's handlers run on the queue the interface was created with, write
// completions on the context. The channel reads from creation on; writes are made on the
// interface's queue.
class FlowrinChannelVirtualInterface final : public TunnelInterface,
                                             public std::enable_shared_from_this<FlowrinChannelVirtualInterface> {
public:
    static constexpr std::uint16_t minSupportedMTU = 1280;
    static constexpr std::uint16_t maxSupportedMTU = 4064;
    static std::uint16_t defaultMTU();
    static std::uint32_t maxSupportedPendingPackets();
    static TunnelInterfaceType type();

    static Result<std::shared_ptr<FlowrinChannelVirtualInterface>> create(QueuePtr queue, const IPv6Address& address,
                                                                          const IPv6Address& netmask,
                                                                          std::optional<std::uint16_t> mtu,
                                                                          std::optional<std::uint32_t> maxPendingPackets,
                                                                          const std::optional<std::string>& physicalInterfaceName);
    ~FlowrinChannelVirtualInterface() override;

    const std::string& interfaceName() const override { return interfaceName_; }
    const IPv6Address& address() const override { return address_; }
    void readPackets(std::function<void(ReadPacketGroup)> completion) override;
    void writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) override;
    void bringUp(WriteCompletion ready) override;

private:
    struct PendingPacketWrite {
        WriteCompletion completion;
        std::vector<TunnelPacket> packets;
    };

    FlowrinChannelVirtualInterface(QueuePtr queue, IPv6Address address, std::shared_ptr<PacketChannel> channel,
                                   TunLink link, Transaction transaction, PacketTraceFile trace);
    void linkReady(std::optional<Error> error);
    void deliverRead(ReadPacketDataGroup data, std::function<void(ReadPacketGroup)> completion);
    void writeOnContext(std::vector<TunnelPacket> packets, WriteCompletion completion);

    const std::string interfaceName_;
    const IPv6Address address_;
    const QueuePtr viQueue_;
    const std::shared_ptr<PacketChannel> channel_;
    const TunLink link_;
    Transaction transaction_;
    PacketTraceFile packetTraceLogging_;
    std::shared_ptr<FlowrinVirtualInterfaceNetworkProtocol> flowrinChannel_;
    // On viQueue_.
    std::function<void(ReadPacketGroup)> readPacketsCompletion_;
    TunnelInterfaceLink linkState_;
    // Writes that came before the kernel took packets for the address, in order.
    std::vector<PendingPacketWrite> heldWrites_;
    // On the channel's context only: stored by a write the channel took in part, taken by the
    // next attempt, which the output handler moves there.
    std::optional<PendingPacketWrite> pendingPacketWrite_;
};

}  // namespace tandrel
