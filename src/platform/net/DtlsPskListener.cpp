#include "platform/net/DtlsPskListener.hpp"

#include <openssl/crypto.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/Logger.hpp"
#include "platform/net/FirstDatagram.hpp"

namespace tandrel {

namespace {

const Logger& dtlsListenLog() {
    static const Logger l(kLogSubsystem, "datagramconnection");
    return l;
}

}  // namespace

Result<std::shared_ptr<DtlsPskListener>> DtlsPskListener::create(const NetHostPort& local, Bytes psk, Bytes identity) {
    socklen_t length = 0;
    auto ss = NetEndpoint(local).socketAddress(&length);
    if (!ss) return posixError(EINVAL);
    const int opened = openUdpListeningSocket(*ss);
    if (opened < 0) {
        dtlsListenLog().error("Unable to listen for DTLS on %s: %{public}s", NetEndpoint(local).description(), std::strerror(-opened));
        return posixError(-opened);
    }
    UniqueFd fd(opened);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return posixError(errno);
    auto endpoint = NetEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&bound), boundLength);
    std::uint16_t port = endpoint && endpoint->hostPort() ? endpoint->hostPort()->port : 0;
    return std::shared_ptr<DtlsPskListener>(new DtlsPskListener(fd.release(), port, std::move(psk), std::move(identity)));
}

DtlsPskListener::DtlsPskListener(int fd, std::uint16_t port, Bytes psk, Bytes identity)
    : port_(port), psk_(std::move(psk)), identity_(std::move(identity)) {
    socket_.emplace(SerialQueue::ioContext(), fd);
}

DtlsPskListener::~DtlsPskListener() { OPENSSL_cleanse(psk_.data(), psk_.size()); }

void DtlsPskListener::start(QueuePtr queue, NewConnectionHandler handler) {
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->waitForPeer();
    });
}

void DtlsPskListener::cancel() {
    auto queue = queue_;
    auto doCancel = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->socket_) return;
        std::error_code ignored;
        self->socket_->close(ignored);
        self->socket_.reset();
        self->handler_ = nullptr;
    };
    if (!queue || queue->isCurrent()) doCancel();
    else queue->async(doCancel);
}

void DtlsPskListener::waitForPeer() {
    if (!socket_) return;
    socket_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), queue = queue_](const std::error_code& ec) {
        if (ec) return;
        queue->async([weak] {
            if (auto self = weak.lock()) self->readable();
        });
    });
}

void DtlsPskListener::readable() {
    if (!socket_) return;
    auto first = FirstDatagram::take(socket_->native_handle());
    // None yet, or one that cannot be answered (its address gone): the next is awaited.
    if (!first.ok() || first.value().data.empty()) return waitForPeer();
    std::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    auto handler = std::move(handler_);
    handler_ = nullptr;
    // The first datagram is the peer's hello, and the socket the connection's, for it alone.
    auto& taken = first.value();
    auto connection = DtlsPskDatagramConnection::adopt(std::move(taken.socket), taken.peer, std::move(taken.data), psk_, identity_);
    if (handler) handler(std::move(connection));
}

}  // namespace tandrel
