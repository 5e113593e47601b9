/*
 * Runs NetConnection over real loopback sockets and checks its states, reads and writes, socket
 * options, cancellation, name resolution and the handover of its socket. A Server accepts on its
 * own serial queue while the client end works on a second one. The test thread stays off both:
 * receiveSync and sendSync post the call to the connection's queue and block on a promise until
 * the completion has run. StateLog collects state changes on the queue under a mutex while the
 * test thread polls it, and it sees the full sequence only when attached before start.
 */
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "TestSupport.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/NetListener.hpp"
#include "platform/Handle.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using State = NetConnection::State;

namespace {

// Records a connection's states as its handler sees them, checking the queue each time.
struct StateLog {
    std::mutex m;
    std::vector<State> states;
    std::optional<Error> lastError;
    std::atomic<bool> offQueue{false};

    // The handler uses this log through a plain pointer and keeps its own copy of the queue
    // pointer to compare against.
    void attach(const std::shared_ptr<NetConnection>& c, const QueuePtr& q) {
        c->setStateUpdateHandler([this, q](State s, const std::optional<Error>& e) {
            // Set outside the lock, hence atomic. It is never reset, so one call on the wrong
            // thread is enough to fail the check at the end.
            if (!q->isCurrent()) offQueue = true;
            std::lock_guard<std::mutex> g(m);
            // State and error are stored under one lock, so once saw() finds a state, the error
            // that came with it is already in lastError. A later state without an error leaves
            // lastError as it was.
            states.push_back(s);
            if (e) lastError = e;
        });
    }
    // Searches the whole history, so it also finds a state the connection has since left, which
    // polling state() could miss.
    bool saw(State s) {
        std::lock_guard<std::mutex> g(m);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
    std::vector<State> all() {
        std::lock_guard<std::mutex> g(m);
        return states;
    }
};

// A loopback server whose accepted connections are kept and can be written to or closed.
struct Server {
    // Shared by the listener and the accepted connections, so reads and writes on the server's end
    // must be posted here.
    QueuePtr queue = SerialQueue::create("server");
    std::shared_ptr<NetListener> listener;
    std::mutex m;
    std::vector<std::shared_ptr<NetConnection>> accepted;

    explicit Server(NetParameters p = {}) {
        // Port 0 lets the kernel pick a free port, so tests can run side by side; endpoint() asks
        // the listener which one it got.
        auto l = NetListener::create(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 0}, p);
        EXPECT_TRUE(l.ok());
        listener = l.value();
        listener->start(queue, [this](std::shared_ptr<NetConnection> c) {
            c->start(queue);
            std::lock_guard<std::mutex> g(m);
            // Keeps the connection alive after this handler returns and lets waitAccepted find it.
            // The lock is needed because the test thread reads the vector.
            accepted.push_back(c);
        });
    }
    // Synchronously, so no accepted connection reaches this object once it is gone.
    ~Server() { queue->sync([&] { listener->cancel(); }); }
    // Gives the newest accepted connection, so it suits a server with one client at a time. The
    // result is null when nothing was accepted in time, which callers check.
    std::shared_ptr<NetConnection> waitAccepted() {
        std::shared_ptr<NetConnection> c;
        test::waitUntil([&] {
            std::lock_guard<std::mutex> g(m);
            if (!accepted.empty()) c = accepted.back();
            return c != nullptr && c->state() == State::ready;
        });
        return c;
    }
    NetEndpoint endpoint() const { return NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, listener->port()}); }
};

// Bundles the three arguments of a receive completion so that they pass through one promise.
// Absent content and empty content are different answers.
struct Received {
    std::optional<Bytes> content;
    bool complete = false;
    std::optional<Error> error;
};

