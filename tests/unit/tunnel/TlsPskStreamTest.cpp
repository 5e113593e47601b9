#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.hpp"
#include "platform/net/NetListener.hpp"
#include "platform/net/TlsPskStream.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using State = NetConnection::State;

// A TLS-PSK client and server over loopback TCP.
class TlsPskStreamTest : public testing::Test {
protected:
    void start(Bytes clientKey, Bytes serverKey, Bytes clientIdentity = bytesOf("id"), Bytes serverIdentity = bytesOf("id")) {
        auto l = NetListener::create(NetHostPort{NetHost::fromText("::1"), 0}, {});
        ASSERT_TRUE(l.ok());
        listener_ = l.value();
        listener_->start(queue_, [this, serverKey, serverIdentity](std::shared_ptr<NetConnection> c) {
            server_ = TlsPskStream::create(std::move(c), TlsPskStream::Role::server, serverKey, serverIdentity);
            server_->setStateUpdateHandler([this](State s, const std::optional<Error>&) { serverStates_.push_back(s); });
            server_->start(queue_);
        });
        client_ = TlsPskStream::create(NetConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("::1"), listener_->port()}), {}),
                                       TlsPskStream::Role::client, clientKey, clientIdentity);
        client_->setStateUpdateHandler([this](State s, const std::optional<Error>& e) {
            clientStates_.push_back(s);
            if (e) clientError_ = *e;
        });
        queue_->async([this] { client_->start(queue_); });
    }
    bool clientReached(State s) {
        return test::waitUntil([&] { return queue_->syncResult([&] { return !clientStates_.empty() && clientStates_.back() == s; }); }, 20s);
    }
    void TearDown() override {
        queue_->sync([this] {
            if (listener_) listener_->cancel();
            client_.reset();
            server_.reset();
        });
    }

    QueuePtr queue_ = SerialQueue::create("tls-test");
    std::shared_ptr<NetListener> listener_;
    std::shared_ptr<TlsPskStream> client_, server_;
    std::vector<State> clientStates_, serverStates_;
    std::optional<Error> clientError_;
};

TEST_F(TlsPskStreamTest, MatchingKeysCarryLargeWritesBothWaysOverTls13) {
    Bytes key(32, 7);
    start(key, key);
    ASSERT_TRUE(clientReached(State::ready));
    ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return server_ && !serverStates_.empty(); }); }, 20s));
    EXPECT_EQ(queue_->syncResult([&] { return client_->protocolVersion(); }), TLS1_3_VERSION);

    Bytes big(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31 + 7);
    test::Promise<Bytes> atServer;
    auto collected = std::make_shared<Bytes>();
    std::function<void()> readMore = [&, collected] {
        server_->receive(1, 0x80000, [&, collected](std::optional<Bytes> b, bool, std::optional<Error> e) {
            if (e || !b) return atServer.set(Bytes{});
            collected->insert(collected->end(), b->begin(), b->end());
            if (collected->size() >= big.size()) return atServer.set(*collected);
            readMore();
        });
    };
    queue_->async([&] {
        client_->send(big, [](std::optional<Error>) {});
        readMore();
    });
    auto got = atServer.wait(30s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big);

    // A close from the peer after some bytes: the reader gets them, marked final.
    test::Promise<std::pair<std::size_t, bool>> tail;
    queue_->async([&] {
        server_->send(bytesOf("bye"), [&](std::optional<Error>) { server_->cancel(); });
        client_->receive(10, 100, [&](std::optional<Bytes> b, bool complete, std::optional<Error>) {
            tail.set({b ? b->size() : 0, complete});
        });
    });
    auto t = tail.wait(20s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first, 3u);
    EXPECT_TRUE(t->second);
}

