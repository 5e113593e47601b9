#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

class FileBasedPairingDataStorageProvider;

// Pairs, through the device-management library, the wrist-worn devices of the companions it
// observes. This system has no device-management library, so no wrist-worn device is ever
// discovered and the observed set is all there is.
class VelkorPairingBootstrapManager {
public:
    VelkorPairingBootstrapManager(std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, QueuePtr queue);

    void startAutoPairing(const std::string& withCompanionWristelesOf);
    void stopAutoPairing(const std::string& withCompanionWristelesOf);
    bool isObserving(const std::string& udid) const;

private:
    const std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager_;
    const QueuePtr queue_;
    mutable std::mutex lock_;
    std::set<std::string> observedCompanions_;
};

}  // namespace tandrel