// Must be called from a thread other than the queue's, or the queue would wait for work that only
// it can run. When no answer comes, the test is marked failed and an empty Received is returned,
// so callers have something to inspect.
Received receiveSync(const std::shared_ptr<NetConnection>& c, const QueuePtr& q, std::size_t min, std::size_t max) {
    test::Promise<Received> p;
    q->async([&] {
        c->receive(min, max, [&, q](std::optional<Bytes> content, bool complete, std::optional<Error> error) {
            EXPECT_TRUE(q->isCurrent());
            p.set(Received{std::move(content), complete, std::move(error)});
        });
    });
    auto r = p.wait();
    EXPECT_TRUE(r.has_value());
    return r.value_or(Received{});
}

void sendSync(const std::shared_ptr<NetConnection>& c, const QueuePtr& q, const std::string& text) {
    test::Promise<std::optional<Error>> p;
    q->async([&] { c->send(Bytes(text.begin(), text.end()), [&](std::optional<Error> e) { p.set(e); }); });
    auto r = p.wait();
    // The outer optional tells whether the completion ran at all, the inner one whether it carried
    // an error. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

int intOption(int fd, int level, int name) {
    // Starts at -1 so that a failed getsockopt cannot pass for a switched-off option, which reads
    // as 0.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, ::getsockopt(fd, level, name, &v, &len));
    return v;
}

// A started client connection to the server, and the server's end of it once ready.
std::pair<std::shared_ptr<NetConnection>, std::shared_ptr<NetConnection>> connectedPair(Server& server, const QueuePtr& q) {
    auto c = NetConnection::create(server.endpoint(), NetParameters{});
    c->start(q);
    // Only the server's end is awaited. The client may still be preparing when this returns, so
    // tests that need its socket must wait for it themselves.
    return {c, server.waitAccepted()};
}

std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

}  // namespace

TEST(NetConnection, ConnectsExchangesBytesAndReportsItsPath) {
    Server server;
    auto q = SerialQueue::create("client");
    auto c = NetConnection::create(server.endpoint(), NetParameters{});
    StateLog log;
    log.attach(c, q);
    // Before start there is neither a path nor any activity, and the handler has not been called.
    EXPECT_EQ(c->state(), State::setup);
    EXPECT_FALSE(c->currentPath());
    c->start(q);
    ASSERT_TRUE(test::waitUntil([&] { return log.saw(State::ready); }));
    // The comparison is exact: setup is the starting point and is not reported, and no state may
    // be repeated.
    EXPECT_EQ(log.all(), (std::vector<State>{State::preparing, State::ready}));
    EXPECT_FALSE(log.offQueue);

    auto path = c->currentPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->remoteEndpoint, server.endpoint());
    ASSERT_TRUE(path->localEndpoint.interface());
    EXPECT_EQ(path->localEndpoint.interface()->name, "lo");

    auto peer = server.waitAccepted();
    ASSERT_TRUE(peer);
    sendSync(c, q, "hello");
    sendSync(c, q, " world");
    // The two sends are 5 and 6 bytes. Asking for exactly 11 makes the read wait for both, however
    // TCP splits them up.
    auto r = receiveSync(peer, server.queue, 11, 11);
    EXPECT_EQ(text(r.content), "hello world");
    EXPECT_FALSE(r.error);

    c->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return log.saw(State::cancelled); }));
}

