// Tunnel endpoints over real TUN interfaces: packets right behind the handshake reach the host's
// sockets on every bring-up, and an interface that breaks fails its tunnel.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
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

// A local program that sends to the tunnel's peer from before the interface is made on: the
// kernel refuses every send until the interface is brought up, which comes with its first read
// armed, so nothing waits unread in the interface; all it takes afterwards comes out. Once taken,
// the program keeps fewer packets on their way than the interface's queue holds, so that a reader
// held up on a loaded machine loses none of them either.
TEST_P(TunnelInterfaceBringupTest, ALocalProgramIsRefusedUntilTheBringUpThenLosesNothing) {
    constexpr int kRounds = 10;
    constexpr std::uint16_t kPort = 7049;
    constexpr std::uint32_t kTakenAfterBringUp = 64;
    const std::uint32_t pending = type().maxSupportedPendingPackets(), window = pending / 2;
    std::size_t sentInAll = 0, lost = 0, takenBefore = 0;
    for (int round = 0; round < kRounds; ++round) {
        // What the reader got, read as the tunnel does: the next armed from the completion of the last.
        struct Reader {
            std::mutex lock;
            std::set<std::uint32_t> arrived;
            std::size_t count() {
                std::lock_guard<std::mutex> guard(lock);
                return arrived.size();
            }
        };
        auto reader = std::make_shared<Reader>();
        std::atomic<bool> sending{true}, bringingUp{false};
        std::atomic<std::uint32_t> taken{0};
        std::thread program([&] {
            UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in6 to = server_.copy_sockaddr_in6();
            to.sin6_port = htons(kPort);
            for (std::uint32_t seq = 0; sending.load();) {
                const bool before = !bringingUp.load();
                if (seq - reader->count() < window &&
                    ::sendto(s.get(), &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof seq) {
                    taken = ++seq;
                    takenBefore += before ? 1 : 0;
                } else {
                    std::this_thread::sleep_for(100us);
                }
            }
        });
        auto created = type().create(queue_, {client_, netmask_, 1500}, pending, std::nullopt);
        ASSERT_TRUE(created.ok()) << created.error().description();
        std::shared_ptr<TunnelInterface> vi = std::move(created).value();
        std::this_thread::sleep_for(30ms);

        auto read = std::make_shared<std::function<void()>>();
        *read = [weak = std::weak_ptr<TunnelInterface>(vi), reader, read = std::weak_ptr<std::function<void()>>(read)] {
            auto interface = weak.lock();
            if (!interface) return;
            interface->readPackets([reader, read](ReadPacketGroup g) {
                {
                    std::lock_guard<std::mutex> guard(reader->lock);
                    for (const auto& p : g.packets) {
                        auto d = p.packetData();
                        std::uint32_t seq;
                        if (d.size() != 40 + 8 + sizeof seq || d[6] != IPPROTO_UDP || ((d[42] << 8) | d[43]) != kPort) continue;
                        std::memcpy(&seq, &d[48], sizeof seq);
                        reader->arrived.insert(seq);
                    }
                }
                if (g.finalize) g.finalize();
                if (auto next = read.lock(); next && !g.error) (*next)();
            });
        };
        test::Promise<std::optional<Error>> up;
        queue_->async([&] {
            (*read)();
            bringingUp = true;
            vi->bringUp([&up](std::optional<Error> e) { up.set(e); });
        });
        auto ready = up.wait(20s);
        ASSERT_TRUE(ready && !*ready);
        // The time-outs only guard against a hang.
        EXPECT_TRUE(test::waitUntil([&] { return taken >= kTakenAfterBringUp; }, 20s)) << "the program was refused after the bring-up";
        sending = false;
        program.join();
        EXPECT_TRUE(test::waitUntil([&] { return reader->count() >= taken; }, 20s));
        sentInAll += taken;
        {
            std::lock_guard<std::mutex> guard(reader->lock);
            for (std::uint32_t seq = 0; seq < taken; ++seq) lost += reader->arrived.count(seq) ? 0 : 1;
        }
        const std::string name = vi->interfaceName();
        queue_->sync([&] { vi.reset(); });
        // The next round's program must find no route to the peer until its own interface.
        ASSERT_TRUE(test::waitUntilNoLink("dev " + name));
    }
    EXPECT_EQ(takenBefore, 0u) << "sends the kernel took before the interface was brought up";
    EXPECT_EQ(lost, 0u) << "of " << sentInAll << " sent in " << kRounds << " creations";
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
