#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "DirectoryPairingStore.hpp"

namespace tandrel::sim {

// Plays a host that pairs with a pairable-host advert: browses for the first one, reports its
// TXT record, connects in the host role and pairs with the PIN read from standard input, then
// reports adverts that go away until one of stopSignals arrives. The exit status; lines:
// HOST-ADVERT identifier=<id> authTag=<b64> flags=<n> ver=<n> minVer=<n> model=<m> name=<n>,
// SETUP-COMPLETE, CHALLENGE, PAIRED, PAIRING-FAILED <code> <text>, HOST-ADVERT-LOST <id>
int pairWithHost(std::shared_ptr<DirectoryPairingStore> store, const std::string& name, const sigset_t& stopSignals);

}  // namespace tandrel::sim