// The socket carries keep-alive and the drop time exactly as the parameters ask, on both the
// connecting and the accepting side.
TEST(NetConnection, SocketOptionsFollowTheParameters) {
    struct Case {
        std::optional<NetTcpKeepAlive> keepAlive;
        std::optional<std::chrono::milliseconds> dropTime;
    };
    // The last row uses three different numbers, so keep-alive fields swapped on their way to the
    // socket would show up; the first row could not reveal that.
    const Case cases[] = {
        {NetTcpKeepAlive{2, 2, 2}, 10s},
        {std::nullopt, 10s},
        {NetTcpKeepAlive{7, 3, 5}, std::nullopt},
    };
    for (const auto& tc : cases) {
        NetParameters p;
        p.tcp.keepAlive = tc.keepAlive;
        p.tcp.connectionDropTime = tc.dropTime;
        Server server(p);
        auto q = SerialQueue::create("client");
        auto c = NetConnection::create(server.endpoint(), p);
        c->start(q);
        ASSERT_TRUE(test::waitUntil([&] { return c->state() == State::ready; }));
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(accepted);
        // Both ends are checked because the options are set on two paths: by the connection for
        // its own socket and through the listener's parameters for the accepted one.
        for (int fd : {c->nativeHandle(), accepted->nativeHandle()}) {
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), tc.keepAlive ? 1 : 0);
            // With keep-alive off, the three timings are whatever the system defaults to, so they
            // are not compared.
            if (tc.keepAlive) {
                EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), tc.keepAlive->idleSeconds);
                EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), tc.keepAlive->probeCount);
                EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), tc.keepAlive->intervalSeconds);
            }
            // The option is in milliseconds, so 10s must read back as 10000. Zero is the kernel's
            // value for no timeout of its own.
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), tc.dropTime ? (int)tc.dropTime->count() : 0);
        }
        c->cancel();
    }
}

// What one read answers, depending on what the peer sent and whether it closed.
TEST(NetConnection, ReceiveAnswersByWhatArrived) {
    struct Case {
        const char* name;
        std::string sent;
        bool peerCloses;
        std::size_t min, max;
        std::string content;  // "<none>" for no content
        bool complete;
    };
    // With eight bytes waiting, a read of 1 to 6 answers six: it takes what is there up to max and
    // does not stop at min. A read below min answers only because the peer closed, and then
    // complete is true.
    const Case cases[] = {
        {"exact", "abcdefghijk", false, 11, 11, "abcdefghijk", false},
        {"more than asked stays for the next read", "abcdefgh", false, 4, 4, "abcd", false},
        {"up to max", "abcdefgh", false, 1, 6, "abcdef", false},
        {"short then closed", "abcde", true, 11, 11, "abcde", true},
        {"closed with nothing", "", true, 11, 11, "<none>", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Server server;
        auto q = SerialQueue::create("client");
        auto connected = connectedPair(server, q);
        auto c = connected.first, peer = connected.second;
        ASSERT_TRUE(peer);
        if (!tc.sent.empty()) sendSync(peer, server.queue, tc.sent);
        // The send has completed before the peer is cancelled. These rows need no wait for
        // arrival: with five bytes or none, a read of eleven can end only on the close.
        if (tc.peerCloses) peer->cancel();
        // All the bytes wait at this end before the read, so that it cannot answer early.
        else ASSERT_TRUE(test::waitUntil([&] {
            // FIONREAD counts the unread bytes without taking them. It fails while the client has
            // no usable socket yet, and the wait then simply tries again.
            int waiting = 0;
            return ::ioctl(c->nativeHandle(), FIONREAD, &waiting) == 0 && std::size_t(waiting) >= tc.sent.size();
        }));
        auto r = receiveSync(c, q, tc.min, tc.max);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(text(r.content), tc.content);
        EXPECT_EQ(r.complete, tc.complete);
        c->cancel();
    }
}

// The peer's last bytes and its close arrive while a receive waits: the data is one short read
// and the close behind it raises no new readiness, yet the next receive must see it.
TEST(NetConnection, CloseThatCameWithTheLastBytesEndsTheNextReceive) {
    // Whether the close is seen together with the data depends on timing, so the exchange is
    // repeated with a new connection each round.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Server server;
        auto q = SerialQueue::create("client");
        auto connected = connectedPair(server, q);
        auto c = connected.first, peer = connected.second;
        ASSERT_TRUE(peer);
        test::Promise<Received> first;
        // sync returns only after the receive has been issued, so it is already waiting when the
        // peer sends.
        q->sync([&] {
            c->receive(1, 100, [&](std::optional<Bytes> content, bool complete, std::optional<Error> error) {
                first.set(Received{std::move(content), complete, std::move(error)});
            });
        });
        // Send and cancel share one turn of the server's queue, which puts the close right behind
        // the data. The bytes must still arrive although the cancel does not wait for the send.
        server.queue->sync([&] {
            peer->send(bytesOf("abc"), [](std::optional<Error>) {});
            peer->cancel();
        });
        auto r = first.wait();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->error);
        // Both outcomes are valid. If the first answer already says complete, nothing is left to
        // read; if not, it must be the data alone and the next receive must report the end rather
        // than hang.
        if (!r->complete) {
            EXPECT_EQ(text(r->content), "abc");
            auto end = receiveSync(c, q, 1, 100);
            EXPECT_FALSE(end.error);
            EXPECT_TRUE(end.complete);
        }
        c->cancel();
    }
}

