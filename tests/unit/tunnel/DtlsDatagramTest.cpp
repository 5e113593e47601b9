// DTLS-PSK datagram connections between this process's namespace and a peer namespace joined
// by a veth pair: the device's side listens in the peer namespace, the host's connects to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "Netns.hpp"
#include "SimulatedDtlsListener.hpp"
#include "TestSupport.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/net/SharedPathSize.hpp"
#include "tunnel/NetworkTunnelManager.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using State = NetConnection::State;

// Runs fn on a thread that moved into the named namespace: sockets it opens live there.
template <class F>
auto inNamespace(const std::string& ns, F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> result;
    std::thread t([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result.emplace(fn());
        if (fd >= 0) ::close(fd);
    });
    t.join();
    if (!result) throw std::runtime_error("cannot enter namespace " + ns);
    return std::move(*result);
}

// One side: its connection, its queue and every state it reported.
struct Side {
    QueuePtr queue = SerialQueue::create("dtls-test");
    std::shared_ptr<DtlsPskDatagramConnection> connection;
    std::mutex lock;
    std::vector<State> states;
    std::optional<Error> error;

    void adopt(std::shared_ptr<DtlsPskDatagramConnection> c, std::chrono::milliseconds handshakeTimeout) {
        connection = std::move(c);
        connection->setHandshakeTimeout(handshakeTimeout);
        connection->setStateUpdateHandler([this](State s, const std::optional<Error>& e) {
            std::lock_guard<std::mutex> g(lock);
            states.push_back(s);
            if (e) error = e;
        });
        connection->start(queue);
    }
    bool reached(State s, std::chrono::milliseconds timeout = 20s) {
        return test::waitUntil([&] {
            std::lock_guard<std::mutex> g(lock);
            return std::find(states.begin(), states.end(), s) != states.end();
        }, timeout);
    }
    std::vector<State> reported() {
        std::lock_guard<std::mutex> g(lock);
        return states;
    }

    // The errno of one batch write.
    std::optional<int> send(const std::vector<Bytes>& datagrams) {
        std::vector<ByteView> views(datagrams.begin(), datagrams.end());
        test::Promise<int> done;
        connection->sendDatagrams(views, [&](int e) { done.set(e); });
        return done.wait(20s);
    }

    // Receives until count datagrams arrived, an error came, or the time ran out; each receive
    // asks for up to 16.
    struct Received {
        std::vector<Bytes> datagrams;
        std::optional<Error> error;
        int batches = 0;
    };
    Received receive(std::size_t count) {
        auto got = std::make_shared<Received>();
        auto finished = std::make_shared<test::Promise<bool>>();
        auto next = std::make_shared<std::function<void()>>();
        *next = [this, got, finished, count, weakNext = std::weak_ptr<std::function<void()>>(next)] {
            connection->receiveDatagrams(1, 16, [got, finished, count, weakNext](std::optional<Bytes> d, std::optional<Error> e, bool last) {
                if (e) {
                    got->error = e;
                    return finished->set(true);
                }
                if (d) got->datagrams.push_back(std::move(*d));
                if (!last) return;
                ++got->batches;
                if (got->datagrams.size() >= count) return finished->set(true);
                if (auto again = weakNext.lock()) (*again)();
            });
        };
        queue->async([next] { (*next)(); });
        finished->wait(30s);
        return queue->syncResult([got] { return *got; });
    }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
}

class DtlsDatagramTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(net_.ok());
        ASSERT_TRUE(net_.addLink(link_, 1));
    }
    void TearDown() override { reset(); }

    // Ends both sides and forgets what they reported, once nothing of theirs is still queued.
    void reset() {
        for (Side* s : {&client_, &server_, &later_})
            if (s->connection) s->connection->cancel();
        if (listener_) listener_->cancel();
        for (Side* s : {&client_, &server_, &later_}) {
            for (int round = 0; round < 3; ++round) s->queue->sync([] {});
            s->connection.reset();
            std::lock_guard<std::mutex> g(s->lock);
            s->states.clear();
            s->error.reset();
        }
        listener_.reset();
    }

    // The device's listener on address in the peer namespace, with its own key.
    std::uint16_t listen(const std::string& address) {
        auto opened = inNamespace(net_.ns().name(), [&] { return sim::SimulatedDtlsListener::open("#1", NetHost::fromText(address), 0); });
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description());
        if (!opened.ok()) return 0;
        listener_ = std::move(opened).value();
        // Handed over once its handshake completed, under the listener's own deadline.
        listener_->start(server_.queue, [this](std::shared_ptr<DtlsPskDatagramConnection> c) {
            server_.adopt(std::move(c), DtlsPskDatagramConnection::defaultHandshakeTimeout);
        });
        return listener_->port();
    }
    void connect(const std::string& address, std::uint16_t port, Bytes psk, Bytes identity = tunnelPresharedKeyIdentity(),
                 std::chrono::milliseconds handshakeTimeout = 10s) {
        client_.adopt(DtlsPskDatagramConnection::create(NetEndpoint(NetHostPort{NetHost::fromText(address), port}), psk, identity),
                      handshakeTimeout);
    }

    test::PeerNetwork net_;
    const std::string link_ = test::uniqueName("dt");
    std::unique_ptr<sim::SimulatedDtlsListener> listener_;
    // A second client, after the first.
    Side client_, server_, later_;
};

