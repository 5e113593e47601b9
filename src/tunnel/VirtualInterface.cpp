/*
 * Creates a TUN device, gives it an address and MTU, brings its link up and moves tunnel packets
 * between it and the caller. Creation only configures the device. bringUp then polls the kernel on
 * a separate queue until the address is usable, and writes made before that are held and sent or
 * failed once the outcome is known. At most one read is armed at a time; it is answered with a
 * batch of packets or an error, or waits for the descriptor to become readable. The read, write
 * and link state has no lock and belongs to the interface's queue, so writePackets, which does not
 * hop there, must be called on it.
 */
#include "tunnel/VirtualInterface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

namespace {

const Logger& interfaceLog() {
    static const Logger l(kLogSubsystem, "virtualinterface");
    return l;
}

// Room for one batch: 0x80000 is 524288 bytes, which over 256 packets leaves 2048 bytes each on
// average.
constexpr std::size_t kBatchCapacity = 0x80000;
constexpr std::size_t kMaxBatchPackets = 256;
// How many read buffers are kept for reuse. More may be in use at once, but those are freed with
// their last packet.
constexpr std::size_t kPoolSize = 4;

Error interfaceError(const std::string& message) { return withDetail(TandrelError::tunnelError(), message); }

}  // namespace

// Each failure returns a file without a descriptor, on which write() and close() do nothing.
// Tracing that cannot start therefore does not stop the interface from being created.
PacketTraceFile PacketTraceFile::forInterface(const IPv6Address& address) {
    PacketTraceFile file;
    if (!Defaults::enableTunnelPacketTracing().wrappedValue()) return file;
    std::string caches;
    // An empty variable counts as unset. XDG_CACHE_HOME wins, and without it .cache under HOME is
    // used.
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) caches = x;
    else if (const char* h = std::getenv("HOME"); h && *h) caches = std::string(h) + "/.cache";
    if (caches.empty()) {
        interfaceLog().error("Failed to find caches directory to create packet tracing logger");
        return file;
    }
    // Colons become dashes in the file name: an address written as fd00::1 gives
    // fd00--1-tunnel.log. A later interface with the same address truncates the file and starts it
    // again.
    std::string name = address.text() + "-tunnel.log";
    for (auto& c : name)
        if (c == ':') c = '-';
    const std::string url = "file://" + caches + "/" + name;
    // Never through a link someone planted, and readable by the user only.
    UniqueFd fd(::open((caches + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        interfaceLog().error("Failed to create packet tracing logger at %s", url);
        return file;
    }
    interfaceLog().error("Successfully created packet tracing logger at %s", url);
    file.fd_ = std::move(fd);
    file.url_ = url;
    return file;
}

void PacketTraceFile::write(const TunnelPacket& packet) const {
    if (!fd_) return;
    // Absent when the packet was built with tracing off, as its transport header was then not
    // parsed.
    auto line = tunnelPacketTraceLine(packet);
    if (!line) return;
    *line += '\n';
    // The result is dropped on purpose: a trace line that cannot be written must not hold up the
    // packet.
    [[maybe_unused]] auto n = ::write(fd_.get(), line->data(), line->size());
}

void PacketTraceFile::close() {
    if (!fd_) return;
    // The descriptor is released before it is closed, so the UniqueFd cannot close that number a
    // second time. It also makes a second call of this method do nothing.
    const int code = ::close(fd_.release()) == 0 ? 0 : errno;
    if (code == 0) interfaceLog().info("%{public}s: IO cleanup complete", url_);
    else interfaceLog().error("%{public}s: IO cleanup error: %d, %s", url_, code, posixError(code).description());
}

// Closes the device but does not own it: the caller's unique_ptr still frees the object. The
// underlying error may be absent.
Error failTunnelInterfaceCreation(TunDevice& device, const std::string& message, const std::optional<Error>& underlying) {
    interfaceLog().error("Cleaning up virtual interface %{public}s due to throwing init", device.name());
    device.close();
    return withDetail(TandrelError::tunnelError(), message, underlying);
}

// Sets the address, then the MTU, then the queue length, and stops at the first refusal with the
// device closed. The link is left down: LinkCheck brings it up later.
Result<Transaction> configureTunnelInterface(TunDevice& device, const IPv6Address& address, const IPv6Address& netmask,
                                             std::uint16_t mtu, std::optional<std::uint32_t> maxPendingPackets,
                                             const std::optional<std::string>& physicalInterfaceName) {
    Transaction transaction("com.quorvel.tandrel.VirtualInterface." + device.name());
    // A TUN interface has no delegate: the routes decide which link carries the tunnel.
    if (!physicalInterfaceName)
        interfaceLog().log("Failed to set delegate interface on virtual interface as physicalInterfaceName is nil");
    else
        interfaceLog().log("Physical interface name is:%{public}s", *physicalInterfaceName);
    // A netmask that yields no prefix length is turned into EINVAL, so it shares the failure path
    // of an address the device refuses.
    auto prefix = prefixLengthOfNetmask(netmask.bytes);
    std::optional<Error> refused;
    if (!prefix) refused = posixError(EINVAL);
    else refused = device.addAddress(address.bytes, *prefix);
    if (refused)
        return failTunnelInterfaceCreation(
            device, "Count not add address '" + address.text() + "' with netmask '" + netmask.text() + "' to interface.",
            refused);
    // Rank and ad-hoc service registration have no counterpart here: the interface is never
    // chosen for other traffic (only its own prefix routes to it) and announces nothing.
    if (auto e = device.setMTU(mtu)) return failTunnelInterfaceCreation(device, "Failed to set MTU on virtual interface.", e);
    // Without a value the device keeps the queue length it has.
    if (maxPendingPackets)
        if (auto e = device.setTxQueueLength(*maxPendingPackets))
            return failTunnelInterfaceCreation(device, "Failed to set max pending packets on virtual interface.", e);
    return transaction;
}

namespace {

// How long the address may take to become usable, and the longest pause between two checks.
constexpr std::chrono::milliseconds kTakingPacketsBound(5000);
constexpr std::chrono::milliseconds kTakingPacketsRecheck(20);

// A queue of its own, shared by the link checks, so bringing up a link does not occupy the
// tunnel's queue. It is not destroyed at exit, when work might still refer to it.
const QueuePtr& linkQueue() {
    static const NoDestructor<QueuePtr> queue(SerialQueue::create("com.tandrel.tunnel.link"));
    return *queue;
}

// Asks the kernel again and again, sooner at first, as it usually takes the address within a
// millisecond or two of the link coming up. On the link queue.
struct LinkCheck : std::enable_shared_from_this<LinkCheck> {
    // Where the outcome is delivered; the checks themselves run on the link queue.
    QueuePtr queue;
    TunLink link;
    // Tells whether the interface still exists without keeping it alive. Once it is gone the check
    // stops and ready is not called.
    std::weak_ptr<const void> owner;
    std::function<void(std::optional<Error>)> ready;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds delay{1};

    void finish(std::optional<Error> error) {
        // Moves ready out, so this may run only once per check. Each caller returns right after
        // it.
        queue->async([ready = std::move(ready), error = std::move(error)] { ready(error); });
    }
    void start() {
        if (owner.expired()) return;
        if (auto e = link.setUp()) {
            interfaceLog().error("Failed to bring up virtual interface %{public}s: %{public}s", link.name, e->description());
            return finish(withDetail(TandrelError::tunnelError(), "Failed to bring up virtual interface.", e));
        }
        // The time allowed starts once the link has been set up, so a slow setUp() does not use it
        // up.
        deadline = std::chrono::steady_clock::now() + kTakingPacketsBound;
        check();
    }
    void check() {
        if (owner.expired()) return;
        // Asked before the deadline is looked at, so an address that became usable during the last
        // pause still counts as success.
        if (link.takesPackets()) return finish(std::nullopt);
        if (std::chrono::steady_clock::now() >= deadline) {
            auto e = link.notTakingPacketsError(kTakingPacketsBound);
            interfaceLog().error("Failed to bring up virtual interface %{public}s: %{public}s", link.name, e.description());
            return finish(
                withDetail(TandrelError::tunnelError(), "Failed to bring up virtual interface: its address did not become usable.", e));
        }
        // The timer holds the only reference to this object between checks, which keeps it alive
        // without an owner.
        linkQueue()->after(delay, [self = shared_from_this()] { self->check(); });
        // Doubles up to the limit: the pauses are 1, 2, 4, 8 and 16 ms, then 20 ms each, as 32 is
        // cut to 20.
        delay = std::min(delay * 2, kTakingPacketsRecheck);
    }
};

}  // namespace

// Takes two handlers: readyHandler is the user's and is kept here, while done is the owner's and
// gets the outcome on the given queue. The owner must then call settle() to record it and get
// readyHandler back. The phase never returns to down, so a link can be brought up only once, even
// after a failure.
void TunnelInterfaceLink::bringUp(const QueuePtr& queue, TunLink link, std::weak_ptr<const void> owner,
                                  TunnelInterface::WriteCompletion readyHandler, std::function<void(std::optional<Error>)> done) {
    if (phase != Phase::down) TANDREL_BUG(interfaceLog(), "Virtual interface " + link.name + " brought up twice");
    phase = Phase::comingUp;
    ready = std::move(readyHandler);
    auto check = std::make_shared<LinkCheck>();
    check->queue = queue;
    check->link = std::move(link);
    check->owner = std::move(owner);
    check->ready = std::move(done);
    linkQueue()->async([check] { check->start(); });
}

// Hands the ready handler back instead of calling it, so that linkReady can deal with the held
// writes first. A failed phase and a set error go together.
TunnelInterface::WriteCompletion TunnelInterfaceLink::settle(std::optional<Error> outcome) {
    phase = outcome ? Phase::failed : Phase::up;
    error = std::move(outcome);
    return std::exchange(ready, nullptr);
}

std::uint16_t VirtualInterface::defaultMTU() {
    return static_cast<std::uint16_t>(Defaults::effectiveTunnelMTU(false));
}

std::uint32_t VirtualInterface::maxSupportedPendingPackets() {
    return static_cast<std::uint32_t>(Defaults::effectiveTunnelMaxPendingPackets());
}

TunnelInterfaceType VirtualInterface::type() { return TunnelInterfaceType::of<VirtualInterface>(); }

Result<std::shared_ptr<VirtualInterface>> VirtualInterface::create(QueuePtr queue, const IPv6Address& address,
                                                                   const IPv6Address& netmask, std::optional<std::uint16_t> mtu,
                                                                   std::optional<std::uint32_t> maxPendingPackets,
                                                                   const std::optional<std::string>& physicalInterfaceName) {
    // Opened before the device exists, so a failure below simply drops it.
    auto trace = PacketTraceFile::forInterface(address);

    auto device = TunDevice::open(TunConfiguration().namePattern, true);
    if (!device.ok()) return withDetail(TandrelError::tunnelError(), "Could not create virtual interface.", device.error());
    auto configured = configureTunnelInterface(*device.value(), address, netmask, mtu ? *mtu : defaultMTU(),
                                               maxPendingPackets, physicalInterfaceName);
    // configureTunnelInterface has already closed the device by now.
    if (!configured.ok()) return configured.error();
    // Has to be held by a shared_ptr from the start, as readPackets, bringUp and waitReadable call
    // shared_from_this(), which throws without one.
    return std::shared_ptr<VirtualInterface>(new VirtualInterface(std::move(queue), address, std::move(device).value(),
                                                                  std::move(configured).value(), std::move(trace)));
}

// Members are initialized in the order the class declares them. The name must be copied before
// device is moved from, and queue_ must be set before the poller is made from it. The copied name
// still serves the log after the device is gone.
VirtualInterface::VirtualInterface(QueuePtr queue, IPv6Address address, std::unique_ptr<TunDevice> device,
                                   Transaction transaction, PacketTraceFile trace)
    : interfaceName_(device->name()), address_(std::move(address)), queue_(std::move(queue)), device_(std::move(device)),
      poller_(InlinePoller::forQueue(queue_)), transaction_(std::move(transaction)), trace_(std::move(trace)) {
    // Waits then cost no system call; without it each wait re-arms the descriptor. Writes never
    // wait, and a TUN device is always writable.
    poller_->watchEdges(device_->fd(), false);
}

// An earlier failure may already have invalidated the interface; calling invalidate() again does
// no harm.
VirtualInterface::~VirtualInterface() {
    interfaceLog().log("Invalidating virtual interface ref for interface %{public}s", interfaceName_);
    invalidate();
    trace_.close();
}

void VirtualInterface::invalidate() {
    if (device_ && device_->fd() >= 0) {
        // The poller must let go of the descriptor before it is closed, as the system may give the
        // same number to another file. The move then leaves device_ null, which makes a second
        // call do nothing.
        poller_->forget(device_->fd());
        // The tunnel's queue goes on meanwhile: its connection's end, the next tunnel.
        TunDevice::closeSoon(std::move(device_));
    }
}

// Arms a single read. The completion is kept until there are packets or an error, and it must have
// been called before the next read is armed.
void VirtualInterface::readPackets(std::function<void(ReadPacketGroup)> completion) {
    // Nothing to read before the next wake: only a wait follows, so no pass through the queue.
    if (drained_ && !readCompletion_ && queue_->isCurrent()) {
        readCompletion_ = std::move(completion);
        return waitReadable();
    }
    // From another thread, or when there may be packets to read, the work goes through the queue.
    // The block holds the interface alive until it has run.
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->readCompletion_) TANDREL_BUG(interfaceLog(), "VirtualInterface: a read is already armed");
        self->readCompletion_ = std::move(completion);
        self->readNow();
    });
}

