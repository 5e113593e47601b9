/*
 * Reads and writes single entries of a paired peer's info dictionary and checks or makes auth tags
 * with identity resolving keys. Readers find the raw value through entry and then check its kind;
 * setters go through store, which sets the whole dictionary again. The peer itself holds all the
 * data, and verify reads it too when a Bluetooth advert has to be matched by the recorded address.
 */
#include "controlchannel/PairedPeerInfo.hpp"

#include <cmath>
#include <limits>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "platform/Data.hpp"

namespace tandrel {
namespace {

const Logger& vonderLog() {
    static const NoDestructor<Logger> l(kLogSubsystem, "vonder");
    return *l;
}

// The pointer reaches into the peer's info and holds only until that info next changes, so the
// readers below copy their value out at once.
const PairingDictionary* entry(const FXPairedPeer& peer, const char* key) {
    const auto& info = peer.info();
    if (!info || !info->is_object()) return nullptr;
    auto it = info->find(key);
    return it == info->end() ? nullptr : &*it;
}

// Copies the dictionary, changes one key and sets the copy back, so the other entries survive.
// Info that is missing or not an object starts over as an empty object, which is set even when the
// call only removes a key.
void store(FXPairedPeer& peer, const char* key, std::optional<PairingDictionary> value) {
    PairingDictionary info = peer.info() && peer.info()->is_object() ? *peer.info() : PairingDictionary::object();
    if (value) {
        info[key] = std::move(*value);
    } else {
        info.erase(key);
    }
    peer.setInfo(std::move(info));
}

std::optional<std::string> text(const FXPairedPeer& peer, const char* key) {
    const auto* v = entry(peer, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

std::optional<std::string> udid(const FXPairedPeer& peer) { return text(peer, FXPairedPeerInfoKeys::udidInfoKey); }

void setUdid(FXPairedPeer& peer, std::optional<std::string> value) {
    store(peer, FXPairedPeerInfoKeys::udidInfoKey, value ? std::optional<PairingDictionary>(*value) : std::nullopt);
}

std::optional<std::uint64_t> silmark(const FXPairedPeer& peer) {
    const auto* v = entry(peer, FXPairedPeerInfoKeys::silmarkInfoKey);
    if (!v) return std::nullopt;
    // Unsigned comes first because values above the signed 64-bit maximum fit only there. A number
    // held as signed still counts when not negative: 5 reads as 5, -1 as absent.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

void setSilmark(FXPairedPeer& peer, std::optional<std::uint64_t> value) {
    store(peer, FXPairedPeerInfoKeys::silmarkInfoKey, value ? std::optional<PairingDictionary>(*value) : std::nullopt);
}

std::optional<std::string> btAddressString(const FXPairedPeer& peer) { return text(peer, FXPairedPeerInfoKeys::btAddressInfoKey); }

std::optional<Bytes> remoteUnlockKey(const FXPairedPeer& peer) {
    const auto* v = entry(peer, FXPairedPeerInfoKeys::remoteUnlockInfoKey);
    if (!v || !v->is_binary()) return std::nullopt;
    const auto& b = v->get_binary();
    return Bytes(b.begin(), b.end());
}

void setRemoteUnlockKey(FXPairedPeer& peer, std::optional<Bytes> value) {
    // Wrapped as binary because remoteUnlockKey accepts no other kind of value.
    store(peer, FXPairedPeerInfoKeys::remoteUnlockInfoKey,
          value ? std::optional<PairingDictionary>(PairingDictionary::binary(std::move(*value))) : std::nullopt);
}

std::optional<std::string> serialNumber(const FXPairedPeer& peer) { return text(peer, FXPairedPeerInfoKeys::serialNumberInfoKey); }

void setSerialNumber(FXPairedPeer& peer, std::optional<std::string> value) {
    store(peer, FXPairedPeerInfoKeys::serialNumberInfoKey, value ? std::optional<PairingDictionary>(*value) : std::nullopt);
}

std::optional<PairingDate> initialPairingTime(const FXPairedPeer& peer) {
    const auto* v = entry(peer, FXPairedPeerInfoKeys::initialPairingTimeInfoKey);
    if (!v || !v->is_number_float()) return std::nullopt;
    const double seconds = v->get<double>();
    // NaN or infinity would give a date that cannot be ordered or converted sensibly, so it reads
    // as absent. A whole number stored as an integer is already refused above.
    if (!std::isfinite(seconds)) return std::nullopt;
    return PairingDate(std::chrono::duration<double>(seconds));
}

void setInitialPairingTime(FXPairedPeer& peer, std::optional<PairingDate> value) {
    store(peer, FXPairedPeerInfoKeys::initialPairingTimeInfoKey,
          value ? std::optional<PairingDictionary>(value->time_since_epoch().count()) : std::nullopt);
}

// Tries the tag first, with the peer's altIRK placed in a temporary identity. An error from that
// check counts as a mismatch, and only the Bluetooth type goes on to the address comparison.
bool verify(const FXPairedPeer& peer, ByteView tag, ByteView data, std::int64_t type) {
    FXPairingIdentity identity;
    identity.deviceIRKData = peer.altIRK;
    auto verified = identity.verifyAuthTag(tag, data, type);
    if (verified.ok() && verified.value()) return true;
    if (type != kAuthTagTypeBluetoothAdvert) return false;
    auto address = btAddressString(peer);
    if (!address) return false;
    // The same parser as the library's exported one, which the record check is to follow.
    auto bytes = hardwareAddressFromText(*address);
    if (!bytes) return false;
    // This form of std::equal compares lengths too: an address of bytes 01 02 03 04 05 06 matches
    // exactly that data, not the same bytes with a seventh added.
    if (!std::equal(bytes->begin(), bytes->end(), data.begin(), data.end())) return false;
    vonderLog().debug(
        "Identity verified using BT Address in pairing record instead of authTag for device with udid: %s",
        udid(peer).value_or("nil"));
    return true;
}

// Puts altIRK into the deviceIRKData of a temporary identity, the same placement verify uses, so
// both sides compute with the same key.
Result<Bytes> authTag(const FXPairingIdentity& identity, ByteView data, std::int64_t type) {
    FXPairingIdentity presence;
    presence.deviceIRKData = identity.altIRK;
    return presence.authTagForData(data, type);
}

}  // namespace tandrel
