/*
 * Runs TLS-PSK streams over loopback TCP and checks data, stream ends, cancels, full sockets and
 * failed handshakes. One fixture joins two of the project's own streams; the other joins a client
 * stream to a server built on OpenSSL, driven from a second thread. Streams are started, used and
 * released on a serial queue, and the recorded states are read there too, so the test thread
 * reaches them through async, sync or syncResult and waits on promises with timeouts. A test first
 * waits for the ready state, then arms reads and writes, and TearDown releases the streams on the
 * same queue.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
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
    // Port 0 lets the system pick a free port, which the client then reads from the listener. The
    // accept handler copies the server's key and identity because the connection arrives after
    // this call has returned. Differing keys or identities set up a handshake meant to fail.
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
    // Looks at the latest state alone: a state that was entered and left between two polls does
    // not count. Waiting for cancelled therefore still works when failed came just before it.
    bool clientReached(State s) {
        return test::waitUntil([&] { return queue_->syncResult([&] { return !clientStates_.empty() && clientStates_.back() == s; }); }, 20s);
    }
    // Both ends ready, and one exchange made, so that both ends write to the socket themselves.
    void readyAndGreeted() {
        ASSERT_TRUE(clientReached(State::ready));
        // The client can be ready before the accept handler's work shows here, so server_ is
        // checked for null first. Any reported server state is enough to go on.
        ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return server_ && !serverStates_.empty(); }); }, 20s));
        test::Promise<bool> greeted;
        queue_->async([&] {
            server_->send(bytesOf("hi"), [](std::optional<Error>) {});
            client_->receive(2, 2, [&](std::optional<Bytes> b, bool, std::optional<Error>) { greeted.set(b && *b == bytesOf("hi")); });
        });
        ASSERT_TRUE(greeted.wait(20s).value_or(false));
    }
    // Releasing on the queue keeps the streams from going away under a block that is using them,
    // and sync lets blocks queued earlier finish first. It can run more than once: the key
    // mismatch test calls it after each round and the framework calls it again.
    void TearDown() override {
        queue_->sync([this] {
            if (listener_) listener_->cancel();
            client_.reset();
            server_.reset();
        });
    }

    // Declared first and so destroyed last, after the listener and streams that work on it.
    QueuePtr queue_ = SerialQueue::create("tls-test");
    std::shared_ptr<NetListener> listener_;
    std::shared_ptr<TlsPskStream> client_, server_;
    std::vector<State> clientStates_, serverStates_;
    // Keeps the last error reported; a later state without an error does not clear it, so it
    // outlives the step from failed to cancelled.
    std::optional<Error> clientError_;
};

TEST_F(TlsPskStreamTest, MatchingKeysCarryLargeWritesBothWaysOverTls13) {
    Bytes key(32, 7);
    start(key, key);
    ASSERT_TRUE(clientReached(State::ready));
    ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return server_ && !serverStates_.empty(); }); }, 20s));
    EXPECT_EQ(queue_->syncResult([&] { return client_->protocolVersion(); }), TLS1_3_VERSION);

    // 3145745 bytes: with at most 524288 taken by one receive, the server needs at least seven,
    // and the odd 17 bytes leave a short last piece.
    Bytes big(3 * 1024 * 1024 + 17);
    // The factor is odd, so the values repeat only after 256 bytes (7, 38, 69 and so on) and a
    // lost or misplaced piece shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31 + 7);
    test::Promise<Bytes> atServer;
    auto collected = std::make_shared<Bytes>();
    // Calls itself through the reference to this local, so the local has to outlive the reads;
    // waiting for atServer below sees to that.
    std::function<void()> readMore = [&, collected] {
        server_->receive(1, 0x80000, [&, collected](std::optional<Bytes> b, bool, std::optional<Error> e) {
            // Answers with no bytes on failure, so the comparison fails at once instead of the
            // wait running out.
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
        // The cancel waits for the send's completion, so the close cannot overtake the three
        // bytes.
        server_->send(bytesOf("bye"), [&](std::optional<Error>) { server_->cancel(); });
        // Asks for at least 10 bytes when 3 will come: the receive can complete without an error
        // only because the stream ends, which is why the bytes and the final mark are expected
        // together.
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
    // Returns before the receive completes, so a caller can arm the read first and send
    // afterwards. The completion shares ownership of the promise, which may be answered after the
    // test has given up on it.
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
    // Gives "x" time to arrive as a record of its own. The expected result does not hang on the
    // timing: "xy" is right even if both are read together.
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
    // The end may be reported with "z" or by itself, depending on when the close arrives; a
    // further receive is made only in the second case.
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
    ASSERT_NO_FATAL_FAILURE(readyAndGreeted());

    // Loopback's buffers may grow to take the whole write: fixed ones far smaller than it keep it
    // waiting however fast the machine is.
    const int buffer = 64 * 1024;
    // These are the two buffers on the path from client to server. Linux doubles the size asked
    // for, so together they hold about 256 KiB against the 32 MiB written. A failed assertion here
    // leaves the lambda, not the test.
    queue_->sync([&] {
        const int out = client_->connection()->nativeHandle(), in = server_->connection()->nativeHandle();
        ASSERT_EQ(::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
        ASSERT_EQ(::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
    });
    // Held by the completions, which may come after a failed expectation has ended the test.
    struct Outcome {
        test::Promise<std::optional<Error>> sent;
        test::Promise<bool> waiting, ended;
    };
    auto outcome = std::make_shared<Outcome>();
    queue_->async([this, outcome] {
        client_->send(Bytes(32 * 1024 * 1024, 1), [outcome](std::optional<Error> e) { outcome->sent.set(e); });
        // Completions come through the queue: none has come when this runs unless the write ended.
        queue_->async([this, outcome] {
            // A wait of 0 ms only looks: an empty answer means the write is still pending. The
            // cancel follows in the same block, so no other block of the queue can run between the
            // two.
            outcome->waiting.set(!outcome->sent.wait(0ms));
            client_->cancel();
        });
    });
    EXPECT_TRUE(outcome->waiting.wait(20s).value_or(false)) << "the write ended before the cancel";
    // Two layers: the outer optional says whether the completion came at all, the inner one
    // whether it carried an error.
    auto e = outcome->sent.wait(20s);
    ASSERT_TRUE(e) << "the cancelled write did not complete";
    EXPECT_TRUE(*e) << "the cancelled write reported success";

    // Reads and drops what was already under way, since the end lies behind those bytes. The
    // function refers to itself weakly, as owning itself would keep it alive for good, and to the
    // server weakly so that it does not prolong the stream's life.
    auto drain = std::make_shared<std::function<void()>>();
    *drain = [server = queue_->syncResult([&] { return std::weak_ptr(server_); }), outcome, next = std::weak_ptr(drain)] {
        auto s = server.lock();
        if (!s) return;
        s->receive(1, 0x80000, [outcome, next](std::optional<Bytes>, bool complete, std::optional<Error> error) {
            // The write was cut off midway, so a final mark and an error both count as the end.
            if (complete || error) return outcome->ended.set(true);
            if (auto again = next.lock()) (*again)();
        });
    };
    queue_->async([drain] { (*drain)(); });
    EXPECT_TRUE(outcome->ended.wait(30s).value_or(false)) << "the peer did not see the end of the stream";
}

// A send that can end within the call does so while the socket takes it all; once the socket
// is full it completes later like any send, and what follows it waits its turn.
TEST_F(TlsPskStreamTest, SendCompletingEndsInTheCallUntilTheSocketIsFull) {
    Bytes key(32, 4);
    start(key, key);
    ASSERT_NO_FATAL_FAILURE(readyAndGreeted());

    const std::size_t large = 32 * 1024 * 1024;
    std::vector<std::string> events;
    // Each starts as the opposite of what is expected, so a call that never assigned it would fail
    // the test.
    bool small = false, big = true, after = true;
    queue_->sync([&] {
        // Makes a named maker of completions, the form sendCompleting takes. The events it records
        // show which sends completed later and in what order.
        auto completion = [&](std::string name) {
            return [&, name]() -> NetConnection::SendCompletion {
                return [&, name](std::optional<Error> e) { events.push_back(name + (e ? " failed" : " sent")); };
            };
        };
        small = client_->sendCompleting(bytesOf("abc"), completion("small"));
        big = client_->sendCompleting(Bytes(large, 7), completion("big"));
        // One byte, but it must not pass the large write still waiting, so it too completes later.
        after = client_->sendCompleting(bytesOf("z"), completion("after"));
    });
    EXPECT_TRUE(small);
    EXPECT_FALSE(big);
    EXPECT_FALSE(after);

    std::size_t received = 0;
    test::Promise<bool> all;
    std::function<void()> drain = [&] {
        server_->receive(1, 0x80000, [&](std::optional<Bytes> b, bool, std::optional<Error> error) {
            if (error || !b) return all.set(false);
            received += b->size();
            // 3 + 33554432 + 1 = 33554436 bytes: all three sends have arrived.
            if (received == 3 + large + 1) return all.set(true);
            drain();
        });
    };
    queue_->async(drain);
    ASSERT_TRUE(all.wait(60s).value_or(false));
    // The last byte can reach the server before the sender's completions have run. "small" ended
    // within its call, so two events are expected, not three.
    ASSERT_TRUE(test::waitUntil([&] { return queue_->syncResult([&] { return events.size() == 2; }); }, 20s));
    EXPECT_EQ(queue_->syncResult([&] { return events; }), (std::vector<std::string>{"big sent", "after sent"}));
}

// The library's own record layer at the far end, on a blocking socket, so that what the stream
// seals and opens is checked against an independent one: tickets, key updates, alerts.
class LibraryTlsServer {
public:
    // The port is left at zero and read back with getsockname once bound. The suite's name also
    // picks the protocol: a "PSK-" name caps it at TLS 1.2, any other requires at least TLS 1.3.
    LibraryTlsServer(const Bytes& psk, const char* suite) : psk_(psk) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        // A constructor cannot use the fatal assertions, which return from the function, so a
        // failure is only recorded.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "listen";
        port_ = ntohs(a.sin6_port);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (std::string_view(suite).starts_with("PSK-")) {
            SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx_, suite);
        } else {
            SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(ctx_, suite);
        }
        SSL_CTX_set_num_tickets(ctx_, 2);
        cipher_ = suite;
    }
    ~LibraryTlsServer() {
        // Also frees both memory BIOs, which SSL_set_bio handed over, so out_ is not freed
        // separately. A null ssl_, when accept was never reached, is accepted.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

    bool accept() {
        fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Bounds each recv in drive, so a silent client ends the far thread's work after 20
        // seconds instead of blocking its join.
        timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssl_ = SSL_new(ctx_);
        // The callbacks below are plain function pointers and cannot capture, so they find this
        // object through the app data.
        SSL_set_app_data(ssl_, this);
        // TLS 1.3 takes an external key as a session, which needs the key, a suite and the
        // version. The suite must agree with the one configured, as the key is bound to its hash.
        // The identity sent by the client is ignored here and in the TLS 1.2 callback below.
        SSL_set_psk_find_session_callback(ssl_, [](SSL* ssl, const unsigned char*, size_t, SSL_SESSION** sess) {
            auto* self = static_cast<LibraryTlsServer*>(SSL_get_app_data(ssl));
            *sess = SSL_SESSION_new();
            const unsigned char id[2] = {0x13, std::uint8_t(self->cipher_ == "TLS_AES_128_GCM_SHA256" ? 0x01 : 0x03)};
            SSL_SESSION_set1_master_key(*sess, self->psk_.data(), self->psk_.size());
            SSL_SESSION_set_cipher(*sess, SSL_CIPHER_find(ssl, id));
            SSL_SESSION_set_protocol_version(*sess, TLS1_3_VERSION);
            return 1;
        });
        SSL_set_psk_server_callback(ssl_, [](SSL* ssl, const char*, unsigned char* psk, unsigned maxPsk) -> unsigned {
            auto* self = static_cast<LibraryTlsServer*>(SSL_get_app_data(ssl));
            // Returning 0 tells the library there is no key, and the handshake fails rather than
            // the copy overrunning its buffer.
            if (self->psk_.size() > maxPsk) return 0;
            std::memcpy(psk, self->psk_.data(), self->psk_.size());
            return unsigned(self->psk_.size());
        });
        // With memory BIOs the library does not touch the socket: drive and send carry the bytes,
        // which lets send alter a sealed record.
        BIO* in = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in, out_);
        SSL_set_accept_state(ssl_);
        return drive([&] { return SSL_do_handshake(ssl_); }) == 1;
    }
    bool write(const Bytes& data, bool tamper = false) {
        return SSL_write(ssl_, data.data(), int(data.size())) == int(data.size()) && send(tamper);
    }
    // All or nothing: bytes already read are dropped if the stream ends, fails or times out before
    // length is reached.
    std::optional<Bytes> read(std::size_t length) {
        Bytes got(length);
        std::size_t have = 0;
        while (have < length) {
            int n = drive([&] { return SSL_read(ssl_, got.data() + have, int(length - have)); });
            if (n <= 0) return std::nullopt;
            have += std::size_t(n);
        }
        return got;
    }
    // Only schedules the update: it leaves with the next write. REQUESTED makes the client change
    // its sending keys as well.
    bool requestKeyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }
    // SSL_shutdown returns 0 once its own close_notify is written and the peer's has not come, so
    // 0 is success here.
    bool closeNotify() { return SSL_shutdown(ssl_) >= 0 && send(false); }

private:
    bool send(bool tamper) {
        char* p = nullptr;
        long n = BIO_get_mem_data(out_, &p);
        Bytes sealed(p, p + n);
        (void)BIO_reset(out_);
        // The last byte belongs to the authentication tag of the final record: flipping one bit
        // leaves the length right but makes opening it fail.
        if (tamper && !sealed.empty()) sealed.back() ^= 1;
        return ::send(fd_, sealed.data(), sealed.size(), MSG_NOSIGNAL) == ssize_t(sealed.size());
    }
    // Runs a call to the end, feeding it what the socket brings and sending what it writes.
    int drive(const std::function<int()>& call) {
        while (true) {
            // SSL_get_error also looks at the thread's error queue, so a leftover entry could be
            // taken for a failure of this call.
            ERR_clear_error();
            int rc = call();
            // Sent whatever the result was: a handshake message must leave before waiting for its
            // answer, and an alert must leave even when the call failed. With nothing to send this
            // succeeds with zero bytes.
            if (!send(false)) return -1;
            if (rc > 0 || SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return rc;
            std::uint8_t buffer[16384];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return -1;
            BIO_write(SSL_get_rbio(ssl_), buffer, int(n));
        }
    }

    Bytes psk_;
    std::string cipher_;
    int listener_ = -1, fd_ = -1;
    std::uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* out_ = nullptr;
};

class TlsPskStreamLibraryPeerTest : public testing::TestWithParam<const char*> {
protected:
    using Got = std::optional<std::pair<Bytes, bool>>;
    // Blocks until ready, so the server's accept has to be running on another thread by now.
    bool connect(LibraryTlsServer& server, const Bytes& key) {
        client_ = TlsPskStream::create(NetConnection::create(NetEndpoint(NetHostPort{NetHost::fromText("::1"), server.port()}), {}),
                                       TlsPskStream::Role::client, key, bytesOf("id"));
        client_->setStateUpdateHandler([this](State s, const std::optional<Error>&) { state_ = s; });
        queue_->async([this] { client_->start(queue_); });
        return test::waitUntil([&] { return queue_->syncResult([&] { return state_ == State::ready; }); }, 20s);
    }
    // Blocks the test thread, so it must not be called on the queue. An error or a timeout gives
    // an empty result; an end of stream gives a pair marked true, possibly without bytes.
    Got receive(std::size_t minLength, std::size_t maxLength) {
        test::Promise<Got> got;
        queue_->async([&] {
            client_->receive(minLength, maxLength, [&](std::optional<Bytes> b, bool complete, std::optional<Error> e) {
                if (e) return got.set(Got{});
                got.set(std::make_pair(b.value_or(Bytes{}), complete));
            });
        });
        return got.wait(20s).value_or(Got{});
    }
    void send(const Bytes& data) {
        queue_->async([this, data] { client_->send(data, [](std::optional<Error>) {}); });
    }
    void TearDown() override {
        queue_->sync([this] { client_.reset(); });
    }

    QueuePtr queue_ = SerialQueue::create("tls-library-peer");
    std::shared_ptr<TlsPskStream> client_;
    State state_ = State::setup;
};

TEST_P(TlsPskStreamLibraryPeerTest, RecordsTicketsKeyUpdatesAndCloseNotifyInteroperate) {
    Bytes key(32, 3);
    LibraryTlsServer server(key, GetParam());
    Bytes big(100000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + 1);
    std::optional<Bytes> ack, echoed;
    // Declared after the server and the results it writes, so on an early return it is joined
    // before they are destroyed.
    std::jthread far([&] {
        // Tickets follow the handshake; a key update both ways comes between messages.
        if (!server.accept()) return;
        auto ping = server.read(4);
        // "pong" goes out under the first keys and "after update" under the new ones. The client
        // answers "ack" after reading the latter, so that read checks its changed sending keys
        // too.
        if (!ping || *ping != bytesOf("ping") || !server.write(bytesOf("pong")) || !server.requestKeyUpdate() ||
            !server.write(bytesOf("after update")))
            return;
        ack = server.read(3);
        if (!server.write(big)) return;
        echoed = server.read(big.size());
        server.closeNotify();
    });
    ASSERT_TRUE(connect(server, key));
    EXPECT_TRUE(queue_->syncResult([&] { return client_->protectsRecordsItself(); }));
    send(bytesOf("ping"));
    // Equal minimum and maximum keep this read from taking bytes of the message that follows.
    auto got = receive(4, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, bytesOf("pong"));
    got = receive(12, 12);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, bytesOf("after update"));
    send(bytesOf("ack"));
    Bytes all;
    while (all.size() < big.size()) {
        // The limit shrinks with what is left, and an end reported before all 100000 bytes are in
        // fails the test.
        got = receive(1, big.size() - all.size());
        ASSERT_TRUE(got && !got->second);
        all.insert(all.end(), got->first.begin(), got->first.end());
    }
    EXPECT_TRUE(all == big);
    send(all);
    // The server's socket stays open until the server object goes, so this end comes from
    // close_notify and not from TCP.
    got = receive(1, 10);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->second);
    EXPECT_TRUE(got->first.empty());
    // The far thread writes ack and echoed without a lock; they may be read only after this join.
    far.join();
    EXPECT_EQ(ack, bytesOf("ack"));
    EXPECT_TRUE(echoed == big);
}

// A record altered on the way fails the read, and the peer is told with a fatal alert.
TEST_P(TlsPskStreamLibraryPeerTest, AnAlteredRecordFailsTheReadAndAlertsThePeer) {
    Bytes key(32, 4);
    LibraryTlsServer server(key, GetParam());
    // Starts as a present, empty value, so the final check passes only if the read was really made
    // and failed; a far thread that returned early leaves it present.
    std::optional<Bytes> afterAlert = Bytes{};
    std::jthread far([&] {
        if (!server.accept() || !server.write(bytesOf("fine")) || !server.write(bytesOf("altered"), true)) return;
        afterAlert = server.read(1);
    });
    ASSERT_TRUE(connect(server, key));
    auto got = receive(4, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, bytesOf("fine"));
    EXPECT_FALSE(receive(1, 100));
    far.join();
    EXPECT_FALSE(afterAlert);
}

// TLS 1.2 keeps the library's record layer.
TEST_F(TlsPskStreamLibraryPeerTest, Tls12RecordsStayWithTheLibrary) {
    // Runs once, outside the parameterised suites, so it names its own suite and must not call
    // GetParam.
    Bytes key(32, 6);
    LibraryTlsServer server(key, "PSK-AES128-GCM-SHA256");
    std::optional<Bytes> two;
    std::jthread far([&] {
        if (!server.accept() || !server.write(bytesOf("one"))) return;
        two = server.read(3);
        server.closeNotify();
    });
    ASSERT_TRUE(connect(server, key));
    EXPECT_EQ(queue_->syncResult([&] { return client_->protocolVersion(); }), TLS1_2_VERSION);
    EXPECT_FALSE(queue_->syncResult([&] { return client_->protectsRecordsItself(); }));
    auto got = receive(3, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, bytesOf("one"));
    send(bytesOf("two"));
    got = receive(1, 10);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->second);
    far.join();
    EXPECT_EQ(two, bytesOf("two"));
}

// The names follow the order of the values: index 0 has to stay the AES suite.
INSTANTIATE_TEST_SUITE_P(Suites, TlsPskStreamLibraryPeerTest,
                         testing::Values("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const auto& info) { return std::string(info.index == 0 ? "aes128gcm" : "chacha20poly1305"); });

TEST_F(TlsPskStreamTest, WrongKeyOrIdentityFailsTheHandshakeAndCancels) {
    for (int i = 0; i < 2; ++i) {
        // Without this the second round would find the first one's cancelled state and pass its
        // wait at once. The streams that write these fields are already gone by then.
        clientStates_.clear();
        clientError_.reset();
        // Round 0 has different keys under one identity; round 1 has equal keys under different
        // identities.
        if (i == 0) start(Bytes(32, 1), Bytes(32, 2));
        else start(Bytes(32, 1), Bytes(32, 1), bytesOf("id"), bytesOf("other"));
        ASSERT_TRUE(clientReached(State::cancelled)) << i;
        auto states = queue_->syncResult([&] { return clientStates_; });
        // The wait above saw cancelled as the latest state, so failed is looked for anywhere in
        // the history, and ready must not occur in it.
        EXPECT_NE(std::find(states.begin(), states.end(), State::failed), states.end());
        EXPECT_EQ(std::find(states.begin(), states.end(), State::ready), states.end());
        ASSERT_TRUE(clientError_);
        // Releases this round's streams and cancels its listener before start replaces them.
        TearDown();
    }
}

}  // namespace
}  // namespace tandrel
