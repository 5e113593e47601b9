/*
 * Plays a device for hosts that connect to its TCP listener. An accepted socket gets a
 * HelloReader, and the first message decides in helloReceived whether it becomes a browsing
 * session, a heartbeat exchange or a connection for a service's handler. This runs on the serial
 * queue_, which the calls that change services or flags enter through onQueue, so they do not
 * overlap with it. A change of services is sent to the sessions in browsers_. Those sessions are
 * owned here, whereas service connections are tracked weakly, just well enough to abort the ones
 * still alive.
 */
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"

#include <asio/write.hpp>

#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/RemoteWispPeerConnectionImpl.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

namespace tandrel {

namespace {

const Logger& simLog() {
    static const Logger l(kLogSubsystem, "remotedevicesim");
    return l;
}

// A host that connects and says nothing is dropped after this long.
constexpr auto kHelloTimeout = std::chrono::seconds(5);

}  // namespace

// Each socket step runs only if the one before succeeded, so the error thrown is that of the first
// failure. Text that is not an IP address gives EINVAL.
std::shared_ptr<SimulatedRemoteDevice> SimulatedRemoteDevice::create(Configuration configuration) {
    auto device = std::shared_ptr<SimulatedRemoteDevice>(new SimulatedRemoteDevice(std::move(configuration)));
    std::error_code ec;
    auto address = asio::ip::make_address(device->configuration_.listenAddress, ec);
    if (ec) throw posixError(EINVAL);
    asio::ip::tcp::endpoint wanted(address, device->configuration_.port);
    device->acceptor_.open(wanted.protocol(), ec);
    // Has to precede bind; it lets a restarted device take a fixed port whose old connections are
    // still winding down.
    if (!ec) device->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) device->acceptor_.bind(wanted, ec);
    if (!ec) device->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Asked of the socket because a configured port of 0 is replaced by one the system picks, and
    // hosts need that number.
    if (!ec) device->endpoint_ = device->acceptor_.local_endpoint(ec);
    if (ec) throw remoteWispSocketError(ec);
    // Accepting starts here rather than in the constructor, where weak_from_this would still be
    // empty.
    device->queue_->async([device] { device->acceptNext(); });
    return device;
}

SimulatedRemoteDevice::SimulatedRemoteDevice(Configuration configuration)
    : configuration_(std::move(configuration)), queue_(SerialQueue::create("remotedevicesim")),
      acceptor_(SerialQueue::ioContext()) {}

SimulatedRemoteDevice::~SimulatedRemoteDevice() {
    std::error_code ignored;
    acceptor_.close(ignored);
    // Aborting, unlike cancelling, gives the holders of service connections an ECONNABORTED event.
    // The browsing sessions are the device's own and can end silently.
    for (auto& [name, service] : services_)
        for (auto& c : service.connections)
            if (auto impl = c.lock()) impl->abort();
    for (auto& b : browsers_) b->cancel();
}

// Keeps one accept outstanding and renews it after each result. The weak pointer lets the device
// be destroyed while an accept is waiting.
void SimulatedRemoteDevice::acceptNext() {
    if (shutDown_) return;
    auto socket = std::make_shared<asio::ip::tcp::socket>(SerialQueue::ioContext());
    acceptor_.async_accept(*socket, [weak = weak_from_this(), socket](const std::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, socket, ec] {
            if (self->shutDown_) return;
            // operation_aborted means the acceptor was closed and ends the loop. After other
            // errors that one connection is given up and accepting goes on.
            if (!ec) self->readHello(socket);
            else if (ec == asio::error::operation_aborted) return;
            self->acceptNext();
        });
    });
}

// Reads the first message of an accepted connection, which says what the host wants.
class SimulatedRemoteDevice::HelloReader : public std::enable_shared_from_this<HelloReader> {
public:
    HelloReader(std::weak_ptr<SimulatedRemoteDevice> device, std::shared_ptr<asio::ip::tcp::socket> socket)
        : device_(std::move(device)), socket_(std::move(socket)) {}

