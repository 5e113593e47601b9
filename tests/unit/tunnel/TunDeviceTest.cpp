#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "FakeStream.hpp"
#include "Ipv6Packets.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "platform/Handle.hpp"
#include "platform/log/Logger.hpp"
#include "platform/plist/PlistValue.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/NetworkInterfaceUtils.hpp"
#include "tunnel/FlowrinChannelVirtualInterface.hpp"
#include "tunnel/VirtualInterface.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::udpPacket;

class TunDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create TUN interfaces";
    }
    // Brings the interface's link up; its error, or none once packets flow both ways.
    std::optional<Error> bringUp(TunnelInterface& vi) {
        test::Promise<std::optional<Error>> ready;
        vi.bringUp([&ready](std::optional<Error> e) { ready.set(e); });
        auto r = ready.wait(20s);
        return r ? *r : Error("no answer from bringUp", 0);
    }
    QueuePtr queue_ = SerialQueue::create("tun-test");
};

TEST_F(TunDeviceTest, InterfaceIsConfiguredQuietAndGoesWithTheObject) {
    auto created = VirtualInterface::create(queue_, addr("fd00:5::1"), addr("ffff:ffff:ffff:ffff::"), 1400, 64, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = created.value();
    std::string name = vi->interfaceName();
    std::string a = test::shOutput("ip -6 addr show dev " + name);
    EXPECT_NE(a.find("fd00:5::1/64"), std::string::npos) << a;
    EXPECT_EQ(a.find("fe80"), std::string::npos) << a;
    std::string link = test::shOutput("ip link show dev " + name);
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("qlen 64"), std::string::npos) << link;
    EXPECT_EQ(link.find("MULTICAST"), std::string::npos) << link;
    EXPECT_EQ(test::shOutput("ip -6 route show default"), "");
    vi->invalidate();
    vi->invalidate();  // a second invalidation closes nothing twice
    vi.reset();
    // Removed off the caller's queue, as long as the kernel takes.
    EXPECT_TRUE(test::waitUntilNoLink("dev " + name));
}

// With packet tracing on, each kind of interface closes its trace file when it goes, after the
// interface, and logs that the close went well.
TEST_F(TunDeviceTest, TeardownClosesThePacketTraceFileAndSaysSo) {
    const auto dir = test::makeTempDirectory("tun-trace");
    // Settings and caches of this test's own.
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    Defaults::enableTunnelPacketTracing().setWrappedValue(true);
    const auto file = dir / "fd00-9--1-tunnel.log";
    const auto opened = [&] {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
        }
        return false;
    };
    for (const bool channel : {false, true}) {
        SCOPED_TRACE(channel ? "packet channel" : "plain");
        LogCapture logs;
        std::shared_ptr<TunnelInterface> vi;
        const auto local = addr("fd00:9::1"), mask = addr("ffff:ffff:ffff:ffff::");
        if (channel) {
            auto r = FlowrinChannelVirtualInterface::create(queue_, local, mask, 1500, std::nullopt, std::nullopt);
            ASSERT_TRUE(r.ok()) << r.error().description();
            vi = r.value();
        } else {
            auto r = VirtualInterface::create(queue_, local, mask, 1500, std::nullopt, std::nullopt);
            ASSERT_TRUE(r.ok()) << r.error().description();
            vi = r.value();
        }
        ASSERT_TRUE(opened());
        const std::string invalidating = "Invalidating virtual interface ref for interface " + vi->interfaceName();
        const std::string closed = "file://" + file.string() + ": IO cleanup complete";
        vi.reset();
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains(closed); }, 20s));
        EXPECT_FALSE(opened());
        const auto entries = logs.entries();
        std::vector<std::string> order;
        for (const auto& e : entries) {
            if (e.message == invalidating) order.push_back("invalidating");
            if (e.message == closed) {
                order.push_back("closed");
                EXPECT_EQ(e.level, LogLevel::info);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"invalidating", "closed"}));
    }
    Defaults::enableTunnelPacketTracing().setWrappedValue(false);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    std::filesystem::remove_all(dir);
}

