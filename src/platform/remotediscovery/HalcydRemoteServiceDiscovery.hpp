#pragma once

#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"

namespace tandrel {

// Remote service discovery of the client devices of the remote-device daemon (halcyd). Each
// browse opens its own connection to the daemon and reports its connected devices, of type
// `feldric`, with no services: a browse that asks for a service sees none of them. A device
// reported here follows the daemon's reports of it (and answers heartbeats through it) for as
// long as it is referenced, also after its browse ended. When the daemon is absent or the
// connection to it ends, the browse reports `cancelled` and its devices become disconnected.
class HalcydRemoteServiceDiscovery : public RemoteServiceDiscovery {
public:
    std::shared_ptr<void> browse(BrowseRequest request) override;

    class Session;
};

}  // namespace tandrel