    // The deadline is armed before the first read because the read's completion cancels deadline_.
    // When it fires, closing the socket fails the pending read, and that ends the reader.
    void start(const QueuePtr& queue) {
        deadline_ = queue->after(kHelloTimeout, [socket = socket_] {
            std::error_code ignored;
            socket->close(ignored);
        });
        readMore();
    }

private:
    void readMore() {
        socket_->async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
            auto device = self->device_.lock();
            if (!device) return;
            device->queue_->async([self, device, ec, n] {
                if (ec || device->shutDown_) {
                    self->deadline_->cancel();
                    return;
                }
                // A hello may come in pieces: if 40 bytes arrive as 10 and 30, next yields nothing
                // after the first read and the value after the second.
                self->decoder_.append(ByteView(self->buffer_.data(), n));
                auto hello = self->decoder_.next();
                if (!hello) {
                    self->readMore();
                    return;
                }
                // Disarmed before the socket is handed on; otherwise a heartbeat socket that is
                // being held open would be closed by it.
                self->deadline_->cancel();
                if (!hello->ok()) return;  // the socket closes with the reader
                // The decoder goes along because the same read may have brought bytes that follow
                // the hello.
                device->helloReceived(self->socket_, std::move(self->decoder_), hello->value());
            });
        });
    }

    std::weak_ptr<SimulatedRemoteDevice> device_;
    std::shared_ptr<asio::ip::tcp::socket> socket_;
    RemoteWispFrameDecoder decoder_;
    Bytes buffer_ = Bytes(4096);
    TimerPtr deadline_;
};

// Nothing stores the reader. Its pending read holds it, so it goes away when the chain of reads
// stops.
void SimulatedRemoteDevice::readHello(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::make_shared<HelloReader>(weak_from_this(), std::move(socket))->start(queue_);
}

void SimulatedRemoteDevice::helloReceived(std::shared_ptr<asio::ip::tcp::socket> socket, RemoteWispFrameDecoder decoder,
                                          const Value& hello) {
    std::error_code ec;
    auto remote = socket->remote_endpoint(ec);
    // The host has already gone, so the socket is simply dropped.
    if (ec) return;
    std::string kind = remoteWispMessageKind(hello);
    if (kind == "browse") {
        auto raw = std::make_shared<RemoteServiceConnection>("", 0, remote, nullptr);
        auto impl = RemoteWispPeerConnection::Impl::incoming(raw, std::move(*socket), std::move(decoder));
        auto session = std::shared_ptr<RemoteWispPeerConnection>(new RemoteWispPeerConnection(impl));
        // The raw connection has no handler queue, so without this the session's events would be
        // dropped. It also puts the handler on the queue that owns browsers_.
        session->setTargetQueue(queue_);
        // A strong pointer in the handler would form a cycle, with the session holding the handler
        // that holds the session.
        std::weak_ptr<RemoteWispPeerConnection> weakSession = session;
        session->setEventHandler([weak = weak_from_this(), weakSession](Result<Value> event) {
            auto self = weak.lock();
            // Values sent by a browsing host are ignored; an error is what removes its session.
            if (!self || event.ok()) return;
            auto s = weakSession.lock();
            std::erase_if(self->browsers_, [&](const auto& b) { return b == s; });
        });
        session->activate();
        try {
            session->send(announcement());
        } catch (const Error&) {
            return;
        }
        // Adding the session after activation is early enough: its error event is posted to queue_
        // and so runs after this block, when the entry can be found.
        browsers_.push_back(std::move(session));
        return;
    }
    if (kind == "heartbeat") {
        if (!answersHeartbeats_) {
            unanswered_.push_back(std::move(socket));  // held open, never answered
            return;
        }
        auto frame = std::make_shared<Bytes>(encodeRemoteWispFrame({{"k", "heartbeat"}}));
        // The completion holds socket and frame until the write is over; then the last reference
        // goes and the connection closes.
        asio::async_write(*socket, asio::buffer(*frame), [socket, frame](const std::error_code&, std::size_t) {});
        return;
    }
    // The checks guard the read of the name. Another kind of message, or a service that is missing
    // or not a string, gives an empty name that is looked up like the rest.
    std::string serviceName = kind == "connect" && hello.contains("service") && hello["service"].is_string()
                                  ? hello["service"].get<std::string>()
                                  : std::string();
    auto it = services_.find(serviceName);
    if (it == services_.end()) {
        simLog().info("Refusing a connection to service %{public}s, which is not offered", serviceName);
        auto frame = std::make_shared<Bytes>(encodeRemoteWispFrame({{"k", "refused"}}));
        // Shutting down in the completion lets the refusal go out before the stream ends.
        asio::async_write(*socket, asio::buffer(*frame), [socket, frame](const std::error_code&, std::size_t) {
            std::error_code ignored;
            socket->shutdown(asio::socket_base::shutdown_both, ignored);
        });
        return;
    }
    auto raw = std::make_shared<RemoteServiceConnection>(serviceName, it->second.version, remote, nullptr);
    auto impl = RemoteWispPeerConnection::Impl::incoming(raw, std::move(*socket), std::move(decoder));
    // Queued before the handler sees the connection, so it precedes whatever the handler sends. It
    // waits in the Impl until the handler activates the connection.
    impl->sendFrame(encodeRemoteWispFrame({{"k", "accepted"}}));
    // Drops entries of finished connections, which would otherwise pile up for as long as the
    // service exists.
    std::erase_if(it->second.connections, [](const auto& c) { return c.expired(); });
    it->second.connections.push_back(impl);
    // Copied because the handler may register or remove this very service. On this queue such
    // calls run inline and would replace or destroy the stored function during its own call.
    auto handler = it->second.handler;
    handler(std::shared_ptr<RemoteWispPeerConnection>(new RemoteWispPeerConnection(impl)));
}