TEST_F(DtlsDatagramTest, CarriesBatchesBothWaysAndRefusesWhatCannotBeSealed) {
    const std::pair<std::string, std::string> kPaths[] = {
        {"10.71.0.2", "10.71.0.2"},
        {"fe80::b:1%p1" + link_.substr(0, 8), test::PeerNetwork::peerLinkLocal(1, link_)},
    };
    for (const auto& [listenOn, connectTo] : kPaths) {
        SCOPED_TRACE(connectTo);
        reset();
        auto port = listen(listenOn);
        ASSERT_NE(port, 0);
        connect(connectTo, port, listener_->presharedKey());
        ASSERT_TRUE(client_.reached(State::ready)) ;
        ASSERT_TRUE(server_.reached(State::ready));

        auto path = client_.connection->currentPath();
        ASSERT_TRUE(path && path->localEndpoint.interface());
        EXPECT_EQ(path->localEndpoint.interface()->name, link_);
        // Alone, records keep to the 1200-byte datagrams every path carries.
        const std::size_t alone = client_.connection->maximumDatagramSize();
        EXPECT_GE(alone, 1150u);
        EXPECT_LE(alone, 1200u - 13);
        // Beside a QUIC connection that found the path wider, what it found, up to what the
        // 1500-byte link takes less the IP, UDP and DTLS headers.
        auto shared = std::make_shared<SharedPathSize>();
        shared->store({1444, 1444, true});
        client_.connection->followPathSize(shared);
        server_.connection->followPathSize(shared);
        const std::size_t max = client_.connection->maximumDatagramSize();
        EXPECT_GE(max, 1400u);
        EXPECT_LE(max, 1452u);
        EXPECT_EQ(client_.connection->linkDatagramSize(), max);

        // Short ones and one of exactly the largest size, in order.
        std::vector<Bytes> batch{pattern(1, 1), pattern(39, 2), pattern(40, 3), pattern(1000, 4), pattern(max, 5)};
        EXPECT_EQ(client_.send(batch), 0);
        auto atServer = server_.receive(batch.size());
        ASSERT_FALSE(atServer.error) << atServer.error->description();
        EXPECT_EQ(atServer.datagrams, batch);

        // Many at once the other way: whole batches, in order, none lost.
        std::vector<Bytes> many;
        for (int i = 0; i < 300; ++i) many.push_back(pattern(1200, std::uint8_t(i)));
        EXPECT_EQ(server_.send(many), 0);
        auto atClient = client_.receive(many.size());
        ASSERT_FALSE(atClient.error) << atClient.error->description();
        EXPECT_EQ(atClient.datagrams, many);
        EXPECT_LT(atClient.batches, 300) << "a receive should collect several datagrams";

        // Batches that cannot be sealed whole fail whole: none of their datagrams arrives.
        EXPECT_EQ(client_.send({pattern(100, 6), pattern(max + 1, 7)}), EMSGSIZE);
        EXPECT_EQ(client_.send({pattern(100, 8), Bytes{}}), EINVAL);
        EXPECT_EQ(client_.send({}), 0);
        EXPECT_EQ(client_.send({pattern(3, 9)}), 0);
        auto next = server_.receive(1);
        ASSERT_EQ(next.datagrams.size(), 1u);
        EXPECT_EQ(next.datagrams[0], pattern(3, 9));

        // Where the QUIC side found the path narrowed, records keep to it at once.
        shared->store({1200, 1444, true});
        EXPECT_EQ(client_.connection->maximumDatagramSize(), alone);
        EXPECT_EQ(client_.send({pattern(alone + 1, 10)}), EMSGSIZE);
        EXPECT_EQ(client_.send({pattern(alone, 11)}), 0);
        next = server_.receive(1);
        ASSERT_EQ(next.datagrams.size(), 1u);
        EXPECT_EQ(next.datagrams[0], pattern(alone, 11));
    }
}

