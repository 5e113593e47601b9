/*
 * Runs a table of keep-alive flags and interface lists through
 * makeControlChannelConnectionParameters and checks the TCP settings, interface rules and account
 * identifier that come back.
 */
#include <gtest/gtest.h>

#include "discovery/ControlChannelConnectionParameters.hpp"

using namespace tandrel;

TEST(AdvertConnection, Parameters) {
    NetInterface wired{"eth0", 2}, skiplink{"skiplink0", 5};
    struct Case {
        bool keepAlive;
        std::vector<NetInterface> prohibited;
        std::vector<NetInterface> valid;
        bool peerToPeer;
    };
    const Case cases[] = {
        {true, {}, {wired}, false},
        {false, {}, {wired, skiplink}, true},
        {true, {skiplink}, {wired}, false},
    };
    for (const auto& tc : cases) {
        auto p = makeControlChannelConnectionParameters(tc.keepAlive, tc.prohibited, tc.valid);
        // Fatal, since the checks below dereference the optional, which is undefined when it is
        // empty.
        ASSERT_EQ(p.tcp.keepAlive.has_value(), tc.keepAlive);
        if (tc.keepAlive) {
            EXPECT_EQ(p.tcp.keepAlive->idleSeconds, 2);
            EXPECT_EQ(p.tcp.keepAlive->probeCount, 2);
            EXPECT_EQ(p.tcp.keepAlive->intervalSeconds, 2);
        }
        EXPECT_EQ(p.tcp.connectionDropTime, std::chrono::milliseconds(10000));
        EXPECT_EQ(p.prohibitedInterfaces, tc.prohibited);
        EXPECT_EQ(p.includePeerToPeer, tc.peerToPeer);
        // In the first row nothing is prohibited, yet skiplink must be refused: being missing from
        // the valid list is enough.
        EXPECT_EQ(p.prohibits(skiplink), !tc.peerToPeer);
        EXPECT_EQ(p.accountIdentifier, "com.quorvel.tandrel.devicecommunication");
    }
}
