#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"

#include "controlchannel/ChannelErrors.hpp"
#include "platform/log/Logger.hpp"
#include "shared/net/NetworkConnectionReceive.hpp"
#include "shared/util/Concurrency.hpp"

namespace tandrel {

namespace {

const Logger& tcpTransportLog() {
    static const Logger l(kLogSubsystem, "controlchanneltransport");
    return l;
}

AtomicCounter& tcpTransportCounter() {
    static AtomicCounter c;
    return c;
}

constexpr int kUnreachableState = 3;

}  // namespace

std::shared_ptr<NetworkConnectionControlChannelTransport> NetworkConnectionControlChannelTransport::create(
    std::shared_ptr<NetConnection> connection, std::shared_ptr<ControlChannelEndpoint> endpoint,
    std::shared_ptr<FXNetLinkManager> netLinkManager) {
    return std::make_shared<NetworkConnectionControlChannelTransport>(Private{}, std::move(connection), std::move(endpoint),
                                                                      std::move(netLinkManager));
}

NetworkConnectionControlChannelTransport::NetworkConnectionControlChannelTransport(
    Private, std::shared_ptr<NetConnection> connection, std::shared_ptr<ControlChannelEndpoint> endpoint,
    std::shared_ptr<FXNetLinkManager> netLinkManager)
    : id_(tcpTransportCounter().nextIdentifier("tcp-")), netlinkManager_(std::move(netLinkManager)),
      connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

NetworkConnectionControlChannelTransport::~NetworkConnectionControlChannelTransport() {
    if (netlinkManager_ && netlinkEndpoint_) netlinkManager_->removeEndpoint(netlinkEndpoint_);
}

std::shared_ptr<NetworkConnectionControlChannelTransport> NetworkConnectionControlChannelTransport::self() {
    return std::static_pointer_cast<NetworkConnectionControlChannelTransport>(shared_from_this());
}

std::optional<bool> NetworkConnectionControlChannelTransport::networkAdvertActive() const {
    std::lock_guard<std::mutex> g(lock_);
    return endpoint_ != nullptr;
}

std::shared_ptr<ControlChannelEndpoint> NetworkConnectionControlChannelTransport::endpoint() const {
    std::lock_guard<std::mutex> g(lock_);
    return endpoint_;
}

void NetworkConnectionControlChannelTransport::setEndpoint(std::shared_ptr<ControlChannelEndpoint> endpoint) {
    std::lock_guard<std::mutex> g(lock_);
    endpoint_ = std::move(endpoint);
    endpointHasBeenUpdated_ = true;
}

bool NetworkConnectionControlChannelTransport::endpointHasBeenUpdatedSinceInitialization() const {
    std::lock_guard<std::mutex> g(lock_);
    return endpointHasBeenUpdated_;
}

std::shared_ptr<NetConnection> NetworkConnectionControlChannelTransport::connection() const {
    std::lock_guard<std::mutex> g(lock_);
    return connection_;
}

void NetworkConnectionControlChannelTransport::setInterfaceIsProhibitedPredicate(InterfacePredicate predicate) {
    std::lock_guard<std::mutex> g(lock_);
    interfaceIsProhibitedPredicate_ = std::move(predicate);
}

void NetworkConnectionControlChannelTransport::setPreparingDeadline(std::chrono::nanoseconds deadline) {
    std::lock_guard<std::mutex> g(lock_);
    preparingDeadline_ = deadline;
}

std::shared_ptr<FXNetLinkEndpoint> NetworkConnectionControlChannelTransport::netlinkEndpoint() const {
    std::lock_guard<std::mutex> g(lock_);
    return netlinkEndpoint_;
}

bool NetworkConnectionControlChannelTransport::isPeerToPeer() const {
    auto path = connection()->currentPath();
    return path && path->localEndpoint.interface() && path->localEndpoint.interface()->isSkiplink();
}

void NetworkConnectionControlChannelTransport::setLogMuted(bool muted) {
    JSONDataBasedControlChannelTransport::setLogMuted(muted);
    connection()->setLogMuted(muted);
}

void NetworkConnectionControlChannelTransport::start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) {
    startConnection(connection(), targetQueue, eventHandler);
}

