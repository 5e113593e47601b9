/*
 * Moves packets between a TUN interface and a consumer through fixed frames that circulate between
 * pools and queues. On input, a frame goes from freeInput_ through a read into input_, leaves with
 * takeInputFrames and returns with finalizeInputFrames. On output, a frame leaves freeOutput_,
 * comes back filled into submitted_, is written by writeSubmitted and rejoins its pool. These
 * containers have no lock and belong to the one serial context, while lock_ guards the attached
 * instance. Work posted to the context holds weak pointers, so it does not keep a channel alive.
 */
#include "platform/netif/PacketChannel.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& channelLog() {
    static const Logger l(kLogSubsystem, "packetchannel");
    return l;
}

constexpr std::uint32_t kPrefix = 4;

std::mutex registryLock;
std::map<std::string, PacketProtocolFactory>& registry() {
    static NoDestructor<std::map<std::string, PacketProtocolFactory>> r;
    return *r;
}

// A name may fill all 32 bytes without a terminator, so the scan is bounded by the array. level
// and mapping play no part in the key.
std::string nameOf(const PacketProtocolIdentifier& identifier) {
    return std::string(identifier.name, strnlen(identifier.name, sizeof identifier.name));
}

}  // namespace

void registerPacketProtocol(const PacketProtocolIdentifier& identifier, PacketProtocolFactory factory) {
    std::lock_guard<std::mutex> g(registryLock);
    registry()[nameOf(identifier)] = std::move(factory);
}

std::unique_ptr<PacketProtocolInstance> createPacketProtocolInstance(const PacketProtocolIdentifier& identifier) {
    PacketProtocolFactory factory;
    {
        std::lock_guard<std::mutex> g(registryLock);
        auto it = registry().find(nameOf(identifier));
        if (it == registry().end()) return nullptr;
        // Copied under the lock but called after its release, so a factory may itself register or
        // create protocols without deadlock.
        factory = it->second;
    }
    return factory(identifier);
}

const QueuePtr& PacketChannel::context() {
    static const NoDestructor<QueuePtr> queue(SerialQueue::create("com.tandrel.packetchannel.context"));
    return *queue;
}

void PacketChannel::runOnContext(SerialQueue::Work work) {
    if (context()->isCurrent()) work();
    else context()->async(std::move(work));
}

Result<std::shared_ptr<PacketChannel>> PacketChannel::create(const TunConfiguration& configuration, std::uint32_t frameSize) {
    // Checked before the device is made, so a bad size leaves no interface behind. A frame must
    // hold at least one byte beyond the prefix.
    if (frameSize <= kPrefix) return posixError(EINVAL);
    auto device = TunDevice::create(configuration);
    if (!device.ok()) return device.error();
    return create(std::move(device).value(), frameSize);
}

Result<std::shared_ptr<PacketChannel>> PacketChannel::create(std::unique_ptr<TunDevice>&& device, std::uint32_t frameSize) {
    if (frameSize <= kPrefix || !device || device->fd() < 0) return posixError(EINVAL);
    auto channel = std::shared_ptr<PacketChannel>(new PacketChannel(std::move(device), frameSize));
    // Reading starts here and not in the constructor, because arming the wait uses weak_from_this,
    // which works only once a shared_ptr owns the channel.
    runOnContext([weak = std::weak_ptr<PacketChannel>(channel)] {
        if (auto self = weak.lock()) self->readInterface();
    });
    return channel;
}

PacketChannel::PacketChannel(std::unique_ptr<TunDevice> device, std::uint32_t frameSize)
    : name_(device->name()),
      memory_(std::make_shared<Bytes>(std::size_t(frameSize) * framesPerDirection * 2)), device_(std::move(device)) {
    readable_.emplace(SerialQueue::ioContext(), device_->fd());
    freeInput_.reserve(framesPerDirection);
    freeOutput_.reserve(framesPerDirection);
    // Input frames take the first half of the memory, output frames the second. With frameSize
    // 2048, input frame 1 lies at 2048 and output frame 0 at 512 * 2048 = 1048576.
    for (std::size_t i = 0; i < framesPerDirection; ++i) {
        freeInput_.push_back(PacketFrame{i * frameSize, frameSize, 0});
        freeOutput_.push_back(PacketFrame{(framesPerDirection + i) * frameSize, frameSize, 0});
    }
}

PacketChannel::~PacketChannel() { close(); }

// A second call does nothing: readable_ is empty and device_ null by then, and closeSoon ignores
// null.
void PacketChannel::close() {
    if (readable_) {
        asio::error_code ignored;
        readable_->cancel(ignored);
        // The descriptor is the device's, which closes it once.
        readable_->release();
        readable_.reset();
    }
    // Never on the context, through which every channel's packets go.
    TunDevice::closeSoon(std::move(device_));
}

