/*
 * Carries packets between a packet channel and its user: reading strips a four-byte prefix from
 * each frame, writing puts one in front of each packet. The first create registers one
 * process-wide protocol definition; each create then builds an instance from it. Object and
 * instance own each other, through protocol_ and handle, until destroyProtocol breaks the cycle.
 * Channel reports enter through static callbacks, find the object by its handle and pass the
 * matching handler to the queue. Written frames go back to the channel within the call, read
 * frames only when the group's finalize runs.
 */
#include "tunnel/FlowrinVirtualInterfaceNetworkProtocol.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& flowrinLog() {
    static const Logger l(kLogSubsystem, "flowrin");
    return l;
}

constexpr std::size_t kPrefixLength = 4;
const std::int32_t kProtocolFamily = 30;

std::mutex definitionLock;
std::optional<PacketProtocolIdentifier> definition;
PacketProtocolCallbacks callbacks;

// The factory given to registerPacketProtocol. It takes definitionLock itself, so it must not be
// called while protocolDefinition still holds that lock.
std::unique_ptr<PacketProtocolInstance> createInstance(const PacketProtocolIdentifier&) {
    std::lock_guard<std::mutex> g(definitionLock);
    if (!definition)
        TANDREL_BUG(flowrinLog(), "_virtualInterfaceProtocolCreate(identifier:) invoked before protocol definition configured");
    auto instance = std::make_unique<PacketProtocolInstance>();
    instance->identifier = *definition;
    instance->callbacks = callbacks;
    return instance;
}

const PacketProtocolIdentifier& protocolDefinition(PacketProtocolCallbacks table) {
    std::lock_guard<std::mutex> g(definitionLock);
    // Only the first call stores its table and registers; later calls get the stored definition.
    // It is never reassigned, so the returned reference stays valid after the lock is released.
    if (!definition) {
        PacketProtocolIdentifier identifier;
        std::strncpy(identifier.name, "TandrelInterface", sizeof identifier.name - 1);
        identifier.level = 2;
        identifier.mapping = 1;
        callbacks = table;
        definition = identifier;
        registerPacketProtocol(identifier, &createInstance);
    }
    return *definition;
}

}  // namespace

std::shared_ptr<FlowrinVirtualInterfaceNetworkProtocol> FlowrinVirtualInterfaceNetworkProtocol::create(
    std::shared_ptr<PacketChannel> channel, QueuePtr queue, std::string name) {
    std::shared_ptr<FlowrinVirtualInterfaceNetworkProtocol> self(
        new FlowrinVirtualInterfaceNetworkProtocol(std::move(channel), std::move(queue), std::move(name)));
    const auto& identifier = protocolDefinition({&inputAvailable, &outputAvailable});
    self->protocol_ = createPacketProtocolInstance(identifier);
    if (!self->protocol_) TANDREL_BUG(flowrinLog(), "Unable to create the packet-channel protocol instance");
    // The instance keeps the object until destroyProtocol().
    self->protocol_->handle = self;
    // Attached last, because a report arriving through post needs the handle to be set.
    self->channel_->attachInputHandler(self->protocol_.get());
    return self;
}

FlowrinVirtualInterfaceNetworkProtocol::~FlowrinVirtualInterfaceNetworkProtocol() {
    flowrinLog().log("%s.deinit invoked for interface %{public}s", "FlowrinVirtualInterfaceNetworkProtocol", name_);
}

void FlowrinVirtualInterfaceNetworkProtocol::post(PacketProtocolInstance* instance, bool input) {
    // Borrowed from the handle, which must therefore stay in place until this call ends.
    auto* self = static_cast<FlowrinVirtualInterfaceNetworkProtocol*>(instance->handle.get());
    if (!self) TANDREL_BUG(flowrinLog(), "Packet-channel protocol instance without its handle");
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> g(self->handlersLock_);
        // Copied under the lock and queued outside it, so a setter may replace the handler
        // meanwhile; a copy already queued still runs.
        handler = input ? self->inputAvailableHandler_ : self->outputAvailableHandler_;
    }
    if (handler) self->queue_->async(std::move(handler));
}

void FlowrinVirtualInterfaceNetworkProtocol::setInputAvailableHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(handlersLock_);
    inputAvailableHandler_ = std::move(handler);
}

