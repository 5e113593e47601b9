/*
 * Imitates a radio with Unix datagram sockets: each station binds one in a shared folder, and a
 * broadcast goes to the other sockets listed there. open binds the socket and arms a readiness
 * source that runs receiveAll on the queue, which answers scans with the current advert and hands
 * other datagrams to the handler. The advert, handler, source and descriptor are shared between
 * these steps, so broadcast, setAdvert, withdrawAdvert, receiveAll and close must run on the
 * queue.
 */
#include "platform/ble/BLEMediumStation.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Data.hpp"
#include "platform/crypto/Random.hpp"

namespace tandrel {

namespace {

constexpr const char* kSuffix = ".sock";

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Leaves room for a closing zero byte from the memset; sun_path has 108 bytes on Linux, so 107
    // is the longest path.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

Result<std::shared_ptr<BLEMediumStation>> BLEMediumStation::open(const std::filesystem::path& directory, QueuePtr queue,
                                                                 ReceiveHandler handler) {
    static std::atomic<unsigned> counter{0};
    // bind fails on a path that exists, so the random part helps a reused process id avoid a
    // socket file left behind.
    const std::string path = (directory / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                           hexEncodedString(randomBytes(4)) + kSuffix))
                                 .string();
    sockaddr_un address{};
    if (!fillAddress(path, address)) return posixError(ENAMETOOLONG);
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return posixError(errno);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return posixError(errno);
    auto station = std::make_shared<BLEMediumStation>(Private(), directory, path, std::move(fd), queue, std::move(handler));
    // The station holds the source, so a strong reference in the source's callback would make a
    // cycle that keeps both alive.
    std::weak_ptr<BLEMediumStation> weak = station;
    auto source = ReadinessSource::create(
        station->fd_.get(), ReadinessSource::Direction::read, queue,
        [weak](std::uint64_t) {
            if (auto self = weak.lock()) self->receiveAll();
        },
        [] {});
    // Returning here destroys the station, whose destructor removes the socket file.
    if (!source) return source.error();
    station->source_ = source.value();
    // Datagrams that arrive before the source is armed wait in the socket.
    queue->async([source = source.value()] { source->arm(); });
    return station;
}

BLEMediumStation::BLEMediumStation(Private, std::filesystem::path directory, std::string path, UniqueFd fd, QueuePtr queue,
                                   ReceiveHandler handler)
    : directory_(std::move(directory)), path_(std::move(path)), fd_(std::move(fd)), queue_(std::move(queue)),
      handler_(std::move(handler)) {}

BLEMediumStation::~BLEMediumStation() {
    // The last reference may go away off the queue, so the cancel is posted; the lambda's copy
    // keeps the source alive until it runs.
    if (source_) queue_->async([source = source_] { source->cancel(); });
    if (fd_) ::unlink(path_.c_str());
}

// Also ends a receiveAll loop it is called from, since that tests fd_ on each turn. A second call
// has no further effect.
void BLEMediumStation::close() {
    queue_->assertOnQueueHierarchy();
    handler_ = nullptr;
    advert_.reset();
    if (source_) source_->cancel();
    source_.reset();
    if (fd_) ::unlink(path_.c_str());
    fd_.reset();
}

void BLEMediumStation::sendTo(const std::string& path, const Bytes& bytes) {
    sockaddr_un address{};
    if (!fd_ || !fillAddress(path, address)) return;
    // A station that is gone or busy misses the datagram, as a radio out of range would.
    (void)::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void BLEMediumStation::broadcast(const BLEMediumDatagram& datagram) {
    queue_->assertOnQueueHierarchy();
    const Bytes bytes = datagram.encode();
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const auto peer = it->path().string();
        if (peer != path_ && it->path().extension() == kSuffix) sendTo(peer, bytes);
    }
}

void BLEMediumStation::setAdvert(BLEMediumDatagram advert) {
    queue_->assertOnQueueHierarchy();
    advert_ = std::move(advert);
    broadcast(*advert_);
}

void BLEMediumStation::withdrawAdvert(BLEMediumDatagram lost) {
    queue_->assertOnQueueHierarchy();
    // A second withdrawal therefore sends nothing.
    if (!advert_) return;
    advert_.reset();
    broadcast(lost);
}

void BLEMediumStation::receiveAll() {
    queue_->assertOnQueueHierarchy();
    // One byte over the limit: recvfrom cuts a longer datagram to 1025 bytes, which decode refuses
    // as too long instead of reading a shortened one.
    std::uint8_t buffer[BLEMediumDatagram::kMaxSize + 1];
    while (fd_) {
        sockaddr_un from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Covers EAGAIN, the normal end once the socket is empty.
        if (n < 0) return;
        auto datagram = BLEMediumDatagram::decode(ByteView(buffer, static_cast<std::size_t>(n)));
        if (!datagram) continue;
        std::string sender;
        // A sender that has not bound its socket has no path; sender then stays empty and a scan
        // from it gets no reply.
        if (fromLength > offsetof(sockaddr_un, sun_path))
            sender.assign(from.sun_path, ::strnlen(from.sun_path, fromLength - offsetof(sockaddr_un, sun_path)));
        if (datagram.value().kind == BLEMediumDatagram::Kind::scan) {
            if (advert_ && !sender.empty()) sendTo(sender, advert_->encode());
            continue;
        }
        // The handler may close the station.
        if (auto handler = handler_) handler(datagram.value(), sender);
    }
}

}  // namespace tandrel
