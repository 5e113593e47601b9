#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/netif/PacketChannel.hpp"

namespace tandrel {

// The packet bytes of one read, viewing the channel's frames until finalize has run.
struct ReadPacketDataGroup {
    struct PacketData {
        std::shared_ptr<const Bytes> memory;
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    std::vector<PacketData> packetData;
    // Once, from any thread: gives every frame of the read back to the channel.
    std::function<void()> finalize;
    // The channel's read error, once its interface can no longer be read.
    std::optional<Error> error;
};

// The custom protocol on top of a packet channel through which the packet-channel interface
// takes input frames and fills output frames. Frames are read and written on the channel's
// context; the two handlers run on queue.
class FlowrinVirtualInterfaceNetworkProtocol : public std::enable_shared_from_this<FlowrinVirtualInterfaceNetworkProtocol> {
public:
    static std::shared_ptr<FlowrinVirtualInterfaceNetworkProtocol> create(std::shared_ptr<PacketChannel> channel,
                                                                         QueuePtr queue, std::string name);
    ~FlowrinVirtualInterfaceNetworkProtocol();

    // Run on queue each time the channel reports input, or room for output; a report before a
    // handler is set is dropped. Any thread.
    void setInputAvailableHandler(std::function<void()> handler);
    void setOutputAvailableHandler(std::function<void()> handler);

    // On the context.
    ReadPacketDataGroup readFrames();
    // On the context. How many packets the call consumed, from the front: each placed in a
    // frame, or (a packet no frame could hold) dropped with a fault line.
    std::size_t writeFrames(const std::vector<ByteView>& packets);
    // Once, by the owner's teardown.
    void destroyProtocol();

    const std::string& name() const { return name_; }

private:
    FlowrinVirtualInterfaceNetworkProtocol(std::shared_ptr<PacketChannel> channel, QueuePtr queue, std::string name)
        : channel_(std::move(channel)), name_(std::move(name)), queue_(std::move(queue)) {}
    static void inputAvailable(PacketProtocolInstance* instance);
    static void outputAvailable(PacketProtocolInstance* instance);
    static void post(PacketProtocolInstance* instance, bool input);
    std::shared_ptr<PacketChannel> attachedChannel() const;

    std::mutex handlersLock_;
    std::function<void()> inputAvailableHandler_;
    std::function<void()> outputAvailableHandler_;
    std::unique_ptr<PacketProtocolInstance> protocol_;
    const std::shared_ptr<PacketChannel> channel_;
    const std::string name_;
    const QueuePtr queue_;
};

}  // namespace tandrel