void NetworkConnectionControlChannelTransport::startConnection(const std::shared_ptr<NetConnection>& connection,
                                                               const QueuePtr& queue,
                                                               const ControlChannelTransportEventHandler& handler) {
    std::weak_ptr<NetworkConnectionControlChannelTransport> weak = self();
    std::weak_ptr<NetConnection> weakConnection = connection;
    connection->setStateUpdateHandler(
        [weak, weakConnection, queue, handler](NetConnection::State state, const std::optional<Error>& error) {
            auto me = weak.lock();
            auto c = weakConnection.lock();
            // Events of a replaced or abandoned connection never reach the handler.
            if (!me || !c || me->connection() != c) return;
            me->connectionStateChanged(c, state, error, queue, handler);
        });
    connection->setViabilityUpdateHandler([weak](bool viable) {
        auto me = weak.lock();
        if (!me || viable) return;
        me->log().error("%{public}s: Cancelling TCP control channel transport as it is no longer viable", me->id_);
        me->invalidate();
    });
    if (connection->endpoint().service()) {
        std::chrono::nanoseconds deadline;
        {
            std::lock_guard<std::mutex> g(lock_);
            deadline = preparingDeadline_;
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        queue->after(deadline, [weak, weakConnection, seconds, handler] {
            auto me = weak.lock();
            auto c = weakConnection.lock();
            if (!me || !c || me->connection() != c) return;
            if (c->state() != NetConnection::State::preparing) return;
            me->log().error(
                "%{public}s: Cancelling TCP control channel transport as connection is stuck preparing after %ld seconds",
                me->id_, static_cast<long>(seconds));
            handler(ControlChannelTransportEvent::error{
                TandrelError::networkingError("Control channel connection timed out while in state preparing")});
            me->invalidate();
        });
    }
    connection->start(queue);
}

void NetworkConnectionControlChannelTransport::connectionStateChanged(const std::shared_ptr<NetConnection>& connection,
                                                                      NetConnection::State state,
                                                                      const std::optional<Error>& error,
                                                                      const QueuePtr& queue,
                                                                      const ControlChannelTransportEventHandler& handler) {
    using State = NetConnection::State;
    log().info("%{public}s: Connection state changed to %s", id_, NetConnection::stateName(state));
    Error failure = error.value_or(connection->error().value_or(posixError(EIO)));
    switch (state) {
    case State::setup:
    case State::preparing:
    case State::cancelled:
        return;
    case State::waiting:
        connection->cancel();
        handler(ControlChannelTransportEvent::error{failure});
        return;
    case State::failed:
        handler(ControlChannelTransportEvent::error{failure});
        return;
    case State::ready:
        break;
    }
    auto path = connection->currentPath();
    if (!path) {
        log().error("%{public}s: Transport connection in state ready but has no associated path", id_);
    } else {
        InterfacePredicate predicate;
        {
            std::lock_guard<std::mutex> g(lock_);
            predicate = interfaceIsProhibitedPredicate_;
        }
        const auto& interface = path->localEndpoint.interface();
        if (interface && predicate && predicate(*interface)) {
            restartAvoidingProhibitedInterface(*interface, queue, handler);
            return;
        }
        monitorReachability(*path, queue, handler);
    }
    handler(ControlChannelTransportEvent::transportStarted{});
    startReceivingMessages(handler);
}

void NetworkConnectionControlChannelTransport::restartAvoidingProhibitedInterface(
    const NetInterface& interface, const QueuePtr& queue, const ControlChannelTransportEventHandler& handler) {
    log().log("%{public}s: Network control channel started but used prohibited interface %s. Starting new connection",
                       id_, interface.description());
    auto old = connection();
    // The replacement gets its own copy of the parameters: connections made elsewhere from
    // the same parameters keep theirs.
    NetParameters parameters = old->parameters();
    parameters.prohibitedInterfaces.push_back(interface);
    auto replacement = NetConnection::create(old->endpoint(), std::move(parameters));
    replacement->setLogMuted(logMuted());
    {
        std::lock_guard<std::mutex> g(lock_);
        connection_ = replacement;
    }
    startConnection(replacement, queue, handler);
    old->cancel();
}

void NetworkConnectionControlChannelTransport::monitorReachability(const NetPath& path, const QueuePtr& queue,
                                                                   const ControlChannelTransportEventHandler& handler) {
    if (!netlinkManager_) return;
    log().info("%{public}s: Trying to monitor reachability of path: %s", id_, path.description());
    auto hostPort = path.remoteEndpoint.hostPort();
    if (!hostPort) {
        log().error("%{public}s: Unable to monitor path which does not have resolved host/port as remote endpoint: %s",
                             id_, path.remoteEndpoint.description());
        return;
    }
    auto endpoint = makeNetLinkEndpoint(hostPort->host);
    if (!endpoint) {
        log().error("%{public}s: Unable to create FXNetLinkEndpoint from connection host: %s", id_,
                             hostPort->host.description());
        return;
    }
    std::shared_ptr<FXNetLinkEndpoint> previous;
    {
        std::lock_guard<std::mutex> g(lock_);
        previous = std::exchange(netlinkEndpoint_, endpoint);
    }
    // An entry left in the manager would go on reporting for a path that is gone.
    if (previous) netlinkManager_->removeEndpoint(previous);
    std::weak_ptr<FXNetLinkEndpoint> weakEndpoint = endpoint;
    endpoint->setStateChangedHandler([weakEndpoint, id = id_, queue, handler](int state) {
        auto e = weakEndpoint.lock();
        if (!e) return;
        tcpTransportLog().debug("%{public}s: Control channel endpoint %s reachability state changed: %s", id, e->description(),
                             std::to_string(state));
        if (state != kUnreachableState) return;
        // The connection runs everything on its own queue; the report joins it there.
        queue->async([handler] { handler(ControlChannelTransportEvent::peerAppearsUnreachable{}); });
    });
    netlinkManager_->addEndpoint(endpoint);
}

std::shared_ptr<FXNetLinkEndpoint> NetworkConnectionControlChannelTransport::makeNetLinkEndpoint(const NetHost& host) const {
    if (host.hostName()) {
        log().error("Cannot create a FXNetLinkEndpoint from a hostname");
        return nullptr;
    }
    auto endpoint = FXNetLinkEndpoint::create();
    if (auto v4 = host.ipv4()) {
        endpoint->setIPAddress(v4->copy_sockaddr_in());
    } else if (auto v6 = host.ipv6()) {
        endpoint->setAddress(v6->copy_sockaddr_in6());
    } else {
        return nullptr;
    }
    return endpoint;
}

void NetworkConnectionControlChannelTransport::send(Bytes content, ControlChannelSendCompletion completion) {
    connection()->send(std::move(content), std::move(completion));
}

void NetworkConnectionControlChannelTransport::receive(std::int64_t minLength, std::int64_t maxLength,
                                                       ReceiveCompletion completion) {
    auto min = static_cast<std::size_t>(std::max<std::int64_t>(minLength, 0));
    auto max = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
    connection()->receive(min, max, [min, completion = std::move(completion)](std::optional<Bytes> content, bool isComplete,
                                                                               std::optional<Error> error) {
        completion(networkConnectionReceiveResult(std::move(content), isComplete, std::move(error), min));
    });
}

void NetworkConnectionControlChannelTransport::invalidate() { connection()->cancel(); }

Result<NetworkHost> NetworkConnectionControlChannelTransport::getHost() {
    auto path = connection()->currentPath();
    if (path) {
        if (auto hp = path->remoteEndpoint.hostPort()) {
            if (auto v4 = hp->host.ipv4()) return NetworkHost(*v4);
            if (auto v6 = hp->host.ipv6()) return NetworkHost(*v6);
            return NetworkHost(*hp->host.hostName());
        }
    }
    return Error(channelerrors::withContext(channelerrors::Code::internalStateError,
                                            "Cannot get host for control channel connection"));
}

}  // namespace tandrel
