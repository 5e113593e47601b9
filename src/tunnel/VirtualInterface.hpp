#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/Transaction.hpp"
#include "platform/net/InlinePoller.hpp"
#include "platform/netif/TunDevice.hpp"
#include "platform/Handle.hpp"
#include "tunnel/TunnelInterface.hpp"

namespace tandrel {

// The packet trace file of an interface, in the user's caches directory. Its close, at the
// latest when it goes, is logged with its outcome: the last line of a trace says whether the
// file is whole.
class PacketTraceFile {
public:
    PacketTraceFile() = default;
    // The file for an interface with this address while tracing is on; none (and logged) when
    // it cannot be made.
    static PacketTraceFile forInterface(const IPv6Address& address);
    PacketTraceFile(PacketTraceFile&&) noexcept = default;
    PacketTraceFile& operator=(PacketTraceFile&&) = delete;
    ~PacketTraceFile() { close(); }

    explicit operator bool() const { return static_cast<bool>(fd_); }
    // Appends the packet's trace line, if it has one.
    void write(const TunnelPacket& packet) const;
    void close();

private:
    UniqueFd fd_;
    std::string url_;
};

// The creation steps both interface kinds share once the TUN interface exists: the process
// transaction, the delegate, the address, the MTU and the pending-packet limit. The link stays
// down until reads start (bringUpTunnelInterface). A refused step removes the interface and
// fails with that step's message.
Result<Transaction> configureTunnelInterface(TunDevice& device, const IPv6Address& address, const IPv6Address& netmask,
                                             std::uint16_t mtu, std::optional<std::uint32_t> maxPendingPackets,
                                             const std::optional<std::string>& physicalInterfaceName);
// The link of an interface made as above, from down to packets flowing both ways; on the
// interface's queue.
struct TunnelInterfaceLink {
    enum class Phase { down, comingUp, up, failed } phase = Phase::down;
    std::optional<Error> error;
    TunnelInterface::WriteCompletion ready;

    // Once: brings the link up on a queue of its own, as the kernel may hold the request for a
    // while (its lock for network settings is shared by the whole system) and meanwhile the
    // interface's reads must go on. done runs on queue, unless owner is gone, once the kernel
    // takes packets for the address (a packet written before then is dropped as not ours), or
    // with the error when the link does not come up or the address does not become usable
    // within the bound.
    void bringUp(const QueuePtr& queue, TunLink link, std::weak_ptr<const void> owner, TunnelInterface::WriteCompletion ready,
                 std::function<void(std::optional<Error>)> done);
    // Records done's outcome; the ready handler to run once the caller has dealt with it.
    TunnelInterface::WriteCompletion settle(std::optional<Error> outcome);
};
// Logs the cleanup of a creation that failed after the interface existed, removes the interface,
// and gives the step's error.
Error failTunnelInterfaceCreation(TunDevice& device, const std::string& message, const std::optional<Error>& underlying);

// The tunnel's local end as a kernel TUN interface. Reads take every waiting packet into one
// buffer and hand them out as views into it; writes go straight from the packets' own bytes.
// Everything but creation runs on the queue it was created with.
class VirtualInterface final : public TunnelInterface, public std::enable_shared_from_this<VirtualInterface> {
public:
    static constexpr std::uint16_t minSupportedMTU = 1280;
    static constexpr std::uint16_t maxSupportedMTU = 16000;
    static std::uint16_t defaultMTU();
    static std::uint32_t maxSupportedPendingPackets();
    static TunnelInterfaceType type();

    static Result<std::shared_ptr<VirtualInterface>> create(QueuePtr queue, const IPv6Address& address,
                                                            const IPv6Address& netmask, std::optional<std::uint16_t> mtu,
                                                            std::optional<std::uint32_t> maxPendingPackets,
                                                            const std::optional<std::string>& physicalInterfaceName);
    ~VirtualInterface() override;

    const std::string& interfaceName() const override { return interfaceName_; }
    const IPv6Address& address() const override { return address_; }
    void readPackets(std::function<void(ReadPacketGroup)> completion) override;
    void writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) override;
    void bringUp(WriteCompletion ready) override;

    // Removes the kernel interface now; later reads see no packets and writes fail.
    void invalidate();

private:
    VirtualInterface(QueuePtr queue, IPv6Address address, std::unique_ptr<TunDevice> device, Transaction transaction,
                     PacketTraceFile trace);
    void readNow();
    void waitReadable();
    void linkReady(std::optional<Error> error);
    void write(const std::vector<TunnelPacket>& packets, const WriteCompletion& completion);

    const std::string interfaceName_;
    const IPv6Address address_;
    const QueuePtr queue_;
    // On queue_ from here on.
    std::unique_ptr<TunDevice> device_;
    std::shared_ptr<InlinePoller> poller_;
    bool waiting_ = false;
    // The device answered EAGAIN and has not been reported readable since.
    bool drained_ = false;
    std::function<void(ReadPacketGroup)> readCompletion_;
    TunnelInterfaceLink link_;
    // Writes that came before the kernel took packets for the address, in order.
    std::vector<std::pair<std::vector<TunnelPacket>, WriteCompletion>> heldWrites_;
    // Batch buffers go back to this pool once every packet cut from them is gone.
    std::vector<std::shared_ptr<Bytes>> pool_;
    std::vector<ByteView> views_;
    Transaction transaction_;
    PacketTraceFile trace_;
};

}  // namespace tandrel
