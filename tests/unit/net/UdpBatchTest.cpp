/*
 * Sends datagrams over real loopback sockets and checks what UdpBatch delivers. The first test
 * pushes a mixed list through send() until all of it is taken, then reads it back through
 * receive() or plain recv(), depending on whether the receiver coalesces. The second gives
 * receive() a peer address and checks that a stranger's datagram is dropped.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "platform/Handle.hpp"
#include "platform/net/UdpBatch.hpp"

using namespace tandrel;

namespace {

// The port stays zero, so the kernel picks a free one and addressOf() finds it out. Non-blocking
// mode lets an empty socket answer EAGAIN instead of hanging the test.
UniqueFd boundUdp() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
}

sockaddr_storage addressOf(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return s;
}

void connectTo(int fd, int other) {
    auto s = addressOf(other);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in)));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

// Runs of one length with a shorter one closing them, lone ones and a last tiny one: the
// segmented sends must keep every boundary and the order.
std::vector<std::vector<std::uint8_t>> mixedDatagrams() {
    std::vector<std::size_t> lengths{1200, 1200, 1200, 1200, 1200, 300, 800, 800, 800, 1200, 1400, 1400, 1};
    for (int i = 0; i < 70; ++i) lengths.push_back(1000);  // more than one send may segment
    std::vector<std::vector<std::uint8_t>> out;
    // Each datagram is filled with its own index. There are 13 + 70 = 83 of them, so the values
    // fit a byte without repeating, and a swap of two equal lengths still shows.
    for (std::size_t i = 0; i < lengths.size(); ++i) out.emplace_back(lengths[i], std::uint8_t(i));
    return out;
}

}  // namespace

// Whether the receiver takes coalesced runs or not, each datagram arrives whole, in order,
// as its own message.
TEST(UdpBatch, SegmentedSendsKeepEveryDatagramAndTheOrder) {
    for (bool coalescing : {true, false}) {
        SCOPED_TRACE(coalescing ? "coalescing receiver" : "plain receiver");
        auto sender = boundUdp(), receiver = boundUdp();
        connectTo(sender.get(), receiver.get());
        connectTo(receiver.get(), sender.get());
        if (coalescing) UdpBatch::enableCoalescing(receiver.get());
        auto datagrams = mixedDatagrams();
        std::vector<iovec> iov;
        for (auto& d : datagrams) iov.push_back({d.data(), d.size()});

        UdpBatch out(1);
        std::size_t sent = 0;
        while (sent < iov.size()) {
            // send() may take fewer datagrams than offered and returns how many, so the next call
            // starts behind those.
            long n = out.send(sender.get(), iov.data() + sent, iov.size() - sent);
            ASSERT_GT(n, 0);
            sent += std::size_t(n);
        }

        std::vector<std::vector<std::uint8_t>> got;
        UdpBatch in(4);
        while (got.size() < datagrams.size() && readable(receiver.get())) {
            if (coalescing) {
                long n = in.receive(receiver.get(), nullptr);
                ASSERT_GE(n, 0);
                for (const auto& d : in.received()) got.emplace_back(d.data, d.data + d.length);
            } else {
                // Larger than any UDP payload, so recv() cannot cut a datagram short and a wrongly
                // merged one would show its full length.
                std::vector<std::uint8_t> buffer(65536);
                auto n = ::recv(receiver.get(), buffer.data(), buffer.size(), 0);
                ASSERT_GT(n, 0);
                got.emplace_back(buffer.begin(), buffer.begin() + n);
            }
        }
        EXPECT_EQ(datagrams, got);
    }
}

// An unconnected socket takes anyone's datagrams: only the peer's are handed out.
TEST(UdpBatch, ReceiveKeepsOnlyThePeersDatagrams) {
    auto peer = boundUdp(), stranger = boundUdp(), receiver = boundUdp();
    auto peerAddress = addressOf(peer.get());
    connectTo(peer.get(), receiver.get());
    connectTo(stranger.get(), receiver.get());
    std::uint8_t one = 1, two = 2;
    // The stranger sends first, so its datagram is queued ahead of the peer's and receive() has to
    // get past it.
    ASSERT_EQ(1, ::send(stranger.get(), &two, 1, 0));
    ASSERT_EQ(1, ::send(peer.get(), &one, 1, 0));
    UdpBatch in(4);
    std::vector<std::uint8_t> got;
    while (got.empty() && readable(receiver.get())) {
        // Dropping a datagram is not an error: a call may succeed with nothing to hand out, and
        // the loop then tries again.
        ASSERT_GE(in.receive(receiver.get(), &peerAddress), 0);
        for (const auto& d : in.received()) got.insert(got.end(), d.data, d.data + d.length);
    }
    EXPECT_EQ(std::vector<std::uint8_t>{1}, got);
    // Nothing is left over: the stranger's datagram was consumed, not left in the socket for
    // later.
    EXPECT_EQ(-EAGAIN, in.receive(receiver.get(), &peerAddress));
}
