#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Netns.hpp"
#include "platform/Handle.hpp"
#include "platform/net/FirstDatagram.hpp"
#include "platform/net/UdpBatch.hpp"

using namespace tandrel;

namespace {

sockaddr_storage address(const std::string& text, std::uint16_t port = 0) {
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    }
    return s;
}

std::string text(const sockaddr_storage& s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

sockaddr_storage boundAddress(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return s;
}

std::uint16_t portOf(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

// Waits only against a hang: loopback delivers at once.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

bool sendTo(int fd, const std::string& data, const sockaddr_storage& to) {
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), socketAddressLength(to)) ==
           ssize_t(data.size());
}

std::string receive(int fd, sockaddr_storage* from = nullptr) {
    if (!readable(fd)) return "(nothing)";
    char buf[2048];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
    if (from) *from = sender;
    return n < 0 ? "(error)" : std::string(buf, std::size_t(n));
}

struct Case {
    const char* name;
    const char* listen;
    // The peer sends from the first address to the second; the kernel's own choice of source
    // towards the peer is the first, so an answer from the wildcard socket would come from there.
    const char* from;
    const char* to;
};

}  // namespace

// On a host with several addresses, the peer is answered from the address it sent to, over a
// socket that then takes its datagrams once the listening one is gone.
TEST(FirstDatagram, ThePeerIsAnsweredFromTheAddressItSentTo) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root for a second address in a namespace of its own";
    ASSERT_TRUE(test::sh("ip addr add fd00::2/128 dev lo nodad"));
    const Case cases[] = {
        {"IPv6", "::", "::1", "fd00::2"},
        {"IPv4 to a dual-stack socket", "::", "127.0.0.1", "127.0.0.2"},
        {"IPv4", "0.0.0.0", "127.0.0.1", "127.0.0.2"},
        {"listening on the address itself", "127.0.0.2", "127.0.0.1", "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd listening(openUdpListeningSocket(address(c.listen)));
        ASSERT_TRUE(listening);
        const std::uint16_t port = portOf(boundAddress(listening.get()));
        const auto to = address(c.to, port);
        UniqueFd peer(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto from = address(c.from);
        ASSERT_EQ(::bind(peer.get(), reinterpret_cast<const sockaddr*>(&from), socketAddressLength(from)), 0);
        ASSERT_TRUE(sendTo(peer.get(), "hello", to));

        ASSERT_TRUE(readable(listening.get()));
        auto first = FirstDatagram::take(listening.get());
        ASSERT_TRUE(first.ok()) << first.error().description();
        auto& taken = first.value();
        EXPECT_EQ(std::string(taken.data.begin(), taken.data.end()), "hello");
        EXPECT_EQ(portOf(taken.peer), portOf(boundAddress(peer.get())));
        listening.reset();

        ASSERT_TRUE(sendTo(taken.socket.get(), "answer", taken.peer));
        sockaddr_storage source{};
        EXPECT_EQ(receive(peer.get(), &source), "answer");
        EXPECT_EQ(text(source), text(to));
        // What the peer sends next comes to the taken socket, with nothing else beside it.
        ASSERT_TRUE(sendTo(peer.get(), "more", to));
        EXPECT_EQ(receive(taken.socket.get()), "more");
    }
}

// Nothing waiting is no peer: the listener waits on.
TEST(FirstDatagram, NothingWaitingIsEagain) {
    UniqueFd listening(openUdpListeningSocket(address("127.0.0.1")));
    ASSERT_TRUE(listening);
    auto first = FirstDatagram::take(listening.get());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code(), EAGAIN);
}
