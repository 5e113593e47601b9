#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/netif/TunDevice.hpp"

namespace tandrel {

class PacketChannel;

// One frame of a packet channel: a fixed slice of the channel's frame memory. length is what it
// carries (input) or what is to be sent (output).
struct PacketFrame {
    std::size_t offset = 0;  // into PacketChannel::frameMemory()
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
};

// A custom protocol that consumes a channel's frames: a named definition registered once per
// process, and instances of it that a channel's protocol handler notifies.
struct PacketProtocolIdentifier {
    char name[32] = {};
    std::uint32_t level = 0;
    std::uint32_t mapping = 0;
};
struct PacketProtocolInstance;
struct PacketProtocolCallbacks {
    void (*inputAvailable)(PacketProtocolInstance*) = nullptr;
    void (*outputAvailable)(PacketProtocolInstance*) = nullptr;
};
struct PacketProtocolInstance {
    PacketProtocolIdentifier identifier;
    PacketProtocolCallbacks callbacks;
    // The object behind the instance, held by it until the owner lets go.
    std::shared_ptr<void> handle;
    // The channel that took the instance as its input handler; set when attached.
    std::weak_ptr<PacketChannel> outputHandler;
};
using PacketProtocolFactory = std::function<std::unique_ptr<PacketProtocolInstance>(const PacketProtocolIdentifier&)>;
// Registers how instances of the identifier are made; a later registration of the same name replaces it.
void registerPacketProtocol(const PacketProtocolIdentifier& identifier, PacketProtocolFactory factory);
// An instance of a registered identifier, or null when none is registered under that name.
std::unique_ptr<PacketProtocolInstance> createPacketProtocolInstance(const PacketProtocolIdentifier& identifier);

// A kernel TUN interface whose packets move as frames from two fixed pools, one per direction,
// on one process-wide serial context of the networking layer. Input frames are filled from
// the interface as long as the input pool has free frames (so the kernel's queue holds the rest
// while a consumer keeps frames); output frames are written to the interface on the context
// after they are submitted, and come back to the pool then. Each frame begins with a 4-byte
// protocol family. The channel notifies its one attached protocol instance, on the context,
// when input arrived and when output frames came free after a request found too few.
class PacketChannel : public std::enable_shared_from_this<PacketChannel> {
public:
    static constexpr std::size_t framesPerDirection = 512;

    // The networking layer's implicit context.
    static const QueuePtr& context();
    // At once when already on the context, else queued to it.
    static void runOnContext(SerialQueue::Work work);

    // Creates the interface; frameSize bounds one frame, prefix included.
    static Result<std::shared_ptr<PacketChannel>> create(const TunConfiguration& configuration, std::uint32_t frameSize);
    // Over an interface already set up; the channel takes it over when it is made, and leaves it
    // to the caller otherwise.
    static Result<std::shared_ptr<PacketChannel>> create(std::unique_ptr<TunDevice>&& device, std::uint32_t frameSize);
    ~PacketChannel();
    PacketChannel(const PacketChannel&) = delete;
    PacketChannel& operator=(const PacketChannel&) = delete;

    const std::string& name() const { return name_; }
    // Read packets may keep views of it past the channel's life.
    std::shared_ptr<const Bytes> frameMemory() const { return memory_; }
    std::uint8_t* frameBytes(const PacketFrame& frame) { return memory_->data() + frame.offset; }

    // The protocol handler's add-input-handler: notifications go to instance from now on.
    // Any thread; the instance must outlive its attachment (detach before it goes).
    void attachInputHandler(PacketProtocolInstance* instance);
    void detachInputHandler(PacketProtocolInstance* instance);

    // On the context. The input frames waiting, oldest first, at most maximumFrames.
    std::vector<PacketFrame> takeInputFrames(std::size_t maximumFrames);
    // On the context. Returns input frames to the pool.
    void finalizeInputFrames(const std::vector<PacketFrame>& frames);
    // On the context. Up to count free output frames, lengths 0.
    std::vector<PacketFrame> takeOutputFrames(std::size_t count);
    // On the context. Sends the frames (those of length 0 or below the prefix just return).
    void finalizeOutputFrames(std::vector<PacketFrame> frames);

    // Removes the interface, soon after the call and off the context; frames still held stay
    // valid memory until the channel goes.
    void close();
    // On the context. Why the interface can no longer be read; input was signalled when it came.
    const std::optional<Error>& readError() const { return readError_; }

private:
    PacketChannel(std::unique_ptr<TunDevice> device, std::uint32_t frameSize);
    void readInterface();
    void waitReadable();
    void writeSubmitted();
    void notify(bool input);

    const std::string name_;
    const std::shared_ptr<Bytes> memory_;
    // On the context.
    std::unique_ptr<TunDevice> device_;
    std::optional<asio::posix::stream_descriptor> readable_;
    bool waiting_ = false;
    std::vector<PacketFrame> freeInput_, freeOutput_;
    std::deque<PacketFrame> input_;
    std::vector<PacketFrame> submitted_;
    bool writePosted_ = false;
    bool outputWanted_ = false;
    std::optional<Error> readError_;
    // Any thread.
    std::mutex lock_;
    PacketProtocolInstance* attached_ = nullptr;
};

}  // namespace tandrel
