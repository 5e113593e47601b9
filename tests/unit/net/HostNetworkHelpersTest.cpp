/*
 * Exercises three helpers against a real kernel: finding the MAC address behind an IP address,
 * finding the interface behind a MAC address, and sending wake-on-LAN packets. The fixture builds
 * a veth link into a second network namespace, so the tests need root and are skipped without it.
 * Tests that expect neighbour entries call pingPeer first, since a new link has resolved nobody
 * yet. Expected MACs come from the peer device itself, and wake packets are read back from sockets
 * opened inside the peer namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "shared/net/HostNetworkHelpers.hpp"

using namespace tandrel;

namespace {

// Kernel indexes are 32-bit; the host end gets one above 16 bits so it must come back whole.
constexpr std::uint32_t kLocalIndex = 70001;

// Anything but six colon-separated hex numbers gives an empty result, which the size check in
// SetUp turns into a failure.
Bytes macFromText(const std::string& text) {
    Bytes out(6);
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return {};
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return out;
}

// A colon in the text selects IPv6. length is set to the size of the chosen family's structure,
// not of the whole storage, and scope has no effect for IPv4.
sockaddr_storage addressOf(const std::string& text, std::uint32_t scope, socklen_t& length) {
    sockaddr_storage ss{};
    if (text.find(':') == std::string::npos) {
        auto& in = reinterpret_cast<sockaddr_in&>(ss);
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &in.sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
        in6.sin6_scope_id = scope;
        length = sizeof(sockaddr_in6);
    }
    return ss;
}

// This process's namespace joined to a peer namespace by one veth pair: here 10.81.0.1 and
// fe80::a, there 10.81.0.2 and fe80::b; 10.82.0.0/24 is routed through the peer.
class HostNetworkHelpersTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp before local_ is set, so TearDown finds an empty name and deletes
        // nothing.
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create network namespaces and veth pairs";
        ns_ = std::make_unique<test::NetNamespace>();
        ASSERT_TRUE(ns_->ok());
        local_ = test::uniqueName("hn");
        peer_ = test::uniqueName("hp");
        // The peer end is created directly in the other namespace, so it never shows up in this
        // one.
        ASSERT_TRUE(test::sh("ip link add " + local_ + " index " + std::to_string(kLocalIndex) + " type veth peer name " +
                             peer_ + " netns " + ns_->name()));
        ASSERT_TRUE(test::sh("ip addr add 10.81.0.1/24 dev " + local_) &&
                    test::sh("ip addr add fe80::a/64 dev " + local_ + " nodad") && test::sh("ip link set " + local_ + " up") &&
                    test::sh("ip route add 10.82.0.0/24 via 10.81.0.2"));
        ASSERT_TRUE(ns_->exec("ip addr add 10.81.0.2/24 dev " + peer_) &&
                    ns_->exec("ip addr add fe80::b/64 dev " + peer_ + " nodad") && ns_->exec("ip link set " + peer_ + " up"));
        peerMac_ = macFromText(test::shOutput(ns_->prefix() + "cat /sys/class/net/" + peer_ + "/address"));
        ASSERT_EQ(6u, peerMac_.size());
    }
    void TearDown() override {
        // Deleting one end of a veth pair removes the other too. Errors are hidden because the
        // link may not exist when SetUp failed early.
        if (!local_.empty()) std::system(("ip link del " + local_ + " 2>/dev/null").c_str());
    }

    // Fills both neighbour tables with the peer's entries.
    void pingPeer() {
        // The kernel has to resolve the peer's MAC before the echo can leave, and that leaves the
        // entry behind. IPv4 and IPv6 resolve separately, hence two pings; the link-local one must
        // name its link.
        ASSERT_TRUE(test::sh("ping -c 1 -W 10 10.81.0.2 >/dev/null"));
        ASSERT_TRUE(test::sh("ping -6 -c 1 -W 10 fe80::b%" + local_ + " >/dev/null"));
    }

    std::optional<Bytes> macOf(const std::string& text, std::uint32_t scope = 0) {
        socklen_t length = 0;
        auto ss = addressOf(text, scope, length);
        return macAddressFromSockAddr(reinterpret_cast<const sockaddr*>(&ss), length, &log_);
    }

    Logger log_{"test", "hostnet"};
    std::unique_ptr<test::NetNamespace> ns_;
    std::string local_, peer_;
    Bytes peerMac_;
};

TEST_F(HostNetworkHelpersTest, MacBehindAnAddressIsTheNextHopsNeighbourEntry) {
    pingPeer();
    // On the link over IPv4 and IPv6 (the scope picks the link), and off it through the peer.
    EXPECT_EQ(peerMac_, macOf("10.81.0.2"));
    EXPECT_EQ(peerMac_, macOf("fe80::b", kLocalIndex));
    EXPECT_EQ(peerMac_, macOf("10.82.0.9"));
}

TEST_F(HostNetworkHelpersTest, MacLookupFailuresAreLoggedAndGiveNothing) {
    LogCapture capture;
    // On the link but never contacted: a route, no neighbour entry.
    EXPECT_FALSE(macOf("10.81.0.3"));
    EXPECT_TRUE(capture.contains("No MAC address available."));
    // No route at all in this namespace.
    EXPECT_FALSE(macOf("192.0.2.1"));
    EXPECT_TRUE(capture.contains("Failed to query routing table: 101 ("));

    sockaddr_in shortAddress{};
    shortAddress.sin_family = AF_INET;
    // The family is valid and the length is one byte short of sockaddr_in, so only the length can
    // be refused. The null address below must end in the same logged error, which makes the count
    // two.
    EXPECT_FALSE(macAddressFromSockAddr(reinterpret_cast<const sockaddr*>(&shortAddress), sizeof shortAddress - 1, &log_));
    EXPECT_FALSE(macAddressFromSockAddr(nullptr, 0, &log_));
    EXPECT_EQ(2u, capture.count("Failed to query routing table: 22 ("));
    sockaddr unixFamily{};
    unixFamily.sa_family = AF_UNIX;
    EXPECT_FALSE(macAddressFromSockAddr(&unixFamily, sizeof unixFamily, &log_));
    EXPECT_TRUE(capture.contains("Failed to query routing table: 97 ("));
}

TEST_F(HostNetworkHelpersTest, InterfaceOfAnIPv6NeighboursMac) {
    pingPeer();
    LogCapture capture;
    // An index cut to 16 bits would come back as 70001 - 65536 = 4465. Success must also log
    // nothing.
    EXPECT_EQ(static_cast<std::int64_t>(kLocalIndex), networkInterfaceIndexFromMACAddress(peerMac_, &log_));
    EXPECT_TRUE(capture.entries().empty());

    struct Case {
        const char* name;
        Bytes mac;
        const char* message;
    };
    // The peer's MAC twice over: it would match if only the first six bytes were compared, just as
    // the five-byte prefix would if only the given length were.
    Bytes twelve = peerMac_;
    twelve.insert(twelve.end(), peerMac_.begin(), peerMac_.end());
    Bytes thirteen = twelve;
    thirteen.push_back(0);
    Bytes withZero = peerMac_;
    // Kernel-made veth addresses have the locally administered bit set in the first byte, so
    // zeroing it does change the address.
    withZero[0] = 0;
    const Case cases[] = {
        {"unknown", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, "No matching MAC address found."},
        {"prefix", Bytes(peerMac_.begin(), peerMac_.begin() + 5), "No matching MAC address found."},
        {"first byte zeroed", withZero, "No matching MAC address found."},
        {"twelve bytes", twelve, "No matching MAC address found."},
        {"empty", {}, "No matching MAC address found."},
        {"thirteen bytes", thirteen, "Malformed MAC address data."},
    };
    for (const auto& c : cases) {
        capture.clear();
        // The call with a logger writes one line and the call with null must add none, so the
        // count stays at one for each case.
        EXPECT_EQ(-1, networkInterfaceIndexFromMACAddress(c.mac, &log_)) << c.name;
        EXPECT_TRUE(capture.contains(c.message)) << c.name;
        EXPECT_EQ(-1, networkInterfaceIndexFromMACAddress(c.mac, nullptr)) << c.name;
        EXPECT_EQ(1u, capture.entries().size()) << c.name << ": no log, no lines";
    }
    // The capture is cleared only at the start of a round, so it still holds the line of the last
    // case, the thirteen bytes. That one is an error, while a plain miss is logged as info.
    auto entries = capture.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(LogLevel::error, entries.back().level);
}

TEST_F(HostNetworkHelpersTest, NoNeighboursGiveNoMatch) {
    LogCapture capture;
    // No ping comes first, so this test has not resolved the peer and even its real MAC finds
    // nothing.
    EXPECT_EQ(-1, networkInterfaceIndexFromMACAddress(peerMac_, &log_));
    auto entries = capture.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("No matching MAC address found.", entries[0].message);
    EXPECT_EQ(LogLevel::info, entries[0].level);
}

// Port 9 in the peer namespace, for IPv4 and IPv6, bound before anything is sent: a thread
// joins the namespace just to make the sockets, which stay in it.
std::vector<UniqueFd> wakeReceivers(const std::string& ns) {
    std::vector<UniqueFd> sockets;
    std::thread([&] {
        UniqueFd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        // setns moves only the calling thread, so the test's own thread stays in its namespace. On
        // failure the vector stays empty, which the caller's size check catches.
        if (!nsFd || ::setns(nsFd.get(), CLONE_NEWNET) != 0) return;
        UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(9);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(9);
        // Without IPV6_V6ONLY the IPv6 wildcard socket would also claim IPv4 port 9 and clash with
        // the bind above.
        int only = 1;
        if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
            ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
            ::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0)
            return;
        // Callers rely on this order: IPv4 at index 0, IPv6 at index 1.
        sockets.push_back(std::move(v4));
        sockets.push_back(std::move(v6));
    }).join();
    return sockets;
}

// The next datagram on the socket, in hex; empty when none comes (a hang guard, not a bound).
std::string nextDatagram(const UniqueFd& socket) {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return {};
    std::uint8_t data[2048];
    // A failed recv gives -1, so the loop below does not run and the result is empty, as on a
    // timeout.
    ssize_t n = ::recv(socket.get(), data, sizeof data, 0);
    std::string hex;
    for (ssize_t i = 0; i < n; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        hex += byte;
    }
    return hex;
}

TEST_F(HostNetworkHelpersTest, WakeSendsTheMagicPacketOverBothFamilies) {
    const Bytes mac{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    // Six ff bytes and sixteen copies of the MAC: 6 + 16 * 6 = 102 bytes, or 204 hex digits.
    std::string expected = "ffffffffffff";
    for (int i = 0; i < 16; ++i) expected += "0a1b2c3d4e5f";

    auto receivers = wakeReceivers(ns_->name());
    ASSERT_EQ(2u, receivers.size());
    // The link's own index, then every interface.
    for (std::uint32_t index : {kLocalIndex, 0u}) {
        EXPECT_EQ(0, wakeOnLAN(mac, index, &log_)) << index;
        EXPECT_EQ(expected, nextDatagram(receivers[0])) << "IPv4, index " << index;
        EXPECT_EQ(expected, nextDatagram(receivers[1])) << "IPv6, index " << index;
    }
}

TEST_F(HostNetworkHelpersTest, WakeRefusesBadMacsAndReportsUnsentRequests) {
    LogCapture capture;
    EXPECT_EQ(22, wakeOnLAN(Bytes(5, 1), kLocalIndex, &log_));
    EXPECT_TRUE(capture.contains("Unexpected length for MAC address (5)"));
    // The logger is null here, yet the message must still reach the capture: this refusal is
    // logged whether or not the caller passes a logger.
    EXPECT_EQ(22, wakeOnLAN(Bytes(7, 1), kLocalIndex, nullptr));
    EXPECT_TRUE(capture.contains("Unexpected length for MAC address (7)"));
    // No such interface.
    EXPECT_EQ(5, wakeOnLAN(Bytes(6, 1), kLocalIndex + 1, &log_));
    EXPECT_TRUE(capture.contains("Failed to wake via Answerd: DNS error " + std::to_string(ENXIO)));
}

}  // namespace