// Another key cannot be told from silence over UDP (records it cannot open are dropped), so the
// handshake runs out of time; another identity is refused at once with an alert. Either is
// anyone's to try: the listener hands over no failed handshake and keeps its port for the peer
// with the key, which gets through after it.
TEST_F(DtlsDatagramTest, WrongKeyOrIdentityFailsTheHandshakeAndTheListenerWaitsOn) {
    struct Case {
        const char* name;
        bool wrongKey;
        int clientCode;
    };
    for (const Case& c : {Case{"key", true, ETIMEDOUT}, Case{"identity", false, EPROTO}}) {
        SCOPED_TRACE(c.name);
        reset();
        // Only the silence of another key needs a short time-out; the alert comes whatever the
        // machine's load, so the refused identity's is long enough never to beat it.
        const auto handshakeTimeout = c.wrongKey ? 1500ms : 60000ms;
        auto port = listen("10.71.0.2");
        ASSERT_NE(port, 0);
        connect("10.71.0.2", port, c.wrongKey ? randomBytes(32) : listener_->presharedKey(),
                c.wrongKey ? tunnelPresharedKeyIdentity() : bytesOf("another identity"), handshakeTimeout);
        ASSERT_TRUE(client_.reached(State::failed));
        EXPECT_EQ(client_.reported(), (std::vector<State>{State::preparing, State::failed}));
        ASSERT_TRUE(client_.error);
        EXPECT_EQ(client_.error->code(), c.clientCode) << client_.error->description();
        EXPECT_EQ(client_.send({pattern(40, 1)}), c.clientCode);

        // Its hellos wait out the failed handshake's deadline at most.
        later_.adopt(DtlsPskDatagramConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("10.71.0.2"), port}),
                                                       listener_->presharedKey(), tunnelPresharedKeyIdentity()),
                     60s);
        ASSERT_TRUE(later_.reached(State::ready, 60s));
        ASSERT_TRUE(server_.reached(State::ready));
        EXPECT_EQ(server_.reported(), (std::vector<State>{State::ready}));
        EXPECT_EQ(later_.send({pattern(40, 2)}), 0);
        auto atServer = server_.receive(1);
        ASSERT_EQ(atServer.datagrams.size(), 1u);
        EXPECT_EQ(atServer.datagrams[0], pattern(40, 2));
    }
}

TEST_F(DtlsDatagramTest, CancelEndsPendingWorkOnceAndTellsThePeer) {
    auto port = listen("10.71.0.2");
    ASSERT_NE(port, 0);
    connect("10.71.0.2", port, listener_->presharedKey());
    ASSERT_TRUE(client_.reached(State::ready));
    ASSERT_TRUE(server_.reached(State::ready));

    test::Promise<std::optional<Error>> clientReceive, serverReceive;
    std::atomic<int> clientCalls{0};
    client_.connection->receiveDatagrams(1, 16, [&](std::optional<Bytes>, std::optional<Error> e, bool) {
        ++clientCalls;
        clientReceive.set(e);
    });
    server_.connection->receiveDatagrams(1, 16, [&](std::optional<Bytes>, std::optional<Error> e, bool) { serverReceive.set(e); });
    // A second receive while one waits is refused, the first is kept.
    auto busy = client_.receive(1);
    ASSERT_TRUE(busy.error);
    EXPECT_EQ(busy.error->code(), EBUSY);

    client_.connection->cancel();
    client_.connection->cancel();
    auto e = clientReceive.wait(20s);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->code(), ECANCELED);
    EXPECT_EQ(client_.send({pattern(40, 1)}), ECANCELED);
    // The peer learns from the close alert, not from a time-out.
    auto s = serverReceive.wait(20s);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->code(), ECONNRESET);
    EXPECT_TRUE(server_.reached(State::failed));

    client_.queue->sync([] {});
    EXPECT_EQ(clientCalls.load(), 1);
    EXPECT_EQ(client_.reported(), (std::vector<State>{State::preparing, State::ready, State::cancelled}));
}

}  // namespace
}  // namespace tandrel