void VirtualInterface::bringUp(WriteCompletion ready) {
    // Behind a first read armed from the queue, which goes through the queue itself.
    queue_->async([self = shared_from_this(), ready = std::move(ready)]() mutable {
        std::weak_ptr<VirtualInterface> weak = self;
        // The link check gets only weak references, so waiting for the address does not delay the
        // destruction of the interface.
        self->link_.bringUp(self->queue_, self->device_->link(), weak, std::move(ready), [weak](std::optional<Error> e) {
            if (auto me = weak.lock()) me->linkReady(std::move(e));
        });
    });
}

// Settles the link first, so that the calls below already see the final phase. On failure the
// device is closed, then the armed read and the held writes get the error. On success the held
// writes go out in the order they came. The ready handler is called last, after both.
void VirtualInterface::linkReady(std::optional<Error> error) {
    // Taken out of the member first, so a completion that calls back into the interface cannot
    // change the list being walked.
    auto held = std::exchange(heldWrites_, {});
    auto ready = link_.settle(std::move(error));
    if (link_.error) {
        invalidate();
        // link_.error is set by now, so readNow answers the waiting read with it and does not
        // touch the device.
        if (readCompletion_) readNow();
    }
    for (const auto& [packets, completion] : held) {
        if (link_.error) completion(link_.error);
        else write(packets, completion);
    }
    ready(link_.error);
}

