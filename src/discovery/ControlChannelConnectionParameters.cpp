/*
 * Builds the network parameters a control channel connection is opened with, from a keep-alive
 * choice and an advert's two interface lists.
 */
#include "discovery/ControlChannelConnectionParameters.hpp"

#include <algorithm>

namespace tandrel {

NetParameters makeControlChannelConnectionParameters(bool keepAlive, const std::vector<NetInterface>& prohibitedInterfaces,
                                                     const std::vector<NetInterface>& validInterfaces) {
    using namespace std::chrono_literals;
    NetParameters p;
    if (keepAlive) p.tcp.keepAlive = NetTcpKeepAlive{2, 2, 2};
    p.tcp.connectionDropTime = 10s;
    p.prohibitedInterfaces = prohibitedInterfaces;
    p.accountIdentifier = kControlChannelAccountIdentifier;
    // One skiplink interface among the valid ones is enough; an empty list gives false.
    p.includePeerToPeer = std::any_of(validInterfaces.begin(), validInterfaces.end(),
                                      [](const NetInterface& i) { return i.isSkiplink(); });
    return p;
}

}  // namespace tandrel
