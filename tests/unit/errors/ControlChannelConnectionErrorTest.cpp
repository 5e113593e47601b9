/*
 * Pins how ControlChannelConnectionError is built, coded as JSON and CBOR, and read back. The
 * tests go from the form in memory (codes, messages, user info) to exact JSON text, then to round
 * trips, and end with JSON that must be rejected. decodeFailure turns an expected exception into a
 * value to compare, and underlyingDepth measures a chain of nested errors. An underlying error has
 * two coded forms, tagged codable and archivederror, and its user info decides which is written.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "platform/coding/ErrorCoding.hpp"
#include "platform/coding/Text.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"

using namespace tandrel;

using CCE = ControlChannelConnectionError;

namespace {

// ADD_FAILURE records the failure without leaving the function, as a function that returns a value
// needs. The error returned after it has kind dataCorrupted and so could match a case expecting
// that kind, but the test has failed by then anyway.
DecodingError decodeFailure(const char* json) {
    try {
        fromJSON<CCE>(bytesOf(json));
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded: " << json;
    return DecodingError(DecodingError::Kind::dataCorrupted, "", "");
}

// Counts the links below e, not e itself: an error without an underlying one gives 0.
std::size_t underlyingDepth(const Error& e) {
    std::size_t n = 0;
    for (auto u = e.underlying(); u; u = u->underlying()) ++n;
    return n;
}

}  // namespace

TEST(ControlChannelConnectionError, CodesMessagesAndUserInfo) {
    const char* defaults[] = {"Transport error",       "Internal logic error", "Invalid message from peer",
                              "Unsupported operation", "Unknown error",        "Unsupported wire protocol version"};
    // raw is both the code's raw value and the index into defaults, so the array must stay in the
    // order of the raw values 0 to 5.
    for (int raw = 0; raw < 6; ++raw) {
        auto code = CCE::codeFromRawValue(raw);
        ASSERT_TRUE(code);
        EXPECT_EQ(CCE::defaultMessage(*code), std::string(defaults[raw]));
        CCE e(*code);
        EXPECT_EQ(e.domain(), "com.quorvel.Feldric.ControlChannelConnectionError");
        EXPECT_EQ(e.code(), raw);
        EXPECT_EQ(e.message(), defaults[raw]);
        EXPECT_EQ(e.userInfo(), (Error::UserInfo{{"LocalizedDescription", PlistValue(defaults[raw])}}));
    }
    EXPECT_FALSE(CCE::codeFromRawValue(6));
    EXPECT_FALSE(CCE::codeFromRawValue(-1));
    EXPECT_EQ(CCE(CCE::Code::unsupportedOperation, CCE::Message::string("as is")).message(), "as is");
    // Context follows the default text after ": ". An Error given as context, as in the next
    // check, contributes its description.
    EXPECT_EQ(CCE(CCE::Code::internalStateError, CCE::Message::defaultWithContext("ctx")).message(),
              "Internal logic error: ctx");
    EXPECT_EQ(CCE(CCE::Code::transportError, CCE::Message::defaultWithContext(posixError(ECONNRESET))).message(),
              "Transport error: Connection reset by peer");

    auto underlying = std::make_shared<Error>(posixError(EPIPE));
    CCE full(CCE::Code::transportError, CCE::Message::byDefault(), "reason", "suggestion", underlying);
    auto info = full.userInfo();
    // Description, reason, suggestion and underlying error make four. Unset parts add no entry,
    // which is why the errors in the loop above have just one.
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(info["LocalizedFailureReason"], PlistValue("reason"));
    EXPECT_EQ(info["LocalizedRecoverySuggestion"], PlistValue("suggestion"));
    EXPECT_EQ(*info["UnderlyingError"].get<PlistValue::ErrorRef>(), underlying);
    // The typed value is first copied into a plain Error; from must still find it there, with
    // reason and suggestion intact.
    auto back = CCE::from(Error(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->failureReason(), "reason");
    EXPECT_EQ(back->recoverySuggestion(), "suggestion");
}

// Whole texts are compared, so the order of the keys and the absence of unset ones are part of
// what is pinned. Reordering the encoder's writes fails here even if decoding still works.
TEST(ControlChannelConnectionError, GoldenJSON) {
    EXPECT_EQ(textOf(toJSON(CCE(CCE::Code::unsupportedWireProtocol))),
              R"({"code":5,"message":"Unsupported wire protocol version"})");
    EXPECT_EQ(textOf(toJSON(CCE(CCE::Code::unknownError, CCE::Message::string("m"), "r", "s"))),
              R"({"code":4,"message":"m","failureReason":"r","recoverySuggestion":"s"})");

    CCE codable(CCE::Code::transportError, CCE::Message::byDefault(), {}, {},
                std::make_shared<Error>(Error("posix", 32, "Broken pipe")));
    EXPECT_EQ(textOf(toJSON(codable)),
              R"({"code":0,"message":"Transport error","underlyingError":{"domain":"posix","code":32,"userInfo":")"
              R"(YnBsaXN0MDDRAQJfEBRMb2NhbGl6ZWREZXNjcmlwdGlvbltCcm9rZW4gcGlwZQgLIgAAAAAAAAEBAAAAAAAAAAMAAAAAAAAAAAAAAAAAAAAu"},)"
              R"("underlyingErrorType":"codable"})");

    // A user info the platform object form cannot hold goes as an archive of its archivable copy.
    CCE archived(CCE::Code::internalStateError, CCE::Message::byDefault(), {}, {},
                 std::make_shared<Error>(Error("com.example.Inner", 3,
                                               Error::UserInfo{{kLocalizedDescriptionKey, PlistValue("inner")},
                                                               {"fn", PlistValue(OpaqueValue{"<closure>"})}})));
    // Checks the tag through a decoded value first, so choosing the wrong form is reported by name
    // and not only as a mismatch of long texts.
    Value v = decodeJSON(toJSON(archived));
    EXPECT_EQ(v["underlyingErrorType"], "archivederror");
    EXPECT_TRUE(v["underlyingError"].is_string());
    EXPECT_EQ(textOf(toJSON(archived)),
              R"({"code":1,"message":"Internal logic error","underlyingError":")"
              R"(YnBsaXN0MDDTAQIDBAUGVGNvZGVWZG9tYWluWHVzZXJJbmZvEANfEBFjb20uZXhhbXBsZS5Jbm5lctIHCAkKXxAUTG9jYWxpemVkRGVzY3JpcH)"
              R"(Rpb25SZm5VaW5uZXJZPGNsb3N1cmU+CA8UGyQmOj9WWV8AAAAAAAABAQAAAAAAAAALAAAAAAAAAAAAAAAAAAAAaQ==","underlyingErrorType":"archivederror"})");
}

TEST(ControlChannelConnectionError, RoundTripsKeepTheUnderlyingError) {
    CCE archived(CCE::Code::internalStateError, CCE::Message::byDefault(), {}, {},
                 std::make_shared<Error>(Error("com.example.Inner", 3,
                                               Error::UserInfo{{"n", PlistValue(5)},
                                                               {"fn", PlistValue(OpaqueValue{"<closure>"})}})));
    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        CCE back = fromData<CCE>(toData(archived, format), format);
        EXPECT_TRUE(CCE::from(back));
        EXPECT_EQ(back.kind(), CCE::Code::internalStateError);
        ASSERT_TRUE(back.underlying());
        EXPECT_EQ(back.underlying()->domain(), "com.example.Inner");
        EXPECT_EQ(back.underlying()->code(), 3);
        EXPECT_EQ(back.underlying()->userInfoValue("n"), PlistValue(5));
        // The opaque value comes back as a plain string holding its text, while the number beside
        // it keeps its type.
        EXPECT_EQ(back.underlying()->userInfoValue("fn"), PlistValue("<closure>"));
    }

    // A character outside ASCII, a newline and a trailing space: the message must come back
    // unescaped, untrimmed and otherwise unchanged.
    CCE odd(CCE::Code::unknownError, CCE::Message::string("Unknown error \xE2\x80\x94 with\nodd text "));
    EXPECT_EQ(fromJSON<CCE>(toJSON(odd)).message(), odd.message());

    Error chain("com.example.Level", 0);
    // Each pass wraps the chain so far, so code 12 ends up outermost with 12 errors beneath it.
    // After the round trip only 8 remain beneath it, so the coded form has a depth limit, and the
    // outermost error survives it.
    for (int i = 1; i <= 12; ++i) chain = Error("com.example.Level", i, "level", std::make_shared<Error>(chain));
    CCE deep(CCE::Code::transportError, CCE::Message::byDefault(), {}, {}, std::make_shared<Error>(chain));
    CCE back = fromJSON<CCE>(toJSON(deep));
    ASSERT_TRUE(back.underlying());
    EXPECT_EQ(back.underlying()->code(), 12);
    EXPECT_EQ(underlyingDepth(*back.underlying()), 8u);

    // An archive that holds no error leaves no underlying error.
    Value noError = decodeJSON(toJSON(CCE(CCE::Code::transportError)));
    noError["underlyingErrorType"] = "archivederror";
    // An empty array is a well-formed property list, so decoding succeeds without an error.
    // Contrast the last case of the next test, where the archive itself is rejected as
    // dataCorrupted.
    noError["underlyingError"] = base64Encoded(writeBinaryPropertyList(PlistValue(PlistValue::Array{})));
    EXPECT_FALSE(fromJSON<CCE>(encodeJSON(noError)).underlying());
}

// The kinds follow one rule: a required key that is absent gives keyNotFound, a value of the wrong
// type gives typeMismatch, and a value of the right type that is not acceptable, such as code 9 or
// the tag "other", gives dataCorrupted. Once a type tag is present, the underlying error becomes
// required too.
TEST(ControlChannelConnectionError, BadCodedFormsFailToDecode) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {R"({"code":9,"message":"m"})", DecodingError::Kind::dataCorrupted},
        {R"({"code":-1,"message":"m"})", DecodingError::Kind::dataCorrupted},
        {R"({"message":"m"})", DecodingError::Kind::keyNotFound},
        {R"({"code":1})", DecodingError::Kind::keyNotFound},
        {R"({"code":1,"message":5})", DecodingError::Kind::typeMismatch},
        {R"({"code":1,"message":"m","underlyingErrorType":"other","underlyingError":""})",
         DecodingError::Kind::dataCorrupted},
        {R"({"code":1,"message":"m","underlyingErrorType":"codable"})", DecodingError::Kind::keyNotFound},
        {R"({"code":1,"message":"m","underlyingErrorType":"archivederror"})", DecodingError::Kind::keyNotFound},
        {R"({"code":1,"message":"m","underlyingErrorType":"archivederror","underlyingError":"anVuaw=="})",
         DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFailure(c.json).kind(), c.kind) << c.json;
    // Without a type the underlying error is ignored.
    EXPECT_FALSE(fromJSON<CCE>(bytesOf(R"({"code":1,"message":"m","underlyingError":{}})")).underlying());
}
