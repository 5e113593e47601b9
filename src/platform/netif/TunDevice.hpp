#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"

struct rtnl_link;

namespace tandrel {

// How a TUN interface is set up: one IPv6 address with its prefix length, and nothing the
// kernel would add of its own (no link-local address, no multicast, no duplicate detection).
struct TunConfiguration {
    std::array<std::uint8_t, 16> address{};
    unsigned prefixLength = 64;
    std::uint32_t mtu = 1500;
    std::optional<std::uint32_t> txQueueLength;
    std::string namePattern = "tdtun%d";
    // Packets cross the descriptor behind a virtio-net header: one write can hand the kernel a
    // run of TCP segments as one, and reads take its large TCP packets, cut up here into
    // segments. fd() is then for waiting only.
    bool offloadHeader = false;
};

// Where one packet of a batch lies in the batch buffer.
struct TunPacketSlice {
    std::size_t offset;
    std::size_t length;
};

// The link of a TUN interface and the addresses added to it, apart from its descriptor: enough
// to bring the link up and to ask whether the kernel takes packets for it, on any thread.
struct TunLink {
    unsigned index = 0;
    std::string name;
    std::vector<std::array<std::uint8_t, 16>> addresses;

    // Brings the link up and returns at once.
    [[nodiscard]] std::optional<Error> setUp() const;
    // Whether the kernel now takes packets for every address that arrive on the link as its own:
    // asks it, never waits.
    bool takesPackets() const;
    // The error of an address the kernel did not take packets for within bound of the link
    // coming up.
    Error notTakingPacketsError(std::chrono::milliseconds bound) const;
};

// A layer-3 TUN interface over /dev/net/tun (no packet information header), non-blocking.
// The interface goes with the descriptor: closing it removes the interface.
class TunDevice {
public:
    // Needs CAP_NET_ADMIN. Fails with the POSIX error of the step that failed, or with the
    // netlink error text as description.
    static Result<std::unique_ptr<TunDevice>> create(const TunConfiguration& configuration);
    // The same in steps: an interface that is down with no address, then each setting on its
    // own, then bringUp().
    static Result<std::unique_ptr<TunDevice>> open(const std::string& namePattern, bool offloadHeader);
    [[nodiscard]] std::optional<Error> addAddress(const std::array<std::uint8_t, 16>& address, unsigned prefixLength);
    [[nodiscard]] std::optional<Error> setMTU(std::uint32_t mtu);
    [[nodiscard]] std::optional<Error> setTxQueueLength(std::uint32_t length);
    // Brings the link up, once every setting is made: the kernel drops what is queued on a link
    // whose queue length changes while it is up. Returns once the kernel takes packets for every
    // address added; fails (ETIMEDOUT) when it does not within the bound.
    [[nodiscard]] std::optional<Error> bringUp(std::chrono::milliseconds bound = std::chrono::seconds(5));
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    unsigned index() const { return index_; }
    TunLink link() const { return {index_, name_, addresses_}; }
    int fd() const { return fd_; }

    // Reads waiting packets back to back into buffer (resized to what was read) until none is
    // waiting, maxPackets were read, or the next might not fit. Empty when nothing waits. After a
    // batch that found at most one packet, the next ends after its first packet (not drained).
    [[nodiscard]] Result<std::vector<TunPacketSlice>> readBatch(Bytes& buffer, std::size_t capacity, std::size_t maxPackets);
    // Whether the last readBatch ended because nothing more was waiting.
    bool readDrained() const { return readDrained_; }
    // One packet into the interface.
    [[nodiscard]] std::optional<Error> write(ByteView packet);
    // Packets into the interface in order; with the offload header, runs of segments of one TCP
    // flow go as one write. Stops at the first failure.
    [[nodiscard]] std::optional<Error> writeBatch(std::span<const ByteView> packets);

    // Closes the descriptor (the interface goes); a second call does nothing.
    void close();
    // Closes device soon, on a queue of its own: removing an interface waits for the kernel,
    // seconds on a busy machine, which no caller's queue should wait through.
    static void closeSoon(std::unique_ptr<TunDevice> device);

private:
    TunDevice(int fd, std::string name, unsigned index, std::uint32_t mtu, bool offloadHeader)
        : fd_(fd), name_(std::move(name)), index_(index), mtu_(mtu), offloadHeader_(offloadHeader) {}
    [[nodiscard]] std::optional<Error> changeLink(const std::function<void(rtnl_link*)>& set);
    [[nodiscard]] std::optional<Error> writeCoalesced(std::span<const ByteView> run);
    // Moves a packet read spread out back together.
    void gatherSpread(std::uint8_t* at, std::size_t length) const;
    // Segments this small would need more chunks than one read takes.
    static constexpr std::size_t kMinSpreadSegment = 1024;
    static constexpr std::size_t kMaxSpreadHeader = 100;
    static constexpr std::size_t kMaxSpreadChunks = 72;
    int fd_;
    std::string name_;
    unsigned index_;
    std::uint32_t mtu_;
    const bool offloadHeader_;
    // Those added, for bringUp() to wait for.
    std::vector<std::array<std::uint8_t, 16>> addresses_;
    // Cleared when the kernel refuses a coalesced write: the rest go one by one.
    bool coalesce_ = true;
    bool readDrained_ = false;
    // A lone packet is most likely followed by none: it goes on at once, and the read that finds
    // the device empty comes after it is sent rather than before.
    bool expectAlone_ = false;
    // The header and segment size of the last large TCP packet read: the next read leaves room
    // for headers between segments of that size. 0 until one came.
    std::size_t spreadHeader_ = 0;
    std::size_t spreadSegment_ = 0;
};

// The prefix length of a contiguous netmask; absent when its ones are not contiguous.
std::optional<unsigned> prefixLengthOfNetmask(const std::array<std::uint8_t, 16>& netmask);

}  // namespace tandrel
