/*
 * Pins the coded form of the small control channel records one at a time, outside any envelope.
 * Records are built in memory or decoded from literal JSON, then coded and compared with an
 * expected tree, so a renamed key, a null written for an absent field or another base64 alphabet
 * fails here. Both coders are used where an empty, extreme or false value could be mistaken for an
 * absent one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelRequest.hpp"
#include "shared/controlchannel/ListenerStartedResponse.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"

using namespace tandrel;

namespace {

Value recordJsonTree(const auto& record) { return Value::parse(textOf(toJSON(record))); }

std::vector<std::string> keysOf(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

TEST(PeerDeviceInfo, InitialiserCopiesUdidIntoIdentifierButDecodingKeepsWhatWasCoded) {
    PeerDeviceInfo built("Lab Phone", "X1", "0000-1");
    EXPECT_EQ(recordJsonTree(built), Value::parse(R"({"identifier": "0000-1", "name": "Lab Phone", "model": "X1", "udid": "0000-1"})"));

    // Without an identifier in the input the field must stay empty; the decoder may not fill it
    // from udid as the constructor does.
    auto decoded = fromJSON<PeerDeviceInfo>(bytesOf(R"({"name": "Lab Phone", "model": "X1", "udid": "0000-1"})"));
    EXPECT_FALSE(decoded.identifier.has_value());
    // The expected order is not alphabetical, so this also relies on Value keeping keys in the
    // order they were written.
    EXPECT_EQ(keysOf(recordJsonTree(decoded)), (std::vector<std::string>{"name", "model", "udid"}));

    // identifier and udid differ ("other" against "u"), so a decoder that copied one over the
    // other would show. The unknown nested object must be ignored.
    auto different = fromJSON<PeerDeviceInfo>(
        bytesOf(R"({"identifier": "other", "name": "n", "model": "m", "udid": "u", "unknown": {"x": 1}})"));
    EXPECT_EQ(different.identifier, "other");
}

TEST(PeerDeviceInfo, OptionalFieldsSurviveBothCoders) {
    // The largest 64-bit value would not survive a signed integer or a double, and empty bytes and
    // false are present values that must not come back as nullopt.
    PeerDeviceInfo info("n", "m", "u", std::numeric_limits<std::uint64_t>::max(), Bytes{}, false);
    for (auto format : {CodingFormat::json, CodingFormat::cbor}) {
        auto back = format == CodingFormat::json ? fromJSON<PeerDeviceInfo>(toJSON(info))
                                                 : fromCBOR<PeerDeviceInfo>(toCBOR(info));
        EXPECT_EQ(back.silmark, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(back.deviceKVSData, Bytes{});
        EXPECT_EQ(back.deviceKVSIncludesSensitiveInfo, false);
    }
    EXPECT_EQ(recordJsonTree(info)["silmark"], Value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(recordJsonTree(info)["deviceKVSData"], "");
}

TEST(ControlChannelRequest, CreateListenerWritesOnlyWhatIsPresent) {
    // An empty key is still written, as "", while the two absent optionals leave no key at all,
    // not even a null.
    ControlChannelRequest bare{ControlChannelRequest::createListener{Bytes{}, std::nullopt, std::nullopt}};
    EXPECT_EQ(recordJsonTree(bare), Value::parse(R"({"createListener": {"key": ""}})"));

    ControlChannelRequest::createListener listener;
    // Three bytes fill exactly four base64 characters, so the expected "AQID" has no padding.
    listener.key = Bytes{1, 2, 3};
    listener.transportProtocolType = TransportProtocolType::quic;
    // The optional must hold a list before the push_back calls below may reach through it.
    listener.peerConnectionsInfo.emplace();
    listener.peerConnectionsInfo->push_back({-1, "tool"});
    listener.peerConnectionsInfo->push_back({7, ""});
    ControlChannelRequest full{listener};
    EXPECT_EQ(recordJsonTree(full), Value::parse(R"({"createListener": {"key": "AQID", "transportProtocolType": "quic",
        "peerConnectionsInfo": [{"owningPID": -1, "owningProcessName": "tool"}, {"owningPID": 7, "owningProcessName": ""}]}})"));
    auto back = fromJSON<ControlChannelRequest>(toJSON(full));
    const auto* c = back.as<ControlChannelRequest::createListener>();
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->transportProtocolType, TransportProtocolType::quic);
    ASSERT_EQ(c->peerConnectionsInfo->size(), 2u);
    EXPECT_EQ((*c->peerConnectionsInfo)[0].owningPID, -1);
}

TEST(PeerConnectionInfo, DescriptionIsNameThenIdInBrackets) {
    EXPECT_EQ((PeerConnectionInfo{812, "builder"}).description(), "builder[812]");
    EXPECT_EQ((PeerConnectionInfo{-1, ""}).description(), "[-1]");
}

TEST(TransportProtocolType, TextsAreExact) {
    // The first element is spelled as std::pair so that the braced ones after it take the same
    // type, with the text as const char*.
    for (auto [type, text] : {std::pair{TransportProtocolType::udp, "udp"}, {TransportProtocolType::quic, "quic"},
                              {TransportProtocolType::tcp, "tcp"}}) {
        EXPECT_EQ(rawValue(type), text);
        EXPECT_EQ(transportProtocolTypeFromRawValue(text), type);
        EXPECT_EQ(toValue(type), Value(text));
    }
    for (const char* bad : {"UDP", "Quic", "tcp ", "", "tls"}) EXPECT_FALSE(transportProtocolTypeFromRawValue(bad));
}

TEST(ListenerStartedResponse, PublicKeyIsRequiredHereUnlikeTheCreateListenerAnswer) {
    // Port 0 and an empty key count as present; only the missing key further down is refused.
    auto bare = fromJSON<ListenerStartedResponse>(bytesOf(R"({"port": 0, "deviceRawPublicKey": ""})"));
    EXPECT_EQ(bare.port(), 0);
    EXPECT_FALSE(bare.udpPort().has_value());
    EXPECT_FALSE(bare.udpPSK().has_value());
    EXPECT_THROW(fromJSON<ListenerStartedResponse>(bytesOf(R"({"port": 1})")), DecodingError);

    // One byte needs two padding signs ("CQ==") and two bytes need one ("AQI="). A udpPort of 0 is
    // written, not dropped.
    ListenerStartedResponse full(65535, 0, Bytes{9}, Bytes{1, 2});
    EXPECT_EQ(recordJsonTree(full),
              Value::parse(R"({"port": 65535, "udpPort": 0, "udpPSK": "CQ==", "deviceRawPublicKey": "AQI="})"));
}

TEST(StreamEncryptedMessage, IsOneKeyHoldingBase64) {
    // 0xff splits into the six-bit groups 63 and 48, which are "/" and "w"; the URL-safe alphabet
    // would give "_w==" instead.
    EXPECT_EQ(recordJsonTree(StreamEncryptedMessage(Bytes{0xff})), Value::parse(R"({"encryptedData": "/w=="})"));
    EXPECT_EQ(fromCBOR<StreamEncryptedMessage>(toCBOR(StreamEncryptedMessage(Bytes{}))).encryptedData(), Bytes{});
}

}  // namespace
