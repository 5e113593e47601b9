/*
 * Moves a tunnel's IPv6 packets between a virtual network interface and its packet channel, using
 * two execution contexts. Frames are read and written on the channel's context, while completions
 * for reads, link state and held writes belong to viQueue_. Creation configures the device, opens
 * the channel and installs the handlers; bringUp then waits for the link, and linkReady releases
 * or fails what gathered meanwhile. A read that finds no packets parks its completion until the
 * input handler retries it, and a write taken in part parks its remainder until the output handler
 * does.
 */
#include "tunnel/FlowrinChannelVirtualInterface.hpp"

#include <unistd.h>

#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"
#include "platform/plist/PlistValue.hpp"
#include "tunnel/NetworkInterfaceUtils.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel {

namespace {

const Logger& channelInterfaceLog() {
    static const Logger l(kLogSubsystem, "virtualinterface");
    return l;
}

// The frame holds the packet behind its prefix, with the room the frame sizing always adds.
constexpr std::uint32_t kFrameRoom = 32;

}  // namespace

std::uint16_t FlowrinChannelVirtualInterface::defaultMTU() {
    return static_cast<std::uint16_t>(Defaults::effectiveTunnelMTU(true));
}

std::uint32_t FlowrinChannelVirtualInterface::maxSupportedPendingPackets() {
    return static_cast<std::uint32_t>(Defaults::effectiveTunnelMaxPendingPackets());
}

TunnelInterfaceType FlowrinChannelVirtualInterface::type() { return TunnelInterfaceType::of<FlowrinChannelVirtualInterface>(); }

Result<std::shared_ptr<FlowrinChannelVirtualInterface>> FlowrinChannelVirtualInterface::create(
    QueuePtr queue, const IPv6Address& address, const IPv6Address& netmask, std::optional<std::uint16_t> mtu,
    std::optional<std::uint32_t> maxPendingPackets, const std::optional<std::string>& physicalInterfaceName) {
    auto trace = PacketTraceFile::forInterface(address);
    // The caller's MTU wins over the default. Each frame is sized with kFrameRoom on top, so an
    // MTU of 1280 asks for 1312 bytes.
    const std::uint16_t interfaceMTU = mtu ? *mtu : defaultMTU();
    const PlistValue options(PlistValue::Dictionary{{kInterfaceDirectLinkOption, PlistValue(true)}});
    std::unique_ptr<NexusVirtualInterface> nexus(static_cast<NexusVirtualInterface*>(
        _Tandrel_TXVirtualInterfaceCreateNexusExtendedWithOptions(0, 1, nullptr, 0, 1, 0, 1, interfaceMTU + kFrameRoom, 0, 0,
                                                                  0, 0, &options)));
    if (!nexus) return withDetail(TandrelError::tunnelError(), "Could not create virtual interface.", posixError(errno));
    TunDevice& device = *nexus->device;
    auto transaction = configureTunnelInterface(device, address, netmask, interfaceMTU, maxPendingPackets,
                                                physicalInterfaceName);
    if (!transaction.ok()) return transaction.error();
    // Name and link are taken while the device is still here, as it moves into the channel next.
    const std::string name = device.name();
    auto link = device.link();
    auto channel = PacketChannel::create(std::move(nexus->device), nexus->frameSize);
    if (!channel.ok())
        return failTunnelInterfaceCreation(device, "Failed to create flowrin channel for interface " + name, channel.error());
    std::shared_ptr<FlowrinChannelVirtualInterface> self(new FlowrinChannelVirtualInterface(
        std::move(queue), address, std::move(channel).value(), std::move(link), std::move(transaction).value(), std::move(trace)));
    self->flowrinChannel_ = FlowrinVirtualInterfaceNetworkProtocol::create(self->channel_, self->viQueue_, name);
    // The handlers hold the interface weakly: it owns the protocol object that stores them, and a
    // strong reference would keep both alive forever.
    std::weak_ptr<FlowrinChannelVirtualInterface> weak = self;
    self->flowrinChannel_->setInputAvailableHandler([weak] {
        auto me = weak.lock();
        if (!me || !me->readPacketsCompletion_) return;
        // Taken out before the retry, since readPackets may park the same completion again if
        // there is still nothing to deliver.
        auto completion = std::exchange(me->readPacketsCompletion_, nullptr);
        me->readPackets(std::move(completion));
    });
    self->flowrinChannel_->setOutputAvailableHandler([weak] {
        auto me = weak.lock();
        if (!me) return;
        // The pending write belongs to the channel's context, so the handler hops there before
        // looking at it. The strong reference keeps the interface alive across the hop.
        PacketChannel::runOnContext([me] {
            if (!me->pendingPacketWrite_) return;
            auto pending = std::move(*me->pendingPacketWrite_);
            // Cleared before the attempt, because writeOnContext stores a new remainder when the
            // channel again takes only part.
            me->pendingPacketWrite_.reset();
            me->writeOnContext(std::move(pending.packets), std::move(pending.completion));
        });
    });
    return self;
}

