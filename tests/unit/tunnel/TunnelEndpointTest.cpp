/*
 * Exercises TunnelEndpoint from handshake to packet transfer on a real serial queue, with fakes
 * standing in for the connection and the interface. The first group of tests feeds framed messages
 * into a FakeStream and looks at the handshake's outcome, the bytes written and the interface made
 * by the factory. The second group stores the completions the endpoint hands out, so a test
 * decides when each send, receive, read or write ends and with what error. There a test calls
 * establish, then startTransfer, and then delivers packets while watching how many completions
 * have piled up. State shared with the endpoint is touched on its queue, and progress is awaited
 * by polling, not assumed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "FakeStream.hpp"
#include "Ipv6Packets.hpp"
#include "TestSupport.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/TunnelEndpoint.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::FakeStream;
using test::addr;

// An interface that only records how it was made and what it was given.
class FakeInterface final : public TunnelInterface {
public:
    FakeInterface(IPv6Address a, std::uint16_t mtu) : address_(a), mtu(mtu) {}
    const std::string& interfaceName() const override { return name_; }
    const IPv6Address& address() const override { return address_; }
    // The completion is dropped, so this interface never yields a packet and no read loop can run
    // over it.
    void readPackets(std::function<void(ReadPacketGroup)>) override {}
    // Completes inside the call with no error, so a writer never sees a pending or failed write
    // here.
    void writePackets(const std::vector<TunnelPacket>&, WriteCompletion completion) override { completion(std::nullopt); }

    IPv6Address address_;
    std::uint16_t mtu;
    std::string name_ = "fake0";
};

// Builds an interface type whose factory makes a FakeInterface and, if made is given, also stores
// it there. The factory keeps the bare pointer, so the target has to outlive any use of the
// returned type.
TunnelInterfaceType fakeType(std::shared_ptr<FakeInterface>* made = nullptr) {
    TunnelInterfaceType t;
    // This default is also the upper MTU bound in the tests below: 16000 is offered by the client,
    // while 16001 is refused.
    t.defaultMTU = [] { return std::uint16_t(16000); };
    t.maxSupportedPendingPackets = [] { return 32u; };
    t.factory = [made](QueuePtr, const IPv6Address& a, const IPv6Address&, std::optional<std::uint16_t> mtu,
                       std::optional<std::uint32_t>, const std::optional<std::string>&) -> Result<std::shared_ptr<TunnelInterface>> {
        // An absent MTU is recorded as 0, which no test expects, so a factory call without an MTU
        // shows up as a mismatch.
        auto i = std::make_shared<FakeInterface>(a, mtu.value_or(0));
        if (made) *made = i;
        return std::shared_ptr<TunnelInterface>(i);
    };
    return t;
}

// Fixture for handshakes over a byte stream. The test thread waits on a promise while the endpoint
// works on queue_.
class TunnelEndpointTest : public testing::Test {
protected:
    // Runs a client handshake against a stream holding this response; the completion's error.
    std::optional<Error> clientWith(const TunnelMessage& response, std::optional<std::uint16_t> mtu = std::nullopt) {
        // Each call replaces the stream and the endpoint, so a test can loop over cases. made_ is
        // not reset: once a case makes an interface it stays set for the cases after it.
        stream_ = std::make_shared<FakeStream>();
        // The answer is in the stream before the client asks for it, so the handshake needs no
        // second thread playing the server.
        stream_->feed(StreamBasedTunnelConnection::frame(response));
        endpoint_ = TunnelEndpoint::create("ep", fakeType(&made_), stream_, queue_);
        test::Promise<std::optional<Error>> done;
        queue_->async([&] { endpoint_->establishClientTunnel(mtu, [&](std::optional<Error> e) { done.set(e); }); });
        auto r = done.wait(10s);
        EXPECT_TRUE(r);
        // An empty inner optional means the handshake succeeded. A timeout is turned into an
        // error, so a caller expecting success does not mistake silence for it.
        return r ? *r : Error("timeout", 0);
    }
    // Builds the server's answer in the message's own order: client address, netmask and MTU, then
    // the server's address. The port is fixed at 49152.
    static TunnelMessage response(const char* client, const char* netmask, std::uint16_t mtu, const char* server) {
        return TunnelMessage::serverHandshakeResponse{{addr(client), addr(netmask), mtu}, addr(server), 49152};
    }

    QueuePtr queue_ = SerialQueue::create("endpoint-test");
    std::shared_ptr<FakeStream> stream_;
    std::shared_ptr<TunnelEndpoint> endpoint_;
    // Set by the factory. It stays null as long as no handshake has reached the point of making an
    // interface.
    std::shared_ptr<FakeInterface> made_;
};

TEST_F(TunnelEndpointTest, ClientSendsItsMtuAndCreatesTheInterfaceFromTheResponse) {
    EXPECT_FALSE(clientWith(response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fd00::1")));
    // The JSON starts after the first 10 bytes of the written frame, so those are skipped before
    // parsing.
    auto sent = fromJSON<TunnelMessage>(ByteView(stream_->written).subspan(10));
    EXPECT_EQ(sent.as<TunnelMessage::clientHandshakeRequest>()->mtu, 16000);  // the type's default
    ASSERT_TRUE(made_);
    // The client offered 16000 and the server answered 1500; the interface must be made with the
    // answer, not the offer.
    EXPECT_EQ(made_->mtu, 1500);
    EXPECT_EQ(endpoint_->remoteAddress(), addr("fd00::1"));
    EXPECT_EQ(endpoint_->serverBCYPort(), 49152);
    // The state is read on the queue because the endpoint changes it there.
    EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::interfaceReady);
}

// Each response breaks one rule. 1279 is one below IPv6's least MTU of 1280, and 16001 is one
// above the client's own 16000. ff00:ffff:: has a gap in its ones, while fe00:: has no gap but
// only seven leading ones. The last case is a well-formed message of the wrong kind, and so has
// another code.
TEST_F(TunnelEndpointTest, ClientRefusesResponsesThatWouldMisrouteOrMisfit) {
    // One refused message with the error code and the exact attached text expected for it.
    struct Case {
        TunnelMessage message;
        std::int64_t code;
        const char* detail;
    } cases[] = {
        {response("fd00::2", "ffff:ffff:ffff:ffff::", 1279, "fd00::1"), 1007,
         "Client received handshake response with unsupported MTU: 1279"},
        {response("fd00::2", "ffff:ffff:ffff:ffff::", 16001, "fd00::1"), 1007,
         "Client received handshake response with unsupported MTU: 16001"},
        {response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fe80::1"), 1007,
         "Client received non-locally assigned unique local address from server (local = fd00::2, remote = fe80::1)"},
        {response("fd00::2", "ff00:ffff::", 1500, "fd00::1"), 1007,
         "Client received handshake response with unusable netmask: ff00:ffff::"},
        {response("fd00::2", "fe00::", 1500, "fd00::1"), 1007,
         "Client received handshake response with unusable netmask: fe00::"},
        {response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fd00::2"), 1007,
         "Client received handshake response with its own address as the server address: fd00::2"},
        {TunnelMessage::clientHandshakeRequest{1500}, 1001,
         "Received unexpected tunnel message: clientHandshakeRequest(mtu: 1500)."},
    };
    for (const auto& c : cases) {
        auto e = clientWith(c.message);
        ASSERT_TRUE(e) << c.detail;
        EXPECT_EQ(e->code(), c.code) << c.detail;
        EXPECT_EQ(attachedMessage(*e), c.detail);
        // Refusal has to come before the factory runs. As made_ is kept between cases, this also
        // covers the cases already done.
        EXPECT_FALSE(made_);
        EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::failed);
    }
}

// The caller's own MTU is out of range here, while the waiting response is a good one, so the
// error can only come from the argument. Too small (1279) and too large (16001) have separate
// codes.
TEST_F(TunnelEndpointTest, MtuBoundsAreCheckedBeforeAnythingIsSent) {
    for (auto [mtu, code] : {std::pair<std::uint16_t, std::int64_t>{1279, 1029}, {16001, 1030}}) {
        auto e = clientWith(response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fd00::1"), mtu);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), code);
        EXPECT_TRUE(stream_->written.empty());
        // Unlike a refused response, a bad argument leaves the endpoint in its start state and
        // does not move it to failed.
        EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::start);
    }
}

// The MTU used is the smaller of the client's request and the server's own 16000: a request of
// 1500 gives 1500, and a request of 20000 gives 16000.
TEST_F(TunnelEndpointTest, ServerLowersItsMtuToTheRequestAndAnswersAfterThePort) {
    for (auto [request, expected] : {std::pair<std::uint16_t, std::uint16_t>{1500, 1500}, {20000, 16000}}) {
        auto stream = std::make_shared<FakeStream>();
        stream->feed(StreamBasedTunnelConnection::frame(TunnelMessage::clientHandshakeRequest{request}));
        std::shared_ptr<FakeInterface> made;
        auto endpoint = TunnelEndpoint::create("srv", fakeType(&made), stream, queue_);
        // The server side has two steps with a completion each: received ends once the request has
        // been taken in, and answered ends once the response has been sent with the port.
        test::Promise<std::optional<Error>> received, answered;
        queue_->async([&] {
            endpoint->establishServerTunnel({addr("fd00::1"), addr("ffff:ffff:ffff:ffff::"), 16000}, addr("fd00::2"),
                                            [&](std::optional<Error> e) { received.set(e); });
        });
        ASSERT_TRUE(received.wait(10s));
        EXPECT_TRUE(stream->written.empty());  // nothing is answered before the port is known
        // The interface already exists when the first step completes, before the client has been
        // answered.
        ASSERT_TRUE(made);
        EXPECT_EQ(made->mtu, expected);
        queue_->async([&] { endpoint->finishEstablishingServerTunnel(62078, [&](std::optional<Error> e) { answered.set(e); }); });
        auto a = answered.wait(10s);
        ASSERT_TRUE(a);
        EXPECT_FALSE(*a);
        auto sent = fromJSON<TunnelMessage>(ByteView(stream->written).subspan(10));
        const auto* r = sent.as<TunnelMessage::serverHandshakeResponse>();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->clientParameters.address, addr("fd00::2"));
        // The client must be told the same MTU the server's interface was made with, or the two
        // ends would disagree on packet size.
        EXPECT_EQ(r->clientParameters.mtu, expected);
        EXPECT_EQ(r->serverAddress, addr("fd00::1"));
        EXPECT_EQ(r->serverBCYPort, 62078);
    }
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::ipv6Packet;

// A connection whose every completion the test gives by hand, on the endpoint's queue.
class ScriptedConnection final : public TunnelConnection {
public:
    void send(std::vector<TunnelPacket> packets, SendCompletion completion) override {
        sentPackets.push_back(std::move(packets));
        packetSends.push_back(std::move(completion));
    }
    // The message itself is not kept; tests on this connection look only at when its send
    // completes and with what error.
    void send(const TunnelMessage&, SendCompletion completion) override { messageSends.push_back(std::move(completion)); }
    void receivePackets(PacketsCompletion completion) override { packetReceives.push_back(std::move(completion)); }
    void receiveControlMessage(MessageCompletion completion) override { messageReceives.push_back(std::move(completion)); }
    void cancel() override {}
    void start(QueuePtr, StateHandler) override {}
    std::optional<std::uint16_t> maxSupportedMTU() const override { return std::nullopt; }
    std::optional<std::size_t> packetSizeLimit() const override { return limit; }
    std::optional<std::string> physicalInterfaceName() const override { return std::nullopt; }

    // The packet size the connection reports, or none. Tests change it while transfer is running,
    // and the endpoint is expected to go by the new value for the next group.
    std::optional<std::size_t> limit;
    std::vector<std::vector<TunnelPacket>> sentPackets;
    std::vector<SendCompletion> packetSends, messageSends;
    std::vector<PacketsCompletion> packetReceives;
    std::vector<MessageCompletion> messageReceives;
};

// An interface whose reads the test delivers and whose writes it records.
class ScriptedInterface final : public TunnelInterface {
public:
    explicit ScriptedInterface(IPv6Address a) : address_(a) {}
    const std::string& interfaceName() const override { return name_; }
    const IPv6Address& address() const override { return address_; }
    void readPackets(std::function<void(ReadPacketGroup)> completion) override { reads.push_back(std::move(completion)); }
    // Records the packets before completing, so a completion that starts another write finds this
    // one already listed.
    void writePackets(const std::vector<TunnelPacket>& packets, WriteCompletion completion) override {
        written.push_back(packets);
        if (holdWrites) heldWrites.push_back(std::move(completion));
        else completion(failWrites);
    }
    void bringUp(WriteCompletion ready) override {
        // Remembers how many reads were outstanding at this moment, which lets a test check the
        // order afterwards.
        readsWhenBroughtUp = reads.size();
        bringUps.push_back(std::move(ready));
    }

    IPv6Address address_;
    std::string name_ = "fake0";
    std::vector<std::function<void(ReadPacketGroup)>> reads;
    std::vector<WriteCompletion> bringUps;
    std::size_t readsWhenBroughtUp = 0;
    std::vector<std::vector<TunnelPacket>> written;
    // Handed to each write that is not held. Empty means the write succeeds.
    std::optional<Error> failWrites;
    // Writes that complete only when the test says, as the packet-channel interface's may.
    bool holdWrites = false;
    std::vector<WriteCompletion> heldWrites;
};

// 48 bytes from fd00::srcLast to fd00::dstLast.
TunnelPacket packet(std::uint8_t srcLast, std::uint8_t dstLast) { return TunnelPacket(ipv6Packet(8, 8, 17, srcLast, dstLast)); }

// A client endpoint (fd00::2, peer fd00::1) brought to packet transfer over the scripted pair.
class EndpointPumpTest : public testing::Test {
protected:
    void SetUp() override {
        // Points the user's configuration directory at a temporary one, so settings stored below
        // it neither come from nor end up in the real one.
        dir_ = test::makeTempDirectory("endpoint-pumps");
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The scripted ends hold the endpoint's pending completions, as a real connection does
        // until it is cancelled.
        queue_->syncResult([&] {
            // Clearing happens on the queue, where the endpoint adds to these vectors, and before
            // endpoint_ is reset, so that no stored completion keeps the endpoint alive past that
            // point.
            connection_->packetSends.clear();
            connection_->messageSends.clear();
            connection_->packetReceives.clear();
            connection_->messageReceives.clear();
            // The interface is null if a test ended before the handshake made one.
            if (interface_) interface_->reads.clear();
        });
        endpoint_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }
    // Runs f on the endpoint's serial queue and waits for its result, so f sees the state between
    // two events, never in the middle of one. A failed ASSERT inside f leaves only f, not the
    // test.
    template <class F>
    auto onQueue(F f) {
        return queue_->syncResult(std::move(f));
    }
    // Polls for up to ten seconds. The condition is evaluated on the queue, so it reads endpoint
    // and fake state directly, without a call to onQueue of its own.
    bool until(const std::function<bool()>& condition) {
        return test::waitUntil([&] { return onQueue(condition); }, 10s);
    }
    // Walks the client handshake by hand: wait for the request, complete its send, wait for the
    // receive, then deliver the response. Each wait is needed because the next line indexes a
    // completion that exists only after the endpoint has asked. A failed ASSERT here returns from
    // this helper only.
    void establish() {
        TunnelInterfaceType type;
        type.defaultMTU = [] { return std::uint16_t(16000); };
        type.maxSupportedPendingPackets = [] { return 32u; };
        type.factory = [this](QueuePtr, const IPv6Address& a, const IPv6Address&, std::optional<std::uint16_t>,
                              std::optional<std::uint32_t>,
                              const std::optional<std::string>&) -> Result<std::shared_ptr<TunnelInterface>> {
            // The address comes from the server's response, so the interface becomes fd00::2.
            interface_ = std::make_shared<ScriptedInterface>(a);
            return std::shared_ptr<TunnelInterface>(interface_);
        };
        endpoint_ = TunnelEndpoint::create("ep", type, connection_, queue_);
        onQueue([&] { endpoint_->establishClientTunnel(std::nullopt, [&](std::optional<Error> e) { handshake_ = e; }); });
        ASSERT_TRUE(until([&] { return connection_->messageSends.size() == 1; }));
        onQueue([&] { connection_->messageSends[0](std::nullopt); });
        ASSERT_TRUE(until([&] { return connection_->messageReceives.size() == 1; }));
        onQueue([&] {
            connection_->messageReceives[0](TunnelMessage(TunnelMessage::serverHandshakeResponse{
                {addr("fd00::2"), addr("ffff:ffff:ffff:ffff::"), 1500}, addr("fd00::1"), 49152}));
        });
        ASSERT_TRUE(until([&] { return endpoint_->state() == TunnelEndpoint::State::interfaceReady; }));
    }
    // Needs establish first. It returns once both directions are waiting: one read on the
    // interface and one receive on the connection.
    void startTransfer() {
        onQueue([&] {
            endpoint_->startPacketTransfer([&](const Error& e) { errors_.push_back(e); }, [&] { ++started_; });
        });
        ASSERT_TRUE(until([&] { return interface_->reads.size() == 1 && connection_->packetReceives.size() == 1; }));
    }
    // Delivers the next read group; how many times its finalize ran is in finalized_.
    void deliverRead(std::vector<TunnelPacket> packets) {
        onQueue([&] {
            // The newest read is copied out before the call, because the endpoint may ask for its
            // next read during it and the vector may then move its storage. Delivering twice
            // without waiting for a new read would complete the same read again.
            auto read = interface_->reads.back();
            read(ReadPacketGroup{std::move(packets), [this] { ++finalized_; }, std::nullopt});
        });
    }

    std::filesystem::path dir_;
    QueuePtr queue_ = SerialQueue::create("endpoint-pump-test");
    std::shared_ptr<ScriptedConnection> connection_ = std::make_shared<ScriptedConnection>();
    std::shared_ptr<ScriptedInterface> interface_;
    std::shared_ptr<TunnelEndpoint> endpoint_;
    // The outer optional is empty until the handshake completes; the inner one is empty when it
    // succeeded.
    std::optional<std::optional<Error>> handshake_;
    std::vector<Error> errors_;
    int started_ = 0;
    int finalized_ = 0;
};

TEST_F(EndpointPumpTest, SpoofedAndForeignPacketsAreDroppedAndCountedInEachDirection) {
    LogCapture logs;
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(0);
    establish();
    startTransfer();

    // From the device's interface: only fd00::2 -> fd00::1 may leave.
    deliverRead({packet(2, 1), packet(5, 1), packet(2, 9)});
    ASSERT_TRUE(until([&] { return connection_->sentPackets.size() == 1; }));
    onQueue([&] {
        ASSERT_EQ(connection_->sentPackets[0].size(), 1u);
        // Byte 23 is the last byte of the IPv6 source address, so 2 here means the packet came
        // from fd00::2.
        EXPECT_EQ(connection_->sentPackets[0][0].packetData()[23], 2);
        EXPECT_EQ(finalized_, 0) << "the group lives until its send completes";
        connection_->packetSends[0](std::nullopt);
        EXPECT_EQ(finalized_, 1);
    });
    // Counted before the next group is delivered, since that group drops two packets as well.
    EXPECT_EQ(logs.count("ep: Dropped 2 invalid packets received from virtual interface "), 1u);

    // A group of nothing valid sends nothing, is finalized, and the next read follows.
    ASSERT_TRUE(until([&] { return interface_->reads.size() == 2; }));
    deliverRead({packet(7, 1), packet(2, 2)});
    ASSERT_TRUE(until([&] { return interface_->reads.size() == 3; }));
    onQueue([&] {
        EXPECT_EQ(connection_->sentPackets.size(), 1u);
        EXPECT_EQ(finalized_, 2);
    });

    // From the peer: only fd00::1 -> fd00::2 may enter.
    onQueue([&] { connection_->packetReceives[0](std::vector<TunnelPacket>{packet(1, 2), packet(6, 2), packet(1, 8)}); });
    ASSERT_TRUE(until([&] { return connection_->packetReceives.size() == 2; }));
    onQueue([&] {
        ASSERT_EQ(interface_->written.size(), 1u);
        ASSERT_EQ(interface_->written[0].size(), 1u);
        EXPECT_EQ(interface_->written[0][0].packetData()[23], 1);
        const auto& c = endpoint_->counters();
        // Packets count as read before they are filtered: 3 and 2 from the two groups make 5,
        // though only one 48-byte packet went out. Likewise 3 came from the peer and 1 was
        // written.
        EXPECT_EQ(c.packetsReadFromInterface, 5);
        EXPECT_EQ(c.packetsWrittenToTunnelConnection, 1);
        EXPECT_EQ(c.bytesWrittenToTunnelConnection, 48);
        EXPECT_EQ(c.packetsReadFromTunnelConnection, 3);
        EXPECT_EQ(c.packetsWrittenToInterface, 1);
    });
    EXPECT_EQ(logs.count("ep: Dropped 2 invalid packets received over tunnel connection for interface "), 1u);
    EXPECT_TRUE(errors_.empty());
    // Interval 0: no timer, so not even the first pair of lines that goes at the start.
    EXPECT_FALSE(logs.contains("transfer stats"));
}

TEST_F(EndpointPumpTest, TheFirstErrorEndsTheEndpointOnceAndLaterEventsAreIgnored) {
    LogCapture logs;
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(1);
    establish();
    startTransfer();
    // Waiting for the first statistics line proves the timer was running, without which its later
    // silence would say nothing.
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("ep: Packet transfer stats for "); }, 10s));

    deliverRead({packet(2, 1)});
    ASSERT_TRUE(until([&] { return connection_->packetSends.size() == 1; }));
    // Both failures are given in one block, so nothing else on the queue comes between them. The
    // send's EPIPE is first and must be the one reported; the ECONNRESET that follows may only be
    // logged.
    onQueue([&] {
        connection_->packetSends[0](posixError(EPIPE));
        connection_->packetReceives[0](Error(kPosixErrorDomain, ECONNRESET, "reset"));
    });
    ASSERT_TRUE(until([&] { return endpoint_->state() == TunnelEndpoint::State::failed; }));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("as the endpoint is already in state failed"); }, 10s));
    onQueue([&] {
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].code(), EPIPE);
        EXPECT_EQ(interface_->reads.size(), 1u) << "no read after the failure";
        EXPECT_EQ(connection_->packetReceives.size(), 1u);
    });
    EXPECT_EQ(logs.count("ep: ignoring event receivedPacketDataFromConnection"), 1u);
    // Drops the statistics lines already captured. The sleep then lasts longer than the one-second
    // interval, so a timer still alive would have logged again.
    logs.clear();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(logs.contains("transfer stats")) << "the timer ends with the endpoint";
}

// The interface is brought up once, behind the first read, and the owner hears the transfer
// started only once the link is up; a link that cannot come up ends the endpoint with its error.
TEST_F(EndpointPumpTest, TheLinkComesUpBehindTheFirstReadAndTheOwnerHearsOnceItIsUp) {
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(0);
    establish();
    startTransfer();
    ASSERT_TRUE(until([&] { return interface_->bringUps.size() == 1; }));
    onQueue([&] {
        EXPECT_EQ(interface_->readsWhenBroughtUp, 1u);
        EXPECT_EQ(started_, 0) << "announced before the link is up";
        // started_ goes from 0 to 1 within this call, so the owner is told directly by the
        // completion.
        interface_->bringUps[0](std::nullopt);
        EXPECT_EQ(started_, 1);
        EXPECT_TRUE(errors_.empty());
    });
}

TEST_F(EndpointPumpTest, ALinkThatCannotComeUpEndsTheEndpoint) {
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(0);
    establish();
    startTransfer();
    ASSERT_TRUE(until([&] { return interface_->bringUps.size() == 1; }));
    // The error goes to the same handler as a transfer failure, and the started handler is never
    // called.
    onQueue([&] { interface_->bringUps[0](Error(kPosixErrorDomain, ETIMEDOUT, "no address")); });
    ASSERT_TRUE(until([&] { return endpoint_->state() == TunnelEndpoint::State::failed; }));
    onQueue([&] {
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].code(), ETIMEDOUT);
        EXPECT_EQ(started_, 0);
    });
}

// Packets too large for the connection's path are lost as a network loses them: the tunnel
// goes on, reads follow, and the drops are told at each doubling, not each time.
TEST_F(EndpointPumpTest, OversizeSendsAreDroppedAndTheTunnelGoesOn) {
    LogCapture logs;
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(0);
    establish();
    startTransfer();
    // A send that fails with EMSGSIZE counts as finished: each round ends with a further read, so
    // reads are always one ahead of the rounds.
    for (std::size_t round = 1; round <= 3; ++round) {
        deliverRead({packet(2, 1)});
        ASSERT_TRUE(until([&] { return connection_->packetSends.size() == round; }));
        onQueue([&] { connection_->packetSends[round - 1](posixError(EMSGSIZE)); });
        ASSERT_TRUE(until([&] { return interface_->reads.size() == round + 1; }));
    }
    onQueue([&] { EXPECT_EQ(endpoint_->state(), TunnelEndpoint::State::packetTransfer); });
    EXPECT_TRUE(errors_.empty());
    // The running total is logged at 1 and 2 but not at 3; by doubling, the next line would come
    // at 4.
    EXPECT_EQ(logs.count("ep: Dropped 1 packets too large"), 1u);
    EXPECT_EQ(logs.count("ep: Dropped 2 packets too large"), 1u);
    EXPECT_EQ(logs.count("ep: Dropped 3 packets too large"), 0u);
}

// A packet from fd00::2 to fd00::1 of this many bytes in all.
TunnelPacket packetOfSize(std::size_t size) { return TunnelPacket(ipv6Packet(std::uint16_t(size - 40), size - 40, 17, 2, 1)); }

// Packets larger than the connection carries now (its path is narrower than the interface) are
// answered as a router answers them: an ICMPv6 packet-too-big from the interface's address to
// the sender, with the size that passes (never below IPv6's least MTU) and as much of the
// packet as fits in that least MTU. The rest of the group is sent, and the answers wait for an
// interface write in progress instead of overlapping it.
TEST_F(EndpointPumpTest, PacketsLargerThanThePathAreAnsweredWithPacketTooBig) {
    Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(0);
    establish();
    startTransfer();
    // The size above which packets are answered is the larger of limit and 1280. With a limit of
    // 1400, 1400 passes and 1401 does not. With 1168, a packet of 1280 is still sent, 1281 is
    // answered, and the MTU told is 1280.
    const struct {
        std::size_t limit, mtu;
        std::vector<std::size_t> sizes, sent, answered;
    } cases[] = {
        {1400, 1400, {48, 1400, 1401, 9000}, {48, 1400}, {1401, 9000}},
        {1168, 1280, {1168, 1280, 1281}, {1168, 1280}, {1281}},
    };
    // Counts the groups over all cases. It indexes sentPackets and packetSends, which keep
    // growing, while the interface's written list is emptied for each case.
    std::size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        onQueue([&] {
            connection_->limit = c.limit;
            interface_->written.clear();
        });
        std::vector<TunnelPacket> group;
        for (auto size : c.sizes) group.push_back(packetOfSize(size));
        deliverRead(std::move(group));
        ASSERT_TRUE(until([&] { return connection_->sentPackets.size() == round + 1; }));
        onQueue([&] {
            std::vector<std::size_t> sent;
            for (const auto& p : connection_->sentPackets[round]) sent.push_back(p.packetData().size());
            EXPECT_EQ(sent, c.sent);
            // All answers for one group go to the interface in a single write.
            ASSERT_EQ(interface_->written.size(), 1u);
            const auto& answers = interface_->written[0];
            ASSERT_EQ(answers.size(), c.answered.size());
            for (std::size_t i = 0; i < answers.size(); ++i) {
                Bytes a(answers[i].packetData().begin(), answers[i].packetData().end());
                // 40 bytes of IPv6 header and 8 of ICMPv6 come before the quoted packet. For 1281
                // the sum would be 1329, so the answer is cut to 1280 and quotes the first 1232
                // bytes.
                ASSERT_EQ(a.size(), std::min<std::size_t>(48 + c.answered[i], 1280));
                // Byte 6 of the IPv6 header is the next header, and 58 is ICMPv6.
                EXPECT_EQ(a[6], 58);
                EXPECT_EQ(answers[i].ipHeader().sourceAddress, addr("fd00::2").bytes);
                // Source and destination are equal because the only sender let through is the
                // interface's own address.
                EXPECT_EQ(answers[i].ipHeader().destinationAddress, addr("fd00::2").bytes);
                EXPECT_EQ(a[40], 2);  // packet too big
                EXPECT_EQ(a[41], 0);
                // The MTU is a 32-bit big-endian field at bytes 44 to 47; 1400 arrives as 0, 0, 5,
                // 120, which is 5 * 256 + 120.
                EXPECT_EQ((std::size_t(a[44]) << 24) | (std::size_t(a[45]) << 16) | (std::size_t(a[46]) << 8) | a[47], c.mtu);
                const Bytes offending = ipv6Packet(std::uint16_t(c.answered[i] - 40), c.answered[i] - 40, 17, 2, 1);
                EXPECT_TRUE(std::equal(a.begin() + 48, a.end(), offending.begin()));
                Bytes zeroed = a;
                // The checksum is computed with its own field set to zero, so bytes 42 and 43 are
                // cleared before the reference sum is taken.
                zeroed[42] = zeroed[43] = 0;
                EXPECT_EQ((std::uint16_t(a[42]) << 8) | a[43], test::referenceChecksum(zeroed));
            }
            connection_->packetSends[round](std::nullopt);
        });
        ++round;
    }

    // Answers made while a write of received packets is in progress follow it.
    onQueue([&] {
        interface_->written.clear();
        // From here writes stay open until the test completes them. The received packet's write is
        // the one in progress when the answer is made.
        interface_->holdWrites = true;
        connection_->packetReceives[0](std::vector<TunnelPacket>{TunnelPacket(ipv6Packet(8, 8, 17, 1, 2))});
    });
    ASSERT_TRUE(until([&] { return interface_->heldWrites.size() == 1 && interface_->reads.size() == round + 1; }));
    deliverRead({packetOfSize(2000)});
    // The group held only a packet over the limit, so there is no send to wait for, and the next
    // read comes even though the answer has not been written yet.
    ASSERT_TRUE(until([&] { return interface_->reads.size() == round + 2; }));
    onQueue([&] {
        EXPECT_EQ(interface_->written.size(), 1u);
        // Moved out of the vector before the call, because completing this write starts the
        // answer's write, which appends to heldWrites and may move its storage.
        auto first = std::move(interface_->heldWrites[0]);
        first(std::nullopt);
        ASSERT_EQ(interface_->written.size(), 2u);
        // Byte 40 is the ICMPv6 type, so the second write is the packet-too-big answer.
        EXPECT_EQ(interface_->written[1][0].packetData()[40], 2);
        auto second = std::move(interface_->heldWrites[1]);
        second(std::nullopt);
    });
    ASSERT_TRUE(until([&] { return connection_->packetReceives.size() == 2; }));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(EndpointPumpTest, HandshakeFailuresCarryTheirStepAndTheUnderlyingError) {
    TunnelInterfaceType type;
    type.defaultMTU = [] { return std::uint16_t(16000); };
    type.maxSupportedPendingPackets = [] { return 32u; };
    // No case here delivers a handshake response, so the factory has no address to be called with
    // and an error is enough for a result.
    type.factory = [](QueuePtr, const IPv6Address&, const IPv6Address&, std::optional<std::uint16_t>,
                      std::optional<std::uint32_t>,
                      const std::optional<std::string>&) -> Result<std::shared_ptr<TunnelInterface>> { return posixError(EIO); };
    // One way for the handshake to fail. If the send has no error and is not repeated, the receive
    // is made to fail instead.
    struct Case {
        const char* name;
        std::optional<Error> sendError;
        bool sendTwice;
        std::int64_t code;
        std::string detail;
    } cases[] = {
        {"send fails", posixError(EPIPE), false, TandrelError::networkingError().code(),
         "Client unable to send tunnel handshake request."},
        {"receive fails", std::nullopt, false, TandrelError::networkingError().code(),
         "Client unable to receive tunnel handshake response."},
        {"send completes twice", std::nullopt, true, TandrelError::tunnelError().code(),
         "TunnelEndpoint internal inconsistency: Unexpected event (sentMessage(nil)) received in state: "
         "clientReceivingHandshakeResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // A new connection for each case starts with empty vectors, so the waits for a size of 1
        // cannot be met by the case before.
        connection_ = std::make_shared<ScriptedConnection>();
        endpoint_ = TunnelEndpoint::create("ep", type, connection_, queue_);
        std::optional<std::optional<Error>> result;
        onQueue([&] { endpoint_->establishClientTunnel(std::nullopt, [&](std::optional<Error> e) { result = e; }); });
        ASSERT_TRUE(until([&] { return connection_->messageSends.size() == 1; }));
        onQueue([&] {
            connection_->messageSends[0](c.sendError);
            // The first completion has already moved the endpoint on to receiving the response, so
            // a second one is an event that state does not expect, and it is reported as an
            // internal inconsistency.
            if (c.sendTwice) connection_->messageSends[0](std::nullopt);
        });
        if (!c.sendError && !c.sendTwice) {
            ASSERT_TRUE(until([&] { return connection_->messageReceives.size() == 1; }));
            onQueue([&] { connection_->messageReceives[0](posixError(ECONNRESET)); });
        }
        ASSERT_TRUE(until([&] { return result.has_value(); }));
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->code(), c.code);
        EXPECT_EQ(attachedMessage(**result), c.detail);
        EXPECT_EQ(onQueue([&] { return endpoint_->state(); }), TunnelEndpoint::State::failed);
        // A late completion is only logged.
        onQueue([&] {
            // If the endpoint asked for a response, that receive is completed late. After a failed
            // send there is none, so the send's completion is repeated instead.
            if (!connection_->messageReceives.empty()) connection_->messageReceives.back()(posixError(ECONNRESET));
            else connection_->messageSends[0](std::nullopt);
        });
        EXPECT_TRUE(test::waitUntil([&] { return logs.contains("ep: ignoring event "); }, 10s));
    }
}

}  // namespace
}  // namespace tandrel