// Each refused step names itself, keeps what the system said, and removes the interface it made.
TEST_F(TunDeviceTest, ARefusedCreationStepNamesItselfAndLeavesNoInterface) {
    using Create = std::function<Result<std::shared_ptr<TunnelInterface>>(const char* netmask, std::uint16_t mtu)>;
    const Create plain = [&](const char* netmask, std::uint16_t mtu) -> Result<std::shared_ptr<TunnelInterface>> {
        auto r = VirtualInterface::create(queue_, addr("fd00:6::1"), addr(netmask), mtu, std::nullopt, std::nullopt);
        if (!r.ok()) return r.error();
        return std::shared_ptr<TunnelInterface>(r.value());
    };
    const Create channel = [&](const char* netmask, std::uint16_t mtu) -> Result<std::shared_ptr<TunnelInterface>> {
        auto r = FlowrinChannelVirtualInterface::create(queue_, addr("fd00:6::1"), addr(netmask), mtu, std::nullopt, std::nullopt);
        if (!r.ok()) return r.error();
        return std::shared_ptr<TunnelInterface>(r.value());
    };
    struct Case {
        const char* netmask;
        std::uint16_t mtu;
        const char* message;
    } cases[] = {
        {"ffff:0:ffff::", 1400, "Count not add address 'fd00:6::1' with netmask 'ffff:0:ffff::' to interface."},
        // Below what the kernel takes for any link.
        {"ffff:ffff:ffff:ffff::", 10, "Failed to set MTU on virtual interface."},
    };
    for (const auto& [kind, create] : {std::pair{"plain", plain}, std::pair{"packet channel", channel}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.message);
            LogCapture logs;
            auto created = create(c.netmask, c.mtu);
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error().code(), 1007);
            EXPECT_EQ(attachedMessage(created.error()), c.message);
            ASSERT_TRUE(created.error().underlying()) << "the system's reason travels along";
            EXPECT_EQ(created.error().underlying()->domain(), kPosixErrorDomain);
            std::string name;
            for (const auto& e : logs.entries()) {
                const std::string prefix = "Cleaning up virtual interface ";
                if (e.message.rfind(prefix, 0) == 0) name = e.message.substr(prefix.size(), e.message.find(' ', prefix.size()) - prefix.size());
            }
            ASSERT_FALSE(name.empty()) << "the cleanup line names the interface";
            EXPECT_EQ(test::shOutput("ip link show dev " + name + " 2>/dev/null"), "");
        }
    }
}