// The name is read from the channel before the channel is moved into its member. This depends on
// interfaceName_ being declared ahead of channel_, since members are initialized in declaration
// order.
FlowrinChannelVirtualInterface::FlowrinChannelVirtualInterface(QueuePtr queue, IPv6Address address,
                                                               std::shared_ptr<PacketChannel> channel, TunLink link,
                                                               Transaction transaction, PacketTraceFile trace)
    : interfaceName_(channel->name()), address_(std::move(address)), viQueue_(std::move(queue)),
      channel_(std::move(channel)), link_(std::move(link)), transaction_(std::move(transaction)),
      packetTraceLogging_(std::move(trace)) {}

FlowrinChannelVirtualInterface::~FlowrinChannelVirtualInterface() {
    channelInterfaceLog().log("Invalidating virtual interface ref for interface %{public}s", interfaceName_);
    // The channel's descriptor is used on its context only.
    PacketChannel::runOnContext([channel = channel_] { channel->close(); });
    packetTraceLogging_.close();
    if (flowrinChannel_) flowrinChannel_->destroyProtocol();
}

// A read crosses from the caller to the channel's context for the frames and then to viQueue_ for
// the result. Both tasks hold the interface, so it lives at least until the result is delivered.
void FlowrinChannelVirtualInterface::readPackets(std::function<void(ReadPacketGroup)> completion) {
    PacketChannel::runOnContext([self = shared_from_this(), completion = std::move(completion)]() mutable {
        auto data = self->flowrinChannel_->readFrames();
        // Results and input signals reach the queue in the order they arose here, so a parked
        // completion is in place before the signal that resumes it.
        self->viQueue_->async([self, data = std::move(data), completion = std::move(completion)]() mutable {
            self->deliverRead(std::move(data), std::move(completion));
        });
    });
}

void FlowrinChannelVirtualInterface::bringUp(WriteCompletion ready) {
    // The channel reads already.
    auto start = [self = shared_from_this(), ready = std::move(ready)]() mutable {
        std::weak_ptr<FlowrinChannelVirtualInterface> weak = self;
        self->linkState_.bringUp(self->viQueue_, self->link_, weak, std::move(ready), [weak](std::optional<Error> e) {
            if (auto me = weak.lock()) me->linkReady(std::move(e));
        });
    };
    // The link state is touched on viQueue_ only: a caller already there starts at once, others
    // are queued.
    if (viQueue_->isCurrent()) return start();
    viQueue_->async(std::move(start));
}

void FlowrinChannelVirtualInterface::linkReady(std::optional<Error> error) {
    // The held writes are moved to a local first, so completions that write again can't disturb
    // the loop over them.
    auto held = std::exchange(heldWrites_, {});
    auto ready = linkState_.settle(std::move(error));
    if (!linkState_.error) {
        // In order, ahead of any write that comes after.
        for (auto& w : held)
            PacketChannel::runOnContext([self = shared_from_this(), w = std::move(w)]() mutable {
                self->writeOnContext(std::move(w.packets), std::move(w.completion));
            });
        // Runs after the held writes were handed to the context, so writes made from within ready
        // line up behind them.
        return ready(std::nullopt);
    }
    PacketChannel::runOnContext([channel = channel_] { channel->close(); });
    // The error is already recorded at this point, so a completion that writes again gets it back
    // immediately. The parked read is failed next, and ready hears of the failure last.
    for (auto& w : held) w.completion(linkState_.error);
    if (readPacketsCompletion_) {
        ReadPacketGroup failed;
        // A failed group has no frames to give back, but its finalize is still callable, so
        // receivers need no special case.
        failed.finalize = [] {};
        failed.error = linkState_.error;
        std::exchange(readPacketsCompletion_, nullptr)(std::move(failed));
    }
    ready(linkState_.error);
}