// Runs on the queue with a completion armed. It either answers that completion or leaves it armed
// and waits for the device.
void VirtualInterface::readNow() {
    if (link_.error) {
        ReadPacketGroup failed;
        // The group carries a finalize that does nothing, so the receiver can call it on an error
        // as well.
        failed.finalize = [] {};
        failed.error = link_.error;
        return std::exchange(readCompletion_, nullptr)(std::move(failed));
    }
    // After an invalidation without a link error there is nothing to read from, and the armed read
    // stays unanswered.
    if (!device_ || device_->fd() < 0) return;
    if (drained_) return waitReadable();
    std::shared_ptr<Bytes> buffer;
    // A count of one means only the pool holds the buffer, so no packet cut from it is left and it
    // can be overwritten. If all are in use, a new buffer is made and joins the pool while there
    // are fewer than four.
    for (auto& b : pool_)
        if (b.use_count() == 1) buffer = b;
    if (!buffer) {
        buffer = std::make_shared<Bytes>();
        if (pool_.size() < kPoolSize) pool_.push_back(buffer);
    }
    auto slices = device_->readBatch(*buffer, kBatchCapacity, kMaxBatchPackets);
    if (!slices.ok()) {
        interfaceLog().error("VirtualInterface: read from %{public}s failed: %{public}s", interfaceName_,
                       slices.error().description());
        ReadPacketGroup failed;
        failed.finalize = [] {};
        failed.error = withDetail(TandrelError::tunnelError(),
                                  "Reading packets from tunnel virtual interface " + interfaceName_ + " failed.", slices.error());
        // Cleared before the call, so the completion may arm the next read itself. Reading does
        // not go on by itself after a failure.
        return std::exchange(readCompletion_, nullptr)(std::move(failed));
    }
    // Remembered for the next read: once the device is empty, that read waits at once and saves a
    // system call. It is set before the empty case below, which keeps the completion armed.
    drained_ = device_->readDrained();
    if (slices.value().empty()) return waitReadable();
    ReadPacketGroup group;
    group.packets.reserve(slices.value().size());
    std::shared_ptr<const Bytes> shared = buffer;
    for (const auto& s : slices.value()) {
        try {
            // Each packet shares the buffer, and that is what keeps it out of the pool's reach. A
            // bad packet is skipped, so the group may end up empty and is still delivered.
            group.packets.emplace_back(shared, s.offset, s.length);
        } catch (const Error& e) {
            interfaceLog().error("Discarding packet data as it is not a valid IPv6 packet: %{public}@", e.description());
        }
    }
    if (trace_)
        for (const auto& p : group.packets) trace_.write(p);
    group.finalize = [] {};
    auto completion = std::move(readCompletion_);
    // A moved-from std::function has no defined content, so it is emptied by hand. The completion
    // may call readPackets, which takes a set readCompletion_ for a read already armed.
    readCompletion_ = nullptr;
    completion(std::move(group));
}