// An interface whose address the kernel never takes packets for (here a rule forbids it) carries
// nothing: its bring-up, its first read and a write that waits for the address fail, say why,
// and the interface goes.
TEST_F(TunDeviceTest, AnAddressThatNeverBecomesUsableFailsTheBringUp) {
    // This process's namespace is its own: the rules go back as they were all the same.
    ASSERT_TRUE(test::sh("ip -6 rule add pref 100 lookup local && ip -6 rule del pref 0 && "
                         "ip -6 rule add pref 10 to fd00:66::1/128 prohibit"));
    struct Restore {
        ~Restore() { test::sh("ip -6 rule del pref 10; ip -6 rule add pref 0 lookup local; ip -6 rule del pref 100"); }
    } restore;
    using Create = std::function<Result<std::shared_ptr<TunnelInterface>>()>;
    const Create plain = [&]() -> Result<std::shared_ptr<TunnelInterface>> {
        auto r = VirtualInterface::create(queue_, addr("fd00:66::1"), addr("ffff:ffff:ffff:ffff::"), 1500, 64, std::nullopt);
        if (!r.ok()) return r.error();
        return std::shared_ptr<TunnelInterface>(r.value());
    };
    const Create channel = [&]() -> Result<std::shared_ptr<TunnelInterface>> {
        auto r = FlowrinChannelVirtualInterface::create(queue_, addr("fd00:66::1"), addr("ffff:ffff:ffff:ffff::"), 1500, 64,
                                                        std::nullopt);
        if (!r.ok()) return r.error();
        return std::shared_ptr<TunnelInterface>(r.value());
    };
    for (const auto& [kind, create] : {std::pair{"plain", plain}, std::pair{"packet channel", channel}}) {
        SCOPED_TRACE(kind);
        auto created = create();
        ASSERT_TRUE(created.ok()) << created.error().description();
        auto vi = std::move(created).value();
        const std::string name = vi->interfaceName();
        test::Promise<ReadPacketGroup> read;
        test::Promise<std::optional<Error>> written;
        const auto started = std::chrono::steady_clock::now();
        queue_->async([&] {
            vi->readPackets([&](ReadPacketGroup g) { read.set(std::move(g)); });
            vi->writePackets({TunnelPacket(udpPacket(addr("fd00:66::2"), addr("fd00:66::1"), 4000, 5353, "in"))},
                             [&](std::optional<Error> e) { written.set(e); });
        });
        auto up = bringUp(*vi);
        ASSERT_TRUE(up);
        EXPECT_EQ(attachedMessage(*up), "Failed to bring up virtual interface: its address did not become usable.");
        auto g = read.wait(20s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_TRUE(g) << "the read was never answered";
        ASSERT_TRUE(g->error);
        EXPECT_TRUE(g->packets.empty());
        EXPECT_EQ(g->error->code(), 1007);
        EXPECT_EQ(attachedMessage(*g->error), "Failed to bring up virtual interface: its address did not become usable.");
        ASSERT_TRUE(g->error->underlying());
        EXPECT_EQ(g->error->underlying()->code(), ETIMEDOUT);
        EXPECT_NE(g->error->underlying()->description().find("fd00:66::1"), std::string::npos)
            << g->error->underlying()->description();
        auto w = written.wait(20s);
        ASSERT_TRUE(w) << "the held write was never answered";
        ASSERT_TRUE(*w);
        EXPECT_EQ(attachedMessage(**w), attachedMessage(*g->error));
        EXPECT_TRUE(test::waitUntilNoLink("dev " + name));
        queue_->sync([&] { vi.reset(); });
    }
}

// The exported creation of the packet-channel interface: an interface that is down with no
// address, for the caller to configure and bring up, owned by the caller; options that are no
// dictionary make nothing.
TEST_F(TunDeviceTest, TheExportedNexusCreationMakesAnInterfaceTheCallerOwns) {
    const PlistValue notADictionary("interface-direct-link");
    errno = 0;
    EXPECT_EQ(_Tandrel_TXVirtualInterfaceCreateNexusExtendedWithOptions(0, 1, nullptr, 0, 1, 0, 1, 1532, 0, 0, 0, 0,
                                                                        &notADictionary),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
    const PlistValue options(PlistValue::Dictionary{{"interface-direct-link", PlistValue(true)}});
    std::unique_ptr<NexusVirtualInterface> made(static_cast<NexusVirtualInterface*>(
        _Tandrel_TXVirtualInterfaceCreateNexusExtendedWithOptions(0, 1, nullptr, 0, 1, 0, 1, 1532, 0, 0, 0, 0, &options)));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->frameSize, 1532u);
    const std::string name = made->device->name();
    std::string link = test::shOutput("ip link show dev " + name);
    EXPECT_EQ(link.find("UP"), std::string::npos) << link;
    EXPECT_EQ(test::shOutput("ip -6 addr show dev " + name), "");
    made.reset();
    EXPECT_EQ(test::shOutput("ip link show dev " + name + " 2>/dev/null"), "");
}

TEST_F(TunDeviceTest, ReadsBatchesAndWritesPackets) {
    auto local = addr("fd00:7::1"), remote = addr("fd00:7::2");
    auto created = VirtualInterface::create(queue_, local, addr("ffff:ffff:ffff:ffff::"), 1500, std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = created.value();

    // The link is down, and the kernel refuses what is sent to the peer, until it is brought up.
    std::string link = test::shOutput("ip link show dev " + vi->interfaceName());
    EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 to = remote.copy_sockaddr_in6();
    to.sin6_port = htons(9);
    EXPECT_EQ(::sendto(s, "early", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    auto first = std::make_shared<test::Promise<ReadPacketGroup>>();
    vi->readPackets([first](ReadPacketGroup g) { first->set(std::move(g)); });
    ASSERT_FALSE(bringUp(*vi));
    link = test::shOutput("ip link show dev " + vi->interfaceName());
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;

    // Outbound: datagrams the host sends to the peer's address come out as one or more batches.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    std::vector<TunnelPacket> got;
    while (got.size() < 5) {
        auto group = std::exchange(first, nullptr);
        if (!group) {
            group = std::make_shared<test::Promise<ReadPacketGroup>>();
            vi->readPackets([group](ReadPacketGroup g) { group->set(std::move(g)); });
        }
        auto g = group->wait(10s);
        ASSERT_TRUE(g);
        for (auto& p : g->packets) got.push_back(p);
        g->finalize();
    }
    for (const auto& p : got) EXPECT_TRUE(p.isValidOutboundPacket(local, remote));

    // Inbound: a datagram written into the interface reaches a socket bound to our address.
    int r = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at = local.copy_sockaddr_in6();
    at.sin6_port = htons(5353);
    ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The kernel may drop a datagram when its backlog is full on a loaded machine: UDP promises
    // no delivery, so write again until one arrives.
    std::vector<TunnelPacket> in{TunnelPacket(udpPacket(remote, local, 4000, 5353, "inbound"))};
    timeval tv{1, 0};
    ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string received;
    for (int attempt = 0; attempt < 30 && received.empty(); ++attempt) {
        test::Promise<std::optional<Error>> written;
        queue_->async([&] { vi->writePackets(in, [&](std::optional<Error> e) { written.set(e); }); });
        auto w = written.wait();
        ASSERT_TRUE(w);
        ASSERT_FALSE(*w);
        char buf[64];
        ssize_t n = ::recv(r, buf, sizeof buf, 0);
        if (n > 0) received.assign(buf, std::size_t(n));
    }
    EXPECT_EQ(received, "inbound");
    ::close(s);
    ::close(r);
}

// The kernel leaves the checksum of what this host sends to the interface to its reader: one that
// comes to zero goes out as all ones, as a zero UDP checksum tells an IPv6 receiver there is none
// and it drops the datagram.
TEST_F(TunDeviceTest, AUdpChecksumThatComesToZeroLeavesAsAllOnes) {
    auto local = addr("fd00:8::1"), remote = addr("fd00:8::2");
    auto created = VirtualInterface::create(queue_, local, addr("ffff:ffff:ffff:ffff::"), 1500, std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = created.value();
    auto group = std::make_shared<test::Promise<ReadPacketGroup>>();
    vi->readPackets([group](ReadPacketGroup g) { group->set(std::move(g)); });
    ASSERT_FALSE(bringUp(*vi));

    // The last two bytes of the payload make the sum come to zero.
    std::string payload("zero\0\0", 6);
    Bytes unsummed = udpPacket(local, remote, 4000, 9, payload);
    unsummed[46] = unsummed[47] = 0;
    const std::uint16_t rest = test::referenceChecksum(unsummed);
    payload[4] = char(rest >> 8), payload[5] = char(rest & 0xFF);
    Bytes expected = udpPacket(local, remote, 4000, 9, payload);
    ASSERT_EQ(expected[46], 0xFF);
    ASSERT_EQ(expected[47], 0xFF);

    UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 from = local.copy_sockaddr_in6();
    from.sin6_port = htons(4000);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in6 to = remote.copy_sockaddr_in6();
    to.sin6_port = htons(9);
    ASSERT_EQ(::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(payload.size()));
    std::optional<Bytes> sent;
    while (!sent) {
        auto g = group->wait(10s);
        ASSERT_TRUE(g) << "the datagram never came out";
        for (const auto& p : g->packets)
            if (p.packetData().size() == expected.size() && p.packetData()[6] == 17)
                sent = Bytes(p.packetData().begin(), p.packetData().end());
        g->finalize();
        group = std::make_shared<test::Promise<ReadPacketGroup>>();
        if (!sent) vi->readPackets([group](ReadPacketGroup g) { group->set(std::move(g)); });
    }
    // From the UDP header on: the kernel chooses the flow label.
    EXPECT_EQ(Bytes(sent->begin() + 40, sent->end()), Bytes(expected.begin() + 40, expected.end()));
    queue_->sync([&] { vi.reset(); });
}

// After a read that found the interface empty, the next packet is handed on alone; the packets
// that were already waiting behind it still come without any further traffic.
TEST_F(TunDeviceTest, APacketAfterQuietGoesOnAloneAndThoseBehindItStillCome) {
    auto local = addr("fd00:9::1"), remote = addr("fd00:9::2");
    auto created = VirtualInterface::create(queue_, local, addr("ffff:ffff:ffff:ffff::"), 1500, std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = created.value();
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 to = remote.copy_sockaddr_in6();
    to.sin6_port = htons(9);
    auto sendSome = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    };
    auto arm = [&] {
        auto group = std::make_shared<test::Promise<ReadPacketGroup>>();
        vi->readPackets([group](ReadPacketGroup g) { group->set(std::move(g)); });
        return group;
    };

    auto armed = arm();
    ASSERT_FALSE(bringUp(*vi));
    sendSome(1);
    auto first = armed->wait(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packets.size(), 1u);
    auto next = arm();
    queue_->sync([] {});  // the read found nothing and waits
    // Three wait before the queue gets to read them.
    std::promise<void> hold;
    queue_->async([released = hold.get_future().share()] { released.wait(); });
    sendSome(3);
    std::this_thread::sleep_for(100ms);
    hold.set_value();
    auto alone = next->wait(10s);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->packets.size(), 1u);
    std::size_t rest = 0;
    while (rest < 2) {
        auto g = arm()->wait(10s);
        ASSERT_TRUE(g) << "packets left waiting in the interface";
        rest += g->packets.size();
    }
    EXPECT_EQ(rest, 2u);
    ::close(s);
}

// Segments of one TCP flow written in one batch go into the kernel as one packet (one offload
// write) and reach a real socket intact; what the socket sends back comes out as valid segments
// no larger than the MTU. The handshake is made by hand.
TEST_F(TunDeviceTest, TcpSegmentsGoInAsOneWriteAndComeOutWithinTheMtu) {
    auto local = addr("fd00:9::1"), remote = addr("fd00:9::2");
    auto created = VirtualInterface::create(queue_, local, addr("ffff:ffff:ffff:ffff::"), 1500, std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = created.value();
    ASSERT_FALSE(bringUp(*vi));
    UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 at = local.copy_sockaddr_in6();
    at.sin6_port = htons(5001);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    auto write = [&](const std::vector<Bytes>& packets) {
        std::vector<TunnelPacket> in;
        for (const auto& p : packets) in.emplace_back(p);
        test::Promise<std::optional<Error>> written;
        queue_->async([&] { vi->writePackets(in, [&](std::optional<Error> e) { written.set(e); }); });
        auto w = written.wait();
        return w && !*w;
    };
    auto rxPackets = [&] {
        return std::stol(test::shOutput("ip -s link show dev " + vi->interfaceName() + " | awk '/RX:/ {getline; print $2}'"));
    };

    test::TcpSegment syn;
    syn.seq = 1000;
    syn.flags = 0x02;
    syn.options = {2, 4, 0x05, 0x78};  // MSS 1400: the reply fits the first window in full segments
    // The address may take a moment to become usable after the interface comes up: like TCP,
    // send the SYN again until the answer comes.
    std::optional<std::uint32_t> isn;
    std::shared_ptr<test::Promise<ReadPacketGroup>> group;
    for (int attempt = 0; attempt < 60 && !isn; ++attempt) {
        ASSERT_TRUE(write({test::tcpPacket(remote, local, syn)}));
        if (!group) {
            group = std::make_shared<test::Promise<ReadPacketGroup>>();
            vi->readPackets([group](ReadPacketGroup g) { group->set(std::move(g)); });
        }
        auto g = group->wait(500ms);
        if (!g) continue;
        group.reset();
        for (const auto& p : g->packets) {
            auto d = p.packetData();
            if (d.size() >= 60 && d[6] == 6 && d[53] == 0x12)
                isn = (std::uint32_t(d[44]) << 24) | (std::uint32_t(d[45]) << 16) | (std::uint32_t(d[46]) << 8) | d[47];
        }
        g->finalize();
    }
    ASSERT_TRUE(isn) << "no SYN-ACK";
    test::TcpSegment ack;
    ack.seq = 1001;
    ack.ack = *isn + 1;
    ASSERT_TRUE(write({test::tcpPacket(remote, local, ack)}));
    pollfd pending{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 10000), 1);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);

    std::vector<Bytes> batch;
    std::string sent;
    for (std::uint32_t i = 0, seq = 1001; i < 4; ++i) {
        test::TcpSegment s;
        s.seq = seq;
        s.ack = *isn + 1;
        s.data.assign(i < 3 ? 1000 : 300, char('A' + i));
        if (i == 3) s.flags |= 0x08;
        seq += std::uint32_t(s.data.size());
        sent += s.data;
        batch.push_back(test::tcpPacket(remote, local, s));
    }
    long before = rxPackets();
    ASSERT_TRUE(write(batch));
    EXPECT_EQ(rxPackets() - before, 1);
    timeval tv{10, 0};
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string received;
    char buf[4096];
    while (received.size() < sent.size()) {
        ssize_t n = ::recv(accepted.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, std::size_t(n));
    }
    EXPECT_EQ(received, sent);

    // The kernel may hand the reply over as one large packet; it leaves cut up and checksummed.
    std::string reply(12000, 'r');
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = char('a' + i % 23);
    ASSERT_EQ(::send(accepted.get(), reply.data(), reply.size(), 0), ssize_t(reply.size()));
    std::map<std::uint32_t, std::string> bySequence;
    std::size_t got = 0;
    while (got < reply.size()) {
        test::Promise<ReadPacketGroup> group;
        vi->readPackets([&](ReadPacketGroup g) { group.set(std::move(g)); });
        auto g = group.wait(10s);
        ASSERT_TRUE(g) << "reply incomplete after " << got << " bytes";
        for (const auto& p : g->packets) {
            Bytes d(p.packetData().begin(), p.packetData().end());
            if (d.size() < 60 || d[6] != 6) continue;
            EXPECT_LE(d.size(), 1500u);
            EXPECT_EQ(test::referenceChecksum(d), 0);
            std::size_t end = 40 + std::size_t(d[52] >> 4) * 4;
            std::uint32_t seq = (std::uint32_t(d[44]) << 24) | (std::uint32_t(d[45]) << 16) | (std::uint32_t(d[46]) << 8) | d[47];
            if (d.size() > end && bySequence.emplace(seq, std::string(d.begin() + std::ptrdiff_t(end), d.end())).second)
                got += d.size() - end;
        }
        g->finalize();
    }
    std::string joined;
    for (const auto& [seq, data] : bySequence) joined += data;
    EXPECT_EQ(joined, reply);
}

// The packet-channel interface: a read waits for input, a batch larger than the output pool
// completes once after the rest went out, and a packet no output frame can hold is dropped
// alone. Nothing parked is called once the interface is gone.
TEST_F(TunDeviceTest, PacketChannelInterfaceMovesFramesBothWays) {
    auto local = addr("fd00:8::1"), remote = addr("fd00:8::2");
    auto created = FlowrinChannelVirtualInterface::create(queue_, local, addr("ffff:ffff:ffff:ffff::"), 1500, 1024, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().description();
    auto vi = std::move(created).value();
    const std::string name = vi->interfaceName();
    EXPECT_NE(test::shOutput("ip link show dev " + name).find("mtu 1500"), std::string::npos);

    // Outbound: a read armed before anything waits completes once the datagrams arrive.
    std::vector<TunnelPacket> got;
    auto next = std::make_shared<test::Promise<ReadPacketGroup>>();
    vi->readPackets([next](ReadPacketGroup g) { next->set(std::move(g)); });
    ASSERT_FALSE(bringUp(*vi));
    EXPECT_FALSE(next->wait(100ms));
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 to = remote.copy_sockaddr_in6();
    to.sin6_port = htons(9);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    while (got.size() < 5) {
        auto g = next->wait(10s);
        ASSERT_TRUE(g);
        for (auto& p : g->packets) got.push_back(p);
        g->finalize();
        if (got.size() >= 5) break;
        next = std::make_shared<test::Promise<ReadPacketGroup>>();
        vi->readPackets([next](ReadPacketGroup g) { next->set(std::move(g)); });
    }
    for (const auto& p : got) EXPECT_TRUE(p.isValidOutboundPacket(local, remote));

    // Inbound: more packets than the output pool has frames, one of them too large for a frame.
    int r = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buffer = 16 << 20;
    ::setsockopt(r, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in6 at = local.copy_sockaddr_in6();
    at.sin6_port = htons(5353);
    ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const std::size_t count = PacketChannel::framesPerDirection + 200;
    std::vector<TunnelPacket> in;
    for (std::size_t i = 0; i < count; ++i) in.emplace_back(udpPacket(remote, local, 4000, 5353, std::to_string(i)));
    in.insert(in.begin() + 300, TunnelPacket(udpPacket(remote, local, 4000, 5353, std::string(1600, 'x'))));
    LogCapture log;
    std::atomic<int> completions{0};
    test::Promise<std::optional<Error>> written;
    queue_->async([&] {
        vi->writePackets(in, [&](std::optional<Error> e) {
            ++completions;
            written.set(e);
        });
    });
    auto w = written.wait(20s);
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    EXPECT_EQ(log.count("BUG in Tunnix: Output frame is too small 1532 to fit packet of size 1652"), 1u);
    timeval tv{10, 0};
    ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::size_t i = 0; i < count; ++i) {
        char buf[64];
        ssize_t n = ::recv(r, buf, sizeof buf, 0);
        ASSERT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), std::to_string(i));
    }
    EXPECT_EQ(completions.load(), 1);

    // A parked read is dropped, not called, when the interface goes, and the interface goes.
    std::atomic<bool> called{false};
    vi->readPackets([&](ReadPacketGroup) { called = true; });
    queue_->sync([] {});
    vi.reset();
    EXPECT_TRUE(test::waitUntilNoLink("dev " + name));
    queue_->sync([] {});
    EXPECT_FALSE(called.load());
    ::close(s);
    ::close(r);
}

}  // namespace
}  // namespace tandrel