// More than the socket buffers hold, in sends and receives of mixed sizes: every byte arrives
// once and in order, sends complete in order, and receives larger than one read are whole.
TEST(NetConnection, LargeTransfersArriveWholeAndInOrder) {
    Server server;
    auto q = SerialQueue::create("client");
    auto connected = connectedPair(server, q);
    auto c = connected.first, peer = connected.second;
    ASSERT_TRUE(peer);
    // Together 3145728 + 1 + 70000 + 5 = 3215734 bytes, with tiny sends behind large ones so that
    // a send overtaking another would show.
    const std::size_t sizes[] = {3 << 20, 1, 70000, 5};
    Bytes all;
    for (std::size_t size : sizes) {
        // Each byte depends on its position, so lost, repeated or swapped bytes break the
        // comparison. Position 100 gives 13100 >> 3 = 1637, stored as 101.
        for (std::size_t i = 0; i < size; ++i) all.push_back(static_cast<std::uint8_t>((all.size() * 131) >> 3));
    }
    test::Promise<std::vector<int>> sent;
    q->async([&] {
        // Shared by the four completions, which run after this block has returned. They are the
        // queue's work, one at a time, so the vector needs no lock.
        auto order = std::make_shared<std::vector<int>>();
        std::size_t offset = 0;
        for (int i = 0; i < 4; ++i) {
            Bytes part(all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
            offset += sizes[i];
            // All four sends are issued without waiting for one another, so the connection itself
            // has to keep them in order.
            c->send(std::move(part), [&, order, i](std::optional<Error> e) {
                EXPECT_FALSE(e);
                order->push_back(i);
                if (order->size() == 4) sent.set(*order);
            });
        }
    });
    // Reads of one byte, of more than the connection reads at once, and of whatever is there.
    const std::pair<std::size_t, std::size_t> reads[] = {{1, 1}, {200000, 200000}, {3, 3}, {1, 100}, {1 << 20, 1 << 20}};
    Bytes got;
    // The fixed sizes take 1248580 bytes, and the read of 1 to 100 takes an amount that varies
    // from run to run.
    for (auto [min, max] : reads) {
        auto r = receiveSync(peer, server.queue, min, max);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.content);
        EXPECT_GE(r.content->size(), min);
        EXPECT_LE(r.content->size(), max);
        got.insert(got.end(), r.content->begin(), r.content->end());
    }
    // Computed from what has arrived, since one read above has no fixed size. If that read gave
    // 100 bytes, 3215734 - 1248680 = 1967054 remain, and asking for exactly that many needs no
    // close to end the read.
    auto rest = receiveSync(peer, server.queue, all.size() - got.size(), all.size() - got.size());
    ASSERT_TRUE(rest.content);
    got.insert(got.end(), rest.content->begin(), rest.content->end());
    // Compared as a plain bool so that a mismatch does not make the test print megabytes of bytes.
    EXPECT_TRUE(got == all);
    // Waited for only after the reads: the sends exceed the socket buffers, so they cannot all
    // complete until the peer has taken data.
    auto order = sent.wait();
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
    c->cancel();
}

