/*
 * Runs the simulator as a separate process and judges it from outside, by what a peer sees over
 * the network and by the lines it prints. One test drives it with an in-process host connection,
 * another with the demo host program, and a third gives it command lines it must reject. The
 * fixture supplies the running device, its port, its identifier and the directory that holds both
 * sides' stores. The last test needs no process: it opens the service port responder directly and
 * checks that cancelling it ends connections already in use.
 */
#include <algorithm>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "DevsimFixture.hpp"
#include "ServicePortResponder.hpp"
#include "platform/Handle.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"

namespace tandrel {
namespace {

using test::DevsimTest;

// The simulator answers a host's handshake with its description and policy, reports each
// step on its output, and lets go of the channel when the host ends it.
TEST_F(DevsimTest, AnswersTheHandshakeAndReportsEachStep) {
    // The options reappear in the policy checked below: --pinless as pinless pairing allowed,
    // --no-tunnels as incoming tunnel connections refused.
    startDevice({"--pinless", "--no-tunnels", "--share-sensitive-info"});
    auto queue = SerialQueue::create("host");
    auto transport = NetworkConnectionControlChannelTransport::create(
        NetConnection::create(NetEndpoint(deviceAddress()), makeControlChannelConnectionParameters(true, {}, {})), nullptr, nullptr);
    auto connection = ControlChannelConnection::create(transport, queue, ControlChannelConnection::Options(ControlChannelConnectionHostOptions{}),
                                                       ControlChannelConnection::defaultMaxReconnectionAttempts(), hostStore_);
    test::Promise<bool> setUp;
    // Installed before start, or a fast handshake could finish with nobody listening.
    connection->setConnectionSetupCompleteHandler([&] { setUp.set(true); });
    queue->sync([&] { connection->start(); });
    ASSERT_TRUE(setUp.wait());

    // Peer details are read on the connection's queue. A failed ASSERT here leaves only the
    // lambda, so the output checks after it still run.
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
    // The first process is dropped before the second starts on the same store. The identity read
    // beforehand is then compared with the one the new process reports.
    device_.reset();
    startDevice();
    EXPECT_EQ(deviceIdentifier_, stored.value()->identifier);
}

// The demo's host program against the simulator: every step of the demo, read off its output.
TEST_F(DevsimTest, DemoHostPairsVerifiesAndMakesSealedRequests) {
    // Both programs get the same path: the simulator writes its PIN there and the demo host reads
    // it, so pairing needs nobody to type.
    const std::string fifo = (root_ / "pin").string();
    startDevice({"--pin-fifo", fifo, "--share-sensitive-info", "--tunnel-listener-port", "49152"});
    test::ChildProcess host({test::buildPath("sim/demohost/tandrel-demohost"), "--connect", test::PeerNetwork::peerIPv4(1),
                             "--port", std::to_string(port_), "--store", (root_ / "host").string(), "--pin-from", fifo});
    // Collects the whole output first, until a read yields no line, so the checks below can look
    // for a step anywhere in the run.
    std::vector<std::string> steps;
    while (auto line = host.readLine(std::chrono::seconds(20))) steps.push_back(*line);
    ASSERT_FALSE(steps.empty());
    // A run that stopped partway ends on a different line and fails here.
    EXPECT_EQ(steps.back(), "STEP done");
    auto has = [&](const std::string& prefix) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        return std::any_of(steps.begin(), steps.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("STEP handshake done, state unauthenticated, device name=\"Sim Phone\""));
    EXPECT_TRUE(has("STEP pairing outcome: challenge"));
    EXPECT_TRUE(has("STEP pairing outcome: success"));
    EXPECT_TRUE(has("STEP pair-verify done, state authenticated"));
    EXPECT_TRUE(has("STEP device description over the sealed channel: name=\"Sim Phone\" model=SimPhone9,1 udid=SIM-" +
                    deviceIdentifier_));
    // The prefix stops before the key, whose value the test does not know.
    EXPECT_TRUE(has("STEP tunnel listener on port 49152, device key "));
    EXPECT_TRUE(device_->waitFor("OUTCOME #1 success"));
    // Pairing succeeded on connection #1, while the authenticated state belongs to #2: the host
    // connects a second time to verify.
    EXPECT_TRUE(device_->waitFor("STATE #2 authenticated"));
}

TEST_F(DevsimTest, RefusesBadCommandLines) {
    // Spelling out the type of the first entry lets the compiler deduce the list's element type
    // for the braced entries after it. Port 70000 is beyond the 65535 limit.
    for (std::vector<std::string> argv : {std::vector<std::string>{"--consent", "maybe"}, {"--port", "70000"}, {"--bogus"}}) {
        argv.insert(argv.begin(), {test::buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / "device").string()});
        test::ChildProcess child(argv);
        EXPECT_FALSE(child.readLine(std::chrono::seconds(5))) << "prints nothing and exits";
    }
}

// A tunnel's service port goes with the tunnel: its connections are closed too, or each would
// hold a descriptor waiting for a peer whose address no longer exists.
TEST(ServicePortResponderTest, CancelClosesItsConnections) {
    // Port 0 lets the system pick a free port, which the clients then read back through port().
    auto responder = sim::ServicePortResponder::open(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "Sim", "UDID");
    ASSERT_TRUE(responder.ok()) << responder.error().description();
    responder.value()->start();
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(responder.value()->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string hello = "{\"type\":\"hello\",\"version\":1}\n";
        ASSERT_EQ(::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        // Bounds the wait to 30 seconds, so a silent responder fails the test instead of blocking
        // it in recv.
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        char answer[512];
        // A successful connect proves little, as the kernel can complete it before the responder
        // accepts. An answer shows that the responder holds this connection.
        ASSERT_GT(::recv(fd.get(), answer, sizeof answer, 0), 0) << "answered while the port is open";
        // Keeps the client's end open past the loop body; otherwise the client itself would close
        // it and the check below would prove nothing.
        clients.push_back(std::move(fd));
    }
    responder.value()->cancel();
    for (auto& fd : clients) {
        pollfd p{fd.get(), POLLIN, 0};
        // A connection closed by the peer also polls as readable, so this succeeds without data
        // being sent.
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "closed by the responder";
        char byte;
        // Zero is an orderly close and -1 an error such as a reset; either means the connection is
        // over. A positive count would be leftover data.
        EXPECT_LE(::recv(fd.get(), &byte, 1, 0), 0);
    }
}

}  // namespace
}  // namespace tandrel
