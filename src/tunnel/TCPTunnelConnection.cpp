/*
 * Adapts one TLS stream to the byte-level send and receive on which the base class builds its
 * framing and packet cutting. Sends pass straight to the stream, while a receive folds the
 * stream's content, end flag and error into a single result. Starting goes through the shared
 * state reporter, which installs its handlers before it starts the stream.
 */
#include "tunnel/TCPTunnelConnection.hpp"

#include "platform/log/Logger.hpp"
#include "shared/net/NetworkConnectionReceive.hpp"
#include "tunnel/TunnelConnectionStates.hpp"

namespace tandrel {

const Logger& tunnelConnectionLogger() {
    static const Logger l(kLogSubsystem, "tunnelconnection");
    return l;
}

std::shared_ptr<TCPTunnelConnection> TCPTunnelConnection::create(std::string id, std::shared_ptr<TlsPskStream> stream) {
    return std::shared_ptr<TCPTunnelConnection>(new TCPTunnelConnection(std::move(id), std::move(stream)));
}

std::optional<std::string> tunnelPhysicalInterfaceName(const std::optional<NetPath>& path, const std::string& logPrefix) {
    if (!path) {
        tunnelConnectionLogger().fault("%{public}s: Tunnel connection path is nil", logPrefix);
        return std::nullopt;
    }
    std::optional<std::string> name;
    const auto& interface = path->localEndpoint.interface();
    // Loopback counts as no interface, so a tunnel to the same host yields an absent name, as does
    // a path without an interface.
    if (interface && interface->name != "lo") name = interface->name;
    tunnelConnectionLogger().info("%{public}s: Tunnel connection path interface name: %s", logPrefix, name ? *name : std::string("nil"));
    return name;
}

std::optional<std::string> TCPTunnelConnection::physicalInterfaceName() const {
    return tunnelPhysicalInterfaceName(stream_->currentPath(), id_);
}

void TCPTunnelConnection::sendContent(ByteView content, SendCompletion completion) {
    stream_->send(content, std::move(completion));
}

bool TCPTunnelConnection::sendContentCompleting(ByteView content, const std::function<SendCompletion()>& makeCompletion) {
    return stream_->sendCompleting(content, makeCompletion);
}

void TCPTunnelConnection::receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) {
    // Raised to zero before the cast: -1 turned directly into size_t would ask for a huge length.
    auto min = static_cast<std::size_t>(std::max<std::int64_t>(minLength, 0));
    auto max = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
    stream_->receive(min, max, [min, completion = std::move(completion)](std::optional<Bytes> content, bool isComplete,
                                                                         std::optional<Error> error) {
        completion(networkConnectionReceiveResult(std::move(content), isComplete, std::move(error), min));
    });
}

void TCPTunnelConnection::cancel() { stream_->cancel(); }

void TCPTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    // stopError_ is passed as a raw pointer, which holds because the update handler locks the weak
    // owner before it writes through it.
    startReportingTunnelStates(weak_from_this(), stream_, id_, std::move(queue), std::move(handler), &stopError_);
}

}  // namespace tandrel
