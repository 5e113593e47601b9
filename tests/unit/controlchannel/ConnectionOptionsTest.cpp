/*
 * Pins the JSON form of the device and host connection options and of the peer type. Values are
 * encoded to exact text and decoded again, so key names, key order and the treatment of absent
 * options are all fixed, and malformed input has to throw DecodingError.
 */
#include <gtest/gtest.h>

#include "platform/coding/Coding.hpp"
#include "shared/errors/ControlChannelConnectionOptions.hpp"

using namespace tandrel;
using Options = ControlChannelConnectionOptions;

TEST(ConnectionOptions, DeviceOptionsCoding) {
    // The values alternate, so swapping two neighbouring fields would change the expected text.
    Options::Device full(true, false, true, false, true);
    EXPECT_EQ(textOf(toJSON(full)),
              R"({"allowsPairSetup":true,"allowsPinlessPairing":false,"allowsIncomingTunnelConnections":true,)"
              R"("allowsPromptlessAutomationPairingUpgrade":false,"allowsSharingSensitiveInfo":true})");
    EXPECT_EQ(fromJSON<Options::Device>(toJSON(full)), full);

    // Only the first two keys are required. The other three decode to empty when missing, and
    // encoding leaves them out again instead of writing null.
    auto sparse = fromJSON<Options::Device>(bytesOf(R"({"allowsPairSetup":true,"allowsPinlessPairing":true})"));
    EXPECT_TRUE(sparse.allowsPairSetup);
    EXPECT_FALSE(sparse.allowsIncomingTunnelConnections.has_value());
    EXPECT_FALSE(sparse.allowsPromptlessAutomationPairingUpgrade.has_value());
    EXPECT_FALSE(sparse.allowsSharingSensitiveInfo.has_value());
    EXPECT_EQ(textOf(toJSON(sparse)), R"({"allowsPairSetup":true,"allowsPinlessPairing":true})");

    // Absent and false differ.
    Options::Device absent = full, no = full;
    absent.allowsSharingSensitiveInfo.reset();
    no.allowsSharingSensitiveInfo = false;
    EXPECT_NE(absent, no);

    // In turn: second key missing, first key missing, a number where a bool belongs, and an array
    // in place of the object.
    for (const char* bad : {R"({"allowsPairSetup":true})", R"({"allowsPinlessPairing":true})",
                            R"({"allowsPairSetup":1,"allowsPinlessPairing":true})", "[]"}) {
        EXPECT_THROW(fromJSON<Options::Device>(bytesOf(bad)), DecodingError) << bad;
    }
}

TEST(ConnectionOptions, HostOptionsAndPeerType) {
    Options::Host h{true};
    EXPECT_EQ(textOf(toJSON(h)), R"({"attemptPairVerify":true})");
    EXPECT_EQ(fromJSON<Options::Host>(toJSON(h)), h);
    EXPECT_THROW(fromJSON<Options::Host>(bytesOf("{}")), DecodingError);

    EXPECT_EQ(Options(h).peerType(), ControlChannelConnectionPeerType::host);
    EXPECT_EQ(Options(Options::Device()).peerType(), ControlChannelConnectionPeerType::device);

    EXPECT_EQ(textOf(toJSON(ControlChannelConnectionPeerType::device)), R"("device")");
    EXPECT_EQ(fromJSON<ControlChannelConnectionPeerType>(bytesOf(R"("host")")), ControlChannelConnectionPeerType::host);
    // Matching is exact, so a capital letter fails just like an unknown name, a number or null.
    for (const char* bad : {R"("Host")", R"("")", R"("peer")", "1", "null"}) {
        EXPECT_THROW(fromJSON<ControlChannelConnectionPeerType>(bytesOf(bad)), DecodingError) << bad;
    }
}
