#pragma once

#include <vector>

#include "platform/net/NetTypes.hpp"

namespace tandrel {

inline constexpr const char* kControlChannelAccountIdentifier = "com.quorvel.tandrel.devicecommunication";

// Connection parameters of a control channel to a DNS-SD advert: plain TCP, a 10-second drop
// time, keep-alive 2/2/2 when asked (pair-setup and pairable-host adverts, on-demand default
// adverts), the advert's prohibited interfaces, and peer-to-peer links allowed when the advert
// was seen on the peer-to-peer interface.
NetParameters makeControlChannelConnectionParameters(bool keepAlive, const std::vector<NetInterface>& prohibitedInterfaces,
                                                     const std::vector<NetInterface>& validInterfaces);

}  // namespace tandrel
