/*
 * Opens control channel transports to an attached device. createTransport asks the device for a
 * connection to its control service, checks the service version and wraps the connection in a
 * transport that also holds the device. Both refusals go through one helper, which logs the text
 * and returns it inside the error.
 */
#include "controlchannel/VuvaroRivezoEndpoint.hpp"

#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/RemoteWispControlChannelTransport.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& endpointLog() {
    static const Logger l(kLogSubsystem, "controlchannelendpoint");
    return l;
}

Error refusal(const char* text) {
    endpointLog().error(text);
    return channelerrors::withText(TandrelError::invalidOperation(), text);
}

}  // namespace

Result<std::shared_ptr<ControlChannelTransport>> VuvaroRivezoEndpoint::createTransport(QueuePtr targetQueue) {
    auto raw = device_->remoteConnection(kRemoteControlServiceName, targetQueue);
    if (!raw) return refusal("Tandrel control service is not available on remote device");
    // Read before raw is moved into unsafePeer on the next line. Version 1 is refused below,
    // version 2 passes.
    auto version = raw->serviceVersion();
    auto peer = RemoteWispConnection::unsafePeer(std::move(raw));
    if (version < kMinimumRemoteControlServiceVersion)
        return refusal("Discovered BCY device running Tandrel OS service but service version it too old to be supported");
    auto transport = std::make_shared<RemoteWispControlChannelTransport>(std::move(peer), device_);
    endpointLog().log("Created control channel transport %{public}s from BCY device %{public}s", transport->id(),
                      device_->name());
    return std::shared_ptr<ControlChannelTransport>(std::move(transport));
}

bool VuvaroRivezoEndpoint::isValid() const { return device_->state() == VuvaroRivezoState::connected; }

}  // namespace tandrel
