#pragma once

#include <functional>
#include <memory>

#include "controlchannel/PairingDataStorageProvider.hpp"
#include "platform/pairing/FXPairingSession.hpp"

namespace tandrel {

// Ties a pairing session to the pairing store: its find-peer and save-peer handlers call the
// provider, and its copy-identity handler hands out the own identity once the provider has
// delivered it. Returns at once; completion then runs on the session's queue.
void configure(FXPairingSession& session, std::shared_ptr<PairingDataStorageProvider> customDataStorageProvider,
               std::function<void()> completion);

// Storage that finds nothing, saves nothing and has no identity, reporting no error of its own.
void configureFailing(FXPairingSession& session);

}  // namespace tandrel
