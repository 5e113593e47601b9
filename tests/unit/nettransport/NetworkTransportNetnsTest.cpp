/*
 * Runs the host side of the control channel against real processes in a peer network namespace,
 * joined by veth links whose faults the tests can cause. A test adds its links first, starts the
 * peer if it needs one, then creates a transport, starts it on queue_ and waits for what events_
 * collects. Waits go by the number of events seen so far, so tests that loop over several
 * transports invalidate the old one where needed and clear events_ before the next round.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "Netns.hpp"
#include "TransportTestSupport.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"
#include "shared/errors/TandrelError.hpp"
#include "TestSupport.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using Event = ControlChannelTransportEvent;

namespace {

constexpr std::uint16_t kPort = 7200;

// The control channel's host side here, its device side in a helper process in a peer
// namespace joined by veth pairs.
class TransportNetnsTest : public testing::Test {
protected:
    // Both the skip and a failed assertion here keep the test body from running, so tests can use
    // net_ without a check. TearDown still runs after a skip, when net_ is null, and must not
    // touch it.
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create network namespaces and veth pairs";
        net_ = std::make_unique<test::PeerNetwork>();
        ASSERT_TRUE(net_->ok());
    }
    // The resolver is static and outlives the fixture; without this, a later test would get the
    // addresses of an earlier one.
    void TearDown() override { NetConnection::setServiceResolver(nullptr); }

    void startPeer() {
        // Listening on \"::\" lets one peer process take both the IPv4 and the IPv6 connections.
        // The wait matters, because a connection made before the peer listens would be refused.
        peer_ = net_->run({test::buildPath("tests/unit/nettransport/tandrel-channel-peer"), "::", std::to_string(kPort)});
        ASSERT_TRUE(peer_->waitFor("LISTENING "));
    }
    static NetEndpoint at(const std::string& host) { return NetEndpoint(NetHostPort{NetHost::fromText(host), kPort}); }
    static NetEndpoint service() { return NetEndpoint(NetServiceName{"device", "_tandrel._tcp", "local"}); }

    std::shared_ptr<NetworkConnectionControlChannelTransport> makeTransport(const NetEndpoint& endpoint, NetParameters p,
                                                                            std::shared_ptr<FXNetLinkManager> manager = nullptr) {
        return NetworkConnectionControlChannelTransport::create(NetConnection::create(endpoint, std::move(p)), nullptr,
                                                                std::move(manager));
    }
    // start() runs on the same queue the events are delivered to, and the handler is told that
    // queue so that offQueue() can later report an event that arrived elsewhere.
    void start(const std::shared_ptr<NetworkConnectionControlChannelTransport>& t) {
        queue_->sync([&] { t->start(queue_, events_.handler(queue_)); });
    }
    // Sends one payload and returns the answer to it, or a marker text that fails the caller's
    // comparison. Answers are matched by position, not by content, so one exchange must finish
    // before the next begins.
    std::string exchange(const std::shared_ptr<NetworkConnectionControlChannelTransport>& t, const std::string& payload) {
        std::size_t before = events_.count<Event::message>();
        queue_->sync([&] { t->send(test::sealedEnvelope(before, payload), queue_, [](std::optional<Error>) {}); });
        if (!events_.waitFor<Event::message>(before + 1)) return "<no answer>";
        // Skips the messages that were there before the send. With before = 2, the first two
        // messages count it down to 0 and the third is returned; other events leave it alone,
        // because && stops before the decrement.
        for (auto& e : events_.all())
            if (e.as<Event::message>() && before-- == 0) return test::payloadOf(e);
        return "<lost>";
    }

    QueuePtr queue_ = SerialQueue::create("host-channel");
    test::TransportEvents events_;
    // Members are destroyed in reverse order, so the peer process object goes before the network
    // it runs in.
    std::unique_ptr<test::PeerNetwork> net_;
    std::unique_ptr<test::ChildProcess> peer_;
};

int intOption(int fd, int level, int name) {
    // Starts at a value none of the tests expect, so a failed getsockopt cannot look like a match.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, ::getsockopt(fd, level, name, &v, &len));
    return v;
}

std::string hostText(const NetworkHost& host) {
    if (auto v4 = std::get_if<IPv4Address>(&host)) return v4->text();
    if (auto v6 = std::get_if<IPv6Address>(&host)) return v6->text();
    return std::get<std::string>(host);
}

}  // namespace

// Two processes, one control channel each way through the veth, over IPv4 and over a scoped
// link-local address; the socket carries the advert's keep-alive and drop time.
TEST_F(TransportNetnsTest, ChannelBetweenTwoProcessesOverIPv4AndLinkLocal) {
    ASSERT_TRUE(net_->addLink("tvc0", 1));
    startPeer();
    // Both rounds talk to the same peer process; the address family is what changes.
    for (const std::string& host : {test::PeerNetwork::peerIPv4(1), test::PeerNetwork::peerLinkLocal(1, "tvc0")}) {
        SCOPED_TRACE(host);
        auto t = makeTransport(at(host), makeControlChannelConnectionParameters(true, {}, {}));
        start(t);
        ASSERT_TRUE(events_.waitFor<Event::transportStarted>());

        auto got = t->getHost();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(hostText(got.value()), host);
        // A link-local address means nothing without its interface, so the index has to survive
        // the trip through the connection and come back from getHost().
        if (auto v6 = std::get_if<IPv6Address>(&got.value())) {
            EXPECT_EQ(v6->interfaceIndex, if_nametoindex("tvc0"));
        }
        EXPECT_EQ(exchange(t, "hello " + host), "echo:hello " + host);
        EXPECT_TRUE(peer_->waitFor("MESSAGE hello " + host));

        // The options are read from the live socket, so they show what the kernel was really
        // given. Keep-alive idle time and interval are in seconds, the user timeout in
        // milliseconds: 2 s, 2 s and 10 s.
        int fd = t->connection()->nativeHandle();
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
        queue_->sync([&] { t->invalidate(); });
        ASSERT_TRUE(events_.waitFor<Event::error>());  // the receive loop ends with the cancel
        EXPECT_FALSE(events_.offQueue());
        // Without this the next round's wait for transportStarted would be satisfied by the event
        // of this round.
        events_.clear();
    }
}

// A host control channel here settles with the device simulator's in the peer namespace, over
// IPv4 and over a scoped link-local address.
TEST_F(TransportNetnsTest, ControlChannelsOfTwoProcessesSettleOverIPv4AndLinkLocal) {
    using Connection = ControlChannelConnection;
    ASSERT_TRUE(net_->addLink("tvd0", 1));
    std::string pattern = test::makeTempDirectory("tandrel-nettransport").string();
    std::filesystem::path store = pattern;
    {
        auto device = net_->run({test::buildPath("sim/devsim/tandrel-devsim"), "--store", (store / "device").string(),
                                 "--listen", "::", "--name", "Sim Phone"});
        // The simulator is given no port, so the one it prints is used for both connections.
        auto port = device->waitFor("LISTENING ");
        ASSERT_TRUE(port);
        int n = 0;
        for (const std::string& host : {test::PeerNetwork::peerIPv4(1), test::PeerNetwork::peerLinkLocal(1, "tvd0")}) {
            SCOPED_TRACE(host);
            // The simulator numbers its connections from 1 in the order they come, and its output
            // is matched by that number: #1 is the IPv4 round, #2 the link-local one.
            ++n;
            auto transport = NetworkConnectionControlChannelTransport::create(
                NetConnection::create(NetEndpoint(NetHostPort{NetHost::fromText(host), static_cast<std::uint16_t>(std::stoi(*port))}),
                                      makeControlChannelConnectionParameters(true, {}, {})),
                nullptr, nullptr);
            auto connection = Connection::create(transport, queue_, Connection::Options(Connection::Options::Host{false}),
                                                 Connection::defaultMaxReconnectionAttempts(), nullptr);
            test::Promise<bool> setUp;
            connection->setConnectionSetupCompleteHandler([&] { setUp.set(true); });
            queue_->sync([&] { connection->start(); });
            // Peer information is there to be checked once setup has completed, hence the wait
            // before looking at it.
            ASSERT_TRUE(setUp.wait());
            EXPECT_TRUE(device->waitFor("SETUP-COMPLETE #" + std::to_string(n) + " unauthenticated"));
            // The state belongs to the queue and is read there. A failed ASSERT in this lambda
            // leaves just the lambda, so the test goes on to the wait below, with the connection
            // not invalidated.
            queue_->sync([&] {
                EXPECT_TRUE(connection->state().is<ControlChannelConnectionState::unauthenticated>());
                ASSERT_TRUE(connection->peerDeviceInfo());
                EXPECT_EQ(connection->peerDeviceInfo()->name, "Sim Phone");
                auto got = transport->getHost();
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(hostText(got.value()), host);
                if (auto v6 = std::get_if<IPv6Address>(&got.value())) {
                    EXPECT_EQ(v6->interfaceIndex, if_nametoindex("tvd0"));
                }
                connection->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
            });
            EXPECT_TRUE(device->waitFor("INVALIDATED #" + std::to_string(n)));
        }
    }
    // Comes after the block above, so the object for the simulator process is gone before its
    // store is deleted.
    std::filesystem::remove_all(store);
}

// Each restart adds the interface it left to the replacement's own parameters; after two the
// channel runs on the third link, bound to it.
TEST_F(TransportNetnsTest, RestartsAvoidingProhibitedInterfaces) {
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(net_->addLink("tvr" + std::to_string(n), n));
    startPeer();
    // All three addresses are offered for one service name, so a restarted connection still has
    // somewhere to go when an interface is ruled out.
    NetConnection::setServiceResolver([](const NetServiceName&, std::function<void(std::vector<NetEndpoint>)> answer) {
        answer({at(test::PeerNetwork::peerIPv4(1)), at(test::PeerNetwork::peerIPv4(2)), at(test::PeerNetwork::peerIPv4(3))});
    });
    auto t = makeTransport(service(), makeControlChannelConnectionParameters(true, {}, {}));
    // Kept because t->connection() returns the replacement after a restart; the first connection's
    // own parameters must stay as they were.
    auto first = t->connection();
    t->setInterfaceIsProhibitedPredicate([](const NetInterface& i) { return i.name == "tvr1" || i.name == "tvr2"; });
    LogCapture logs;
    start(t);
    ASSERT_TRUE(events_.waitFor<Event::transportStarted>());
    // The list grows by one per restart: empty for the first connection, tvr1 for the second, tvr1
    // and tvr2 for the third, which leaves tvr3.
    EXPECT_EQ(t->connection()->parameters().prohibitedInterfaces,
              (std::vector<NetInterface>{{"tvr1", 0}, {"tvr2", 0}}));
    EXPECT_TRUE(first->parameters().prohibitedInterfaces.empty());
    EXPECT_EQ(t->connection()->currentPath()->localEndpoint.interface()->name, "tvr3");
    char device[IF_NAMESIZE] = {};
    socklen_t len = sizeof device;
    ASSERT_EQ(0, ::getsockopt(t->connection()->nativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, device, &len));
    EXPECT_STREQ(device, "tvr3");
    EXPECT_EQ(logs.count(": Network control channel started but used prohibited interface"), 2u);
    EXPECT_EQ(exchange(t, "after restarts"), "echo:after restarts");
    // The restarts stay inside the transport: its owner sees a single start and no error, although
    // three connections were made.
    EXPECT_EQ(events_.count<Event::transportStarted>(), 1u);
    EXPECT_EQ(events_.count<Event::error>(), 0u);
    queue_->sync([&] { t->invalidate(); });
}

// Nobody answers: one error, from the drop time for an address and from the preparing
// deadline (shortened here) for a service.
TEST_F(TransportNetnsTest, SilentPeerGivesOneError) {
    ASSERT_TRUE(net_->addLink("tvs0", 1));
    // Frames for this address go to a hardware address nobody has, so no SYN is answered.
    ASSERT_TRUE(test::sh("ip neigh replace 10.71.0.99 dev tvs0 lladdr 02:00:00:00:00:99 nud permanent"));
    NetConnection::setServiceResolver([](const NetServiceName&, std::function<void(std::vector<NetEndpoint>)> answer) {
        answer({at("10.71.0.99")});
    });
    struct Case {
        NetEndpoint endpoint;
        std::chrono::milliseconds dropTime;
        std::chrono::milliseconds deadline;
        Error expected;
    };
    // The first case sets the deadline, 200 ms, well below the drop time, 600 ms, so an error that
    // came from the deadline would arrive too early. The second turns this round, with 300 ms
    // against 3000 ms, so that the deadline has to strike first.
    const Case cases[] = {
        // The deadline never cuts off a connection to an address.
        {at("10.71.0.99"), 600ms, 200ms, posixError(ETIMEDOUT)},
        {service(), 3000ms, 300ms,
         TandrelError::networkingError("Control channel connection timed out while in state preparing")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.endpoint.description());
        NetParameters p = makeControlChannelConnectionParameters(false, {}, {});
        p.tcp.connectionDropTime = tc.dropTime;
        auto t = makeTransport(tc.endpoint, p);
        t->setPreparingDeadline(tc.deadline);
        auto started = std::chrono::steady_clock::now();
        start(t);
        ASSERT_TRUE(events_.waitFor<Event::error>());
        auto elapsed = std::chrono::steady_clock::now() - started;
        // The lower bound is min(600, 600) = 600 ms for the address and min(3000, 300) = 300 ms
        // for the service.
        EXPECT_GE(elapsed, std::min(tc.dropTime, tc.endpoint.service() ? tc.deadline : tc.dropTime));
        auto error = events_.firstError();
        EXPECT_TRUE(error->sameKind(tc.expected)) << error->domain() << " " << error->code();
        // Leaves time for a second error to turn up before the events are counted.
        usleep(100000);
        EXPECT_EQ(events_.all().size(), 1u);
        EXPECT_TRUE(test::waitUntil([&] { return t->connection()->state() == NetConnection::State::cancelled; }));
        events_.clear();
    }
}

// The real time: an advert's transport to a silent address reports once, after 10 seconds.
TEST_F(TransportNetnsTest, SilentPeerGivesOneErrorAfterTenSeconds) {
    ASSERT_TRUE(net_->addLink("tvs1", 1));
    ASSERT_TRUE(test::sh("ip neigh replace 10.71.0.98 dev tvs1 lladdr 02:00:00:00:00:98 nud permanent"));
    auto t = makeTransport(at("10.71.0.98"), makeControlChannelConnectionParameters(true, {}, {}));
    auto started = std::chrono::steady_clock::now();
    start(t);
    // The wait has to be longer than the 10 seconds under test, so it is given explicitly.
    ASSERT_TRUE(events_.waitFor<Event::error>(1, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(events_.firstError()->code(), ETIMEDOUT);
    usleep(100000);
    EXPECT_EQ(events_.all().size(), 1u);
}

// The link going down or the neighbour failing is reported as peerAppearsUnreachable, on the
// channel's queue.
TEST_F(TransportNetnsTest, UnreachablePeerIsReportedOnTheQueue) {
    ASSERT_TRUE(net_->addLink("tvu0", 1));
    startPeer();
    enum class Fault { linkDown, neighbourFailed };
    // The order matters: the link that goes down is not brought up again, so no round could
    // connect after it.
    for (Fault fault : {Fault::neighbourFailed, Fault::linkDown}) {
        auto manager = FXNetLinkManager::create();
        auto t = makeTransport(at(test::PeerNetwork::peerIPv4(1)), makeControlChannelConnectionParameters(false, {}, {}), manager);
        start(t);
        ASSERT_TRUE(events_.waitFor<Event::transportStarted>());
        EXPECT_EQ(exchange(t, "before"), "echo:before");
        // The fault has to be a change from a known good state. The endpoint may not exist yet
        // right after the start, hence the null check before its state is read.
        ASSERT_TRUE(test::waitUntil([&] {
            return t->netlinkEndpoint() && t->netlinkEndpoint()->state() == FXNetLinkEndpoint::reachable;
        }));
        if (fault == Fault::linkDown) {
            // Taking down the peer's end removes the carrier from tvu0 here, while the interface
            // on this side stays configured.
            ASSERT_TRUE(net_->ns().exec("ip link set " + net_->link(0).peer() + " down"));
        } else {
            // Marks the neighbour entry as failed on this side; the link and the peer process keep
            // running.
            ASSERT_TRUE(test::sh("ip neigh change " + test::PeerNetwork::peerIPv4(1) + " dev tvu0 nud failed"));
        }
        EXPECT_TRUE(events_.waitFor<Event::peerAppearsUnreachable>());
        if (fault == Fault::linkDown) {
            // The path is no longer viable either: the connection is cancelled and the
            // receive loop ends.
            EXPECT_TRUE(events_.waitFor<Event::error>());
            EXPECT_TRUE(test::waitUntil([&] { return t->connection()->state() == NetConnection::State::cancelled; }));
        }
        EXPECT_FALSE(events_.offQueue());
        queue_->sync([&] { t->invalidate(); });
        events_.clear();
    }
}

// A channel over the peer-to-peer interface needs an advert seen there, and then says so.
TEST_F(TransportNetnsTest, SkiplinkMakesTheChannelPeerToPeer) {
    ASSERT_TRUE(net_->addLink("skiplink0", 1));
    startPeer();
    // Looked up after addLink(), since the result is dereferenced and the interface must exist by
    // then.
    auto skiplink = *NetInterface::withName("skiplink0");
    for (bool seenOnSkiplink : {false, true}) {
        // The interfaces the advert was seen on. Left empty, the same reachable address must be
        // refused with ENETUNREACH, which shows that the parameters decide and not the route.
        std::vector<NetInterface> valid;
        if (seenOnSkiplink) valid.push_back(skiplink);
        auto t = makeTransport(at(test::PeerNetwork::peerLinkLocal(1, "skiplink0")),
                               makeControlChannelConnectionParameters(true, {}, valid));
        start(t);
        if (seenOnSkiplink) {
            ASSERT_TRUE(events_.waitFor<Event::transportStarted>());
            EXPECT_TRUE(t->isPeerToPeer());
            EXPECT_EQ(exchange(t, "p2p"), "echo:p2p");
        } else {
            ASSERT_TRUE(events_.waitFor<Event::error>());
            EXPECT_EQ(events_.firstError()->code(), ENETUNREACH);
            EXPECT_FALSE(t->isPeerToPeer());
        }
        queue_->sync([&] { t->invalidate(); });
        events_.clear();
    }
}
