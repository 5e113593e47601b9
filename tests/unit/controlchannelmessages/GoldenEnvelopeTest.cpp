/*
 * Holds sample envelopes as literal JSON and checks that decoding and encoding keep their content,
 * in JSON and in CBOR. The table drives one parameterised test, which also compares the identifier
 * text and the path of case names. Two further tests look closer: one reads the fields of a
 * decoded handshake response, the other compares how sealed bytes are represented in the two
 * formats.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CatalogTestSupport.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// One sample with its expected results. name also becomes part of the test name, so it must be
// unique and made of letters, digits and underscores. identifier is the capitalised sender, a
// hyphen and the sequence number, as in Host-4.
struct Golden {
    const char* name;
    const char* json;
    const char* identifier;
    const char* caseNames;  // envelope message / message / catalog case, joined by '.'
};

// Whole envelopes as a peer writes them; spacing as a peer might use it.
const Golden kGolden[] = {
    {"cancelPairSetupRequest",
     R"({"originatedBy": "host", "sequenceNumber": 4, "message": {"plain": {"_0": {"request": {"_0": {"cancelPairSetup": {}}}}}}})",
     "Host-4", "plain.request.cancelPairSetup"},
    {"successResponse",
     R"({"originatedBy": "device", "sequenceNumber": 2, "message": {"plain": {"_0": {"response": {"forRequestIdentifier": 4, "_1": {"success": {}}}}}}})",
     "Device-2", "plain.response.success"},
    {"handshakeRequest",
     R"({"originatedBy": "host", "sequenceNumber": 0, "message": {"plain": {"_0": {"request": {"_0": {"handshake": {"_0": {"wireProtocolVersion": 19, "hostOptions": {"attemptPairVerify": true}}}}}}}}})",
     "Host-0", "plain.request.handshake"},
    {"awaitingUserConsentEvent",
     R"({"originatedBy": "device", "sequenceNumber": 5, "message": {"plain": {"_0": {"event": {"_0": {"awaitingUserConsent": {}}}}}}})",
     "Device-5", "plain.event.awaitingUserConsent"},
    {"sealed",
     R"({"originatedBy": "host", "sequenceNumber": 7, "message": {"streamEncrypted": {"_0": "q83vASNFZ4k="}}})",
     "Host-7", "streamEncrypted"},
    {"pingEvent",
     R"({"originatedBy": "host", "sequenceNumber": 3, "message": {"plain": {"_0": {"event": {"_0": {"ping": {}}}}}}})",
     "Host-3", "plain.event.ping"},
    {"handshakeResponseWorkedExample",
     R"({"originatedBy": "device", "sequenceNumber": 0, "message": {"plain": {"_0": {"response": {"forRequestIdentifier": 0, "_1": {"handshake": {"_0": {"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8, "deviceOptions": {"allowsPairSetup": true, "allowsPinlessPairing": false}, "peerDeviceInfo": {"identifier": "0000-1", "name": "Lab Phone", "model": "X1", "udid": "0000-1"}}}}}}}}})",
     "Device-0", "plain.response.handshake"},
    {"largestSequenceNumber",
     R"({"originatedBy": "device", "sequenceNumber": 18446744073709551615, "message": {"plain": {"_0": {"event": {"_0": {"unpair": {}}}}}}})",
     "Device-18446744073709551615", "plain.event.unpair"},
    {"emptySealedBytes",
     R"({"originatedBy": "device", "sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", "Device-1",
     "streamEncrypted"},
};

// ctest lists parameters by their printed form: the name keeps that stable across runs.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Adds nothing to the gtest base; it gives TEST_P a suite to which the table can be bound.
class GoldenEnvelope : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenEnvelope, DecodesAndReencodesToTheSameJSONInBothCoders) {
    const Golden& g = GetParam();
    auto envelope = fromJSON<ControlChannelMessageEnvelope>(bytesOf(g.json));
    // For the largest sequence number, 2^64 - 1, this fails if the value is rounded or turns
    // negative on the way.
    EXPECT_EQ(envelope.identifierDescription(), g.identifier);
    EXPECT_EQ(caseNamesOf(envelope), g.caseNames);

    Bytes json = toJSON(envelope);
    // Parsed values are compared, not text, because the samples contain spaces that the encoder
    // need not reproduce.
    EXPECT_EQ(Value::parse(textOf(json)), Value::parse(g.json));

    // The same envelope through the IPC coder: same keys and nesting, bytes as byte strings.
    auto viaCBOR = fromCBOR<ControlChannelMessageEnvelope>(toCBOR(envelope));
    // Going back to JSON lets the CBOR result be held against the same sample.
    EXPECT_EQ(Value::parse(textOf(toJSON(viaCBOR))), Value::parse(g.json));
}

// Runs the test once per row, in a suite named Catalog/GoldenEnvelope that is separate from the
// plain GoldenEnvelope tests below.
INSTANTIATE_TEST_SUITE_P(Catalog, GoldenEnvelope, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GoldenEnvelope, WorkedHandshakeResponseCarriesItsValues) {
    // Row 6, counted from 0, is handshakeResponseWorkedExample; a row inserted before it shifts
    // the index.
    auto envelope = fromJSON<ControlChannelMessageEnvelope>(bytesOf(kGolden[6].json));
    const auto& response = *envelope.message.as<ControlChannelMessageEnvelope::Message::plain>()
                                ->_0.as<ControlChannelMessage::response>();
    EXPECT_EQ(response.forRequestIdentifier, 0u);
    const auto& handshake = response._1.as<ControlChannelResponse::handshake>()->_0;
    EXPECT_EQ(handshake.wireProtocolVersion->rawValue(), 19);
    EXPECT_EQ(handshake.minimumSupportedWireProtocolVersion->rawValue(), 8);
    EXPECT_TRUE(handshake.deviceOptions.allowsPairSetup);
    EXPECT_FALSE(handshake.deviceOptions.allowsPinlessPairing);
    // The sample leaves this key out, and a missing optional has to stay empty rather than turn
    // into false.
    EXPECT_FALSE(handshake.deviceOptions.allowsSharingSensitiveInfo.has_value());
    ASSERT_TRUE(handshake.peerDeviceInfo.has_value());
    EXPECT_EQ(handshake.peerDeviceInfo->identifier, "0000-1");
    EXPECT_EQ(handshake.peerDeviceInfo->name, "Lab Phone");
    EXPECT_FALSE(handshake.peerDeviceInfo->silmark.has_value());
}

TEST(GoldenEnvelope, SealedBytesTravelAsBase64TextInJSONAndAsAByteStringInCBOR) {
    ControlChannelMessageEnvelope envelope{ControlChannelConnectionPeerType::host, 7,
                                           ControlChannelMessageEnvelope::Message::streamEncrypted{
                                               Bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}}};
    // Eight bytes make two full groups of three with two bytes left over, hence eleven base64
    // characters and one '='. The first group, ab cd ef, becomes q83v.
    EXPECT_EQ(Value::parse(textOf(toJSON(envelope)))["message"]["streamEncrypted"]["_0"], "q83vASNFZ4k=");
    Value cbor = decodeCBOR(toCBOR(envelope));
    // Asserted before the bytes are fetched: a string here would mean that the base64 form of JSON
    // had been carried into CBOR.
    ASSERT_TRUE(cbor["message"]["streamEncrypted"]["_0"].is_binary());
    EXPECT_EQ(static_cast<const Bytes&>(cbor["message"]["streamEncrypted"]["_0"].get_binary()),
              (Bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}));
}

}  // namespace