void FlowrinVirtualInterfaceNetworkProtocol::setOutputAvailableHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(handlersLock_);
    outputAvailableHandler_ = std::move(handler);
}

void FlowrinVirtualInterfaceNetworkProtocol::inputAvailable(PacketProtocolInstance* instance) { post(instance, true); }
void FlowrinVirtualInterfaceNetworkProtocol::outputAvailable(PacketProtocolInstance* instance) { post(instance, false); }

std::shared_ptr<PacketChannel> FlowrinVirtualInterfaceNetworkProtocol::attachedChannel() const {
    // Null after destroyProtocol, or when the instance's output handler no longer exists.
    return protocol_ ? protocol_->outputHandler.lock() : nullptr;
}

ReadPacketDataGroup FlowrinVirtualInterfaceNetworkProtocol::readFrames() {
    ReadPacketDataGroup group;
    auto channel = attachedChannel();
    if (!channel) {
        // Even an empty group gets a callable finalize, so callers need no check.
        group.finalize = [] {};
        return group;
    }
    group.error = channel->readError();
    auto frames = channel->takeInputFrames(std::numeric_limits<std::uint32_t>::max());
    group.packetData.reserve(frames.size());
    auto memory = channel->frameMemory();
    // A frame at offset 2048 with length 64 gives a packet at 2052 with length 60. Shorter frames
    // than the prefix give no packet but stay in frames, so finalize returns them too.
    for (const auto& f : frames)
        if (f.length >= kPrefixLength) group.packetData.push_back({memory, f.offset + kPrefixLength, f.length - kPrefixLength});
    // The channel is held weakly: a group kept for long does not keep it alive, and once it is
    // gone there is nothing to give back.
    group.finalize = [weak = std::weak_ptr<PacketChannel>(channel), frames = std::move(frames)] {
        PacketChannel::runOnContext([weak, frames] {
            if (auto c = weak.lock()) c->finalizeInputFrames(frames);
        });
    };
    return group;
}

std::size_t FlowrinVirtualInterfaceNetworkProtocol::writeFrames(const std::vector<ByteView>& packets) {
    if (packets.empty()) return 0;
    auto channel = attachedChannel();
    if (!channel) return 0;
    auto frames = channel->takeOutputFrames(packets.size());
    std::size_t consumed = 0;
    // A packet is consumed on every pass, a frame only when filled. With two frames and three
    // packets, the second too large, the first and third are sent and the result is 3.
    for (std::size_t f = 0; f < frames.size() && consumed < packets.size();) {
        auto& frame = frames[f];
        ByteView packet = packets[consumed];
        std::size_t needed = kPrefixLength + packet.size();
        if (needed > frame.capacity) {
            // Broken frame sizing must not stall the tunnel: this packet goes, the frame waits for the next.
            flowrinLog().fault("BUG in Tunnix: Output frame is too small %u to fit packet of size %zu", frame.capacity, needed);
            ++consumed;
            continue;
        }
        std::uint8_t* bytes = channel->frameBytes(frame);
        std::memcpy(bytes, &kProtocolFamily, kPrefixLength);
        std::memcpy(bytes + kPrefixLength, packet.data(), packet.size());
        // The length counts the prefix, as readFrames expects: a 60-byte packet makes a 64-byte
        // frame.
        frame.length = static_cast<std::uint32_t>(needed);
        ++consumed;
        ++f;
    }
    // Frames left unfilled go back empty.
    if (!frames.empty()) channel->finalizeOutputFrames(std::move(frames));
    return consumed;
}

void FlowrinVirtualInterfaceNetworkProtocol::destroyProtocol() {
    flowrinLog().log("destroyProtocol invoked for interface %{public}s", name_);
    if (!protocol_) return;
    if (!protocol_->handle) TANDREL_BUG(flowrinLog(), "Packet-channel protocol instance without its handle");
    // The channel was given a raw pointer to the instance, so it must let go before the instance
    // is destroyed.
    channel_->detachInputHandler(protocol_.get());
    auto instance = std::move(protocol_);
    // Dropping the instance's hold may end this object: nothing of it is touched afterwards.
    auto hold = std::move(instance->handle);
    instance.reset();
    hold.reset();
}

}  // namespace tandrel
