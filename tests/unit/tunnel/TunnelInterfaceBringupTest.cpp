// Tunnel endpoints over real TUN interfaces: packets right behind the handshake reach the host's
// sockets on every bring-up, and an interface that breaks fails its tunnel.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "FakeStream.hpp"
#include "Ipv6Packets.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "tunnel/FlowrinChannelVirtualInterface.hpp"
#include "tunnel/TunnelEndpoint.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::addr;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TunnelInterfaceBringupTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create TUN interfaces";
    }
    TunnelInterfaceType type() const {
        return GetParam() ? FlowrinChannelVirtualInterface::type() : VirtualInterface::type();
    }
    // Brings an endpoint up over a stream holding these bytes, as client or as server, and
    // starts its packet transfer; the endpoint's error arrives through failed.
    std::shared_ptr<TunnelEndpoint> bringUp(bool client, Bytes incoming, test::Promise<Error>* failed = nullptr) {
        auto stream = std::make_shared<test::FakeStream>();
        stream->idleWhenEmpty = true;
        stream->feed(incoming);
        auto endpoint = TunnelEndpoint::create(client ? "client" : "server", type(), stream, queue_);
        test::Promise<std::optional<Error>> ready;
        auto done = [&ready](std::optional<Error> e) { ready.set(e); };
        queue_->async([&, done] {
            if (client) return endpoint->establishClientTunnel(std::nullopt, done);
            endpoint->establishServerTunnel({server_, netmask_, 1500}, client_, [done, endpoint](std::optional<Error> e) {
                if (e) return done(e);
                endpoint->finishEstablishingServerTunnel(49152, done);
            });
        });
        auto r = ready.wait(20s);
        EXPECT_TRUE(r && !*r) << (r && *r ? (*r)->description() : "no answer");
        queue_->async([endpoint, failed] {
            endpoint->startPacketTransfer([failed](const Error& e) {
                if (failed) failed->set(e);
            });
        });
        return endpoint;
    }
    void release(std::shared_ptr<TunnelEndpoint>& endpoint) {
        // The endpoint (and its interface) goes on its own queue, after the work it queued.
        queue_->sync([&] { endpoint.reset(); });
    }

    QueuePtr queue_ = SerialQueue::create("bringup-test");
    const IPv6Address client_ = addr("fd00:48::2"), server_ = addr("fd00:48::1"), netmask_ = addr("ffff:ffff:ffff:ffff::");
};

// A packet in the same write as the handshake response (on the client) or right behind the
// request (on the server) is taken by the kernel on every bring-up, never dropped as arriving
// before the interface's address is usable.
TEST_P(TunnelInterfaceBringupTest, PacketsRightBehindTheHandshakeArriveOnEveryBringUp) {
    UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(7048);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    timeval tv{5, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto response = StreamBasedTunnelConnection::frame(
        TunnelMessage::serverHandshakeResponse{{client_, netmask_, 1500}, server_, 49152});
    const auto request = StreamBasedTunnelConnection::frame(TunnelMessage::clientHandshakeRequest{1500});
    // The kernel finishes an address on a worker thread of its own: busy cores delay it, as
    // they do on a loaded machine, where packets were lost.
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i)
        load.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed)) {}
        });
    int lost = 0;
    for (int round = 0; round < 50; ++round) {
        const bool client = round % 2 == 0;
        const std::string text = "round " + std::to_string(round);
        const auto packet = client ? test::udpPacket(server_, client_, 4000, 7048, text) : test::udpPacket(client_, server_, 4000, 7048, text);
        auto endpoint = bringUp(client, concat(client ? response : request, packet));
        char buf[64];
        ssize_t n = ::recv(socket.get(), buf, sizeof buf, 0);
        if (n <= 0 || std::string(buf, std::size_t(n)) != text) ++lost;
        release(endpoint);
    }
    busy = false;
    for (auto& t : load) t.join();
    EXPECT_EQ(lost, 0);
}

// An interface whose reads fail (here: the interface was deleted under the tunnel) fails its
// tunnel with the read's error instead of leaving the outbound direction stopped in silence.
TEST_P(TunnelInterfaceBringupTest, AReadErrorFailsTheTunnel) {
    test::Promise<Error> failed;
    auto endpoint = bringUp(true, StreamBasedTunnelConnection::frame(
                                      TunnelMessage::serverHandshakeResponse{{client_, netmask_, 1500}, server_, 49152}),
                            &failed);
    std::string name = queue_->syncResult([&] { return endpoint->localTunnelInterface()->interfaceName(); });
    ASSERT_TRUE(test::sh("ip link delete " + name));
    auto error = failed.wait(20s);
    ASSERT_TRUE(error) << "the tunnel did not hear of the failed read";
    EXPECT_EQ(queue_->syncResult([&] { return endpoint->state(); }), TunnelEndpoint::State::failed);
    release(endpoint);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, TunnelInterfaceBringupTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "packetChannel" : "plain"; });

}  // namespace
}  // namespace tandrel