// Small records are handed on as they come; a reader that needs more waits for the next, and the
// end of the stream that follows the last bytes still ends the next receive.
TEST_F(TlsPskStreamTest, SmallRecordsComeAtOnceAndAnEndAfterThemIsSeen) {
    Bytes key(32, 5);
    start(key, key);
    ASSERT_TRUE(clientReached(State::ready));
    ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return server_ && !serverStates_.empty(); }); }, 20s));
    using Got = std::pair<std::string, bool>;
    auto receive = [&](std::size_t minLength) {
        auto got = std::make_shared<test::Promise<Got>>();
        queue_->async([&, got, minLength] {
            client_->receive(minLength, 1000, [got](std::optional<Bytes> b, bool complete, std::optional<Error>) {
                got->set({b ? std::string(b->begin(), b->end()) : std::string(), complete});
            });
        });
        return got;
    };
    for (int round = 0; round < 20; ++round) {
        auto one = receive(1);
        queue_->async([&] { server_->send(bytesOf("a"), [](std::optional<Error>) {}); });
        auto got = one->wait(20s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "a");
    }
    // Two bytes asked, the second record comes later.
    auto two = receive(2);
    queue_->async([&] { server_->send(bytesOf("x"), [](std::optional<Error>) {}); });
    std::this_thread::sleep_for(50ms);
    queue_->async([&] { server_->send(bytesOf("y"), [](std::optional<Error>) {}); });
    auto got = two->wait(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "xy");
    // The last bytes and the close together: the bytes, then the end.
    auto last = receive(1);
    queue_->async([&] { server_->send(bytesOf("z"), [&](std::optional<Error>) { server_->cancel(); }); });
    got = last->wait(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "z");
    if (!got->second) {
        auto end = receive(1);
        got = end->wait(20s);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->second);
    }
}

// A write the peer does not take waits for room; a cancel ends it with an error, and the peer
// sees the end of the stream instead of a socket held open.
TEST_F(TlsPskStreamTest, CancelEndsAWriteWaitingForRoomAndClosesTheSocket) {
    Bytes key(32, 9);
    start(key, key);
    ASSERT_TRUE(clientReached(State::ready));
    ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return server_ && !serverStates_.empty(); }); }, 20s));
    // One exchange first, so that both ends write to the socket themselves.
    test::Promise<bool> greeted;
    queue_->async([&] {
        server_->send(bytesOf("hi"), [](std::optional<Error>) {});
        client_->receive(2, 2, [&](std::optional<Bytes> b, bool, std::optional<Error>) { greeted.set(b && *b == bytesOf("hi")); });
    });
    ASSERT_TRUE(greeted.wait(20s).value_or(false));

    test::Promise<std::optional<Error>> sent;
    queue_->async([&] {
        client_->send(Bytes(32 * 1024 * 1024, 1), [&](std::optional<Error> e) { sent.set(e); });
        queue_->async([&] { client_->cancel(); });
    });
    auto e = sent.wait(20s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);

    test::Promise<bool> ended;
    std::function<void()> drain = [&] {
        server_->receive(1, 0x80000, [&](std::optional<Bytes>, bool complete, std::optional<Error> error) {
            if (complete || error) return ended.set(true);
            drain();
        });
    };
    queue_->async(drain);
    EXPECT_TRUE(ended.wait(30s).value_or(false));
}

TEST_F(TlsPskStreamTest, WrongKeyOrIdentityFailsTheHandshakeAndCancels) {
    for (int i = 0; i < 2; ++i) {
        clientStates_.clear();
        clientError_.reset();
        if (i == 0) start(Bytes(32, 1), Bytes(32, 2));
        else start(Bytes(32, 1), Bytes(32, 1), bytesOf("id"), bytesOf("other"));
        ASSERT_TRUE(clientReached(State::cancelled)) << i;
        auto states = queue_->syncResult([&] { return clientStates_; });
        EXPECT_NE(std::find(states.begin(), states.end(), State::failed), states.end());
        EXPECT_EQ(std::find(states.begin(), states.end(), State::ready), states.end());
        ASSERT_TRUE(clientError_);
        TearDown();
    }
}

}  // namespace
}  // namespace tandrel
