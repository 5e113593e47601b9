#include <gtest/gtest.h>

#include "FakeStream.hpp"
#include "TestSupport.hpp"
#include "platform/coding/Coding.hpp"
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
    void readPackets(std::function<void(ReadPacketGroup)>) override {}
    void writePackets(const std::vector<TunnelPacket>&, WriteCompletion completion) override { completion(std::nullopt); }

    IPv6Address address_;
    std::uint16_t mtu;
    std::string name_ = "fake0";
};

TunnelInterfaceType fakeType(std::shared_ptr<FakeInterface>* made = nullptr) {
    TunnelInterfaceType t;
    t.defaultMTU = [] { return std::uint16_t(16000); };
    t.maxSupportedPendingPackets = [] { return 32u; };
    t.factory = [made](QueuePtr, const IPv6Address& a, const IPv6Address&, std::optional<std::uint16_t> mtu,
                       std::optional<std::uint32_t>, const std::optional<std::string>&) -> Result<std::shared_ptr<TunnelInterface>> {
        auto i = std::make_shared<FakeInterface>(a, mtu.value_or(0));
        if (made) *made = i;
        return std::shared_ptr<TunnelInterface>(i);
    };
    return t;
}

class TunnelEndpointTest : public testing::Test {
protected:
    // Runs a client handshake against a stream holding this response; the completion's error.
    std::optional<Error> clientWith(const TunnelMessage& response, std::optional<std::uint16_t> mtu = std::nullopt) {
        stream_ = std::make_shared<FakeStream>();
        stream_->feed(StreamBasedTunnelConnection::frame(response));
        endpoint_ = TunnelEndpoint::create("ep", fakeType(&made_), stream_, queue_);
        test::Promise<std::optional<Error>> done;
        queue_->async([&] { endpoint_->establishClientTunnel(mtu, [&](std::optional<Error> e) { done.set(e); }); });
        auto r = done.wait(10s);
        EXPECT_TRUE(r);
        return r ? *r : Error("timeout", 0);
    }
    static TunnelMessage response(const char* client, const char* netmask, std::uint16_t mtu, const char* server) {
        return TunnelMessage::serverHandshakeResponse{{addr(client), addr(netmask), mtu}, addr(server), 49152};
    }

    QueuePtr queue_ = SerialQueue::create("endpoint-test");
    std::shared_ptr<FakeStream> stream_;
    std::shared_ptr<TunnelEndpoint> endpoint_;
    std::shared_ptr<FakeInterface> made_;
};

TEST_F(TunnelEndpointTest, ClientSendsItsMtuAndCreatesTheInterfaceFromTheResponse) {
    EXPECT_FALSE(clientWith(response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fd00::1")));
    auto sent = fromJSON<TunnelMessage>(ByteView(stream_->written).subspan(10));
    EXPECT_EQ(sent.as<TunnelMessage::clientHandshakeRequest>()->mtu, 16000);  // the type's default
    ASSERT_TRUE(made_);
    EXPECT_EQ(made_->mtu, 1500);
    EXPECT_EQ(endpoint_->remoteAddress(), addr("fd00::1"));
    EXPECT_EQ(endpoint_->serverBCYPort(), 49152);
    EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::interfaceReady);
}

TEST_F(TunnelEndpointTest, ClientRefusesResponsesThatWouldMisrouteOrMisfit) {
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
        EXPECT_FALSE(made_);
        EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::failed);
    }
}

TEST_F(TunnelEndpointTest, MtuBoundsAreCheckedBeforeAnythingIsSent) {
    for (auto [mtu, code] : {std::pair<std::uint16_t, std::int64_t>{1279, 1029}, {16001, 1030}}) {
        auto e = clientWith(response("fd00::2", "ffff:ffff:ffff:ffff::", 1500, "fd00::1"), mtu);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), code);
        EXPECT_TRUE(stream_->written.empty());
        EXPECT_EQ(queue_->syncResult([&] { return endpoint_->state(); }), TunnelEndpoint::State::start);
    }
}

TEST_F(TunnelEndpointTest, ServerLowersItsMtuToTheRequestAndAnswersAfterThePort) {
    for (auto [request, expected] : {std::pair<std::uint16_t, std::uint16_t>{1500, 1500}, {20000, 16000}}) {
        auto stream = std::make_shared<FakeStream>();
        stream->feed(StreamBasedTunnelConnection::frame(TunnelMessage::clientHandshakeRequest{request}));
        std::shared_ptr<FakeInterface> made;
        auto endpoint = TunnelEndpoint::create("srv", fakeType(&made), stream, queue_);
        test::Promise<std::optional<Error>> received, answered;
        queue_->async([&] {
            endpoint->establishServerTunnel({addr("fd00::1"), addr("ffff:ffff:ffff:ffff::"), 16000}, addr("fd00::2"),
                                            [&](std::optional<Error> e) { received.set(e); });
        });
        ASSERT_TRUE(received.wait(10s));
        EXPECT_TRUE(stream->written.empty());  // nothing is answered before the port is known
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
        EXPECT_EQ(r->clientParameters.mtu, expected);
        EXPECT_EQ(r->serverAddress, addr("fd00::1"));
        EXPECT_EQ(r->serverBCYPort, 62078);
    }
}

}  // namespace
}  // namespace tandrel