Value SimulatedRemoteDevice::announcement() const {
    RemoteDeviceAnnouncement a{configuration_.name, configuration_.type, configuration_.properties, {},
                               configuration_.uuid};
    for (const auto& [name, service] : services_) a.services[name] = service.version;
    return a.toValue();
}

void SimulatedRemoteDevice::announce() {
    auto value = announcement();
    for (auto& b : browsers_) {
        // Caught per session, so one that has ended does not keep the news from the others.
        try {
            b->send(value);
        } catch (const Error&) {
            // A session that already ended is removed by its own error event.
        }
    }
}

// A sync from the queue onto itself would deadlock, so there the work runs inline. Either way it
// is done on return, which is why callers can capture their arguments by reference.
void SimulatedRemoteDevice::onQueue(const std::function<void()>& work) {
    if (queue_->isCurrent()) work();
    else queue_->sync(work);
}

void SimulatedRemoteDevice::registerService(const std::string& name, std::int64_t version, ServiceHandler handler) {
    onQueue([&] {
        // Replacing a service keeps its entry and with it the tracked connections, which stay open
        // under the new handler.
        auto& service = services_[name];
        service.version = version;
        service.handler = std::move(handler);
        announce();
    });
}

void SimulatedRemoteDevice::removeService(const std::string& name) {
    onQueue([&] {
        auto it = services_.find(name);
        if (it == services_.end()) return;
        // Must come before the erase, which discards the list of connections.
        for (auto& c : it->second.connections)
            if (auto impl = c.lock()) impl->abort();
        services_.erase(it);
        announce();
    });
}

void SimulatedRemoteDevice::setAnswersHeartbeats(bool answers) {
    onQueue([&] {
        answersHeartbeats_ = answers;
        // Lets go of the held sockets, so those hosts see their connection close rather than a
        // late answer.
        if (answers) unanswered_.clear();
    });
}

void SimulatedRemoteDevice::shutdown() {
    onQueue([&] {
        // Set first, so that accepts and hellos already queued behind this block find it and stop.
        shutDown_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        for (auto& [name, service] : services_)
            for (auto& c : service.connections)
                if (auto impl = c.lock()) impl->abort();
        services_.clear();
        unanswered_.clear();
        for (auto& b : browsers_) b->cancel();
        browsers_.clear();
    });
}

}  // namespace tandrel
