#include "tunnel/TCPTunnelConnection.hpp"

#include "platform/log/Logger.hpp"
#include "shared/net/NetworkConnectionReceive.hpp"

namespace tandrel {

namespace {

const Logger& logger() {
    static const Logger l(kLogSubsystem, "tunnelconnection");
    return l;
}

}  // namespace

std::shared_ptr<TCPTunnelConnection> TCPTunnelConnection::create(std::string id, std::shared_ptr<TlsPskStream> stream) {
    return std::shared_ptr<TCPTunnelConnection>(new TCPTunnelConnection(std::move(id), std::move(stream)));
}

std::optional<std::string> tunnelPhysicalInterfaceName(const std::optional<NetPath>& path, const std::string& logPrefix) {
    if (!path) {
        logger().fault("%{public}s: Tunnel connection path is nil", logPrefix);
        return std::nullopt;
    }
    std::optional<std::string> name;
    const auto& interface = path->localEndpoint.interface();
    if (interface && interface->name != "lo") name = interface->name;
    logger().info("%{public}s: Tunnel connection path interface name: %s", logPrefix, name ? *name : std::string("nil"));
    return name;
}

std::optional<std::string> TCPTunnelConnection::physicalInterfaceName() const {
    return tunnelPhysicalInterfaceName(stream_->currentPath(), id_);
}

void TCPTunnelConnection::sendContent(ByteView content, SendCompletion completion) {
    stream_->send(content, std::move(completion));
}

void TCPTunnelConnection::receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) {
    auto min = static_cast<std::size_t>(std::max<std::int64_t>(minLength, 0));
    auto max = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
    stream_->receive(min, max, [min, completion = std::move(completion)](std::optional<Bytes> content, bool isComplete,
                                                                         std::optional<Error> error) {
        completion(networkConnectionReceiveResult(std::move(content), isComplete, std::move(error), min));
    });
}

void TCPTunnelConnection::cancel() { stream_->cancel(); }

void TCPTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    std::weak_ptr<StreamBasedTunnelConnection> weakSelf = weak_from_this();
    std::weak_ptr<TlsPskStream> weakStream = stream_;
    // A failure and the cancel it causes end one connection: its owner hears stopped once.
    auto stopped = std::make_shared<bool>(false);
    stream_->setStateUpdateHandler([weakSelf, weakStream, queue, handler, stopped](NetConnection::State state,
                                                                          const std::optional<Error>& error) {
        auto base = weakSelf.lock();
        auto stream = weakStream.lock();
        if (!base || !stream) return;
        const std::string& id = static_cast<TCPTunnelConnection&>(*base).id();
        std::optional<TunnelConnectionState> report;
        std::string reason = error ? error->description() : std::string();
        switch (state) {
            case NetConnection::State::setup: logger().info("%{public}s: Tunnel connection setup", id); break;
            case NetConnection::State::preparing: logger().info("%{public}s: Tunnel connection preparing", id); break;
            case NetConnection::State::ready:
                logger().log("%{public}s: Tunnel connection established", id);
                report = TunnelConnectionState::ready;
                break;
            case NetConnection::State::waiting:
                logger().info("%{public}s: Tunnel connection waiting, error: %{public}s", id, reason);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
            case NetConnection::State::failed:
                logger().error("%{public}s: Tunnel connection failed, error: %{public}s", id, reason);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
            case NetConnection::State::cancelled:
                logger().log("%{public}s: Tunnel connection cancelled", id);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
        }
        if (!report || *stopped) return;
        if (*report == TunnelConnectionState::stopped) *stopped = true;
        queue->async([handler, s = *report] { handler(s); });
    });
    stream_->setViabilityUpdateHandler([weakSelf, weakStream](bool viable) {
        auto base = weakSelf.lock();
        auto stream = weakStream.lock();
        if (!base || !stream || viable) return;
        logger().error("%{public}s: Cancelling tunnel connection as it is no longer viable",
                       static_cast<TCPTunnelConnection&>(*base).id());
        stream->cancel();
    });
    stream_->start(std::move(queue));
}

}  // namespace tandrel
