#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"

namespace tandrel {

// The system's entries in a paired peer's info dictionary.
struct FXPairedPeerInfoKeys {
    static constexpr const char* udidInfoKey = "tandrel_udid";
    static constexpr const char* silmarkInfoKey = "tandrel_silmark";
    static constexpr const char* tandrelAutomationRecordKey = "TandrelAutomationRecord";
    static constexpr const char* remoteUnlockInfoKey = "tandrel_remote_unlock";
    static constexpr const char* serialNumberInfoKey = "tandrel_serial_number";
    static constexpr const char* initialPairingTimeInfoKey = "tandrel_initialPairingTime";
    static constexpr const char* btAddressInfoKey = "btAddr";
};

// Auth-tag types.
inline constexpr std::int64_t kAuthTagTypeDnssdAdvert = 1;
inline constexpr std::int64_t kAuthTagTypeBluetoothAdvert = 2;

// Seconds since 1970-01-01 00:00:00 UTC, fractions kept.
using PairingDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// Typed access to the info entries. Every read and write goes to the record's info at that
// moment; an entry of another kind reads as absent; writing absent removes the entry.
std::optional<std::string> udid(const FXPairedPeer& peer);
void setUdid(FXPairedPeer& peer, std::optional<std::string> value);
std::optional<std::uint64_t> silmark(const FXPairedPeer& peer);
void setSilmark(FXPairedPeer& peer, std::optional<std::uint64_t> value);
std::optional<std::string> btAddressString(const FXPairedPeer& peer);
std::optional<Bytes> remoteUnlockKey(const FXPairedPeer& peer);
void setRemoteUnlockKey(FXPairedPeer& peer, std::optional<Bytes> value);
std::optional<std::string> serialNumber(const FXPairedPeer& peer);
void setSerialNumber(FXPairedPeer& peer, std::optional<std::string> value);
std::optional<PairingDate> initialPairingTime(const FXPairedPeer& peer);
void setInitialPairingTime(FXPairedPeer& peer, std::optional<PairingDate> value);

// Whether an advert's auth tag came from this peer. Bluetooth adverts also match by the
// address kept in the record. Never fails.
bool verify(const FXPairedPeer& peer, ByteView authTag, ByteView data, std::int64_t type);
// This side's auth tag over data, keyed by the identity's IRK.
Result<Bytes> authTag(const FXPairingIdentity& identity, ByteView data, std::int64_t type);

}  // namespace tandrel
