/*
 * Interface for opening a tunnel listener on request. The call returns nothing: the
 * ListenerStartedResponse or an error arrives through onComplete, so a caller needs to keep what
 * its callback uses until then.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "shared/controlchannel/ListenerStartedResponse.hpp"
#include "shared/controlchannel/TransportProtocolType.hpp"

namespace tandrel {

// Declared but not included, since a shared_ptr to an incomplete type is enough for this
// signature.
class ControlChannelConnection;

// Device side: opens a tunnel listener for a host's request.
class TunnelListenerCreator {
public:
    virtual ~TunnelListenerCreator() = default;

    // onComplete runs once, on invokingCompletionHandlerOnQueue.
    virtual void startListener(bool peerToPeer, const Bytes& withKey,
                               const std::optional<TransportProtocolType>& transportProtocolType,
                               const std::optional<std::vector<PeerConnectionInfo>>& peerConnectionsInfo,
                               const std::shared_ptr<ControlChannelConnection>& forControlChannelConnection,
                               QueuePtr invokingCompletionHandlerOnQueue,
                               std::function<void(Result<ListenerStartedResponse>)> onComplete) = 0;
};

}  // namespace tandrel
