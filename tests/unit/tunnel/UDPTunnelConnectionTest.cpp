/*
 * Drives the datagram tunnel connection, and the path that pairs it with a stream, without a
 * network. A fake connection stores the handlers and completions it is given, and each test calls
 * them by hand to play arriving datagrams, finished writes and state changes. This lets a test
 * check what has not completed yet as well as what has. Only the state reports go through a real
 * queue, so that test drains it before looking.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "FakeStream.hpp"
#include "TestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"
#include "tunnel/DatagramTunnelPacketPath.hpp"
#include "tunnel/TunnelErrors.hpp"
#include "tunnel/UDPTunnelConnection.hpp"

using namespace tandrel;
using test::ipv6Packet;

namespace {

// Keeps what the tunnel hands it and lets the test play the platform's call-backs.
class FakeDatagramConnection : public DatagramConnection {
public:
    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler) override { stateHandler = std::move(handler); }
    void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) override {
        viabilityHandler = std::move(handler);
    }
    // The queue is ignored: the stored handlers run on whatever thread the test calls them from.
    void start(QueuePtr) override { ++starts; }
    void cancel() override { ++cancels; }
    std::optional<NetPath> currentPath() const override { return std::nullopt; }
    std::size_t maximumDatagramSize() const override { return maxDatagram; }
    std::size_t linkDatagramSize() const override { return linkDatagram; }
    bool datagramSizeSettled() const override { return settled; }
    // The bytes are copied because the views need not outlive the call. Only the latest batch is
    // kept, and it stays unfinished until the test calls the stored completion with 0 or an errno.
    void sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) override {
        sent.clear();
        for (auto d : datagrams) sent.emplace_back(d.begin(), d.end());
        sendCompletion = std::move(completion);
    }
    // The test calls the stored handler once for each datagram; a true last argument ends the
    // batch.
    void receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) override {
        receiveRange = {minimumCount, maximumCount};
        receiveHandler = std::move(handler);
    }

    NetConnection::StateUpdateHandler stateHandler;
    NetConnection::ViabilityUpdateHandler viabilityHandler;
    int starts = 0;
    int cancels = 0;
    // What the path carries now, as against the link's size below. The tests set them apart to see
    // which one a result follows.
    std::size_t maxDatagram = 1452;
    std::size_t linkDatagram = 1452;
    bool settled = true;
    std::vector<Bytes> sent;
    BatchWriteCompletion sendCompletion;
    std::pair<std::size_t, std::size_t> receiveRange;
    DatagramHandler receiveHandler;
};

class UDPTunnelConnectionTest : public ::testing::Test {
protected:
    // Declared before the connection because members are initialized in order and the connection
    // is created from it.
    std::shared_ptr<FakeDatagramConnection> fake_ = std::make_shared<FakeDatagramConnection>();
    std::shared_ptr<UDPTunnelConnection> connection_ = UDPTunnelConnection::create("tunnel-7", fake_);
};

// Collects every completion so that a second, unwanted one shows up in the count. The handler
// keeps a pointer to this object, which must therefore outlive any call to it.
struct Completions {
    std::vector<Result<std::vector<TunnelPacket>>> results;
    TunnelConnection::PacketsCompletion handler() {
        return [this](Result<std::vector<TunnelPacket>> r) { results.push_back(std::move(r)); };
    }
};

// A datagram of zeros, with which a peer confirms what the path carries, is dropped without a word.
TEST_F(UDPTunnelConnectionTest, ReceiveCollectsOneBatchAndDropsOnlyShortDatagrams) {
    LogCapture capture;
    Completions done;
    connection_->receivePackets(done.handler());
    // One receive asks for a single batch of 1 to 16 datagrams.
    EXPECT_EQ(fake_->receiveRange, (std::pair<std::size_t, std::size_t>{1, 16}));
    fake_->receiveHandler(ipv6Packet(0, 0, 17, 1), std::nullopt, false);
    // One byte short of an IPv6 header, though its first nibble is a proper version 6. Such a
    // datagram is skipped and the rest of the batch goes on.
    fake_->receiveHandler(Bytes(39, 0x60), std::nullopt, false);
    fake_->receiveHandler(Bytes{}, std::nullopt, false);
    fake_->receiveHandler(Bytes(1300, 0), std::nullopt, false);
    EXPECT_TRUE(done.results.empty());
    fake_->receiveHandler(ipv6Packet(8, 8, 17, 3), std::nullopt, true);
    ASSERT_EQ(done.results.size(), 1u);
    ASSERT_TRUE(done.results[0].ok());
    const auto& packets = done.results[0].value();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].length(), 40);
    EXPECT_EQ(packets[1].length(), 48);
    // The two logged drops are the 39-byte datagram and the empty one; the 1300 zeros are not
    // among them.
    EXPECT_EQ(capture.count("tunnel-7: Discarding packet data as it is not a valid IPv6 packet"), 2u);
}

TEST_F(UDPTunnelConnectionTest, ReceiveFailuresCompleteOnceAndTheRestOfTheBatchIsDropped) {
    {
        Completions done;
        connection_->receivePackets(done.handler());
        // The error wins over the data that comes with it and completes the receive at once,
        // although the batch has not ended. The last datagram below must then not complete it
        // again.
        fake_->receiveHandler(ipv6Packet(0, 0), posixError(ECONNREFUSED), false);
        fake_->receiveHandler(ipv6Packet(0, 0), std::nullopt, true);
        ASSERT_EQ(done.results.size(), 1u);
        ASSERT_FALSE(done.results[0].ok());
        EXPECT_EQ(done.results[0].error().code(), ECONNREFUSED);
    }
    {
        Completions done;
        connection_->receivePackets(done.handler());
        // Neither data nor an error: this is reported as corrupted data, so that the receiver is
        // not left waiting.
        fake_->receiveHandler(std::nullopt, std::nullopt, false);
        fake_->receiveHandler(ipv6Packet(0, 0), std::nullopt, true);
        ASSERT_EQ(done.results.size(), 1u);
        ASSERT_FALSE(done.results[0].ok());
        EXPECT_EQ(done.results[0].error().code(), static_cast<std::int64_t>(GenericErrorKind::dataCorrupted));
    }
    {
        Completions done;
        connection_->receivePackets(done.handler());
        // The test keeps its own copy so that the handler can still be called after the connection
        // is released. A late datagram must then be ignored, not delivered.
        auto handler = fake_->receiveHandler;
        connection_.reset();
        fake_->receiveHandler = nullptr;
        handler(ipv6Packet(0, 0), std::nullopt, true);
        EXPECT_TRUE(done.results.empty());
    }
}

TEST_F(UDPTunnelConnectionTest, SendWritesOneBatchAndReportsTheErrno) {
    std::vector<TunnelPacket> packets{TunnelPacket(ipv6Packet(0, 0, 17, 1)), TunnelPacket(ipv6Packet(4, 4, 17, 2))};
    std::vector<std::optional<Error>> results;
    connection_->send(packets, [&](std::optional<Error> e) { results.push_back(std::move(e)); });
    ASSERT_EQ(fake_->sent.size(), 2u);
    EXPECT_EQ(fake_->sent[0], ipv6Packet(0, 0, 17, 1));
    EXPECT_EQ(fake_->sent[1], ipv6Packet(4, 4, 17, 2));
    EXPECT_TRUE(results.empty());
    fake_->sendCompletion(0);
    // An empty batch is still handed to the connection, which clears the fake's record of the
    // first one, and its result too comes only with the write's completion.
    connection_->send({}, [&](std::optional<Error> e) { results.push_back(std::move(e)); });
    EXPECT_TRUE(fake_->sent.empty());
    fake_->sendCompletion(EMSGSIZE);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0]);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(results[1]->domain(), kPosixErrorDomain);
    EXPECT_EQ(results[1]->code(), EMSGSIZE);
}

TEST_F(UDPTunnelConnectionTest, HandshakeMessagesAreRefusedAtOnce) {
    LogCapture capture;
    std::optional<Error> sendError;
    // Both calls must answer before they return, as nothing here waits or plays a callback.
    connection_->send(TunnelMessage(TunnelMessage::clientHandshakeRequest{1500}), [&](std::optional<Error> e) { sendError = std::move(e); });
    std::optional<Result<TunnelMessage>> received;
    connection_->receiveControlMessage([&](Result<TunnelMessage> r) { received = std::move(r); });
    ASSERT_TRUE(sendError);
    EXPECT_EQ(sendError->code(), 1007);
    EXPECT_EQ(attachedMessage(*sendError), "Can't send a control message on a UDP tunnel connection");
    ASSERT_TRUE(received && !received->ok());
    EXPECT_EQ(received->error().code(), 1007);
    EXPECT_EQ(attachedMessage(received->error()), "Can't receive a controlled message on a UDP tunnel connection");
    EXPECT_EQ(capture.count("tunnel-7: Can't send a control message on a UDP tunnel connection"), 1u);
    EXPECT_EQ(capture.count("tunnel-7: Can't receive a control message on a UDP tunnel connection"), 1u);
}

TEST_F(UDPTunnelConnectionTest, MTUFollowsTheDatagramSizeAndStatesAreReportedOnce) {
    EXPECT_EQ(connection_->maxSupportedMTU(), 1452);
    // The link's datagram size, not what the path carries now (the packet limit).
    fake_->linkDatagram = 1280;
    fake_->maxDatagram = 1200;
    EXPECT_EQ(connection_->maxSupportedMTU(), 1280);
    // The two sizes differ on purpose: the MTU follows the link's 1280 and the packet limit the
    // path's 1200.
    EXPECT_EQ(connection_->packetSizeLimit(), 1200u);

    auto queue = SerialQueue::create("udp-tunnel-test");
    std::mutex lock;
    std::vector<TunnelConnectionState> states;
    connection_->start(queue, [&](TunnelConnectionState s) {
        std::lock_guard g(lock);
        states.push_back(s);
    });
    EXPECT_EQ(fake_->starts, 1);
    fake_->stateHandler(NetConnection::State::ready, std::nullopt);
    // Failure, cancellation and lost viability each mean the end of the tunnel. The three events
    // lead to three cancels of the connection but to a single stopped state.
    fake_->stateHandler(NetConnection::State::failed, posixError(ENETUNREACH));
    fake_->stateHandler(NetConnection::State::cancelled, std::nullopt);
    fake_->viabilityHandler(false);
    EXPECT_EQ(fake_->cancels, 3);
    // The states are delivered on the serial queue, so a block queued after them runs once they
    // have all been recorded.
    test::Promise<bool> drained;
    queue->async([&] { drained.set(true); });
    ASSERT_TRUE(drained.wait());
    std::lock_guard g(lock);
    EXPECT_EQ(states, (std::vector<TunnelConnectionState>{TunnelConnectionState::ready, TunnelConnectionState::stopped}));
}

// Beside a stream, a packet that one datagram cannot hold now goes on the stream, and what
// both bring in comes out one batch at a time. Once the search of the path has ended, larger
// packets than one datagram holds have a limit (never below IPv6's least MTU); before, none.
// The tunnel's MTU is what the search can confirm on the link, whatever the path carries now.
TEST(DatagramTunnelPacketPath, PacketsTooLargeForADatagramTakeTheStreamAndReceivesTakeBoth) {
    auto fake = std::make_shared<FakeDatagramConnection>();
    fake->maxDatagram = 1163;
    auto datagrams = UDPTunnelConnection::create("tunnel-8", fake);
    EXPECT_EQ(datagrams->maxSupportedMTU(), 1452);
    auto stream = std::make_shared<test::FakeStream>();
    // Makes a read on a drained stream wait; the second receive below relies on that.
    stream->idleWhenEmpty = true;
    auto path = DatagramTunnelPacketPath::create(datagrams, stream);
    fake->settled = false;
    // While the search is unsettled there is no limit. Once settled, the limit is the larger of
    // 1280 and the datagram size: 1163 gives 1280, and 1400 gives 1400.
    EXPECT_EQ(path->packetSizeLimit(), std::nullopt);
    fake->settled = true;
    EXPECT_EQ(path->packetSizeLimit(), 1280u);
    fake->maxDatagram = 1400;
    EXPECT_EQ(path->packetSizeLimit(), 1400u);
    fake->maxDatagram = 1163;

    // Builds packets of the given total sizes, header included. A size must be at least 40, as the
    // unsigned subtraction would wrap below that.
    const auto packets = [](std::vector<std::size_t> sizes) {
        std::vector<TunnelPacket> out;
        for (auto size : sizes) out.emplace_back(ipv6Packet(std::uint16_t(size - 40), size - 40));
        return out;
    };
    std::vector<std::optional<Error>> sends;
    // With room for 1163 bytes, the packets of 1000 and exactly 1163 go as datagrams, and only the
    // 1280 takes the stream.
    path->send(packets({1000, 1280, 1163}), [&](std::optional<Error> e) { sends.push_back(e); });
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0].size(), 1000u);
    EXPECT_EQ(fake->sent[1].size(), 1163u);
    EXPECT_EQ(stream->written.size(), 1280u);
    EXPECT_TRUE(sends.empty()) << "one completion, once both went";
    fake->sendCompletion(0);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0]);
    // Nothing here fits a datagram, so the send completes without a datagram completion. The
    // stream now holds 1280 + 1300 = 2580 bytes.
    path->send(packets({1300}), [&](std::optional<Error> e) { sends.push_back(e); });
    EXPECT_EQ(stream->written.size(), 2580u);
    ASSERT_EQ(sends.size(), 2u);
    fake->sent.clear();
    path->send(packets({48}), [&](std::optional<Error> e) { sends.push_back(e); });
    EXPECT_EQ(fake->sent.size(), 1u);
    // A failed datagram write becomes the error of the whole send.
    fake->sendCompletion(EMSGSIZE);
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[2]->code(), EMSGSIZE);

    Completions done;
    // Two packets of 1280 and 48 bytes are waiting on the stream, and one receive returns both.
    stream->feed(ipv6Packet(1240, 1240));
    stream->feed(ipv6Packet(8, 8));
    path->receivePackets(done.handler());
    ASSERT_EQ(done.results.size(), 1u);
    ASSERT_TRUE(done.results[0].ok());
    EXPECT_EQ(done.results[0].value().size(), 2u);
    // The stream is empty now, so this receive stays open until the datagram side brings
    // something.
    path->receivePackets(done.handler());
    EXPECT_EQ(done.results.size(), 1u);
    fake->receiveHandler(ipv6Packet(8, 8, 17, 3), std::nullopt, true);
    ASSERT_EQ(done.results.size(), 2u);
    EXPECT_EQ(done.results[1].value().size(), 1u);
    // An error comes out as any batch does.
    path->receivePackets(done.handler());
    fake->receiveHandler(std::nullopt, Error(kPosixErrorDomain, ECONNRESET, "reset"), true);
    ASSERT_EQ(done.results.size(), 3u);
    EXPECT_FALSE(done.results[2].ok());
}

}  // namespace
