#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/log/Logger.hpp"
#include "platform/net/NetConnection.hpp"
#include "tunnel/TunnelConnection.hpp"

namespace tandrel {

const Logger& tunnelConnectionLogger();

// Reports ready for each ready update of the transport and stopped for its waiting, failed and
// cancelled updates, cancelling it first; cancels it when it is no longer viable; then starts
// it. Updates after the owner is gone are ignored.
// The first failure's error goes to stopError, which the owner holds.
template <class Transport>
void startReportingTunnelStates(std::weak_ptr<const void> owner, const std::shared_ptr<Transport>& transport,
                                std::string id, QueuePtr queue, TunnelConnection::StateHandler handler,
                                std::optional<Error>* stopError) {
    std::weak_ptr<Transport> weakTransport = transport;
    // A failure and the cancel it causes end one connection: its owner hears stopped once.
    auto stopped = std::make_shared<bool>(false);
    transport->setStateUpdateHandler([owner, weakTransport, id, queue, handler, stopped, stopError](
                                         NetConnection::State state, const std::optional<Error>& error) {
        auto self = owner.lock();
        auto stream = weakTransport.lock();
        if (!self || !stream) return;
        const Logger& logger = tunnelConnectionLogger();
        std::optional<TunnelConnectionState> report;
        std::string reason = error ? error->description() : std::string();
        switch (state) {
            case NetConnection::State::setup: logger.info("%{public}s: Tunnel connection setup", id); break;
            case NetConnection::State::preparing: logger.info("%{public}s: Tunnel connection preparing", id); break;
            case NetConnection::State::ready:
                logger.log("%{public}s: Tunnel connection established", id);
                report = TunnelConnectionState::ready;
                break;
            case NetConnection::State::waiting:
                logger.info("%{public}s: Tunnel connection waiting, error: %{public}s", id, reason);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
            case NetConnection::State::failed:
                logger.error("%{public}s: Tunnel connection failed, error: %{public}s", id, reason);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
            case NetConnection::State::cancelled:
                logger.log("%{public}s: Tunnel connection cancelled", id);
                stream->cancel();
                report = TunnelConnectionState::stopped;
                break;
        }
        if (!report || *stopped) return;
        if (error && state != NetConnection::State::cancelled && !*stopError) *stopError = error;
        if (*report == TunnelConnectionState::stopped) *stopped = true;
        queue->async([handler, s = *report] { handler(s); });
    });
    transport->setViabilityUpdateHandler([owner, weakTransport, id](bool viable) {
        auto self = owner.lock();
        auto stream = weakTransport.lock();
        if (!self || !stream || viable) return;
        tunnelConnectionLogger().error("%{public}s: Cancelling tunnel connection as it is no longer viable", id);
        stream->cancel();
    });
    transport->start(std::move(queue));
}

}  // namespace tandrel
