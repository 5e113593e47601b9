#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tunnel/TunnelInterfaceParameters.hpp"
#include "tunnel/TunnelPacket.hpp"

namespace tandrel {

// One batch read from an interface; the consumer calls finalize once when done with it.
struct ReadPacketGroup {
    std::vector<TunnelPacket> packets;
    std::function<void()> finalize;
    // Set, with no packets, when the interface can no longer be read: the tunnel ends with it.
    std::optional<Error> error;
};

// The local end of a tunnel: a virtual IP interface that packets are read from in batches and
// written into.
class TunnelInterface {
public:
    using WriteCompletion = std::function<void(std::optional<Error>)>;

    virtual ~TunnelInterface() = default;
    virtual const std::string& interfaceName() const = 0;
    virtual const IPv6Address& address() const = 0;
    // Arms one read; completion runs once, on the interface's queue.
    virtual void readPackets(std::function<void(ReadPacketGroup)> completion) = 0;
    virtual void writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) = 0;
    // Once, after the first read is armed. An interface whose link is down until then (what a
    // local program sends to it is refused, never left waiting for a reader) brings it up and
    // runs ready on its queue once packets flow both ways, or with the error when they cannot;
    // writes made before then wait for it. One that is up from creation is ready at once.
    virtual void bringUp(WriteCompletion ready) { ready(std::nullopt); }
};

// What an endpoint asks of an interface type before any interface of it exists, and how it
// makes one.
struct TunnelInterfaceType {
    using Factory = std::function<Result<std::shared_ptr<TunnelInterface>>(
        QueuePtr queue, const IPv6Address& address, const IPv6Address& netmask, std::optional<std::uint16_t> mtu,
        std::optional<std::uint32_t> maxPendingPackets, const std::optional<std::string>& physicalInterfaceName)>;

    std::function<std::uint16_t()> defaultMTU;
    std::uint16_t minSupportedMTU = 1280;
    std::uint16_t maxSupportedMTU = 16000;
    std::function<std::uint32_t()> maxSupportedPendingPackets;
    Factory factory;

    Result<std::shared_ptr<TunnelInterface>> create(QueuePtr queue, const TunnelInterfaceParameters& parameters,
                                                    std::optional<std::uint32_t> maxPendingPackets,
                                                    const std::optional<std::string>& physicalInterfaceName) const {
        return factory(std::move(queue), parameters.address, parameters.netmask, parameters.mtu, maxPendingPackets,
                      physicalInterfaceName);
    }

    // The type of an interface class with the static members and create() of the interface types.
    template <class Interface>
    static TunnelInterfaceType of() {
        TunnelInterfaceType t;
        t.defaultMTU = &Interface::defaultMTU;
        t.minSupportedMTU = Interface::minSupportedMTU;
        t.maxSupportedMTU = Interface::maxSupportedMTU;
        t.maxSupportedPendingPackets = &Interface::maxSupportedPendingPackets;
        t.factory = [](QueuePtr queue, const IPv6Address& address, const IPv6Address& netmask,
                       std::optional<std::uint16_t> mtu, std::optional<std::uint32_t> maxPendingPackets,
                       const std::optional<std::string>& physicalInterfaceName) -> Result<std::shared_ptr<TunnelInterface>> {
            auto r = Interface::create(std::move(queue), address, netmask, mtu, maxPendingPackets, physicalInterfaceName);
            if (!r.ok()) return r.error();
            return std::shared_ptr<TunnelInterface>(std::move(r).value());
        };
        return t;
    }
};

}  // namespace tandrel
