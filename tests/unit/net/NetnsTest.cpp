/*
 * Exercises NetConnection and FXNetLinkManager against the real kernel: this process and a peer
 * live in separate network namespaces joined by veth pairs. Tests that need an answer add their
 * links, start the echo server and only then connect. Connections run on the fixture's serial
 * queue while the test thread polls their state, so results cross threads through atomics or a
 * promise.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/net/FXNetLinkManager.hpp"
#include "platform/net/NetConnection.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using State = NetConnection::State;

namespace {

constexpr std::uint16_t kPort = 7100;

// This process's namespace joined to a peer namespace by veth pairs; the peer runs an echo
// server on every address.
class NetnsTest : public testing::Test {
protected:
    // Both the skip and a failed assertion here keep the test body from running, so the bodies can
    // use peer_ without a null check.
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create network namespaces and veth pairs";
        peer_ = std::make_unique<test::PeerNetwork>();
        ASSERT_TRUE(peer_->ok());
    }

    void addLink(const std::string& localName, int n) { ASSERT_TRUE(peer_->addLink(localName, n)); }
    static std::string peerIPv4(int n) { return test::PeerNetwork::peerIPv4(n); }
    static std::string peerLinkLocal(int n, const std::string& localName) {
        return test::PeerNetwork::peerLinkLocal(n, localName);
    }

    void startPeer() {
        // The one server listens on the IPv6 wildcard, yet tests also dial the peer's IPv4
        // addresses, so its listener has to take both families.
        server_ = peer_->run({test::buildPath("tests/unit/net/tandrel-net-peer"), "echo", "::", std::to_string(kPort)});
        // The peer prints this line only after starting its listener, so waiting for it keeps the
        // first connect from being refused.
        ASSERT_TRUE(server_->waitFor("LISTENING "));
    }

    // Static, like the address helpers, because the resolver lambda in
    // ProhibitedInterfacesAreSkipped captures nothing and still calls it.
    static NetEndpoint endpointFor(const std::string& host) {
        return NetEndpoint(NetHostPort{NetHost::fromText(host), kPort});
    }

    // Waits for the expected state, which is waiting in tests where no connection may come up. A
    // miss is a non-fatal failure, so the connection is returned either way and callers assert
    // what they go on to dereference.
    std::shared_ptr<NetConnection> connect(const NetEndpoint& endpoint, NetParameters p, State expect = State::ready) {
        auto c = NetConnection::create(endpoint, std::move(p));
        c->start(queue_);
        EXPECT_TRUE(test::waitUntil([&] { return c->state() == expect; }, 15s))
            << "state " << NetConnection::stateName(c->state());
        return c;
    }

    std::string roundTrip(const std::shared_ptr<NetConnection>& c, const std::string& text) {
        test::Promise<std::string> p;
        queue_->async([&] {
            c->send(Bytes(text.begin(), text.end()), [](std::optional<Error>) {});
            // Minimum and maximum are both the text's size, so the echo is compared whole even if
            // TCP delivers it in pieces.
            c->receive(text.size(), text.size(), [&](std::optional<Bytes> b, bool, std::optional<Error> e) {
                p.set(e ? "error: " + e->description() : std::string(b->begin(), b->end()));
            });
        });
        return p.wait().value_or("<timeout>");
    }

    QueuePtr queue_ = SerialQueue::create("netns-client");
    std::unique_ptr<test::PeerNetwork> peer_;
    std::unique_ptr<test::ChildProcess> server_;
};

int intOption(int fd, int level, int name) {
    // A failed getsockopt leaves -1, which equals none of the values the tests expect.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, ::getsockopt(fd, level, name, &v, &len));
    return v;
}

std::string boundDevice(int fd) {
    // Zeroed so that a socket bound to no device reads as an empty name; neither that nor the
    // error text can match an expected interface.
    char name[IF_NAMESIZE] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
    return name;
}

}  // namespace

// Over IPv4 and over a link-local IPv6 address, the connection reaches the peer's process,
// keeps the scope in its path and carries keep-alive and drop time on its socket.
TEST_F(NetnsTest, ConnectsThroughVethOverIPv4AndScopedLinkLocalIPv6) {
    addLink("tva0", 1);
    startPeer();
    NetParameters p;
    p.tcp.keepAlive = NetTcpKeepAlive{2, 2, 2};
    p.tcp.connectionDropTime = 10s;
    for (const std::string& host : {peerIPv4(1), peerLinkLocal(1, "tva0")}) {
        SCOPED_TRACE(host);
        auto c = connect(endpointFor(host), p);
        auto path = c->currentPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->remoteEndpoint, endpointFor(host));
        ASSERT_TRUE(path->localEndpoint.interface());
        EXPECT_EQ(path->localEndpoint.interface()->name, "tva0");
        // For the link-local host the scope must survive as the kernel's index of tva0, and the
        // text must come back with it.
        if (auto v6 = path->remoteEndpoint.hostPort()->host.ipv6()) {
            EXPECT_EQ(v6->interfaceIndex, if_nametoindex("tva0"));
            EXPECT_EQ(v6->text(), host);
        }
        EXPECT_EQ(roundTrip(c, "ping " + host), "ping " + host);
        int fd = c->nativeHandle();
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
        // The kernel takes this option in milliseconds, so the 10 s drop time reads back as 10000.
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
        c->cancel();
    }
}

// Addresses on forbidden interfaces are skipped, the socket is tied to the interface it may
// use, and with nothing left the connection waits.
TEST_F(NetnsTest, ProhibitedInterfacesAreSkipped) {
    for (int n = 1; n <= 3; ++n) addLink("tvp" + std::to_string(n), n);
    startPeer();
    // Answers any service name with three addresses in fixed order, one behind each link. With
    // tvp1 prohibited the first address is passed over and the second leads through tvp2.
    NetConnection::setServiceResolver([](const NetServiceName&, std::function<void(std::vector<NetEndpoint>)> answer) {
        answer({endpointFor(peerIPv4(1)), endpointFor(peerIPv4(2)), endpointFor(peerIPv4(3))});
    });
    struct Case {
        std::vector<std::string> prohibited;
        std::string expected;  // interface used; empty: none left
    };
    const Case cases[] = {
        {{}, "tvp1"},
        {{"tvp1"}, "tvp2"},
        {{"tvp1", "tvp2"}, "tvp3"},
        {{"tvp1", "tvp2", "tvp3"}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.expected);
        NetParameters p;
        // The lookup is dereferenced at once, so the links must already exist.
        for (auto& name : tc.prohibited) p.prohibitedInterfaces.push_back(*NetInterface::withName(name));
        auto c = connect(NetEndpoint(NetServiceName{"dev", "_t._tcp", "local"}), p,
                         tc.expected.empty() ? State::waiting : State::ready);
        if (tc.expected.empty()) {
            ASSERT_TRUE(c->error());
            EXPECT_EQ(c->error()->code(), ENETUNREACH);
            continue;
        }
        ASSERT_TRUE(c->currentPath());
        EXPECT_EQ(c->currentPath()->localEndpoint.interface()->name, tc.expected);
        EXPECT_EQ(roundTrip(c, "x"), "x");
        // The device binding is checked only when something is prohibited; the unrestricted case
        // checks just the path.
        if (!tc.prohibited.empty()) {
            EXPECT_EQ(boundDevice(c->nativeHandle()), tc.expected);
        }
        c->cancel();
    }
    // The resolver is set through a static function and belongs to no connection, so it is cleared
    // for whatever runs next in this process.
    NetConnection::setServiceResolver(nullptr);
}

// The peer-to-peer interface is used only when the parameters allow it.
TEST_F(NetnsTest, SkiplinkInterfaceNeedsPeerToPeer) {
    // Only the name sets this veth link apart from those of the other tests, and isSkiplink must
    // hold for it.
    addLink("skiplink0", 1);
    startPeer();
    for (bool allowed : {false, true}) {
        NetParameters p;
        p.includePeerToPeer = allowed;
        auto c = connect(endpointFor(peerLinkLocal(1, "skiplink0")), p, allowed ? State::ready : State::waiting);
        if (allowed) {
            ASSERT_TRUE(c->currentPath());
            EXPECT_TRUE(c->currentPath()->localEndpoint.interface()->isSkiplink());
        }
        c->cancel();
    }
}

// The link to the peer going down makes the path not viable and the peer unreachable.
TEST_F(NetnsTest, LinkDownEndsViabilityAndReachability) {
    addLink("tvl0", 1);
    startPeer();
    auto c = NetConnection::create(endpointFor(peerIPv4(1)), NetParameters{});
    std::atomic<int> notViable{0};
    std::atomic<bool> offQueue{false};
    // Set before start so that no viability update is missed, which is why this test does not use
    // connect().
    c->setViabilityUpdateHandler([&](bool viable) {
        if (!queue_->isCurrent()) offQueue = true;
        if (!viable) notViable++;
    });
    c->start(queue_);
    ASSERT_TRUE(test::waitUntil([&] { return c->state() == State::ready; }));

    auto manager = FXNetLinkManager::create();
    auto endpoint = FXNetLinkEndpoint::create();
    endpoint->setIPAddress(IPv4Address::fromText(peerIPv4(1))->copy_sockaddr_in());
    std::atomic<int> unreachable{0};
    endpoint->setStateChangedHandler([&](int state) {
        if (!manager->queue()->isCurrent()) offQueue = true;
        if (state == 3) unreachable++;
    });
    manager->addEndpoint(endpoint);
    // Connection and endpoint must both be up first, so that taking the link down is a change each
    // of them has to report.
    ASSERT_TRUE(test::waitUntil([&] { return endpoint->state() == FXNetLinkEndpoint::reachable; }));

    // Only the peer's end goes down; the local end stays configured but loses its carrier.
    ASSERT_TRUE(peer_->ns().exec("ip link set " + peer_->link(0).peer() + " down"));
    EXPECT_TRUE(test::waitUntil([&] { return notViable.load() == 1 && unreachable.load() == 1; }));
    EXPECT_FALSE(offQueue);
    // The endpoint's handler captures locals by reference, so the manager must have let go of it
    // before this test returns.
    manager->removeEndpoint(endpoint);
    EXPECT_TRUE(test::waitUntil([&] { return manager->endpointCount() == 0; }));
    c->cancel();
}

// A failed neighbour entry makes the peer unreachable while the link stays up.
TEST_F(NetnsTest, FailedNeighbourMakesPeerUnreachable) {
    addLink("tvn0", 1);
    startPeer();
    for (const std::string& host : {peerIPv4(1), peerLinkLocal(1, "tvn0")}) {
        SCOPED_TRACE(host);
        auto c = connect(endpointFor(host), NetParameters{});
        auto manager = FXNetLinkManager::create();
        auto endpoint = FXNetLinkEndpoint::create();
        // The address family decides which setter may read the storage; sockaddr_in6 also has room
        // for the link-local scope.
        auto ss = *endpointFor(host).socketAddress();
        if (ss.ss_family == AF_INET) endpoint->setIPAddress(reinterpret_cast<sockaddr_in&>(ss));
        else endpoint->setAddress(reinterpret_cast<sockaddr_in6&>(ss));
        manager->addEndpoint(endpoint);
        ASSERT_TRUE(test::waitUntil([&] { return endpoint->state() != FXNetLinkEndpoint::unknown; }));
        // The ip command takes the device separately, so the scope is cut off: fe80::1%tvn0
        // becomes fe80::1. IPv4 text has no percent sign and stays whole.
        std::string plain = host.substr(0, host.find('%'));
        // Change works only on an existing entry, so replace first puts one in a known state,
        // whatever the connection's own traffic left there.
        ASSERT_TRUE(test::sh("ip neigh replace " + plain + " dev tvn0 lladdr 02:00:00:00:00:01 nud reachable"));
        ASSERT_TRUE(test::sh("ip neigh change " + plain + " dev tvn0 nud failed"));
        EXPECT_TRUE(test::waitUntil([&] { return endpoint->state() == FXNetLinkEndpoint::unreachable; }));
        c->cancel();
    }
}

// Nobody answers: the connection gives up after its drop time with ETIMEDOUT.
TEST_F(NetnsTest, SilentPeerTimesOutAfterTheDropTime) {
    // No server is started. The permanent neighbour entry also keeps address resolution from
    // failing first, which would end the attempt with another error than a timeout.
    addLink("tvt0", 1);
    // Frames for this address go to a hardware address nobody has, so no SYN is answered.
    ASSERT_TRUE(test::sh("ip neigh replace 10.71.0.99 dev tvt0 lladdr 02:00:00:00:00:99 nud permanent"));
    NetParameters p;
    p.tcp.connectionDropTime = 300ms;
    // Taken before the connection exists, so the measured time covers the whole drop time; the
    // upper bound is the 15 s wait in connect().
    auto started = std::chrono::steady_clock::now();
    auto c = connect(endpointFor("10.71.0.99"), p, State::waiting);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(c->error());
    EXPECT_EQ(c->error()->code(), ETIMEDOUT);
}
