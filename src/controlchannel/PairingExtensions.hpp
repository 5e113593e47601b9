#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/pairing/FXPairingSession.hpp"
#include "platform/pairing/FXPairingStream.hpp"
#include "platform/presence/VonderClient.hpp"
#include "shared/controlchannel/ListenerStartedResponse.hpp"
#include "shared/controlchannel/PairingData.hpp"

namespace tandrel {

// The fixed PIN both sides set for pair-setup without a shown PIN: the setting
// "pairingDefaultPin" of the suite "com.quorvel.tandrel" (six decimal digits; every host and
// device must share it), "000000" when unset or not six digits.
std::string tandrelDefaultPin();
inline constexpr const char* kTandrelDefaultPinKey = "pairingDefaultPin";
inline constexpr const char* kTandrelDefaultPinFallback = "000000";

// The pairing kind a session runs: pair-setup (an upgrade included) or pair-verify, by its type.
std::optional<PairingData::Kind> pairingDataKind(const FXPairingSession& session);

// The session's stream of that name; throws the session's error.
std::shared_ptr<FXPairingStream> openStream(FXPairingSession& session, std::string_view name);

// A value's JSON sealed by the stream, and back. Throw the coder's or the stream's error.
template <class T>
StreamEncryptedMessage encode(FXPairingStream& stream, const T& value) {
    return StreamEncryptedMessage(stream.encryptData(toJSON(value)).get());
}
template <class T>
T decode(FXPairingStream& stream, const StreamEncryptedMessage& message) {
    Bytes plain = stream.decryptData(message.encryptedData()).get();
    return fromJSON<T>(plain);
}

// Errors of the presence identity query.
enum class IdentityError { unableToFindSelfIdentity = 0, unableToFetchIdentities = 1 };
inline constexpr const char* kIdentityErrorDomain = "Tandrel.IdentityError";
Error makeError(IdentityError error);

enum class PairingSessionParty { server, client };

// Asks the presence client and waits, without a time limit, for its answer. Never call it on
// the queue the client answers on.
std::vector<std::shared_ptr<FXPairingIdentity>> getIdentities(VonderClient& client, std::uint64_t ofType);

}  // namespace tandrel
