/*
 * Builds the errors of the Tandrel domain, which are plain Error values with a domain, a code and
 * user info. Fixed-message factories go through withMessage, while the generic kinds go through
 * genericError, which can also serve other domains. The class adds no data of its own, so a value
 * can be reduced to a plain Error and recovered by its domain.
 */
#include "shared/errors/TandrelError.hpp"

#include <memory>

#include "platform/coding/ErrorCoding.hpp"

namespace tandrel {

const char* defaultDescription(GenericErrorKind kind) {
    switch (kind) {
    case GenericErrorKind::unknown: return "An unknown error occurred.";
    case GenericErrorKind::permissionDenied: return "Permission denied.";
    case GenericErrorKind::dataCorrupted: return "The data is corrupted.";
    case GenericErrorKind::networkingError: return "A networking error occurred.";
    case GenericErrorKind::unimplemented: return "The operation is not implemented.";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default case, so compilers can warn when a new kind lacks a text.
    return "An unknown error occurred.";
}

// The enumerator's number becomes the code: dataCorrupted without a description gives code 2002
// and "The data is corrupted." A description that is present but empty is kept, since only an
// absent one selects the default.
Error genericError(std::string domain, GenericErrorKind kind, std::optional<std::string> description) {
    return Error(std::move(domain), static_cast<std::int64_t>(kind),
                 description ? std::move(*description) : std::string(defaultDescription(kind)));
}

TandrelError::TandrelError(std::int32_t code, UserInfo userInfo)
    : Error(kTandrelErrorDomain, code, std::move(userInfo)) {}

// Only the domain is compared. A code with no factory here, such as 1500, is accepted and kept, so
// callers must not assume that the code is a known one.
std::optional<TandrelError> TandrelError::from(const Error& error) {
    if (error.domain() != kTandrelErrorDomain) return std::nullopt;
    return TandrelError(error);
}

// Works on a copy, so the receiver keeps its own state. The underlying error is copied into shared
// storage as a plain Error, which keeps it alive after the argument is gone but drops its derived
// type.
TandrelError TandrelError::wrapping(const Error& underlying) const {
    TandrelError copy = *this;
    copy.setUnderlying(std::make_shared<const Error>(underlying));
    return copy;
}

// The message is stored as the localized description in the user info, the only entry that these
// errors start with.
TandrelError TandrelError::withMessage(std::int32_t code, const char* message) {
    return TandrelError(code, UserInfo{{kLocalizedDescriptionKey, PlistValue(message)}});
}

// Goes through the private constructor, which takes a plain Error without checking its domain.
// Passing the Tandrel domain here is what keeps the result a valid TandrelError.
TandrelError TandrelError::generic(GenericErrorKind kind, std::optional<std::string> description) {
    return TandrelError(genericError(kTandrelErrorDomain, kind, std::move(description)));
}

// Defines one factory from a name, a code and a message. The name must also be declared in the
// class, or the definition does not compile. A new case needs a code not used below, because the
// code is what tells two errors of this domain apart.
#define TANDREL_ERROR_CASE(name, code, message) \
    TandrelError TandrelError::name() { return withMessage(code, message); }

// For example, this line defines deviceNotFound(), which returns code 1000 with this text as its
// description. Codes travel with the error when it is encoded, so renumbering a case changes what
// the receiving side reads.
TANDREL_ERROR_CASE(deviceNotFound, 1000, "The specified device was not found.")
TANDREL_ERROR_CASE(connectionFailed, 1001, "The system could not connect to this device.")
TANDREL_ERROR_CASE(pairingFailed, 1002, "The system could not pair with this device.")
TANDREL_ERROR_CASE(deviceRejectedPairing, 1003, "The device rejected the request to pair.")
TANDREL_ERROR_CASE(interactivePairingRequired, 1004,
                   "Non-interactive pairing was requested but is not currently available.")
TANDREL_ERROR_CASE(invalidOperation, 1005,
                   "The device is not currently in a state to perform the requested operation.")
TANDREL_ERROR_CASE(vonderError, 1006, "An error occurred communicated with the remote device.")
TANDREL_ERROR_CASE(tunnelError, 1007, "An error occurred managing the tunnel to the device.")
TANDREL_ERROR_CASE(managedConfigurationRejectedPairing, 1008, "The device is configured to reject new pairings.")
TANDREL_ERROR_CASE(seekhavenRejectedPairing, 1009, "Seekhaven rejected the attempt to set up a new pairing.")
TANDREL_ERROR_CASE(deviceIsAlreadyPairingWithHost, 1010, "The device is already in the process of pairing with a host.")
TANDREL_ERROR_CASE(failedToAuthenticateUser, 1011, "Failed to authenticate the user to complete the pairing.")
TANDREL_ERROR_CASE(tandrelNotSupportedByDevice, 1012, "Tandrel support is not enabled on the device.")
TANDREL_ERROR_CASE(pairingRecordRemovalFailed, 1013, "Failed to remove the pairing record.")
TANDREL_ERROR_CASE(pairingRecordNotFound, 1014, "The specified pairing record was not found.")
TANDREL_ERROR_CASE(velkorError, 1015, "An error occurred communicating with the remote device")
TANDREL_ERROR_CASE(unlockRequired, 1016, "The device must be unlocked to complete the operation")
TANDREL_ERROR_CASE(remoteUnlockFailure, 1017, "A failure occurred remotely unlocking the device.")
TANDREL_ERROR_CASE(pairingRecordMissingInfo, 1018, "The pairing record is missing the requested information.")
TANDREL_ERROR_CASE(userRejectedPairing, 1019, "The user declined the request to pair.")
TANDREL_ERROR_CASE(macAddressUnavailable, 1020, "Failed to read the device's MAC address.")
TANDREL_ERROR_CASE(networkInterfaceIndexUnavailable, 1021, "Failed to read the device's network interface index.")
TANDREL_ERROR_CASE(notConnectedOverNetwork, 1022, "A network connection to the device is required.")
TANDREL_ERROR_CASE(invalidInput, 1023, "Invalid input.")
TANDREL_ERROR_CASE(wakeOnLANFailed, 1024, "Failed to send wake on LAN message.")
TANDREL_ERROR_CASE(wakeOnControlChannelFailed, 1025, "Failed to wake device via Tandrel control channel.")
TANDREL_ERROR_CASE(remoteUnlockKeysUnsupported, 1026, "Remote unlock keys are unsupported on this device.")
TANDREL_ERROR_CASE(managedConfigurationChallengeRequired, 1027,
                   "Host must sign a challenge to pair with the managed device.")
TANDREL_ERROR_CASE(pairingAlreadyInProgress, 1028, "Host is already attempting to pair with this device.")
TANDREL_ERROR_CASE(mtuIsLessThanMinSupportedMTU, 1029, "The Tunnel MTU is less than the minimum supported MTU.")
TANDREL_ERROR_CASE(mtuIsMoreThanMaxSupportedMTU, 1030, "The Tunnel MTU is more than the maximum supported MTU.")
TANDREL_ERROR_CASE(platformKeyIsInvalid, 1031, "The platform key is invalid")

#undef TANDREL_ERROR_CASE

TandrelError TandrelError::managedConfigurationChallengeRequired(const Bytes& challenge) {
    // Starts from the overload without arguments, so code 1027 and its message are defined in one
    // place and only the challenge is added. The result is wrapped again to give it the class
    // type.
    return TandrelError(managedConfigurationChallengeRequired().addingUserInfo({{userInfoChallengeKey, challenge}}));
}

// The five generic factories differ only in the kind they pass. Called without an argument,
// unknown() gives code 2000 with the default text, and with "x" it gives code 2000 with "x".
TandrelError TandrelError::unknown(std::optional<std::string> d) { return generic(GenericErrorKind::unknown, std::move(d)); }
TandrelError TandrelError::permissionDenied(std::optional<std::string> d) {
    return generic(GenericErrorKind::permissionDenied, std::move(d));
}
TandrelError TandrelError::dataCorrupted(std::optional<std::string> d) {
    return generic(GenericErrorKind::dataCorrupted, std::move(d));
}
TandrelError TandrelError::networkingError(std::optional<std::string> d) {
    return generic(GenericErrorKind::networkingError, std::move(d));
}
TandrelError TandrelError::unimplemented(std::optional<std::string> d) {
    return generic(GenericErrorKind::unimplemented, std::move(d));
}

// The result is a plain Error even when a TandrelError goes in. TandrelError::from gives the typed
// form back, as the domain is kept.
Error asSecurelyArchivableError(const Error& error) { return securelyArchivableCopy(error); }

}  // namespace tandrel
