/*
 * Keeps a line-based message link to one device over TCP and answers pings through it. An attempt
 * runs connect, connectDone and read; the device's hello then marks it reached, and failures end
 * in lost, which fails the pending pings and either ends a first start or schedules another
 * connect. Socket completions hop to queue_ before they touch members, so the state needs no lock.
 * Each connect and each lost raises generation_, and a completion carrying an older number is
 * dropped. Callbacks can close the device, so closed_ is checked again after them.
 */
#include "ClientDevice.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "platform/ConnectionLimits.hpp"
#include "platform/log/Logger.hpp"
#include "platform/pairing/Uuid.hpp"

namespace tandrel::halcyd {

namespace {

const Logger& clientDeviceLog() {
    static const Logger l(kLogSubsystem, "halcyd");
    return l;
}

}  // namespace

std::shared_ptr<ClientDevice> ClientDevice::create(std::string name, Target target, ClientDeviceTimeouts timeouts,
                                                   QueuePtr queue, bool ofRoot) {
    return std::shared_ptr<ClientDevice>(
        new ClientDevice(std::move(name), std::move(target), timeouts, std::move(queue), ofRoot));
}

ClientDevice::ClientDevice(std::string name, Target target, ClientDeviceTimeouts timeouts, QueuePtr queue, bool ofRoot)
    : name_(std::move(name)), uuid_(randomUuidText()), target_(std::move(target)), timeouts_(timeouts),
      queue_(std::move(queue)), ofRoot_(ofRoot) {}

void ClientDevice::start(std::function<void(Result<void>)> done) {
    startDone_ = std::move(done);
    connect();
}

void ClientDevice::connect() {
    if (closed_) return;
    // The reader, the queued messages and the flags belong to one socket: half a line or an
    // unfinished write from the last connection must not run into this one.
    ++generation_;
    reader_ = ServicePortLineReader();
    outgoing_.clear();
    writing_ = false;
    helloReceived_ = false;
    socket_.emplace(SerialQueue::ioContext());
    std::error_code ec;
    socket_->open(asio::ip::tcp::v6(), ec);
    // A reconnection, too, leaves root's descriptors alone: it is tried again later.
    if (!ec && !ofRoot_ && isInRootReserve(socket_->native_handle())) ec = std::make_error_code(std::errc::too_many_files_open);
    // Only through the tunnel's interface, whatever the routing table says.
    if (!ec && ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, target_.interfaceName.c_str(),
                            static_cast<socklen_t>(target_.interfaceName.size())) != 0)
        ec = std::error_code(errno, std::system_category());
    auto address = target_.address;
    // A link-local address such as fe80::1 can exist on several interfaces at once, so connecting
    // to it needs the interface index as its scope.
    if (address.is_link_local()) address.scope_id(target_.interfaceIndex);
    const auto generation = generation_;
    // One deadline spans connecting and the hello, so a device that accepts the connection but
    // stays silent is given up too.
    deadline_ = queue_->after(timeouts_.connect, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && !self->helloReceived_) self->lost("timed out");
    });
    if (ec) {
        // Posted even though the error is already known, so that done does not run inside start().
        queue_->async([self = shared_from_this(), ec, generation] {
            if (self->generation_ == generation) self->connectDone(ec);
        });
        return;
    }
    socket_->async_connect(asio::ip::tcp::endpoint(address, target_.port),
                           [weak = weak_from_this(), queue = queue_, generation](std::error_code ec) {
                               queue->async([weak, ec, generation] {
                                   auto self = weak.lock();
                                   if (self && self->generation_ == generation) self->connectDone(ec);
                               });
                           });
}

void ClientDevice::connectDone(std::error_code ec) {
    if (closed_) return;
    if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system)
        return lost("halcyd is short of descriptors: only root may add client devices now");
    if (ec) return lost(ec.message());
    // An open TCP connection is not yet a reached device: connected_ waits for the device's hello.
    send(ServicePortMessage{});
    read();
}

void ClientDevice::read() {
    const auto generation = generation_;
    // The handler shares the buffer, so it outlives a device destroyed while the read is pending.
    auto buffer = readBuffer_;
    socket_->async_read_some(asio::buffer(*buffer), [weak = weak_from_this(), queue = queue_, buffer, generation](
                                                        std::error_code ec, std::size_t n) {
        std::string bytes(buffer->data(), ec ? 0 : n);
        queue->async([weak, ec, bytes = std::move(bytes), generation] {
            auto self = weak.lock();
            if (!self || self->closed_ || self->generation_ != generation) return;
            if (ec) return self->lost(ec == asio::error::eof ? "closed by the device" : ec.message());
            self->received(bytes);
            // The next read starts only once these bytes are handled, which keeps one read in
            // flight and the lines in order.
            if (!self->closed_ && self->generation_ == generation) self->read();
        });
    });
}

