#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"

namespace tandrel {

inline constexpr const char* kTandrelErrorDomain = "com.quorvel.dt.TandrelError";

// The generic kinds every error type offers, with their codes in that type's domain.
enum class GenericErrorKind : std::int64_t {
    unknown = 2000,
    permissionDenied = 2001,
    dataCorrupted = 2002,
    networkingError = 2003,
    unimplemented = 2004,
};
const char* defaultDescription(GenericErrorKind kind);
// A generic error of the given domain; `description` replaces the default text.
Error genericError(std::string domain, GenericErrorKind kind, std::optional<std::string> description = {});

// The one error type clients see: domain "com.quorvel.dt.TandrelError", codes 1000-1031 with
// fixed messages, and the generic kinds. Any platform error object of that domain is one.
class TandrelError : public Error {
public:
    static constexpr const char* userInfoChallengeKey = "PairingChallenge";

    // Stores code and user info as they are.
    TandrelError(std::int32_t code, UserInfo userInfo);
    // The error of a platform error object of this domain; absent for any other domain.
    static std::optional<TandrelError> from(const Error& error);

    // This error with `underlying` attached as its underlying error.
    TandrelError wrapping(const Error& underlying) const;

    static TandrelError deviceNotFound();
    static TandrelError connectionFailed();
    static TandrelError pairingFailed();
    static TandrelError deviceRejectedPairing();
    static TandrelError interactivePairingRequired();
    static TandrelError invalidOperation();
    static TandrelError vonderError();
    static TandrelError tunnelError();
    static TandrelError managedConfigurationRejectedPairing();
    static TandrelError seekhavenRejectedPairing();
    static TandrelError deviceIsAlreadyPairingWithHost();
    static TandrelError failedToAuthenticateUser();
    static TandrelError tandrelNotSupportedByDevice();
    static TandrelError pairingRecordRemovalFailed();
    static TandrelError pairingRecordNotFound();
    static TandrelError velkorError();
    static TandrelError unlockRequired();
    static TandrelError remoteUnlockFailure();
    static TandrelError pairingRecordMissingInfo();
    static TandrelError userRejectedPairing();
    static TandrelError macAddressUnavailable();
    static TandrelError networkInterfaceIndexUnavailable();
    static TandrelError notConnectedOverNetwork();
    static TandrelError invalidInput();
    static TandrelError wakeOnLANFailed();
    static TandrelError wakeOnControlChannelFailed();
    static TandrelError remoteUnlockKeysUnsupported();
    static TandrelError managedConfigurationChallengeRequired();
    // The 1027 error carrying the challenge the host must sign under "PairingChallenge".
    static TandrelError managedConfigurationChallengeRequired(const Bytes& challenge);
    static TandrelError pairingAlreadyInProgress();
    static TandrelError mtuIsLessThanMinSupportedMTU();
    static TandrelError mtuIsMoreThanMaxSupportedMTU();
    static TandrelError platformKeyIsInvalid();

    static TandrelError unknown(std::optional<std::string> description = {});
    static TandrelError permissionDenied(std::optional<std::string> description = {});
    static TandrelError dataCorrupted(std::optional<std::string> description = {});
    static TandrelError networkingError(std::optional<std::string> description = {});
    static TandrelError unimplemented(std::optional<std::string> description = {});

    // Registers, once per process and from any thread, the normalisation providers for the
    // presence library's domain and the control channel's domain.
    static void setTandrelNormalizationProviders();

private:
    explicit TandrelError(Error plain) : Error(std::move(plain)) {}
    static TandrelError withMessage(std::int32_t code, const char* message);
    static TandrelError generic(GenericErrorKind kind, std::optional<std::string> description);
};

// A copy of any error that the secure archive can hold at every depth (same domain and code;
// values that are no property list become their description).
Error asSecurelyArchivableError(const Error& error);

}  // namespace tandrel
