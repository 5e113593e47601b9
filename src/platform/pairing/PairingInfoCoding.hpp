#pragma once

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/pairing/FXPairedPeer.hpp"

namespace tandrel {

// The bytes of a text-keyed dictionary as it travels inside a pairing message.
Result<Bytes> encodePairingDictionary(const PairingDictionary& dictionary);
Result<PairingDictionary> decodePairingDictionary(ByteView bytes);

}  // namespace tandrel
