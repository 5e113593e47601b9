#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/net/UdpBatch.hpp"

using namespace tandrel;

namespace {

// A UDP socket of the family connected to the address (port 9); the peer's address in out.
UniqueFd connectedTo(int family, const std::string& text, sockaddr_storage& peer) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    peer = {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(peer);
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(peer);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(9);
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1);
        length = sizeof a;
    }
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), length), 0) << text;
    return fd;
}

}  // namespace

// The link a connected socket sends through is the kernel's answer for its peer, however many
// addresses the host holds: its own address the hundredth of its interface, and an IPv4 peer
// reached from an IPv6 socket (a mapped address) too.
TEST(LinkMtu, IsTheRoutedInterfacesWhateverTheAddressesHeld) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to make interfaces";
    const std::string link = test::uniqueName("lm");
    ASSERT_TRUE(test::sh("ip link add " + link + " type veth peer name " + link + "p && ip link set " + link + "p up && ip link set " +
                         link + " mtu 1400 up"));
    std::string batch;
    for (int i = 1; i <= 100; ++i) batch += "addr add 10.88.0." + std::to_string(i) + "/32 dev " + link + "\n";
    ASSERT_TRUE(test::sh("printf '" + batch + "' | ip -batch -"));
    ASSERT_TRUE(test::sh("ip route add 10.89.0.0/24 dev " + link + " src 10.88.0.100 && ip -6 addr add fd88::1/64 dev " + link +
                         " nodad"));
    const struct {
        int family;
        const char* peer;
        std::size_t headers;
    } cases[] = {{AF_INET, "10.89.0.1", 28}, {AF_INET6, "fd88::2", 48}, {AF_INET6, "::ffff:10.89.0.1", 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        sockaddr_storage peer{};
        auto fd = connectedTo(c.family, c.peer, peer);
        EXPECT_EQ(linkMtu(fd.get(), peer), 1400);
        EXPECT_EQ(ipUdpHeaderLength(peer), c.headers);
    }
    test::sh("ip link del " + link);
}
