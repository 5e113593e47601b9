#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"

namespace tandrel {

// The files of a pairing store: one binary property list per paired peer ("identifier",
// "name", "publicKey", "irk", optional "model", "info" and "acl", the dictionaries as Tessel
// data) and one for the own identity ("identifier", "publicKey", "privateKey", "irk").
// Decoding never trusts the bytes: a record decodes whole and valid, or is an error.
inline constexpr std::size_t kMaxPairingRecordSize = 64 * 1024;

// How a peer record's "info" that holds no dictionary reads.
enum class NonDictionaryInfo { refuse, readAsAbsent };

Bytes encodePeerRecord(const FXPairedPeer& peer);
Result<FXPairedPeer> decodePeerRecord(ByteView bytes, NonDictionaryInfo nonDictionaryInfo = NonDictionaryInfo::refuse);
Bytes encodeIdentityRecord(const FXPairingIdentity& identity);
Result<std::shared_ptr<FXPairingIdentity>> decodeIdentityRecord(ByteView bytes);

// The identifier is upper-case UUID text, the key 32 bytes and the resolving key, when
// present, 16 bytes.
Result<void> checkPairingRecord(const FXPairedPeer& peer);
bool isCanonicalUuidText(const std::string& text);

// The record file `name` (relative to the open folder, or a path with AT_FDCWD): only a
// regular file of at most kMaxPairingRecordSize bytes. A FIFO would block the reader and a
// link could point anywhere.
Result<Bytes> readPairingRecordFile(int directoryFd, const std::string& name);

// What a store answers for a record it does not hold.
Error pairingItemNotFound();

}  // namespace tandrel
