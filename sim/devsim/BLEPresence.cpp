/*
 * Puts a simulated device on the Bluetooth LE medium and turns a matching wake request into a
 * DNS-SD advert. start makes a random address, has the store's identity tag it, and advertises
 * both through a station. Datagrams from the station reach received, which compares their target
 * with that same tag and on a match creates and publishes the on-demand advert. The station and
 * the advert are set and used on the object's own queue.
 */
#include "BLEPresence.hpp"

#include "OutputLine.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "platform/Data.hpp"
#include "platform/crypto/Random.hpp"

namespace tandrel::sim {

namespace {

constexpr std::uint8_t kWakeNearbyActionType = 0x29;

}  // namespace

Result<std::shared_ptr<BLEPresence>> BLEPresence::start(const std::filesystem::path& medium,
                                                        std::shared_ptr<DirectoryPairingStore> store,
                                                        DeviceAdverts::Settings onDemandAdvert, bool ignoreWake) {
    auto identity = store->selfIdentity();
    if (!identity) return identity.error();
    Bytes address = randomBytes(6);
    // Sets the two top bits and keeps the other six, so 0x15 becomes 0xd5. This must precede
    // authTag, because the tag covers the address as it is advertised.
    address[0] |= 0xc0;  // a random static address
    auto tag = authTag(*identity.value(), address, kAuthTagTypeBluetoothAdvert);
    if (!tag) return tag.error();
    // A wake brings up no manual-pairing advert, whatever the caller's settings say.
    onDemandAdvert.pairSetup = false;
    onDemandAdvert.flags = DnssdAdvertFlags::onDemand;
    auto presence = std::make_shared<BLEPresence>(store, std::move(onDemandAdvert), ignoreWake, tag.value());
    std::weak_ptr<BLEPresence> weak = presence;
    // The presence owns the station, so a strong reference in the station's callback would keep
    // both alive for good.
    auto station = BLEMediumStation::open(medium, presence->queue_, [weak](const BLEMediumDatagram& datagram, const std::string&) {
        if (auto self = weak.lock()) self->received(datagram);
    });
    if (!station) return station.error();
    BLEMediumDatagram advert;
    advert.kind = BLEMediumDatagram::Kind::nearbyInfo;
    advert.advertId = "BLE-" + identity.value()->identifier;
    advert.authTag = tag.value();
    advert.address = address;
    presence->queue_->sync([&] {
        presence->station_ = station.value();
        presence->station_->setAdvert(advert);
    });
    say("BLE-ADVERT " + advert.advertId + " " + hexEncodedString(address, HexStringEncodingOptions::bluetoothAddress));
    return presence;
}

BLEPresence::BLEPresence(std::shared_ptr<DirectoryPairingStore> store, DeviceAdverts::Settings onDemandAdvert, bool ignoreWake,
                         Bytes authTag)
    : store_(std::move(store)), onDemandAdvert_(std::move(onDemandAdvert)), ignoreWake_(ignoreWake), authTag_(std::move(authTag)) {}

void BLEPresence::received(const BLEMediumDatagram& datagram) {
    if (datagram.kind != BLEMediumDatagram::Kind::nearbyAction || datagram.actionType != kWakeNearbyActionType ||
        datagram.targetData != authTag_)
        return;
    if (ignoreWake_) {
        say("BLE-WAKE ignored");
        return;
    }
    say("BLE-WAKE");
    // A repeated wake is reported but publishes nothing more. If creation fails below, adverts_
    // stays empty and the next wake tries again.
    if (adverts_) return;
    auto adverts = DeviceAdverts::create(onDemandAdvert_, store_, queue_);
    if (!adverts) {
        say("ADVERT _tandrel._tcp failed " + adverts.error().description());
        return;
    }
    adverts_ = std::move(adverts).value();
    adverts_->publish();
}

}  // namespace tandrel::sim