void PacketChannel::attachInputHandler(PacketProtocolInstance* instance) {
    std::lock_guard<std::mutex> g(lock_);
    attached_ = instance;
    instance->outputHandler = weak_from_this();
}

void PacketChannel::detachInputHandler(PacketProtocolInstance* instance) {
    std::lock_guard<std::mutex> g(lock_);
    // An instance that has already been replaced does not detach its successor.
    if (attached_ == instance) attached_ = nullptr;
}

void PacketChannel::notify(bool input) {
    // Under the lock, so an instance cannot be detached and freed while it is told.
    std::lock_guard<std::mutex> g(lock_);
    if (!attached_) return;
    // The callback runs with lock_ held, and the mutex is not recursive, so it must not attach or
    // detach on this channel.
    auto callback = input ? attached_->callbacks.inputAvailable : attached_->callbacks.outputAvailable;
    if (callback) callback(attached_);
}

void PacketChannel::readInterface() {
    if (!readable_) return;
    bool arrived = false;
    while (!freeInput_.empty()) {
        // The frame stays in the pool until a read has filled it, so an interrupted, empty or
        // failed read has nothing to undo.
        PacketFrame frame = freeInput_.back();
        std::uint8_t* bytes = frameBytes(frame);
        ssize_t n = ::read(device_->fd(), bytes + kPrefix, frame.capacity - kPrefix);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitReadable();
            } else {
                channelLog().error("%{public}s: read failed: %{public}s", name_, std::strerror(errno));
                readError_ = posixError(errno);
                arrived = true;
            }
            break;
        }
        freeInput_.pop_back();
        const std::int32_t family = 30;
        std::memcpy(bytes, &family, kPrefix);
        // The length counts the prefix: a 1280-byte packet gives 1284.
        frame.length = kPrefix + static_cast<std::uint32_t>(n);
        input_.push_back(frame);
        arrived = true;
    }
    // With no free frame the kernel keeps the rest until frames come back.
    if (arrived) notify(true);
}

void PacketChannel::waitReadable() {
    if (waiting_ || !readable_) return;
    waiting_ = true;
    readable_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
        SerialQueue::CompletionScope scope;
        // The wait completes on the I/O context, but waiting_ and the pools belong to the serial
        // context, so the rest is queued there.
        context()->async([weak, ec] {
            auto self = weak.lock();
            if (!self) return;
            self->waiting_ = false;
            if (!ec) self->readInterface();
        });
    });
}

std::vector<PacketFrame> PacketChannel::takeInputFrames(std::size_t maximumFrames) {
    std::vector<PacketFrame> frames;
    std::size_t n = std::min(maximumFrames, input_.size());
    frames.assign(input_.begin(), input_.begin() + std::ptrdiff_t(n));
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(n));
    return frames;
}

void PacketChannel::finalizeInputFrames(const std::vector<PacketFrame>& frames) {
    bool wasEmpty = freeInput_.empty();
    for (auto f : frames) {
        f.length = 0;
        freeInput_.push_back(f);
    }
    // readInterface arms no wait when it stops for lack of frames, so returning frames to an empty
    // pool has to restart it.
    if (wasEmpty && !frames.empty()) readInterface();
}

std::vector<PacketFrame> PacketChannel::takeOutputFrames(std::size_t count) {
    std::size_t n = std::min(count, freeOutput_.size());
    // Asking for 8 frames with 3 free yields 3 and sets the flag, which makes writeSubmitted
    // signal once frames are back.
    if (n < count) outputWanted_ = true;
    std::vector<PacketFrame> frames(freeOutput_.end() - std::ptrdiff_t(n), freeOutput_.end());
    freeOutput_.resize(freeOutput_.size() - n);
    return frames;
}

void PacketChannel::finalizeOutputFrames(std::vector<PacketFrame> frames) {
    submitted_.insert(submitted_.end(), frames.begin(), frames.end());
    if (writePosted_) return;
    // Sent as a ring would: after the submitter has moved on, not inside its call.
    writePosted_ = true;
    context()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeSubmitted();
    });
}

void PacketChannel::writeSubmitted() {
    writePosted_ = false;
    for (auto& f : submitted_) {
        if (f.length > kPrefix && device_) {
            // A failed write drops its packet, and the frame returns to the pool all the same.
            // EBADF is what a closed device answers, so it is not logged.
            if (auto e = device_->write(ByteView(frameBytes(f) + kPrefix, f.length - kPrefix)); e && e->code() != EBADF)
                channelLog().error("%{public}s: write failed: %{public}s", name_, e->description());
        }
        f.length = 0;
        freeOutput_.push_back(f);
    }
    submitted_.clear();
    // Signalled after submitted_ is cleared, because the callback may take and submit frames again
    // within this call.
    if (outputWanted_) {
        outputWanted_ = false;
        notify(false);
    }
}

}  // namespace tandrel