// Keeps at most one wait with the poller. A wait can outlast the read that asked for it, as when a
// write picks up the packets first.
void VirtualInterface::waitReadable() {
    if (waiting_) return;
    waiting_ = true;
    std::weak_ptr<VirtualInterface> weak = shared_from_this();
    bool watched = poller_->waitReadable(device_->fd(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->waiting_ = false;
        // Cleared even when no read is armed, so the next readPackets goes to the device and does
        // not wait for a wake that has already come.
        self->drained_ = false;
        if (self->readCompletion_) self->readNow();
    });
    if (!watched) {
        // Reset so that a later read can try to wait again.
        waiting_ = false;
        interfaceLog().error("VirtualInterface: cannot wait for packets on %{public}s", interfaceName_);
    }
}

void VirtualInterface::writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) {
    if (link_.error) return completion(link_.error);
    if (link_.phase != TunnelInterfaceLink::Phase::up) {
        // The packets are copied, but the copies share their buffers, so no packet bytes are
        // duplicated. linkReady empties this list.
        heldWrites_.emplace_back(packets, std::move(completion));
        return;
    }
    write(packets, completion);
}

void VirtualInterface::write(const std::vector<TunnelPacket>& packets, const WriteCompletion& completion) {
    // Traced before the write, so packets of a failed write are in the trace too.
    if (trace_)
        for (const auto& p : packets) trace_.write(p);
    // The list is a member so that its memory is reused from one write to the next. Its views are
    // good only during this call, while the caller's packets are alive.
    views_.clear();
    for (const auto& p : packets) views_.push_back(p.packetData());
    // The cause goes to the log only; the completion gets a general error.
    if (auto e = device_->writeBatch(views_)) {
        interfaceLog().error("VirtualInterface: write to %{public}s failed: %{public}s", interfaceName_, e->description());
        return completion(interfaceError("Writing packets to tunnel virtual interface " + interfaceName_ +
                                         " failed for an unknown reason"));
    }
    // The kernel often answers a write at once (an echo reply, an acknowledgement): a read that
    // waits takes the answer now, ahead of the work that follows the write.
    if (readCompletion_ && drained_) {
        // With drained_ still set, readNow would only wait. If no answer has come yet, it sets the
        // flag again and the wait already pending stays in place. When there is one, the read's
        // completion runs before the write's.
        drained_ = false;
        readNow();
    }
    completion(std::nullopt);
}

}  // namespace tandrel
