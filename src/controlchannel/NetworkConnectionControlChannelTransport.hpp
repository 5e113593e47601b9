#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"
#include "platform/net/FXNetLinkManager.hpp"
#include "platform/net/NetConnection.hpp"

namespace tandrel {

// A control channel over one TCP connection. Besides carrying frames it supervises the
// connection: its states become transport events, a connection to a DNS-SD service still
// preparing after the deadline is given up, a connection that is no longer viable is
// cancelled, a connection that came up on a forbidden interface is replaced by one that avoids
// it, and the peer's address is watched through the network-link manager.
class NetworkConnectionControlChannelTransport final : public JSONDataBasedControlChannelTransport {
public:
    using InterfacePredicate = std::function<bool(const NetInterface&)>;

    static constexpr std::chrono::seconds kPreparingDeadline{10};

    // connection: set up, not started. Every argument but the connection may be absent.
    static std::shared_ptr<NetworkConnectionControlChannelTransport> create(
        std::shared_ptr<NetConnection> connection, std::shared_ptr<ControlChannelEndpoint> endpoint,
        std::shared_ptr<FXNetLinkManager> netLinkManager);
    ~NetworkConnectionControlChannelTransport() override;

    std::string id() const override { return id_; }
    bool physicallyConnected() const override { return false; }
    std::optional<bool> networkAdvertActive() const override;
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override;
    // Every assignment, also of nothing or of the same endpoint, marks the endpoint updated.
    void setEndpoint(std::shared_ptr<ControlChannelEndpoint> endpoint);
    bool endpointHasBeenUpdatedSinceInitialization() const override;
    bool isPeerToPeer() const override;

    std::shared_ptr<NetConnection> connection() const;
    // The link manager watching the peer's address; absent when nothing watches it.
    const std::shared_ptr<FXNetLinkManager>& netLinkManager() const { return netlinkManager_; }
    // Set by the creator before start(); true for an interface the connection must not use.
    void setInterfaceIsProhibitedPredicate(InterfacePredicate predicate);
    // The time a service connection may stay preparing; kPreparingDeadline unless a test
    // shortens it.
    void setPreparingDeadline(std::chrono::nanoseconds deadline);
    // Mutes the connection too.
    void setLogMuted(bool muted) override;

    void start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) override;
    using JSONDataBasedControlChannelTransport::send;
    void send(Bytes content, ControlChannelSendCompletion completion) override;
    void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) override;
    void invalidate() override;
    Result<NetworkHost> getHost() override;

    // The address entry registered with the network-link manager, once there is one.
    std::shared_ptr<FXNetLinkEndpoint> netlinkEndpoint() const;

    struct Private {};
    NetworkConnectionControlChannelTransport(Private, std::shared_ptr<NetConnection> connection,
                                             std::shared_ptr<ControlChannelEndpoint> endpoint,
                                             std::shared_ptr<FXNetLinkManager> netLinkManager);

private:
    std::shared_ptr<NetworkConnectionControlChannelTransport> self();
    void startConnection(const std::shared_ptr<NetConnection>& connection, const QueuePtr& queue,
                         const ControlChannelTransportEventHandler& handler);
    void connectionStateChanged(const std::shared_ptr<NetConnection>& connection, NetConnection::State state,
                                const std::optional<Error>& error, const QueuePtr& queue,
                                const ControlChannelTransportEventHandler& handler);
    void restartAvoidingProhibitedInterface(const NetInterface& interface, const QueuePtr& queue,
                                            const ControlChannelTransportEventHandler& handler);
    void monitorReachability(const NetPath& path, const QueuePtr& queue, const ControlChannelTransportEventHandler& handler);
    std::shared_ptr<FXNetLinkEndpoint> makeNetLinkEndpoint(const NetHost& host) const;

    const std::string id_;
    const std::shared_ptr<FXNetLinkManager> netlinkManager_;

    mutable std::mutex lock_;
    std::shared_ptr<NetConnection> connection_;
    std::shared_ptr<ControlChannelEndpoint> endpoint_;
    bool endpointHasBeenUpdated_ = false;
    InterfacePredicate interfaceIsProhibitedPredicate_;
    std::shared_ptr<FXNetLinkEndpoint> netlinkEndpoint_;
    std::chrono::nanoseconds preparingDeadline_ = kPreparingDeadline;
};

}  // namespace tandrel
