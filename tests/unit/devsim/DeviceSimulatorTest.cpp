#include "DevsimFixture.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"

namespace tandrel {
namespace {

using test::DevsimTest;

// The simulator answers a host's handshake with its description and policy, reports each
// step on its output, and lets go of the channel when the host ends it.
TEST_F(DevsimTest, AnswersTheHandshakeAndReportsEachStep) {
    startDevice({"--pinless", "--no-tunnels", "--share-sensitive-info"});
    auto queue = SerialQueue::create("host");
    auto transport = NetworkConnectionControlChannelTransport::create(
        NetConnection::create(NetEndpoint(deviceAddress()), makeControlChannelConnectionParameters(true, {}, {})), nullptr, nullptr);
    auto connection = ControlChannelConnection::create(transport, queue, ControlChannelConnection::Options(ControlChannelConnectionHostOptions{}),
                                                       ControlChannelConnection::defaultMaxReconnectionAttempts(), hostStore_);
    test::Promise<bool> setUp;
    connection->setConnectionSetupCompleteHandler([&] { setUp.set(true); });
    queue->sync([&] { connection->start(); });
    ASSERT_TRUE(setUp.wait());

    queue->sync([&] {
        EXPECT_TRUE(connection->state().is<ControlChannelConnectionState::unauthenticated>()) << connection->state().description();
        ASSERT_TRUE(connection->peerDeviceInfo());
        EXPECT_EQ(connection->peerDeviceInfo()->name, "Sim Phone");
        EXPECT_EQ(connection->peerDeviceInfo()->model, "SimPhone9,1");
        EXPECT_EQ(connection->peerDeviceInfo()->udid, "SIM-" + deviceIdentifier_);
        ASSERT_TRUE(connection->peerDeviceOptions());
        EXPECT_TRUE(connection->peerDeviceOptions()->allowsPairSetup);
        EXPECT_TRUE(connection->peerDeviceOptions()->allowsPinlessPairing);
        EXPECT_EQ(connection->peerDeviceOptions()->allowsIncomingTunnelConnections, false);
    });
    EXPECT_TRUE(device_->waitFor("CONNECTION #1"));
    EXPECT_TRUE(device_->waitFor("STATE #1 unauthenticated"));
    EXPECT_TRUE(device_->waitFor("SETUP-COMPLETE #1 unauthenticated"));

    queue->sync([&] { connection->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
    EXPECT_TRUE(device_->waitFor("INVALIDATED #1"));

    // Its own identity was made once, in its store, and is kept across restarts.
    auto stored = sim::DirectoryPairingStore::open(root_ / "device").value()->selfIdentity();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value()->identifier, deviceIdentifier_);
    device_.reset();
    startDevice();
    EXPECT_EQ(deviceIdentifier_, stored.value()->identifier);
}

TEST_F(DevsimTest, RefusesBadCommandLines) {
    for (std::vector<std::string> argv : {std::vector<std::string>{"--consent", "maybe"}, {"--port", "70000"}, {"--bogus"}}) {
        argv.insert(argv.begin(), {test::buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / "device").string()});
        test::ChildProcess child(argv);
        EXPECT_FALSE(child.readLine(std::chrono::seconds(5))) << "prints nothing and exits";
    }
}

}  // namespace
}  // namespace tandrel
