#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.hpp"

namespace tandrel {

inline constexpr const char* kPairingErrorDomain = "com.quorvel.dt.tandrel.PairingError";

// Why a pairing session or a stream failed. The values 1..5 are also the error codes that
// travel in a pairing message.
enum class PairingErrorCode : std::int64_t {
    authenticationFailed = 1,  // wrong PIN or proof
    backOff = 2,               // too many wrong PINs lately; retry later
    tooManyAttempts = 3,       // the session used up its PIN attempts
    unavailable = 4,           // the peer or this side cannot pair this way now
    unknownPeer = 5,           // the peer's identifier is not among the stored records
    invalidMessage = 6,        // malformed, out of step, or failed to open
    badSignature = 7,          // the peer's long-term key did not sign what it should
    peerRefused = 8,           // the peer reported a failure after this side's proof
    storageFailure = 9,        // no own identity, or the peer record could not be found/saved
    invalidated = 10,
    streamFailure = 11,        // a stream message could not be sealed or opened
};

Error pairingError(PairingErrorCode code, std::string description = {});
bool isPairingError(const Error& error, PairingErrorCode code);

// The host needs to know whether a failed pair-verify came from a device that proved its
// identity and then refused this host (only then may a stored pairing be considered gone),
// or from a peer that never proved who it is.
enum class PairVerifyFailure {
    peerRefusedAfterProvingIdentity,
    peerDidNotProveIdentity,  // unknown identifier, bad signature, malformed or missing message
    localFailure,             // own identity or storage unavailable, or invalidated
};
PairVerifyFailure classifyPairVerifyFailure(const Error& error);

}  // namespace tandrel