TEST(NetConnection, CancelFailsPendingWorkOnce) {
    Server server;
    auto q = SerialQueue::create("client");
    auto c = NetConnection::create(server.endpoint(), NetParameters{});
    StateLog log;
    log.attach(c, q);
    c->start(q);
    ASSERT_TRUE(test::waitUntil([&] { return c->state() == State::ready; }));
    test::Promise<Received> pending;
    std::atomic<int> calls{0};
    // The server never writes, so this receive can be answered only by the cancel.
    q->async([&] {
        c->receive(1, 10, [&](std::optional<Bytes> content, bool complete, std::optional<Error> error) {
            calls++;
            pending.set(Received{content, complete, error});
        });
    });
    // Gives the queue time to issue the receive, so that the cancel meets it pending.
    usleep(20000);
    c->cancel();
    auto r = pending.wait();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code(), ECANCELED);
    ASSERT_TRUE(test::waitUntil([&] { return log.saw(State::cancelled); }));
    // A second cancel must be harmless. The pause after it gives a wrongly repeated completion
    // time to show in the count.
    c->cancel();
    usleep(20000);
    EXPECT_EQ(calls.load(), 1);
    // A receive issued after the cancel is also answered with ECANCELED; it must not be left
    // without an answer.
    auto after = receiveSync(c, q, 1, 1);
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code(), ECANCELED);
}

// A connection that cannot be made waits, with the reason, and never becomes ready.
TEST(NetConnection, RefusedConnectionWaitsWithTheError) {
    // A port bound but not listening refuses, and no other test can take it meanwhile.
    UniqueFd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = IPv4Address{{127, 0, 0, 1}}.copy_sockaddr_in();
    ASSERT_EQ(0, ::bind(reserved.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    socklen_t len = sizeof sa;
    // The bind asked for port 0, so the number the kernel chose has to be read back. The socket
    // stays open to the end of the test, which keeps the port reserved.
    ASSERT_EQ(0, ::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&sa), &len));
    std::uint16_t port = ntohs(sa.sin_port);
    auto q = SerialQueue::create("client");
    auto c = NetConnection::create(NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, port}), NetParameters{});
    StateLog log;
    log.attach(c, q);
    c->start(q);
    ASSERT_TRUE(test::waitUntil([&] { return log.saw(State::waiting); }));
    EXPECT_FALSE(log.saw(State::ready));
    ASSERT_TRUE(c->error());
    // The reason is available in two ways, from error() and from the handler, and both must agree.
    EXPECT_EQ(c->error()->code(), ECONNREFUSED);
    EXPECT_EQ(log.lastError->code(), ECONNREFUSED);
}

TEST(NetConnection, ResolvesNamesAndServices) {
    Server server;
    auto q = SerialQueue::create("client");
    auto byName = NetConnection::create(NetEndpoint(NetHostPort{NetHost::name("localhost"), server.listener->port()}), {});
    byName->start(q);
    EXPECT_TRUE(test::waitUntil([&] { return byName->state() == State::ready; }));

    // Without an answer from the resolver a service connection stays preparing.
    NetServiceName service{"dev", "_tandrel._tcp", "local"};
    std::atomic<int> asked{0};
    std::function<void(std::vector<NetEndpoint>)> answerLater;
    std::mutex m;
    // The resolver is set for the whole class, not for one connection, and this one refers to
    // locals of the test. It keeps the answer callback instead of calling it, so the test decides
    // when resolution finishes.
    NetConnection::setServiceResolver([&](const NetServiceName& s, std::function<void(std::vector<NetEndpoint>)> answer) {
        EXPECT_EQ(s, service);
        asked++;
        std::lock_guard<std::mutex> g(m);
        answerLater = std::move(answer);
    });
    auto bySerivce = NetConnection::create(NetEndpoint(service), {});
    bySerivce->start(q);
    ASSERT_TRUE(test::waitUntil([&] { return asked.load() == 1; }));
    // Leaves time for a connection that wrongly moves on without an answer to change state.
    usleep(50000);
    EXPECT_EQ(bySerivce->state(), State::preparing);
    {
        std::lock_guard<std::mutex> g(m);
        answerLater({server.endpoint()});
    }
    EXPECT_TRUE(test::waitUntil([&] { return bySerivce->state() == State::ready; }));
    // Removes the resolver before the locals it refers to go out of scope, and so that later tests
    // do not inherit it.
    NetConnection::setServiceResolver(nullptr);
}

