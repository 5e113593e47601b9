#pragma once

#include <functional>
#include <vector>

#include "platform/net/NetTypes.hpp"

namespace tandrel {

// Answers a DNS-SD service instance with an address on every interface it is seen on, each
// endpoint naming its interface (and a link-local IPv6 address its scope); an empty answer
// when it cannot be found within a few seconds. The answer comes on the Avahi event thread.
void resolveDnssdService(const NetServiceName& service, std::function<void(std::vector<NetEndpoint>)> answer);

}  // namespace tandrel
