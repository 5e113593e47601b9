/*
 * Drives IOChannel over one end of a Unix socket pair while the test holds the other end as a
 * plain descriptor, to feed bytes, close the stream or read what was written. Completions arrive
 * on a serial queue and reach the test thread through a Promise. LogCapture checks the log text
 * beside the returned error.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "TestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "shared/util/IOChannel.hpp"

using namespace tandrel;

namespace {

struct Pair {
    std::shared_ptr<IOChannel> channel;
    UniqueFd peer;
};

// ASSERT macros need a void function, so a failed socketpair is recorded with EXPECT here.
Pair makePair() {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    return {IOChannel::create(UniqueFd(fds[0])), UniqueFd(fds[1])};
}

void sendAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size()); }

Result<Bytes> readSync(IOChannel& ch, QueuePtr q, std::int64_t min, std::int64_t max) {
    test::Promise<Result<Bytes>> p;
    std::atomic<int> calls{0};
    ch.read(min, max, q, [&](Result<Bytes> r) {
        EXPECT_TRUE(q->isCurrent());
        calls++;
        p.set(std::move(r));
    });
    auto r = p.wait();
    EXPECT_TRUE(r.has_value());
    // Lingers after the first completion so that a second one would still be counted.
    usleep(20000);
    EXPECT_EQ(calls.load(), 1);
    return r ? *r : Result<Bytes>(Error("test", 1, "timeout"));
}

}  // namespace

TEST(IOChannel, ReadEdgeCases) {
    auto q = SerialQueue::create("io");
    {  // 4 bytes then end of stream: success with those 4
        auto p = makePair();
        sendAll(p.peer.get(), "abcd");
        // The 4 bytes are still buffered when the peer closes, so the reader gets them first and
        // then the end of stream, short of its minimum of 10.
        p.peer.reset();
        auto r = readSync(*p.channel, q, 10, 10);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(textOf(r.value()), "abcd");
    }
    {  // end before any byte: EPIPE and the exact log line
        LogCapture capture;
        auto p = makePair();
        p.peer.reset();
        auto r = readSync(*p.channel, q, 10, 10);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain(), "posix");
        EXPECT_EQ(r.error().code(), EPIPE);
        EXPECT_EQ(capture.count("Read done with no data, EOF"), 1u);
    }
    {  // exactly N of more, maximum ignored
        auto p = makePair();
        sendAll(p.peer.get(), std::string(100, 'x'));
        // Three reads of 20 take 60 of the 100 bytes, so no refill is needed. The maxima 0 and 5
        // lie below the minimum and still yield 20.
        for (std::int64_t max : {1000, 0, 5}) {
            auto r = readSync(*p.channel, q, 20, max);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value().size(), 20u);
        }
    }
    {  // pieces joined in order
        auto p = makePair();
        test::Promise<Result<Bytes>> done;
        p.channel->read(9, 9, q, [&](Result<Bytes> r) { done.set(std::move(r)); });
        for (auto piece : {"abc", "def", "ghi"}) {
            sendAll(p.peer.get(), piece);
            // The pause lets each piece arrive on its own; the minimum of 9 holds the completion
            // back until the third.
            usleep(10000);
        }
        auto r = done.wait();
        ASSERT_TRUE(r && r->ok());
        EXPECT_EQ(textOf(r->value()), "abcdefghi");
    }
    {  // zero length: empty success
        auto p = makePair();
        // Nothing was sent and the peer stays open, so a read that waited for data would time out.
        auto r = readSync(*p.channel, q, 0, 0);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value().empty());
    }
}

TEST(IOChannel, WriteAndClosedPeer) {
    auto q = SerialQueue::create("io");
    auto p = makePair();
    test::Promise<std::optional<Error>> ok;
    p.channel->write(bytesOf("hello"), q, [&](std::optional<Error> e) { ok.set(e); });
    auto r = ok.wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    char buf[5];
    ASSERT_EQ(::read(p.peer.get(), buf, 5), 5);

    test::Promise<std::optional<Error>> empty;
    p.channel->write({}, q, [&](std::optional<Error> e) { empty.set(e); });
    auto re = empty.wait();
    ASSERT_TRUE(re);
    EXPECT_FALSE(*re);

    LogCapture capture;
    p.peer.reset();
    std::atomic<int> calls{0};
    test::Promise<std::optional<Error>> failed;
    p.channel->write(Bytes(1 << 20, 1), q, [&](std::optional<Error> e) { calls++; failed.set(e); });
    auto rf = failed.wait();
    ASSERT_TRUE(rf && *rf);
    EXPECT_EQ((*rf)->code(), EPIPE);
    usleep(20000);
    EXPECT_EQ(calls.load(), 1);
    // EPIPE is 32 on Linux, the number the log line carries.
    EXPECT_EQ(capture.count("Write error: 32, "), 1u);
}

TEST(IOChannel, ChannelNumbersThatAreNoErrnoBecomeEio) {
    LogCapture capture;
    EXPECT_EQ(IOChannel::readFailure(ETIMEDOUT).code(), ETIMEDOUT);
    // The returned error becomes EIO, while the log line keeps the number that came in.
    EXPECT_EQ(IOChannel::readFailure(100000).code(), EIO);
    EXPECT_TRUE(capture.contains("Read error: 100000, "));
    EXPECT_EQ(IOChannel::writeFailure(-3).code(), EIO);
    EXPECT_TRUE(capture.contains("Write error: -3, "));
}
