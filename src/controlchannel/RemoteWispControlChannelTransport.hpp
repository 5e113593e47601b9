#pragma once

#include <memory>
#include <optional>
#include <string>

#include "controlchannel/ControlChannelTransport.hpp"
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"

namespace tandrel {

// The link to a cable-attached device: the remote-IPC peer connection to the device's control
// service, carrying each envelope as one coded value.
class RemoteWispControlChannelTransport : public ControlChannelTransport {
public:
    // Takes over the peer connection; nothing is started. Without a device, the transport has
    // no endpoint (a device's own side of the link).
    RemoteWispControlChannelTransport(std::shared_ptr<RemoteWispPeerConnection> wispConnection,
                                      std::shared_ptr<VuvaroRivezo> to);

    std::string id() const override { return id_; }
    bool invalidated() const { return invalidated_; }
    bool physicallyConnected() const override { return true; }
    std::optional<bool> networkAdvertActive() const override { return std::nullopt; }
    void start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) override;
    void send(ControlChannelMessageEnvelope message, QueuePtr invokingCompletionHandlerOn,
              ControlChannelSendCompletion completion) override;
    void invalidate() override;
    Result<NetworkHost> getHost() override;
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return endpoint_; }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return false; }
    bool isPeerToPeer() const override { return false; }

    const std::shared_ptr<VuvaroRivezo>& vuvaroRivezo() const { return vuvaroRivezo_; }

private:
    const std::string id_;
    const std::shared_ptr<RemoteWispPeerConnection> wispConnection_;
    const std::shared_ptr<VuvaroRivezo> vuvaroRivezo_;
    const std::shared_ptr<ControlChannelEndpoint> endpoint_;
    bool invalidated_ = false;  // the connection's queue only
    // Set by start(): an invalidation by the owner is reported there, since the cancelled
    // connection itself reports nothing more.
    QueuePtr targetQueue_;
    ControlChannelTransportEventHandler eventHandler_;
};

}  // namespace tandrel