void ClientDevice::received(std::string_view bytes) {
    reader_.append(bytes);
    const auto generation = generation_;
    while (auto line = reader_.next()) {
        auto message = ServicePortMessage::decode(*line);
        if (!message) return lost("malformed message from the device");
        handle(*message);
        // handle() may have lost the connection, or run a callback that closed the device; the
        // lines left belong to a dead connection.
        if (closed_ || generation_ != generation) return;
    }
    if (reader_.overflowed()) lost("overlong line from the device");
}

void ClientDevice::handle(const ServicePortMessage& message) {
    using Kind = ServicePortMessage::Kind;
    // Only the first hello of a connection is taken; a second one falls through to the end and
    // loses the device.
    if (message.kind == Kind::hello && !helloReceived_) {
        helloReceived_ = true;
        if (deadline_) deadline_->cancel();
        clientDeviceLog().info("%{public}s: reached %{public}s on %{public}s (%{public}s)", name_, target_.address.to_string(),
                   target_.interfaceName, message.name);
        connected_ = true;
        if (startDone_) {
            // Moved out first, because the callback may call close(), which clears startDone_.
            // Later hellos find it empty and go to connectedHandler_.
            auto done = std::move(startDone_);
            startDone_ = nullptr;
            done(Result<void>());
        } else if (connectedHandler_) {
            connectedHandler_(true);
        }
        return;
    }
    if (message.kind == Kind::pong) {
        auto it = pings_.find(message.id);
        if (it == pings_.end()) return;  // late: its ping already failed
        auto p = std::move(it->second);
        pings_.erase(it);
        p.timer->cancel();
        p.done(true);
        return;
    }
    lost("unexpected message from the device");
}

void ClientDevice::send(const ServicePortMessage& message) {
    outgoing_.push_back(message.encode());
    write();
}

void ClientDevice::write() {
    if (writing_ || outgoing_.empty() || !socket_) return;
    writing_ = true;
    // The write gets its own copy because connect() may clear outgoing_ before it completes. The
    // front entry stays queued until then, and writing_ holds back further messages, since
    // overlapping async_write calls could mix their bytes.
    auto data = std::make_shared<std::string>(outgoing_.front());
    const auto generation = generation_;
    asio::async_write(*socket_, asio::buffer(*data),
                      [weak = weak_from_this(), queue = queue_, data, generation](std::error_code ec, std::size_t) {
                          queue->async([weak, ec, generation] {
                              auto self = weak.lock();
                              if (!self || self->closed_ || self->generation_ != generation) return;
                              self->writing_ = false;
                              if (ec) return self->lost(ec.message());
                              self->outgoing_.pop_front();
                              self->write();
                          });
                      });
}

void ClientDevice::ping(std::function<void(bool)> done) {
    if (closed_ || !connected_) {
        queue_->async([done = std::move(done)] { done(false); });
        return;
    }
    // Ids go on counting across reconnections, so a late pong cannot match a newer ping.
    const auto id = nextPingId_++;
    auto timer = queue_->after(timeouts_.ping, [weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pings_.find(id);
        if (it == self->pings_.end()) return;
        auto p = std::move(it->second);
        self->pings_.erase(it);
        clientDeviceLog().error("%{public}s: ping %llu not answered in time", self->name_, static_cast<unsigned long long>(id));
        p.done(false);
    });
    // Pong, timeout and lost() each take the entry out before calling done, so whichever comes
    // first is the only one to answer.
    pings_.emplace(id, PendingPing{std::move(done), std::move(timer)});
    ServicePortMessage m;
    m.kind = ServicePortMessage::Kind::ping;
    m.id = id;
    send(m);
}

void ClientDevice::lost(const std::string& why) {
    ++generation_;
    if (deadline_) deadline_->cancel();
    if (socket_) {
        std::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    // Taken out before the loop, since a callback may reach pings_ again, for example through
    // close().
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& [id, p] : pings) {
        p.timer->cancel();
        p.done(false);
    }
    if (closed_) return;
    if (startDone_) {
        auto done = std::move(startDone_);
        startDone_ = nullptr;
        // A device never reached is not retried: the first failure closes it and is told to
        // start()'s caller.
        closed_ = true;
        done(Error(kPosixErrorDomain, ECONNREFUSED,
                   "Cannot reach the remote-service port " + std::to_string(target_.port) + " of " +
                       target_.address.to_string() + " on " + target_.interfaceName + ": " + why));
        return;
    }
    clientDeviceLog().info("%{public}s: lost the device: %{public}s", name_, why);
    bool wasConnected = connected_;
    connected_ = false;
    // Failed reconnections find connected_ already false, so a device that stays away is reported
    // once.
    if (wasConnected && connectedHandler_) connectedHandler_(false);
    if (closed_) return;
    deadline_ = queue_->after(timeouts_.reconnect, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connect();
    });
}

void ClientDevice::close() {
    if (closed_) return;
    // Set before lost(), which then drops the socket and fails the pings but neither reports nor
    // reconnects.
    closed_ = true;
    connectedHandler_ = nullptr;
    startDone_ = nullptr;
    lost("closed");
}

}  // namespace tandrel::halcyd
