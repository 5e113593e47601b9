/*
 * Tests how an error is turned into a response for a peer of a given wire protocol version. Tested
 * versions from 12 on get the error itself in errorExtended; for the others it becomes a
 * ControlChannelConnectionError in the plain error case. The first test crosses error kinds with
 * versions and inspects the answer in memory, the second sends one answer of each form through
 * JSON and CBOR inside an envelope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "CatalogTestSupport.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

using Version = ControlChannelConnectionWireProtocolVersion;
using Code = ControlChannelConnectionError::Code;

// Fills the message, reason, suggestion and underlying error, so the test can see that a channel
// error passes through whole.
ControlChannelConnectionError channelError() {
    return ControlChannelConnectionError(Code::internalStateError,
                                         ControlChannelConnectionError::Message::string("No listener"),
                                         std::string("The listener could not start"), std::string("Try again"),
                                         std::make_shared<const Error>(posixError(EADDRINUSE)));
}

struct ErrorCase {
    const char* name;
    Error error;
    // True if the error already has the type of the plain form and must be sent without a wrapper.
    bool isChannelError;
};

struct VersionCase {
    const char* name;
    Version::Ptr version;
    // True if a peer of this version gets errorExtended.
    bool extended;
};

TEST(ErrorAnswer, FollowsThePeersVersionAndTheErrorsKind) {
    const ErrorCase errors[] = {
        {"channel error", channelError(), true},
        {"client error", TandrelError::deviceRejectedPairing(), false},
        {"posix error", posixError(ETIMEDOUT), false},
        {"challenge", TandrelError::managedConfigurationChallengeRequired(Bytes{1, 2, 3}), false},
    };
    // 11 and 12 sit on either side of the threshold. The minimum version, standing for a peer not
    // yet known, and a negative one must fall back to the plain form; -12 shows that the sign
    // counts.
    const VersionCase versions[] = {
        {"8", Version::make(8), false},
        {"11", Version::make(11), false},
        {"12", Version::make(12), true},
        {"19", Version::make(19), true},
        {"not yet known", Version::minimumSupported(), false},
        {"negative", Version::make(-12), false},
    };
    // Six versions times four errors give 24 combinations, of which the 8 for versions 12 and 19
    // take the extended branch.
    for (const auto& v : versions) {
        for (const auto& e : errors) {
            SCOPED_TRACE(std::string("peer version ") + v.name + ", " + e.name);
            auto answer = ControlChannelResponse::errorFor(e.error, *v.version);
            if (v.extended) {
                const auto* extended = answer.as<ControlChannelResponse::errorExtended>();
                ASSERT_NE(extended, nullptr) << answer.caseName();
                // Carried as it is: not normalised into the client error type.
                EXPECT_EQ(extended->_0.wrappedValue(), e.error);
                EXPECT_EQ(extended->_0.wrappedValue().domain(), e.error.domain());
                continue;
            }
            const auto* plain = answer.as<ControlChannelResponse::error>();
            ASSERT_NE(plain, nullptr) << answer.caseName();
            const ControlChannelConnectionError& sent = plain->_0;
            if (e.isChannelError) {
                EXPECT_EQ(sent.kind(), Code::internalStateError);
                EXPECT_EQ(sent.message(), "No listener");
                EXPECT_EQ(sent.failureReason(), "The listener could not start");
                EXPECT_EQ(sent.recoverySuggestion(), "Try again");
                ASSERT_NE(sent.underlying(), nullptr);
                // The cause is still the original one: an error of this type isn't wrapped a
                // second time.
                EXPECT_EQ(*sent.underlying(), posixError(EADDRINUSE));
            } else {
                // An error of another type becomes the cause of a generic unknownError, so the
                // original stays reachable through underlying().
                EXPECT_EQ(sent.kind(), Code::unknownError);
                EXPECT_EQ(sent.message(), "Unknown error");
                EXPECT_FALSE(sent.failureReason().has_value());
                EXPECT_FALSE(sent.recoverySuggestion().has_value());
                ASSERT_NE(sent.underlying(), nullptr);
                EXPECT_EQ(*sent.underlying(), e.error);
            }
        }
    }
}

TEST(ErrorAnswer, BothFormsCrossTheWireInsideAnEnvelope) {
    auto envelopeOf = [](ControlChannelResponse r) {
        return ControlChannelMessageEnvelope{ControlChannelConnectionPeerType::device, 9,
                                             ControlChannelMessageEnvelope::Message::plain{
                                                 ControlChannelMessage::response{4, std::move(r)}}};
    };
    auto old = envelopeOf(ControlChannelResponse::errorFor(TandrelError::pairingFailed(), *Version::make(11)));
    Value json = Value::parse(textOf(toJSON(old)));
    const Value& sent = json["message"]["plain"]["_0"]["response"]["_1"]["error"]["_0"];
    // 4 is the wire number of unknownError, as the decoded kind below confirms.
    EXPECT_EQ(sent["code"], 4);
    EXPECT_EQ(sent["message"], "Unknown error");
    EXPECT_EQ(sent["underlyingErrorType"], "codable");
    // An absent reason leaves out its key rather than writing null.
    EXPECT_FALSE(sent.contains("failureReason"));

    for (bool viaCBOR : {false, true}) {
        auto back = viaCBOR ? fromCBOR<ControlChannelMessageEnvelope>(toCBOR(old))
                            : fromJSON<ControlChannelMessageEnvelope>(toJSON(old));
        // e refers into back, so back has to stay alive during the checks.
        const auto& e = back.message.as<ControlChannelMessageEnvelope::Message::plain>()
                            ->_0.as<ControlChannelMessage::response>()
                            ->_1.as<ControlChannelResponse::error>()
                            ->_0;
        EXPECT_EQ(e.kind(), Code::unknownError);
        ASSERT_NE(e.underlying(), nullptr);
        EXPECT_TRUE(e.underlying()->sameKind(TandrelError::pairingFailed()));
    }

    auto extended = envelopeOf(ControlChannelResponse::errorFor(
        TandrelError::managedConfigurationChallengeRequired(Bytes{7, 7}), *Version::make(12)));
    Value ext = Value::parse(textOf(toJSON(extended)));
    const Value& wrapped = ext["message"]["plain"]["_0"]["response"]["_1"]["errorExtended"]["_0"];
    // Domain and code stand in the JSON as they were, with no generic error around them.
    EXPECT_EQ(wrapped["domain"], "com.quorvel.dt.TandrelError");
    EXPECT_EQ(wrapped["code"], 1027);
    for (bool viaCBOR : {false, true}) {
        auto back = viaCBOR ? fromCBOR<ControlChannelMessageEnvelope>(toCBOR(extended))
                            : fromJSON<ControlChannelMessageEnvelope>(toJSON(extended));
        const Error& e = back.message.as<ControlChannelMessageEnvelope::Message::plain>()
                             ->_0.as<ControlChannelMessage::response>()
                             ->_1.as<ControlChannelResponse::errorExtended>()
                             ->_0.wrappedValue();
        EXPECT_EQ(e.code(), 1027);
        // The challenge bytes travel in the user info and must come back as bytes, also from JSON,
        // which has no byte type.
        EXPECT_EQ(e.userInfoValue("PairingChallenge"), PlistValue(Bytes{7, 7}));
    }
}

}  // namespace
