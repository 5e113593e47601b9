/*
 * Checks that errors survive JSON, CBOR and the archive format with their domain, code and user
 * info. In coded form the user info travels as a property list inside the record, so values that
 * cannot be archived are replaced by their text and chains of underlying errors are cut to a fixed
 * depth. One sample error feeds the round trips and is also compared with an archive stored on
 * disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/coding/ErrorCoding.hpp"
#include "platform/coding/Text.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;

namespace {

// The stored archive holds this same error and is compared byte for byte, so changing a field here
// also requires a new fixture.
Error sampleError() {
    Error inner("posix", 60, "Operation timed out");
    return Error("tandrel.Sample", 7,
                 Error::UserInfo{{kLocalizedDescriptionKey, "outer"},
                                 {kUnderlyingErrorKey, PlistValue(inner)},
                                 {"extra", PlistValue(Bytes{1, 2, 3})}});
}

// Counts the errors below the given one, so an error without an underlying error gives 0.
std::size_t underlyingDepth(const Error& e) {
    std::size_t n = 0;
    for (auto u = e.underlying(); u; u = u->underlying()) ++n;
    return n;
}

}  // namespace

TEST(ErrorCoding, CodedFormIsDomainCodeAndPropertyListUserInfoInBothCoders) {
    Error e = sampleError();
    Value v = decodeJSON(toJSON(e));
    std::vector<std::string> keys;
    for (const auto& [k, x] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"domain", "code", "userInfo"}));
    EXPECT_EQ(v["domain"], "tandrel.Sample");
    EXPECT_EQ(v["code"], 7);
    // JSON carries the property list as base64 text. CBOR, checked at the end of this test,
    // carries it as raw bytes.
    auto info = base64Decoded(v["userInfo"].get<std::string>());
    ASSERT_TRUE(info);
    EXPECT_TRUE(readPropertyList(*info).get<PlistValue::Dictionary>()->count(kLocalizedDescriptionKey));

    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        Error back = fromData<Error>(toData(e, format), format);
        EXPECT_EQ(back, e);
        EXPECT_EQ(back.description(), "outer");
        ASSERT_TRUE(back.underlying());
        EXPECT_EQ(back.underlying()->domain(), "posix");
        EXPECT_EQ(back.underlying()->code(), 60);
    }
    EXPECT_TRUE(decodeCBOR(toCBOR(e))["userInfo"].is_binary());
}

TEST(ErrorCoding, UserInfoIsMadeArchivableAtEveryDepth) {
    // The opaque value sits in the user info of an underlying error, so replacing values at the
    // top level alone would not be enough.
    Error nested("tandrel.Inner", 3,
                 Error::UserInfo{{"callback", PlistValue(OpaqueValue{"<closure>"})}});
    Error e("tandrel.Sample", 1,
            Error::UserInfo{{"map", PlistValue(PlistValue::Dictionary{{"f", PlistValue(OpaqueValue{"<f>"})},
                                                                      {"n", PlistValue(5)}})},
                            {"list", PlistValue(PlistValue::Array{PlistValue(OpaqueValue{"<a>"}),
                                                                  PlistValue(OpaqueValue{"<b>"})})},
                            {kUnderlyingErrorKey, PlistValue(nested)}});
    Error copy = securelyArchivableCopy(e);
    EXPECT_EQ(copy.domain(), e.domain());
    EXPECT_EQ(copy.code(), e.code());
    EXPECT_EQ(*copy.userInfoValue("map"),
              PlistValue(PlistValue::Dictionary{{"f", PlistValue("<f>")}, {"n", PlistValue(5)}}));
    EXPECT_EQ(*copy.userInfoValue("list"), PlistValue(PlistValue::Array{PlistValue("<a>"), PlistValue("<b>")}));
    ASSERT_TRUE(copy.underlying());
    EXPECT_EQ(copy.underlying()->domain(), "tandrel.Inner");
    EXPECT_EQ(*copy.underlying()->userInfoValue("callback"), PlistValue("<closure>"));

    // Encoding makes the same replacements by itself. The result is therefore compared with the
    // copy, since e still holds opaque values.
    Error back = fromCBOR<Error>(toCBOR(e));
    EXPECT_EQ(back, copy);
}

TEST(ErrorCoding, UnderlyingErrorsAreKeptEightDeep) {
    Error chain("tandrel.Level", 0);
    // Each round wraps the chain so far, which leaves code 12 outermost with twelve errors below
    // it, down to code 0.
    for (int i = 1; i <= 12; ++i) chain = Error("tandrel.Level", i, "level", std::make_shared<Error>(chain));
    EXPECT_EQ(underlyingDepth(fromJSON<Error>(toJSON(chain))), kMaxUnderlyingErrorDepth);
    auto unarchived = unarchiveError(archiveError(chain));
    ASSERT_TRUE(unarchived);
    EXPECT_EQ(underlyingDepth(*unarchived), kMaxUnderlyingErrorDepth);
    // The first underlying error is still 11, so the cut removes the innermost errors and keeps
    // those nearest the top.
    EXPECT_EQ(unarchived->underlying()->code(), 11);
}

TEST(ErrorCoding, ArchiveFixtureUnarchives) {
    // Two steps up from this source file's directory entry lead to tests/unit, where the plist
    // fixtures live, so the source tree must be present when the test runs.
    auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "plist" / "fixtures" / "error_archive.plist";
    std::ifstream in(path, std::ios::binary);
    Bytes archive((std::istreambuf_iterator<char>(in)), {});
    auto e = unarchiveError(archive);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, sampleError());
    EXPECT_EQ(archiveError(sampleError()), archive);
    // A readable property list that is no error archive gives an empty result, while bytes that
    // are no property list at all throw.
    EXPECT_FALSE(unarchiveError(writeBinaryPropertyList(PlistValue(PlistValue::Array{}))));
    EXPECT_THROW(unarchiveError(bytesOf("junk")), PropertyListError);
}

TEST(ErrorCoding, BadCodedFormsAreDecodingErrors) {
    // The rows lack the user info, give the code as text, hold base64 of the word junk, which is
    // no property list, hold text that is no base64, and lack the domain. Property list failures
    // too must surface as decoding errors.
    const char* cases[] = {
        R"({"domain":"d","code":1})",
        R"({"domain":"d","code":"1","userInfo":""})",
        R"({"domain":"d","code":1,"userInfo":"anVuaw=="})",
        R"({"domain":"d","code":1,"userInfo":"not base64"})",
        R"({"code":1,"userInfo":""})",
    };
    for (const char* c : cases) EXPECT_THROW(fromJSON<Error>(bytesOf(c)), DecodingError) << c;
    // A decoded object is plain: no typed value comes across a coder.
    Error back = fromJSON<Error>(toJSON(sampleError()));
    EXPECT_FALSE(back.carriesValueOf<Error>());
}
