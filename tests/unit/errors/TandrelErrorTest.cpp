/*
 * Checks the catalogue of TandrelError codes, how other errors are normalised into it, and what
 * coding keeps of an error. The central path runs through TandrelErrorCodingWrapper: its
 * constructor and decoder keep an error as it is, while setWrappedValue and modifyWrappedValue may
 * replace it with a TandrelError that has the original as its underlying error. Errors known only
 * by their domain need providers that setTandrelNormalizationProviders registers for the whole
 * process, so the tests that depend on them call it first. The wrapper's list of supported types
 * is shared as well, and the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/coding/ErrorCoding.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

using namespace tandrel;

using CCE = ControlChannelConnectionError;

TEST(TandrelError, CatalogueHasExactCodesAndMessages) {
    struct Row {
        // Taking no arguments, this pointer type selects the plain overload of
        // managedConfigurationChallengeRequired, which also exists in a form that takes challenge
        // bytes.
        TandrelError (*make)();
        std::int64_t code;
        const char* message;
    };
    const Row rows[] = {
        {TandrelError::deviceNotFound, 1000, "The specified device was not found."},
        {TandrelError::connectionFailed, 1001, "The system could not connect to this device."},
        {TandrelError::pairingFailed, 1002, "The system could not pair with this device."},
        {TandrelError::deviceRejectedPairing, 1003, "The device rejected the request to pair."},
        {TandrelError::interactivePairingRequired, 1004, "Non-interactive pairing was requested but is not currently available."},
        {TandrelError::invalidOperation, 1005, "The device is not currently in a state to perform the requested operation."},
        {TandrelError::vonderError, 1006, "An error occurred communicated with the remote device."},
        {TandrelError::tunnelError, 1007, "An error occurred managing the tunnel to the device."},
        {TandrelError::managedConfigurationRejectedPairing, 1008, "The device is configured to reject new pairings."},
        {TandrelError::seekhavenRejectedPairing, 1009, "Seekhaven rejected the attempt to set up a new pairing."},
        {TandrelError::deviceIsAlreadyPairingWithHost, 1010, "The device is already in the process of pairing with a host."},
        {TandrelError::failedToAuthenticateUser, 1011, "Failed to authenticate the user to complete the pairing."},
        {TandrelError::tandrelNotSupportedByDevice, 1012, "Tandrel support is not enabled on the device."},
        {TandrelError::pairingRecordRemovalFailed, 1013, "Failed to remove the pairing record."},
        {TandrelError::pairingRecordNotFound, 1014, "The specified pairing record was not found."},
        {TandrelError::velkorError, 1015, "An error occurred communicating with the remote device"},
        {TandrelError::unlockRequired, 1016, "The device must be unlocked to complete the operation"},
        {TandrelError::remoteUnlockFailure, 1017, "A failure occurred remotely unlocking the device."},
        {TandrelError::pairingRecordMissingInfo, 1018, "The pairing record is missing the requested information."},
        {TandrelError::userRejectedPairing, 1019, "The user declined the request to pair."},
        {TandrelError::macAddressUnavailable, 1020, "Failed to read the device's MAC address."},
        {TandrelError::networkInterfaceIndexUnavailable, 1021, "Failed to read the device's network interface index."},
        {TandrelError::notConnectedOverNetwork, 1022, "A network connection to the device is required."},
        {TandrelError::invalidInput, 1023, "Invalid input."},
        {TandrelError::wakeOnLANFailed, 1024, "Failed to send wake on LAN message."},
        {TandrelError::wakeOnControlChannelFailed, 1025, "Failed to wake device via Tandrel control channel."},
        {TandrelError::remoteUnlockKeysUnsupported, 1026, "Remote unlock keys are unsupported on this device."},
        {TandrelError::managedConfigurationChallengeRequired, 1027, "Host must sign a challenge to pair with the managed device."},
        {TandrelError::pairingAlreadyInProgress, 1028, "Host is already attempting to pair with this device."},
        {TandrelError::mtuIsLessThanMinSupportedMTU, 1029, "The Tunnel MTU is less than the minimum supported MTU."},
        {TandrelError::mtuIsMoreThanMaxSupportedMTU, 1030, "The Tunnel MTU is more than the maximum supported MTU."},
        {TandrelError::platformKeyIsInvalid, 1031, "The platform key is invalid"},
    };
    // Codes 1000 to 1031 without a gap make 32 rows. The count catches a row deleted from the
    // table, but a new factory must be added here by hand to be covered.
    ASSERT_EQ(std::size(rows), 32u);
    for (const auto& row : rows) {
        TandrelError e = row.make();
        EXPECT_EQ(e.domain(), "com.quorvel.dt.TandrelError");
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.description(), row.message);
        // Exact equality also proves that the factories add nothing to the user info beyond the
        // description.
        EXPECT_EQ(e.userInfo(), (Error::UserInfo{{"LocalizedDescription", PlistValue(row.message)}}));
        // A coded copy is still one of ours, with code and user info taken over.
        auto back = TandrelError::from(fromJSON<Error>(toJSON<Error>(e)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, e);
    }
}

TEST(TandrelError, GenericKindsHaveFixedCodesAndReplaceableDescriptions) {
    struct Row {
        // An empty optional selects the default description and a string replaces it; the loop
        // below checks that code and domain stay the same either way.
        TandrelError (*make)(std::optional<std::string>);
        std::int64_t code;
        const char* message;
    };
    const Row rows[] = {
        {TandrelError::unknown, 2000, "An unknown error occurred."},
        {TandrelError::permissionDenied, 2001, "Permission denied."},
        {TandrelError::dataCorrupted, 2002, "The data is corrupted."},
        {TandrelError::networkingError, 2003, "A networking error occurred."},
        {TandrelError::unimplemented, 2004, "The operation is not implemented."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.make({}).code(), row.code);
        EXPECT_EQ(row.make({}).description(), row.message);
        EXPECT_EQ(row.make("custom").description(), "custom");
        EXPECT_EQ(row.make("custom").domain(), kTandrelErrorDomain);
    }
    // The constructor takes a code that is in neither table and keeps it as given.
    EXPECT_EQ(TandrelError(-1, {}).code(), -1);
    // The domain decides, not the number: 1000 is deviceNotFound only within TandrelError's own
    // domain.
    EXPECT_EQ(TandrelError::from(Error("other", 1000)), std::nullopt);
}

TEST(TandrelError, ChallengeBytesSurviveEveryCoder) {
    // Bytes that a detour through text would damage: 0x00 ends a C string, and 0xFE and 0xFF never
    // occur in UTF-8.
    const Bytes challenge = {0x00, 0x01, 0xFE, 0xFF, 0x80, 0x7F, 0x0A};
    TandrelError e = TandrelError::managedConfigurationChallengeRequired(challenge);
    EXPECT_EQ(e.code(), 1027);
    EXPECT_EQ(e.description(), "Host must sign a challenge to pair with the managed device.");
    EXPECT_EQ(e.userInfoValue(TandrelError::userInfoChallengeKey), PlistValue(challenge));
    // Without challenge bytes the key is absent, not present with an empty value. Spelling the key
    // out here also pins the text behind userInfoChallengeKey.
    EXPECT_FALSE(TandrelError::managedConfigurationChallengeRequired().userInfoValue("PairingChallenge"));

    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        // Wrapping and decoding do not normalise, so the error found inside is the one that went
        // in and from can recognise it.
        auto decoded = fromData<TandrelErrorCodingWrapper>(toData(TandrelErrorCodingWrapper(e), format), format);
        auto back = TandrelError::from(decoded.wrappedValue());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->code(), 1027);
        EXPECT_EQ(back->userInfoValue("PairingChallenge"), PlistValue(challenge));
        // And as the underlying error of a control-channel error.
        CCE outer(CCE::Code::unknownError, CCE::Message::byDefault(), {}, {}, std::make_shared<Error>(e));
        // Here the challenge sits one level deeper, in the user info of the underlying error, and
        // must survive that nesting in both formats.
        CCE again = fromData<CCE>(toData(outer, format), format);
        ASSERT_TRUE(again.underlying());
        EXPECT_EQ(again.underlying()->userInfoValue("PairingChallenge"), PlistValue(challenge));
    }
}

// Eight threads race to register and one more call follows after they have finished. Each domain
// must still end with exactly one provider, also when an earlier test in the same process has
// already registered them.
TEST(TandrelError, ProvidersRegisterOncePerProcessFromAnyThread) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { TandrelError::setTandrelNormalizationProviders(); });
    for (auto& t : threads) t.join();
    TandrelError::setTandrelNormalizationProviders();
    EXPECT_EQ(registeredNormalizationProviderCount(typeid(TandrelError), CCE::errorDomain), 1u);
    EXPECT_EQ(registeredNormalizationProviderCount(typeid(TandrelError), kVonderErrorDomain), 1u);
}

TEST(TandrelError, NormalisationMatrix) {
    TandrelError::setTandrelNormalizationProviders();
    struct Row {
        CCE::Code code;
        // byItself is the code that the channel error's own normalisation yields through the
        // wrapper, byProvider the one from its domain's provider. They differ in two rows:
        // internalStateError gives 1005 against 2000, and unsupportedWireProtocol 1005 against
        // 2004. Do not merge the columns.
        std::int64_t byItself;
        std::int64_t byProvider;
    };
    const Row rows[] = {
        {CCE::Code::transportError, 2003, 2003},       {CCE::Code::internalStateError, 1005, 2000},
        {CCE::Code::invalidMessageFromPeer, 2002, 2002}, {CCE::Code::unsupportedOperation, 1005, 1005},
        {CCE::Code::unknownError, 2000, 2000},         {CCE::Code::unsupportedWireProtocol, 1005, 2004},
    };
    for (const auto& row : rows) {
        // A message unlike any default, so that finding "boom" underneath proves the original
        // error was kept and not rebuilt from its code.
        CCE error(row.code, CCE::Message::string("boom"));

        TandrelErrorCodingWrapper wrapper(error);
        EXPECT_TRUE(CCE::from(wrapper.wrappedValue())) << "building keeps the error";

        wrapper.setWrappedValue(error);  // the typed value: its own normalisation
        EXPECT_EQ(wrapper.wrappedValue().domain(), kTandrelErrorDomain);
        EXPECT_EQ(wrapper.wrappedValue().code(), row.byItself);
        ASSERT_TRUE(wrapper.wrappedValue().underlying());
        EXPECT_TRUE(CCE::from(*wrapper.wrappedValue().underlying()));
        EXPECT_EQ(wrapper.wrappedValue().underlying()->description(), "boom");

        // A plain object carrying the value is still the channel's error: the same codes reach
        // the client whichever way the error travelled.
        Error platformObject = error;
        // Builds a fresh wrapper so that the result of the typed assignment above cannot satisfy
        // the checks that follow.
        wrapper = TandrelErrorCodingWrapper(platformObject);
        wrapper.setWrappedValue(platformObject);
        EXPECT_EQ(wrapper.wrappedValue().code(), row.byItself);
        ASSERT_TRUE(wrapper.wrappedValue().underlying());
        // The outer code is the normalised one, while the channel's own raw code stays readable
        // underneath: transportError shows 2003 outside and 0 inside.
        EXPECT_EQ(wrapper.wrappedValue().underlying()->code(), static_cast<std::int64_t>(row.code));
        // The domain's provider keeps its own table.
        auto provided = CCE::normalizedByDomainProvider(platformObject);
        ASSERT_TRUE(provided);
        EXPECT_EQ(provided->code(), row.byProvider);

        // An object of the domain that crossed a coder carries no value: left unchanged.
        Error decoded = fromJSON<Error>(toJSON(platformObject));
        wrapper.setWrappedValue(decoded);
        // Domain and code alone are not enough: although a provider is registered for this domain,
        // the decoded error is neither converted nor wrapped.
        EXPECT_EQ(wrapper.wrappedValue(), decoded);

        // Asked for its own type as the target, the error offers no normalised form.
        EXPECT_FALSE(error.normalized(typeid(CCE)));
    }

    // Starts from an unrelated error, so each check below can only pass through the assignment
    // just before it.
    TandrelErrorCodingWrapper wrapper(posixError(ETIMEDOUT));
    Error presence(kVonderErrorDomain, 42, "no key");
    wrapper.setWrappedValue(presence);
    // Only the domain matters here: the registered provider maps code 42 to vonderError, 1006, and
    // the whole original, message included, becomes the underlying error.
    EXPECT_EQ(wrapper.wrappedValue().code(), 1006);
    ASSERT_TRUE(wrapper.wrappedValue().underlying());
    EXPECT_EQ(*wrapper.wrappedValue().underlying(), presence);

    Error unknownDomain("com.example.Other", 7, "other");
    wrapper.setWrappedValue(unknownDomain);
    // No provider is registered for this domain, so the error passes through and is not turned
    // into TandrelError::unknown.
    EXPECT_EQ(wrapper.wrappedValue(), unknownDomain);

    wrapper.setWrappedValue(TandrelError::tunnelError());
    // An error that is already a TandrelError is stored as it is; wrapping it again would bury its
    // code one level down.
    EXPECT_EQ(wrapper.wrappedValue(), TandrelError::tunnelError());

    wrapper = TandrelErrorCodingWrapper(unknownDomain);
    // Changing the value in place must normalise just as assignment does. The constructor left
    // unknownDomain alone, so the 1006 comes from this call.
    wrapper.modifyWrappedValue([&](Error& e) { e = presence; });
    EXPECT_EQ(wrapper.wrappedValue().code(), 1006);
}

TEST(TandrelError, WrapperDecodesUnchangedAndKeepsItsTypeList) {
    TandrelError::setTandrelNormalizationProviders();
    CCE error(CCE::Code::transportError);
    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        auto decoded = fromData<TandrelErrorCodingWrapper>(toData(TandrelErrorCodingWrapper(error), format), format);
        EXPECT_EQ(decoded.wrappedValue().domain(), CCE::errorDomain);
        // Still the channel's code 0 and not 2003, even with the providers registered: neither
        // building, encoding nor decoding the wrapper normalises.
        EXPECT_EQ(decoded.wrappedValue().code(), 0);
        // What comes back is a plain Error with the same domain and code; the typed value does not
        // cross the coder here.
        EXPECT_FALSE(CCE::from(decoded.wrappedValue()));
    }
    // A domain by itself does not make an error, so decoding throws instead of filling in the
    // rest.
    EXPECT_THROW(fromJSON<TandrelErrorCodingWrapper>(bytesOf(R"({"domain":"x"})")), DecodingError);

    EXPECT_EQ(TandrelErrorCodingWrapper::supportedTypes(), std::vector<std::type_index>{typeid(TandrelError)});
    // The list is static and outlives this test. The later call that restores the single type
    // keeps the default check above valid if the test is repeated in the same process.
    TandrelErrorCodingWrapper::setSupportedTypes({typeid(TandrelError), typeid(CCE)});
    EXPECT_EQ(TandrelErrorCodingWrapper::supportedTypes().size(), 2u);
    TandrelErrorCodingWrapper::setSupportedTypes({typeid(TandrelError)});
    // Returns the error unchanged, although assigning the same error to a wrapper would turn it
    // into a 2003.
    EXPECT_EQ(TandrelErrorCodingWrapper::defaultEncodingValue(error), error);
}

TEST(TandrelError, SecurelyArchivableCopyOfATypedError) {
    // The opaque value sits in the underlying error and not in the outer one, so the copy has to
    // convert nested user info as well.
    CCE error(CCE::Code::internalStateError, CCE::Message::byDefault(), "why", {},
              std::make_shared<Error>(Error("com.example.Inner", 3,
                                            Error::UserInfo{{"fn", PlistValue(OpaqueValue{"<closure>"})}})));
    Error copy = asSecurelyArchivableError(error);
    EXPECT_EQ(copy.domain(), CCE::errorDomain);
    EXPECT_EQ(copy.code(), 1);
    // The copy is a plain Error: domain, code and failure reason are kept, but the typed value is
    // gone.
    EXPECT_FALSE(CCE::from(copy));
    EXPECT_EQ(copy.userInfoValue(kLocalizedFailureReasonKey), PlistValue("why"));
    EXPECT_EQ(copy.underlying()->userInfoValue("fn"), PlistValue("<closure>"));
}

TEST(PosixError, UsesLinuxErrnoInDomainPosix) {
    Error e = posixError(ETIMEDOUT);
    EXPECT_EQ(e.domain(), "posix");
    // The numbers are Linux's own; other systems number ETIMEDOUT and ECANCELED differently, so
    // this test fixes the coded values to one platform.
    EXPECT_EQ(e.code(), 110);
    EXPECT_EQ(posixError(ECANCELED).code(), 125);
}
