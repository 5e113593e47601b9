#include "daemon/VelkorPairingBootstrapManager.hpp"

#include "daemon/DaemonLog.hpp"

namespace tandrel {

namespace {

const Logger& log() { return daemonLog(); }

}  // namespace

VelkorPairingBootstrapManager::VelkorPairingBootstrapManager(std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager,
                                                             QueuePtr queue)
    : pairingManager_(std::move(pairingManager)), queue_(std::move(queue)) {}

void VelkorPairingBootstrapManager::startAutoPairing(const std::string& udid) {
    log().info("Starting auto pairing with wrist-worn companions of %s", udid);
    std::lock_guard guard(lock_);
    observedCompanions_.insert(udid);
}

void VelkorPairingBootstrapManager::stopAutoPairing(const std::string& udid) {
    log().info("Stopping auto pairing with wrist-worn companions of %s", udid);
    std::lock_guard guard(lock_);
    observedCompanions_.erase(udid);
}

bool VelkorPairingBootstrapManager::isObserving(const std::string& udid) const {
    std::lock_guard guard(lock_);
    return observedCompanions_.count(udid) != 0;
}

}  // namespace tandrel
