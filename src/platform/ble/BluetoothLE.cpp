/*
 * Provides two implementations behind the Bluetooth LE interfaces: one that refuses to activate,
 * and one that exchanges datagrams through a station in a shared directory. Setters just store
 * configuration; activate opens the station, creating a serial queue first if none was set, and
 * later station work is posted to that queue. Discovery broadcasts a scan and turns incoming
 * nearby-info datagrams into found and lost reports. The advertiser hands its advert to the
 * station, which announces it, and withdraws it under the same identifier.
 */
#include "platform/ble/BluetoothLE.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/ble/BLEMediumStation.hpp"
#include "platform/pairing/Uuid.hpp"

namespace tandrel {

namespace {

Error unsupportedError() {
    return Error(kBluetoothErrorDomain, ENOTSUP, "Bluetooth LE is not available on this host.");
}

// Runs the completion on the queue, never inside the caller's call.
void complete(const QueuePtr& queue, std::function<void(std::optional<Error>)> completion, std::optional<Error> error) {
    if (!completion) return;
    // With no queue there is nowhere to post, so the completion runs directly on the caller's
    // stack; the medium classes avoid this by creating a queue before they call here.
    if (!queue) return completion(std::move(error));
    queue->async([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

// Drops flags and handlers because it never reports a device; the queue is kept solely to deliver
// the failed activation.
class UnsupportedDiscovery final : public BLEDiscovery {
public:
    void setDiscoveryFlags(std::uint32_t) override {}
    void setDispatchQueue(QueuePtr queue) override { queue_ = std::move(queue); }
    void setDeviceFoundHandler(DeviceHandler) override {}
    void setDeviceLostHandler(DeviceHandler) override {}
    void activate(std::function<void(std::optional<Error>)> completion) override {
        complete(queue_, std::move(completion), unsupportedError());
    }
    void invalidate() override {}

private:
    QueuePtr queue_;
};

class UnsupportedBluetoothLE final : public BluetoothLE {
public:
    std::shared_ptr<BLEDiscovery> makeDiscovery() override { return std::make_shared<UnsupportedDiscovery>(); }
    std::shared_ptr<BLEAdvertiser> makeAdvertiser() override { return nullptr; }
};

class MediumDiscovery final : public BLEDiscovery, public std::enable_shared_from_this<MediumDiscovery> {
public:
    explicit MediumDiscovery(std::filesystem::path directory) : directory_(std::move(directory)) {}
    ~MediumDiscovery() override {
        // The station must be closed on its queue, so the lambda holds its own reference and keeps
        // it alive after this object is gone. After invalidate, station_ is still set and close is
        // posted a second time.
        if (station_) queue_->async([station = station_] { station->close(); });
    }

    void setDiscoveryFlags(std::uint32_t flags) override { flags_ = flags; }
    void setDispatchQueue(QueuePtr queue) override { queue_ = std::move(queue); }
    void setDeviceFoundHandler(DeviceHandler handler) override { found_ = std::move(handler); }
    void setDeviceLostHandler(DeviceHandler handler) override { lost_ = std::move(handler); }

    void activate(std::function<void(std::optional<Error>)> completion) override {
        if (!queue_) queue_ = SerialQueue::create("com.quorvel.tandrel.blediscovery");
        // The station keeps the handler and this object keeps the station, so a strong capture
        // would form a cycle and the destructor would never run. The object must be owned by a
        // shared_ptr, as makeDiscovery arranges, or the weak pointer stays empty.
        std::weak_ptr<MediumDiscovery> weak = weak_from_this();
        auto station = BLEMediumStation::open(directory_, queue_, [weak](const BLEMediumDatagram& datagram, const std::string&) {
            if (auto self = weak.lock()) self->received(datagram);
        });
        if (!station) return complete(queue_, std::move(completion), station.error());
        station_ = station.value();
        // The scan asks stations that already advertise to announce themselves again; without it,
        // adverts set before this activation would go unnoticed.
        queue_->async([station = station_, completion = std::move(completion)] {
            station->broadcast(BLEMediumDatagram{BLEMediumDatagram::Kind::scan, {}, {}, {}, 0, 0, {}});
            if (completion) completion(std::nullopt);
        });
    }

    void invalidate() override {
        found_ = nullptr;
        lost_ = nullptr;
        if (station_) queue_->async([station = station_] { station->close(); });
    }

private:
    // Runs on the queue. Flags are read per datagram, so 0x41 lets reports through and 0x01 drops
    // them. A lost report carries just the identifier, and other datagram kinds are ignored.
    void received(const BLEMediumDatagram& datagram) {
        if (!(flags_ & kNearbyInfoFlag)) return;
        if (datagram.kind == BLEMediumDatagram::Kind::nearbyInfo) {
            if (found_) found_(BLEDevice{datagram.advertId, datagram.authTag, datagram.address});
        } else if (datagram.kind == BLEMediumDatagram::Kind::nearbyInfoLost) {
            if (lost_) lost_(BLEDevice{datagram.advertId, std::nullopt, std::nullopt});
        }
    }

    const std::filesystem::path directory_;
    std::uint32_t flags_ = 0;
    QueuePtr queue_;
    DeviceHandler found_;
    DeviceHandler lost_;
    std::shared_ptr<BLEMediumStation> station_;
};

class MediumAdvertiser final : public BLEAdvertiser {
public:
    explicit MediumAdvertiser(std::filesystem::path directory) : directory_(std::move(directory)) {
        advert_.kind = BLEMediumDatagram::Kind::nearbyAction;
        // Chosen once per advertiser, so the loss sent by invalidate names the advert that
        // activate announced.
        advert_.advertId = randomUuidText();
    }
    ~MediumAdvertiser() override { invalidate(); }

    void setDispatchQueue(QueuePtr queue) override { queue_ = std::move(queue); }
    void setNearbyActionType(std::uint8_t type) override { advert_.actionType = type; }
    void setNearbyActionFlags(std::uint8_t flags) override { advert_.actionFlags = flags; }
    void setNearbyActionTargetData(std::optional<Bytes> data) override { advert_.targetData = std::move(data); }
    // The medium has one speed.
    void setAdvertiseRate(std::int32_t) override {}
    void setLabel(std::string) override {}

    void activate(std::function<void(std::optional<Error>)> completion) override {
        if (!queue_) queue_ = SerialQueue::create("com.quorvel.tandrel.bleadvertiser");
        // No handler is needed: the station answers scans from the advert by itself.
        auto station = BLEMediumStation::open(directory_, queue_, nullptr);
        if (!station) return complete(queue_, std::move(completion), station.error());
        station_ = station.value();
        // The advert is copied here, so setters called after activation do not change what the
        // station announces.
        queue_->async([station = station_, advert = advert_, completion = std::move(completion)] {
            station->setAdvert(advert);
            if (completion) completion(std::nullopt);
        });
    }

    void invalidate() override {
        if (!station_) return;
        BLEMediumDatagram lost;
        lost.kind = BLEMediumDatagram::Kind::nearbyActionLost;
        lost.advertId = advert_.advertId;
        // Moving station_ out leaves it null, which makes a second call, such as the destructor's,
        // return at once. The withdrawal goes before close because it still has to be broadcast.
        // Nothing captures this, so the work may outlive the advertiser.
        queue_->async([station = std::move(station_), lost] {
            station->withdrawAdvert(lost);
            station->close();
        });
    }

private:
    const std::filesystem::path directory_;
    QueuePtr queue_;
    BLEMediumDatagram advert_;
    std::shared_ptr<BLEMediumStation> station_;
};

class MediumBluetoothLE final : public BluetoothLE {
public:
    explicit MediumBluetoothLE(std::filesystem::path directory) : directory_(std::move(directory)) {}
    std::shared_ptr<BLEDiscovery> makeDiscovery() override { return std::make_shared<MediumDiscovery>(directory_); }
    std::shared_ptr<BLEAdvertiser> makeAdvertiser() override { return std::make_shared<MediumAdvertiser>(directory_); }

private:
    const std::filesystem::path directory_;
};

}  // namespace

std::shared_ptr<BluetoothLE> BluetoothLE::unsupported() { return std::make_shared<UnsupportedBluetoothLE>(); }

std::shared_ptr<BluetoothLE> BluetoothLE::medium(const std::string& directory) {
    return std::make_shared<MediumBluetoothLE>(directory);
}

std::shared_ptr<BluetoothLE> BluetoothLE::current() {
    const char* medium = std::getenv("TANDREL_BLE_MEDIUM");
    // A variable that is set but empty counts as unset. The environment is read on each call.
    if (medium && *medium) return std::make_shared<MediumBluetoothLE>(medium);
    return unsupported();
}

}  // namespace tandrel
