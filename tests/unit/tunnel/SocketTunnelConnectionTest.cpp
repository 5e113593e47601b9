/*
 * Runs SocketTunnelConnection over one end of a Unix stream socket pair while the test plays the
 * remote side through the other. The fixture supplies the pair and a serial queue for each test,
 * and connection calls that must keep an order go through that queue. Results come back through
 * promises with a time limit, so a lost callback fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstdlib>
#include <unistd.h>

#include "FakeStream.hpp"
#include "TestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "tunnel/SocketTunnelConnection.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Initialised before any test body runs, so the variable is already in the environment by then;
// setenv returns 0 on success.
const bool kShowPrivate = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

class SocketTunnelConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours_ = fds[0];
        peer_ = fds[1];
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }
    // Blocks the test thread until the callback fires on the queue's work. An empty optional means
    // no answer within ten seconds, an error Result means the connection answered with a failure,
    // so callers check the two separately.
    std::optional<Result<Bytes>> receive(const std::shared_ptr<SocketTunnelConnection>& c, std::int64_t min) {
        test::Promise<Result<Bytes>> got;
        queue_->async([&] { c->receive(min, 0x80000, [&](Result<Bytes> r) { got.set(std::move(r)); }); });
        return got.wait(10s);
    }

    QueuePtr queue_ = SerialQueue::create("socket-tunnel-test");
    int ours_ = -1, peer_ = -1;
};

TEST_F(SocketTunnelConnectionTest, PrefixTransportFactsAndMisuse) {
    auto c = SocketTunnelConnection::create(UniqueFd(ours_), queue_);
    EXPECT_EQ(c->logPrefix(), "SocketTunnelConnection (socket " + std::to_string(ours_) + ")");
    // The dup gives this second connection a descriptor of its own, leaving peer_ for TearDown to
    // close.
    EXPECT_EQ(SocketTunnelConnection::create(UniqueFd(::dup(peer_)), queue_, "abc")->logPrefix(), "SocketTunnelConnection (abc)");
    EXPECT_FALSE(c->maxSupportedMTU());
    EXPECT_FALSE(c->physicalInterfaceName());
    bool reported = false;
    c->start(queue_, [&](TunnelConnectionState) { reported = true; });
    test::Promise<Result<Bytes>> datagram;
    c->receiveDatagram([&](Result<Bytes> r) { datagram.set(std::move(r)); });
    auto d = datagram.wait();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->ok());
    EXPECT_FALSE(reported);
}

TEST_F(SocketTunnelConnectionTest, ShortAndEmptyEndsOfTheStream) {
    auto c = SocketTunnelConnection::create(UniqueFd(ours_), queue_);
    Bytes twelve(12, 7);
    // Twelve bytes and then end of stream, below the minimum of 40: the first receive yields the
    // 12 bytes, and only the next one reports EPIPE.
    ASSERT_EQ(::write(peer_, twelve.data(), twelve.size()), 12);
    ::shutdown(peer_, SHUT_WR);
    auto r = receive(c, 40);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().size(), 12u);
    auto eof = receive(c, 40);
    ASSERT_TRUE(eof);
    ASSERT_FALSE(eof->ok());
    EXPECT_EQ(eof->error().code(), EPIPE);
}

TEST_F(SocketTunnelConnectionTest, CancelLetsAWaitingReceiveFinishThenCloses) {
    auto c = SocketTunnelConnection::create(UniqueFd(ours_), queue_);
    test::Promise<Result<std::vector<TunnelPacket>>> got;
    // Both calls sit in one block on the serial queue, so the receive is already waiting when
    // cancel runs.
    queue_->async([&] {
        c->receivePackets([&](Result<std::vector<TunnelPacket>> r) { got.set(std::move(r)); });
        c->cancel();
    });
    EXPECT_FALSE(got.wait(100ms));
    Bytes packet = test::ipv6Packet(0, 0);
    // A packet without payload is just the 40-byte IPv6 header, enough to complete the waiting
    // receive.
    ASSERT_EQ(::write(peer_, packet.data(), packet.size()), 40);
    auto r = got.wait(10s);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().size(), 1u);
    // Then the descriptor goes: the peer reads the end of the stream.
    char b;
    // Bounds the read below: a descriptor left open gives -1 after ten seconds, not an endless
    // wait.
    timeval tv{10, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::read(peer_, &b, 1), 0);
}

// The cleanup reports how closing the descriptor went: done, or the error (here a descriptor
// closed behind the connection's back).
TEST_F(SocketTunnelConnectionTest, CleanupLogsDoneOrTheCloseError) {
    ASSERT_TRUE(kShowPrivate);
    for (bool closedBehind : {false, true}) {
        SCOPED_TRACE(closedBehind);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LogCapture log;
        auto c = SocketTunnelConnection::create(UniqueFd(fds[0]), queue_, "cleanup");
        // The number must stay unused until the cleanup, or its close would succeed instead of
        // failing with EBADF, which is 9.
        if (closedBehind) ::close(fds[0]);
        queue_->sync([&] { c->cancel(); });
        c.reset();
        ::close(fds[1]);
        auto entries = log.entries();
        std::vector<std::string> lines;
        for (auto& e : entries)
            if (e.message.find("IO cleanup") != std::string::npos) lines.push_back(e.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], closedBehind ? "SocketTunnelConnection (cleanup): IO cleanup error: 9, " +
                                               posixError(EBADF).description()
                                         : std::string("SocketTunnelConnection (cleanup): IO cleanup done"));
    }
}

}  // namespace
}  // namespace tandrel
