/*
 * Drives a socket transport from both ends of a local socket pair and checks what it reports
 * through callbacks, events and log lines. The read, write and cleanup steps are passed in as
 * closures, so a test can stage partial writes, EAGAIN or hard failures without a real secure
 * layer. Results arrive asynchronously, so tests block on a Promise or on an event count before
 * they assert. Starting a transport also starts a framing loop that issues its own receive, and a
 * test that calls receive by hand must first satisfy that read or account for it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "ChannelTestSupport.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

const char* kTandrelDomain = "com.quorvel.dt.TandrelError";

// Matches the text as a substring of the full error text, so wording added around it does not
// break a test. The checks are non-fatal: all three run, and the full text is printed when it does
// not match.
void expectTandrelError(const Error& e, int code, const std::string& text) {
    EXPECT_EQ(e.domain(), kTandrelDomain);
    EXPECT_EQ(e.code(), code);
    EXPECT_NE(fullText(e).find(text), std::string::npos) << fullText(e);
}

// Turns the callback into a blocking call. Calling it from the queue that runs the callback would
// hold up that queue until the wait times out. If a queue is given, the callback must also be
// running on it.
Result<Bytes> receiveSync(SecureSocketDataTransport& t, std::int64_t min, std::int64_t max,
                          QueuePtr expectedQueue = nullptr) {
    Promise<Result<Bytes>> p;
    t.receive(min, max, [&, expectedQueue](Result<Bytes> r) {
        if (expectedQueue) {
            EXPECT_TRUE(expectedQueue->isCurrent());
        }
        p.set(std::move(r));
    });
    auto r = p.wait();
    // A timeout becomes an error in the "test" domain, so callers see a failed result whose domain
    // tells it apart from a transport error.
    return r ? *r : Result<Bytes>(Error("test", 1, "timeout"));
}

std::optional<Error> sendSync(SecureSocketDataTransport& t, Bytes content) {
    Promise<std::optional<Error>> p;
    t.send(std::move(content), [&](std::optional<Error> e) { p.set(std::move(e)); });
    auto r = p.wait();
    // There are two levels of optional here: an empty outer one means the wait ran out, an empty
    // inner one means the send succeeded. Mapping the timeout to an error keeps it from passing as
    // success.
    return r ? *r : std::optional<Error>(Error("test", 1, "timeout"));
}

}  // namespace

TEST(SecureSocketTransport, FreshTransportAndStartFailures) {
    auto q = SerialQueue::create("test.socket.start");
    SocketPair pair;
    auto a = passThroughTransport(std::move(pair.local), true);
    auto b = SecureSocketDataTransport::create(false, -1, nullptr, nullptr, nullptr, [] {});
    // The number follows the seven characters of "socket-", so "socket-12" gives 12. The check for
    // consecutive ids holds only if no other transport is created between these two lines.
    auto ida = std::stoull(a->id().substr(7)), idb = std::stoull(b->id().substr(7));
    EXPECT_EQ(a->id().rfind("socket-", 0), 0u);
    EXPECT_EQ(idb, ida + 1);
    EXPECT_FALSE(a->isPeerToPeer());
    EXPECT_FALSE(a->endpoint());
    EXPECT_FALSE(a->networkAdvertActive());
    EXPECT_FALSE(a->endpointHasBeenUpdatedSinceInitialization());
    EXPECT_TRUE(a->physicallyConnected());
    EXPECT_FALSE(b->physicallyConnected());
    auto host = a->getHost();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().description(),
              "Internal logic error: Unimplemented: Tandrel.SecureSocketDataTransport does not support outgoing tunnel "
              "connections");

    // Receive and send before start fail, on the I/O queue.
    auto r = receiveSync(*a, 1, 1, a->ioQueue());
    ASSERT_FALSE(r);
    expectTandrelError(r.error(), 1015, "Receive called on invalidated transport");
    auto s = sendSync(*a, Bytes{1});
    ASSERT_TRUE(s);
    expectTandrelError(*s, 1015, "Send called on invalidated transport");

    // No descriptor: one error event, after start returned, and never transportStarted.
    LogCapture capture;
    EventLog noSocket;
    // Running start on q holds the serial queue, so an event queued there cannot be delivered
    // before the block ends. A count of zero inside the block therefore shows that start did not
    // call the handler directly.
    q->sync([&] {
        b->start(q, noSocket.handler(q));
        EXPECT_EQ(noSocket.size(), 0u);
    });
    ASSERT_TRUE(noSocket.waitForCount(1));
    expectTandrelError(noSocket.events()[0].as<ControlChannelTransportEvent::error>()->_0, 1015,
                       "Invalid underlying connection socket");
    EXPECT_TRUE(capture.contains(b->id() + ": Unable to start transport: "));

    // A second start goes to the second handler only; the first keeps its events.
    EventLog first, second;
    a->start(q, first.handler(q));
    a->start(q, second.handler(q));
    ASSERT_TRUE(second.waitForCount(1));
    expectTandrelError(second.events()[0].as<ControlChannelTransportEvent::error>()->_0, 1015,
                       "Transport already started");
    ASSERT_TRUE(first.waitForCount(1));
    EXPECT_TRUE(first.events()[0].as<ControlChannelTransportEvent::transportStarted>());
    a->invalidate();
    b->invalidate();
}

TEST(SecureSocketTransport, ReceivesServedFromTheBufferAndTheSocket) {
    auto q = SerialQueue::create("test.socket.receive");
    SocketPair pair;
    int remote = pair.remote.get();
    // No framing loop here: start the transport with a handler, then drive receive by hand.
    auto t = passThroughTransport(std::move(pair.local));
    EventLog log;
    t->start(q, log.handler(q));
    ASSERT_TRUE(log.waitForCount(1));
    // The framing loop's first header read is pending now; satisfy it and let it fail on a
    // bad signature so it stops asking.
    writeAll(remote, bytesOf("XXXXXXXXXXX"));
    ASSERT_TRUE(log.waitForCount(2));

    // Zero bytes while nothing is pending: at once.
    auto empty = receiveSync(*t, 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());

    // Fewer than the minimum in one signal: the request waits for the rest.
    Promise<Result<Bytes>> p;
    // Three bytes arrive first, short of the minimum of six, so the 50 ms wait must run out. Seven
    // more make ten: "abcdef" completes this request and "ghij" stays for the next two.
    t->receive(6, 6, [&](Result<Bytes> r) { p.set(std::move(r)); });
    writeAll(remote, bytesOf("abc"));
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(50)));
    writeAll(remote, bytesOf("defghij"));
    auto six = p.wait();
    ASSERT_TRUE(six && six->ok());
    EXPECT_EQ(textOf(six->value()), "abcdef");
    // The rest stayed buffered: served without the socket, at most maxLength at a time.
    auto two = receiveSync(*t, 1, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(textOf(two.value()), "gh");
    // The minimum of two is met exactly by what is left, so the request completes although the
    // maximum is 100.
    auto rest = receiveSync(*t, 2, 100);
    ASSERT_TRUE(rest);
    EXPECT_EQ(textOf(rest.value()), "ij");
    t->invalidate();
}

TEST(SecureSocketTransport, NoDataYetIsNotAFailure) {
    auto q = SerialQueue::create("test.socket.eagain");
    SocketPair pair;
    // The pair keeps ownership of the descriptor and the closures hold only its number. The pair
    // is declared before the transport, so it is destroyed after the test's handle to the
    // transport.
    int raw = pair.local.get();
    int remote = pair.remote.get();
    std::atomic<int> calls{0};
    // A secure layer that has only part of a record the first time it is asked.
    auto t = SecureSocketDataTransport::create(
        true, raw, [] { return std::int64_t(0); },
        [&, raw](std::uint8_t* b, std::size_t n) -> std::int64_t {
            // The first call reports EAGAIN without reading, so the bytes are still in the socket
            // when the transport asks again. Had EAGAIN counted as a failure, the second event
            // would be a receive error and not the signature mismatch.
            if (calls++ == 0) {
                errno = EAGAIN;
                return -1;
            }
            // MSG_DONTWAIT keeps the call from blocking the thread the transport reads on when the
            // socket is empty.
            return ::recv(raw, b, n, MSG_DONTWAIT);
        },
        [raw](const std::uint8_t* b, std::size_t n) { return std::int64_t(::send(raw, b, n, MSG_DONTWAIT)); }, [] {});
    EventLog log;
    t->start(q, log.handler());
    ASSERT_TRUE(log.waitForCount(1));
    writeAll(remote, bytesOf("XXXXXXXXXXX"));  // ends the framing loop (after the EAGAIN)
    ASSERT_TRUE(log.waitForCount(2));
    auto events = log.events();
    auto e = events[1].as<ControlChannelTransportEvent::error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->_0.code(), 2);  // the signature mismatch, not a receive error
    EXPECT_GE(calls.load(), 2);
    t->invalidate();
}

TEST(SecureSocketTransport, PartialWritesKeepTheRestAtTheHead) {
    auto q = SerialQueue::create("test.socket.write");
    SocketPair pair;
    int raw = pair.local.get();
    int remote = pair.remote.get();
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(0, ::getsockopt(raw, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
    std::atomic<std::size_t> largestAsk{0};
    std::atomic<int> writes{0};
    // A secure layer that takes at most 1,000 bytes a call.
    auto t = SecureSocketDataTransport::create(
        true, raw, [] { return std::int64_t(0); },
        [raw](std::uint8_t* b, std::size_t n) { return std::int64_t(::recv(raw, b, n, MSG_DONTWAIT)); },
        [&, raw](const std::uint8_t* b, std::size_t n) {
            largestAsk = std::max<std::size_t>(largestAsk, n);
            ++writes;
            return std::int64_t(::send(raw, b, std::min<std::size_t>(n, 1000), MSG_DONTWAIT));
        },
        [] {});
    EventLog log;
    t->start(q, log.handler());
    Bytes big(10000);
    // The pattern repeats every 256 bytes, which does not divide the 1,000-byte chunks. A chunk
    // sent twice or skipped would show up: byte 0 is 0, while byte 1000 is 7000 mod 256, or 88.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    Promise<std::optional<Error>> done;
    std::atomic<int> completions{0};
    t->send(big, [&](std::optional<Error> e) {
        ++completions;
        done.set(e);
    });
    // The remote end is drained before waiting for completion, because the send may be unable to
    // finish while the socket buffer is full.
    Bytes received = readExactly(remote, big.size());
    auto r = done.wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(received, big);
    // 10,000 bytes at no more than 1,000 a call need at least ten calls.
    EXPECT_GE(writes.load(), 10);
    // One ask must stay 1,024 bytes below the socket's send buffer size: with a buffer of 8,192
    // the limit would be 7,168.
    EXPECT_LE(largestAsk.load(), static_cast<std::size_t>(sndbuf) - 1024);
    // Leaves time for a wrong second completion to arrive before the count is checked.
    usleep(20000);
    EXPECT_EQ(completions.load(), 1);
    t->invalidate();
}

TEST(SecureSocketTransport, ReadAndWriteFailures) {
    // Each row pairs a callback's return value and errno with the expected outer text and
    // underlying error. Zero maps to a Tandrel error, -1 to a posix error carrying errno, and -1
    // with errno 0 falls back to EIO.
    struct Case {
        const char* name;
        bool reading;
        std::int64_t result;
        int err;
        const char* outer;
        std::string underlyingDomain;
        int underlyingCode;
    } cases[] = {
        {"receive returns 0", true, 0, 0, "Connection receive error", kTandrelDomain, 1015},
        {"receive fails with EIO", true, -1, EIO, "Connection receive error", "posix", EIO},
        {"receive fails without errno", true, -1, 0, "Connection receive error", "posix", EIO},
        {"send returns 0", false, 0, 0, "Connection send error", kTandrelDomain, 1015},
        {"send fails with EPIPE", false, -1, EPIPE, "Connection send error", "posix", EPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        auto q = SerialQueue::create("test.socket.fail");
        SocketPair pair;
        int raw = pair.local.get();
        auto fail = [&c]() {
            // errno is per thread, so it has to be set inside the callback, on the thread that
            // made the call. Writing it even when it is 0 clears any value left by an earlier
            // call.
            errno = c.err;
            return c.result;
        };
        auto t = SecureSocketDataTransport::create(
            true, raw, [] { return std::int64_t(0); },
            [&](std::uint8_t*, std::size_t) { return c.reading ? fail() : std::int64_t(0); },
            [&](const std::uint8_t*, std::size_t n) { return c.reading ? std::int64_t(n) : fail(); }, [] {});
        // Started without the framing loop reading: events go to a log nobody checks.
        EventLog log;
        t->start(q, log.handler());
        ASSERT_TRUE(log.waitForCount(1));
        std::optional<Error> error;
        // The two failures surface in different places: a failed read belongs to the framing
        // loop's receive and shows up as the second event, while a failed send goes to that send's
        // own callback.
        if (c.reading) {
            writeAll(pair.remote.get(), bytesOf("x"));  // wakes the framing loop's header read
            ASSERT_TRUE(log.waitForCount(2));
            error = log.events()[1].as<ControlChannelTransportEvent::error>()->_0;
            EXPECT_TRUE(capture.contains(t->id() + ": Connection receive error: "));
        } else {
            error = sendSync(*t, Bytes{1, 2, 3});
            EXPECT_TRUE(capture.contains(t->id() + ": Connection send error: "));
        }
        ASSERT_TRUE(error);
        expectTandrelError(*error, 1015, c.outer);
        ASSERT_TRUE(error->underlying());
        EXPECT_EQ(error->underlying()->domain(), c.underlyingDomain);
        EXPECT_EQ(error->underlying()->code(), c.underlyingCode);
        t->invalidate();
    }
}

TEST(SecureSocketTransport, PeerCloseIsReportedOnce) {
    LogCapture capture;
    auto q = SerialQueue::create("test.socket.close");
    SocketPair pair;
    auto t = passThroughTransport(std::move(pair.local));
    EventLog log;
    t->start(q, log.handler());
    ASSERT_TRUE(log.waitForCount(1));
    pair.remote.reset();
    ASSERT_TRUE(log.waitForCount(2));
    // A closed socket stays readable, so this pause gives repeated wake-ups the chance to produce
    // further events or log lines.
    usleep(100000);
    // Reported once, not on every wake-up of a closed socket.
    EXPECT_EQ(log.size(), 2u);
    auto events = log.events();
    auto e = events[1].as<ControlChannelTransportEvent::error>();
    ASSERT_TRUE(e);
    // A peer close has its own code, 1001. In the failure table above, a read that returns 0 while
    // a byte is still waiting in the socket gives 1015 instead.
    expectTandrelError(e->_0, 1001, "No more data can be received, connection was closed");
    EXPECT_EQ(capture.count(t->id() + ": "), 1u);
    t->invalidate();
}

TEST(SecureSocketTransport, InvalidationFailsPendingWorkInOrderAndCleansUpOnce) {
    auto q = SerialQueue::create("test.socket.invalidate");
    SocketPair pair;
    int raw = pair.local.get();
    std::atomic<int> cleanups{0};
    std::vector<std::string> order;  // touched on q only
    // A secure layer that never accepts a byte, so sends stay pending.
    auto t = SecureSocketDataTransport::create(
        true, raw, [] { return std::int64_t(0); },
        [raw](std::uint8_t* b, std::size_t n) { return std::int64_t(::recv(raw, b, n, MSG_DONTWAIT)); },
        [](const std::uint8_t*, std::size_t) -> std::int64_t {
            errno = EAGAIN;
            return -1;
        },
        [&] {
            EXPECT_TRUE(q->isCurrent());
            order.push_back("cleanup");
            ++cleanups;
        });
    EventLog log;
    t->start(q, log.handler());
    ASSERT_TRUE(log.waitForCount(1));
    // The item that told the start goes on to ask the framing loop's receive.
    q->sync([] {});
    t->receive(1, 1, [&](Result<Bytes> r) {
        EXPECT_FALSE(r);
        order.push_back("receive 2");
    });
    for (int i = 0; i < 3; ++i) {
        t->send(Bytes{1}, [&, i](std::optional<Error> e) {
            ASSERT_TRUE(e);
            expectTandrelError(*e, 1015, "Transport invalidated");
            order.push_back("send " + std::to_string(i));
        });
    }
    // Gives the transport time to try the sends and be turned away with EAGAIN before it is
    // invalidated.
    usleep(20000);
    t->invalidate();
    // Refused at once after invalidate returned.
    auto r = receiveSync(*t, 1, 1);
    ASSERT_FALSE(r);
    expectTandrelError(r.error(), 1015, "Receive called on invalidated transport");
    auto s = sendSync(*t, Bytes{1});
    ASSERT_TRUE(s);
    expectTandrelError(*s, 1015, "Send called on invalidated transport");
    // A second invalidate must not run the cleanup again; the count is checked below after a
    // further pause.
    t->invalidate();
    ASSERT_TRUE(waitUntil([&] { return cleanups.load() == 1; }));
    q->sync([] {});
    usleep(20000);
    EXPECT_EQ(cleanups.load(), 1);
    // The framing loop's read failed first (its error event went to the log), then ours.
    q->sync([&] {
        // Pending receives fail before pending sends, sends fail in the order they were made, and
        // cleanup comes last. The vector is read on q because the callbacks fill it there. The
        // parentheses keep the macro from splitting the list at its commas.
        EXPECT_EQ(order, (std::vector<std::string>{"receive 2", "send 0", "send 1", "send 2", "cleanup"}));
    });
    auto events = log.events();
    auto last = events.back().as<ControlChannelTransportEvent::error>();
    ASSERT_TRUE(last);
    expectTandrelError(last->_0, 1015, "Transport invalidated");
}

TEST(SecureSocketTransport, InvalidatedBeforeStart) {
    std::atomic<int> cleanups{0};
    SocketPair pair;
    auto t = passThroughTransport(std::move(pair.local), true, [&] { ++cleanups; });
    t->invalidate();
    // Cleanup has to run even though the transport was never started and so was given no queue by
    // start.
    ASSERT_TRUE(waitUntil([&] { return cleanups.load() == 1; }));
    // Its connection is closed: a later start must not watch the descriptor.
    auto q = SerialQueue::create("test.socket.late");
    EventLog log;
    t->start(q, log.handler());
    ASSERT_TRUE(log.waitForCount(1));
    // The first event is the error, so transportStarted was not reported ahead of it.
    expectTandrelError(log.events()[0].as<ControlChannelTransportEvent::error>()->_0, 1015, "Transport invalidated");
    // Dropping the test's handle must not trigger a second cleanup after the one that invalidate
    // caused.
    t.reset();
    EXPECT_EQ(cleanups.load(), 1);
}
