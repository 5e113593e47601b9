#pragma once

#include <filesystem>
#include <memory>

#include "DeviceAdverts.hpp"
#include "DirectoryPairingStore.hpp"
#include "platform/ble/BLEMediumStation.hpp"

namespace tandrel::sim {

// The simulated device on the shared Bluetooth LE medium: advertises its nearby info (a random
// address and the auth tag its identity makes over it) and, when a host's wake request targets
// that tag, publishes its on-demand control-channel advert. Reports "BLE-ADVERT <id> <address>",
// "BLE-WAKE" and "BLE-WAKE ignored" lines.
class BLEPresence {
public:
    static Result<std::shared_ptr<BLEPresence>> start(const std::filesystem::path& medium,
                                                      std::shared_ptr<DirectoryPairingStore> store,
                                                      DeviceAdverts::Settings onDemandAdvert, bool ignoreWake);

    BLEPresence(std::shared_ptr<DirectoryPairingStore> store, DeviceAdverts::Settings onDemandAdvert, bool ignoreWake,
                Bytes authTag);

private:
    void received(const BLEMediumDatagram& datagram);

    const QueuePtr queue_ = SerialQueue::create("devsim-ble");
    const std::shared_ptr<DirectoryPairingStore> store_;
    const DeviceAdverts::Settings onDemandAdvert_;
    const bool ignoreWake_;
    const Bytes authTag_;
    std::shared_ptr<BLEMediumStation> station_;
    std::unique_ptr<DeviceAdverts> adverts_;
};

}  // namespace tandrel::sim
