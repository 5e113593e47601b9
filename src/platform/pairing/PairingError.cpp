/*
 * Builds errors of the pairing domain and sorts them again for the host. Every check compares the
 * domain before trusting the number, because the same code in another domain means something else.
 */
#include "platform/pairing/PairingError.hpp"

namespace tandrel {
namespace {

const char* defaultDescription(PairingErrorCode code) {
    switch (code) {
    case PairingErrorCode::authenticationFailed: return "Pairing authentication failed";
    case PairingErrorCode::backOff: return "Too many wrong PINs; try again later";
    case PairingErrorCode::tooManyAttempts: return "Too many pairing attempts";
    case PairingErrorCode::unavailable: return "Pairing is unavailable";
    case PairingErrorCode::unknownPeer: return "Unknown pairing peer";
    case PairingErrorCode::invalidMessage: return "Invalid pairing message";
    case PairingErrorCode::badSignature: return "Pairing peer signature did not verify";
    case PairingErrorCode::peerRefused: return "Pairing peer refused";
    case PairingErrorCode::storageFailure: return "Pairing storage failure";
    case PairingErrorCode::invalidated: return "Pairing session invalidated";
    case PairingErrorCode::streamFailure: return "Pairing stream failure";
    }
    // Reached for a value outside the enumeration, which a cast from a received number can
    // produce. The switch has no default, so a compiler can warn when a new code lacks a text.
    return "Pairing failure";
}

}  // namespace

Error pairingError(PairingErrorCode code, std::string description) {
    if (description.empty()) description = defaultDescription(code);
    return Error(kPairingErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

bool isPairingError(const Error& error, PairingErrorCode code) {
    return error.domain() == kPairingErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

// Only peerRefused leads to the result that may cost a stored pairing. An error of another domain
// counts as local, for it says nothing about the peer.
PairVerifyFailure classifyPairVerifyFailure(const Error& error) {
    if (error.domain() != kPairingErrorDomain) return PairVerifyFailure::localFailure;
    switch (static_cast<PairingErrorCode>(error.code())) {
    case PairingErrorCode::peerRefused: return PairVerifyFailure::peerRefusedAfterProvingIdentity;
    case PairingErrorCode::storageFailure:
    case PairingErrorCode::invalidated:
    case PairingErrorCode::streamFailure: return PairVerifyFailure::localFailure;
    // Takes the remaining codes, such as unknownPeer and badSignature, and also numbers without an
    // enumerator. A new code lands here unless it gets its own case, so decide on one when adding
    // it.
    default: return PairVerifyFailure::peerDidNotProveIdentity;
    }
}

}  // namespace tandrel