void FlowrinChannelVirtualInterface::deliverRead(ReadPacketDataGroup data, std::function<void(ReadPacketGroup)> completion) {
    // A link error overrides whatever was read: if three packets arrived, their frames go back and
    // the caller gets the error. An error of the read itself counts only when no packets came with
    // it.
    if (linkState_.error || (data.error && data.packetData.empty())) {
        data.finalize();
        ReadPacketGroup failed;
        failed.finalize = [] {};
        failed.error = linkState_.error ? *linkState_.error
                                  : withDetail(TandrelError::tunnelError(),
                                               "Reading packets from tunnel virtual interface " + interfaceName_ + " failed.",
                                               *data.error);
        return completion(std::move(failed));
    }
    if (data.packetData.empty()) {
        // Frames too short to hold a prefix still go back, or the pool would drain.
        data.finalize();
        // Nothing to deliver is not a failure: the completion waits here for the input handler, or
        // for linkReady to fail it.
        readPacketsCompletion_ = std::move(completion);
        return;
    }
    ReadPacketGroup group;
    group.packets.reserve(data.packetData.size());
    for (const auto& d : data.packetData) {
        try {
            // The constructor throws for data that is no IPv6 packet. Only that packet is skipped;
            // its frame goes back with the rest when the group is finalized. If all are skipped,
            // the completion still runs with an empty group, so the reader can finalize it and
            // read again.
            group.packets.emplace_back(d.memory, d.offset, d.length);
        } catch (const Error& e) {
            channelInterfaceLog().error("Discarding packet data as it is not a valid IPv6 packet: %{public}@", e.description());
        }
    }
    // Traced before the completion, which may finalize the group and so give back the frames these
    // packets point into.
    if (packetTraceLogging_)
        for (const auto& p : group.packets) packetTraceLogging_.write(p);
    group.finalize = std::move(data.finalize);
    completion(std::move(group));
}

// Must be called on the interface's queue, where link state and held writes live. After a link
// failure the write fails at once; before the link is up it is copied and held, and linkReady
// sends it later.
void FlowrinChannelVirtualInterface::writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) {
    viQueue_->assertOnQueueHierarchy();
    if (linkState_.error) return completion(linkState_.error);
    if (linkState_.phase != TunnelInterfaceLink::Phase::up) return heldWrites_.push_back({std::move(completion), packets});
    PacketChannel::runOnContext([self = shared_from_this(), packets, completion = std::move(completion)]() mutable {
        self->writeOnContext(std::move(packets), std::move(completion));
    });
}

void FlowrinChannelVirtualInterface::writeOnContext(std::vector<TunnelPacket> packets, WriteCompletion completion) {
    // These are views into packets, which must stay unchanged until writeFrames has returned.
    std::vector<ByteView> bytes;
    bytes.reserve(packets.size());
    for (const auto& p : packets) bytes.push_back(p.packetData());
    std::size_t taken = flowrinChannel_->writeFrames(bytes);
    // An empty list also ends here, as a success, since 0 >= 0.
    if (taken >= packets.size()) return completion(std::nullopt);
    // What the channel took is dropped and the remainder waits: of five packets with three taken,
    // the last two are stored in order. The completion goes with them and runs, here on the
    // channel's context, only once the last packet is taken.
    packets.erase(packets.begin(), packets.begin() + std::ptrdiff_t(taken));
    pendingPacketWrite_ = PendingPacketWrite{std::move(completion), std::move(packets)};
}

}  // namespace tandrel
