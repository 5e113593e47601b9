/*
 * Tests the coding of pairing data, whose options are nested as a property list inside the outer
 * JSON or CBOR, and of responses with few or no fields. Valid options are followed out and back;
 * bad ones are refused on decoding or encoding, with a different error for a wrong root than for
 * unreadable bytes. Expected JSON is compared as parsed trees, so spacing doesn't count.
 */
#include <gtest/gtest.h>

#include <string>

#include "CatalogTestSupport.hpp"
#include "platform/coding/Text.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

Value jsonTree(const auto& record) { return Value::parse(textOf(toJSON(record))); }

// options is pasted in without escaping, so it must be free of quotes and backslashes, as base64
// text is.
std::string pairingDataJSON(const std::string& options) {
    return R"({"startNewSession": false, "kind": "verifyManualPairing", "data": "AQ==", "pairingOptions": ")" +
           options + "\"}";
}

TEST(PairingData, InitialiserCodesTheThreeRequiredKeysOnly) {
    PairingData p(PairingData::Kind::setupManualPairing, Bytes{1, 2, 3}, true);
    // Bytes 1, 2, 3 are AQID in base64. The unset optionals must not show up as keys, or the trees
    // differ.
    EXPECT_EQ(jsonTree(p), Value::parse(R"({"startNewSession": true, "kind": "setupManualPairing", "data": "AQID"})"));
    for (auto [kind, text] : {std::pair{PairingData::Kind::verifyManualPairing, "verifyManualPairing"},
                              {PairingData::Kind::setupManualPairing, "setupManualPairing"},
                              {PairingData::Kind::automationUpgradePairing, "automationUpgradePairing"}}) {
        EXPECT_EQ(PairingData::rawValue(kind), text);
        EXPECT_EQ(PairingData::kindFromRawValue(text), kind);
    }
    // The lookup is case-sensitive and gives an empty result for text it doesn't know.
    EXPECT_FALSE(PairingData::kindFromRawValue("setupmanualpairing"));
}

TEST(PairingData, OptionsTravelAsABinaryPropertyList) {
    PairingData p(PairingData::Kind::setupManualPairing, Bytes{}, true);
    p.sendingHost = "Build Host";
    p.pairingOptions = PairingData::Options(PlistValue::Dictionary{});
    Value tree = jsonTree(p);
    // In JSON the property list is base64 text; decoded, it starts with the eight-byte mark of the
    // binary format.
    auto plist = base64Decoded(tree["pairingOptions"].get<std::string>());
    ASSERT_TRUE(plist.has_value());
    EXPECT_EQ(textOf(ByteView(*plist).first(8)), "bplist00");
    EXPECT_EQ(readPropertyList(*plist), PlistValue(PlistValue::Dictionary{}));

    for (bool viaCBOR : {false, true}) {
        auto back = viaCBOR ? fromCBOR<PairingData>(toCBOR(p)) : fromJSON<PairingData>(toJSON(p));
        ASSERT_TRUE(back.pairingOptions.has_value());
        // An empty dictionary has to stay distinct from absent options.
        EXPECT_TRUE(back.pairingOptions->wrappedValue.empty());
        EXPECT_EQ(back.sendingHost, "Build Host");
    }
}

TEST(PairingData, OptionsFromOtherPropertyListFormatsAndBadOptions) {
    const std::string xmlDictionary =
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>pin</key><string>1234</string></dict></plist>)";
    // The XML form is accepted on decoding, though encoding writes the binary one.
    auto decoded = fromJSON<PairingData>(bytesOf(pairingDataJSON(base64Encoded(bytesOf(xmlDictionary)))));
    ASSERT_TRUE(decoded.pairingOptions.has_value());
    EXPECT_EQ(decoded.pairingOptions->wrappedValue.at("pin"), PlistValue("1234"));

    // A property list, but no dictionary: the options cannot hold it.
    Bytes array = writeBinaryPropertyList(PlistValue(PlistValue::Array{PlistValue("a")}));
    try {
        (void)fromJSON<PairingData>(bytesOf(pairingDataJSON(base64Encoded(array))));
        FAIL() << "an array decoded as options";
    } catch (const Error& e) {
        EXPECT_TRUE(e.sameKind(TandrelError::dataCorrupted())) << e.domain() << " " << e.code();
    }

    // No property list at all: the parser's own error.
    try {
        (void)fromJSON<PairingData>(bytesOf(pairingDataJSON(base64Encoded(bytesOf("not a plist")))));
        FAIL() << "garbage decoded as options";
    } catch (const PropertyListError&) {
    }
}

TEST(PairingData, OptionsThatAreNoPropertyListCannotBeEncoded) {
    PairingData p(PairingData::Kind::setupManualPairing, Bytes{}, true);
    // Storing the opaque value is allowed; the failure comes when the options are written, and it
    // leaves the enclosing event's encoding as a PropertyListError.
    p.pairingOptions = PairingData::Options(PlistValue::Dictionary{{"handler", PlistValue(OpaqueValue{"closure"})}});
    ControlChannelEvent event{ControlChannelEvent::pairingData{p}};
    EXPECT_THROW(toJSON(event), PropertyListError);
    EXPECT_THROW(toCBOR(event), PropertyListError);
}

TEST(ControlChannelResponse, CreateListenerAnswerWritesOnlyWhatIsPresent) {
    ControlChannelResponse bare{ControlChannelResponse::createListener{49152, std::nullopt, std::nullopt, std::nullopt}};
    // Three empty optionals leave just the port; a null in their place would break the comparison.
    EXPECT_EQ(jsonTree(bare), Value::parse(R"({"createListener": {"port": 49152}})"));
    auto back = fromJSON<ControlChannelResponse>(toJSON(bare));
    const auto* c = back.as<ControlChannelResponse::createListener>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->port, 49152);
    EXPECT_FALSE(c->udpPort || c->udpPSK || c->devicePublicKey);
}

TEST(ControlChannelResponse, SuccessAndRemoteUnlockAreDistinctEmptyAnswers) {
    auto success = fromJSON<ControlChannelResponse>(bytesOf(R"({"success": {}})"));
    // The unknown key is accepted and dropped, so encoding again yields an empty object.
    auto unlock = fromJSON<ControlChannelResponse>(bytesOf(R"({"remoteUnlock": {"ignored": 1}})"));
    EXPECT_NE(success.as<ControlChannelResponse::success>(), nullptr);
    // Neither answer carries a field, so the outer key alone decides the case.
    EXPECT_EQ(success.as<ControlChannelResponse::remoteUnlock>(), nullptr);
    EXPECT_NE(unlock.as<ControlChannelResponse::remoteUnlock>(), nullptr);
    EXPECT_EQ(jsonTree(unlock), Value::parse(R"({"remoteUnlock": {}})"));
}

}  // namespace