// Why a read falls short, for the control channel and the tunnels alike.
TEST(NetConnection, ShortReadTexts) {
    struct Case {
        std::optional<std::string> content;
        bool isFinal;
        std::size_t minLength;
        std::optional<std::string> text;  // absent: the content is enough
    };
    // The wording depends on two things: closed or merely short, and no content or too little.
    // Five of eleven bytes names both numbers, absent content names none, and empty content counts
    // as 0 bytes. Enough bytes give no text even when the read is final, and a minimum of 0 is met
    // by an empty read.
    const Case cases[] = {
        {"abcde", false, 11, "Tunnel NetworkConnection received only 5 of 11 requested bytes, and no error"},
        {"abcde", true, 11, "Tunnel NetworkConnection closed with 5 of 11 requested bytes, and no error"},
        {std::nullopt, false, 11, "Tunnel NetworkConnection received no content and no error"},
        {std::nullopt, true, 11, "Tunnel NetworkConnection closed by remote side with no error"},
        {"", true, 1, "Tunnel NetworkConnection closed with 0 of 1 requested bytes, and no error"},
        {"abcde", true, 5, std::nullopt},
        {"", false, 0, std::nullopt},
    };
    for (const auto& tc : cases) {
        std::optional<Bytes> content;
        // Left unset for a row without content, so that absent and empty reach the function as
        // different values.
        if (tc.content) content = Bytes(tc.content->begin(), tc.content->end());
        EXPECT_EQ(netConnectionShortReadText(content, tc.isFinal, tc.minLength), tc.text);
    }
}

// A released socket is the caller's: it carries bytes, the connection no longer reads or writes
// it, and cancelling the connection still reports cancelled.
TEST(NetConnection, ReleasedSocketBelongsToTheCaller) {
    Server server;
    auto q = SerialQueue::create("client");
    auto pair = connectedPair(server, q);
    auto c = pair.first, peer = pair.second;
    ASSERT_TRUE(peer);
    StateLog log;
    // Attached after start, so earlier states may be missing from this log; only cancelled is
    // looked for.
    log.attach(c, q);

    // Refused while a receive is pending: bytes it reads would be lost to the caller.
    test::Promise<Received> pending;
    // Receive and release run in one turn of the queue and the peer has sent nothing yet, so the
    // receive is certainly pending when the release is tried.
    int refused = q->syncResult([&] {
        c->receive(1, 16, [&](std::optional<Bytes> b, bool done, std::optional<Error> e) { pending.set({b, done, e}); });
        return c->releaseSocket();
    });
    EXPECT_EQ(refused, -1);
    // The refusal must leave the receive working. This byte completes it, and with nothing pending
    // the release below can succeed.
    sendSync(peer, server.queue, "x");
    ASSERT_TRUE(pending.wait());

    // From here the descriptor is owned by fd, which closes it at the end of the test.
    UniqueFd fd(q->syncResult([&] { return c->releaseSocket(); }));
    ASSERT_GE(fd.get(), 0);
    sendSync(peer, server.queue, "direct");
    char buf[16];
    ssize_t n = -1;
    // MSG_DONTWAIT returns -1 while nothing has arrived, so the wait keeps polling up to its limit
    // instead of blocking in recv.
    ASSERT_TRUE(test::waitUntil([&] { return (n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0; }));
    EXPECT_EQ(std::string(buf, std::size_t(n)), "direct");

    // After the release the connection has no socket to read, so a receive is answered with EBADF
    // rather than taking the caller's bytes.
    auto r = receiveSync(c, q, 1, 16);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), EBADF);
    c->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return log.saw(State::cancelled); }));
    // Still open: closing it is the caller's.
    EXPECT_EQ(::send(fd.get(), "y", 1, MSG_NOSIGNAL), 1);
}
