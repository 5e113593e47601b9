// The daemon's authenticated channel wrapper asks a real device-role connection for a tunnel
// listener over a verified, sealed channel and turns the device's reply into connection
// parameters, or refuses a reply that lacks what the transport needs.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "../controlchannel/ChannelTestSupport.hpp"
#include "MemoryPairingStore.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/TunnelListenerCreator.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "platform/deviceprops/DeviceProperties.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {
namespace {

using Connection = ControlChannelConnection;
using test::Promise;

// A socket transport that names the device's host, as a network transport does.
class HostNamingTransport final : public ControlChannelTransport {
public:
    explicit HostNamingTransport(std::shared_ptr<ControlChannelTransport> inner) : inner_(std::move(inner)) {}
    std::string id() const override { return inner_->id(); }
    bool physicallyConnected() const override { return inner_->physicallyConnected(); }
    std::optional<bool> networkAdvertActive() const override { return inner_->networkAdvertActive(); }
    void start(QueuePtr queue, ControlChannelTransportEventHandler handler) override {
        inner_->start(std::move(queue), std::move(handler));
    }
    void send(ControlChannelMessageEnvelope message, QueuePtr queue, ControlChannelSendCompletion completion) override {
        inner_->send(std::move(message), std::move(queue), std::move(completion));
    }
    void invalidate() override { inner_->invalidate(); }
    // The one method that doesn't forward. It answers with a fixed ::1, which the test later
    // expects as the host of every accepted tunnel, since the scripted replies carry ports and
    // keys but no address.
    Result<NetworkHost> getHost() override { return NetworkHost(*IPv6Address::fromText("::1")); }
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return inner_->endpoint(); }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return inner_->endpointHasBeenUpdatedSinceInitialization(); }
    bool isPeerToPeer() const override { return inner_->isPeerToPeer(); }

private:
    std::shared_ptr<ControlChannelTransport> inner_;
};

// Answers each listener request with the next scripted reply.
class ScriptedListeners final : public TunnelListenerCreator {
public:
    // Records what the host asked for, then takes the front reply, so replies must hold at least
    // one entry for each request made. The answer goes out through the given queue rather than
    // from inside this call, so the caller has returned to its queue before its completion runs
    // there.
    void startListener(bool, const Bytes& key, const std::optional<TransportProtocolType>& transport,
                       const std::optional<std::vector<PeerConnectionInfo>>&, const std::shared_ptr<Connection>&,
                       QueuePtr queue, std::function<void(Result<ListenerStartedResponse>)> onComplete) override {
        std::lock_guard<std::mutex> g(lock);
        seenKeys.push_back(key);
        seenTransports.push_back(transport);
        // A copy, because pop_front destroys the original while the queued block still needs the
        // reply.
        auto answer = replies.front();
        replies.pop_front();
        queue->async([onComplete, answer] { onComplete(answer); });
    }
    // Guards the members below. Requests arrive from the device's side while the test body reads
    // the recorded values on its own thread.
    std::mutex lock;
    std::deque<ListenerStartedResponse> replies;
    // Grows by one entry per request, in step with seenTransports, so index i belongs to case i as
    // long as the requests run one after another.
    std::vector<Bytes> seenKeys;
    std::vector<std::optional<TransportProtocolType>> seenTransports;
};

// The UDID is built from the name, so the two ends differ: "Host" gives "Host-UDID" and "Device"
// gives "Device-UDID".
std::shared_ptr<DeviceProperties> properties(const char* name) {
    return DeviceProperties::fromValues({{"UserAssignedDeviceName", Value(name)},
                                         {"ProductType", Value("Desktop1,1")},
                                         {"UniqueDeviceID", Value(std::string(name) + "-UDID")},
                                         {"SerialNumber", Value("SERIAL")}});
}

TEST(TunnelRequestTest, TheDevicesReplyBecomesConnectionParametersOrARefusal) {
    auto hostStore = std::make_shared<test::MemoryPairingStore>();
    auto deviceStore = std::make_shared<test::MemoryPairingStore>();
    // Paired before: the channel verifies.
    FXPairedPeer devicePeer(deviceStore->identity->identifier);
    // Each store must hold the other side's public key under the other side's identifier. With
    // only one of the two records saved, one end could not check its peer.
    devicePeer.publicKey = deviceStore->identity->publicKey;
    ASSERT_TRUE(hostStore->save(devicePeer));
    FXPairedPeer hostPeer(hostStore->identity->identifier);
    hostPeer.publicKey = hostStore->identity->publicKey;
    ASSERT_TRUE(deviceStore->save(hostPeer));

    // Each value has its own fill byte, so a key that ends up in the wrong field fails the
    // comparison instead of matching by accident.
    const Bytes key(32, 0xAB), psk(16, 0x5A), quicKey(32, 0x33), tlsKey(32, 0x44);
    auto listeners = std::make_shared<ScriptedListeners>();
    struct Case {
        const char* name;
        TransportProtocolType preferred;
        ListenerStartedResponse reply;
        // The key the device should be handed: quicKey when QUIC or UDP is preferred, tlsKey when
        // TCP is.
        Bytes sentKey;
        // "tcp", "quic", "quicPlusUDP", or the refusal's description.
        std::string expected;
    } cases[] = {
        {"QUIC without the device's key", TransportProtocolType::quic, ListenerStartedResponse(5000, 5001, psk, Bytes{}),
         quicKey, "Device did not reply with expected raw public key"},
        {"UDP without the device's key", TransportProtocolType::udp, ListenerStartedResponse(5000, std::nullopt, std::nullopt, Bytes{}),
         quicKey, "Device did not reply with expected raw public key"},
        {"QUIC with a UDP port alone", TransportProtocolType::quic, ListenerStartedResponse(5000, 5001, std::nullopt, key),
         quicKey, "quic"},
        {"UDP with port and key", TransportProtocolType::udp, ListenerStartedResponse(5000, 5001, psk, key), quicKey,
         "quicPlusUDP"},
        {"TCP ignores the UDP parts", TransportProtocolType::tcp, ListenerStartedResponse(5000, 5001, psk, key), tlsKey,
         "tcp"},
    };
    // Queued in the order of the cases, which is the order the loop below sends its requests in.
    // Filled before either connection starts, so no lock is taken here.
    for (const auto& c : cases) listeners->replies.push_back(c.reply);

    test::SocketPair pair;
    ::fcntl(pair.remote.get(), F_SETFL, ::fcntl(pair.remote.get(), F_GETFL) | O_NONBLOCK);
    auto hostQueue = SerialQueue::create("test.tunnelrequest.host");
    auto deviceQueue = SerialQueue::create("test.tunnelrequest.device");
    auto host = Connection::create(std::make_shared<HostNamingTransport>(test::passThroughTransport(std::move(pair.local))),
                                   hostQueue, Connection::Options(Connection::Options::Host{true}), 3, hostStore);
    // Takes over the remote descriptor, which had to be made non-blocking above while the pair
    // still owned it.
    auto device = Connection::create(test::passThroughTransport(std::move(pair.remote)), deviceQueue,
                                     Connection::Options(Connection::Options::Device(false, false, true, false, true)), 3,
                                     deviceStore);
    host->setDeviceProperties(properties("Host"));
    device->setDeviceProperties(properties("Device"));
    Promise<bool> hostSetUp;
    // Set before start, so that a setup that completes quickly is not missed.
    host->setConnectionSetupCompleteHandler([&] { hostSetUp.set(true); });
    // The listener creator is in place before the device starts, and both steps run on the
    // device's own queue.
    deviceQueue->sync([&] {
        device->setTunnelListenerCreator(listeners);
        device->start();
    });
    hostQueue->sync([&] { host->start(); });
    ASSERT_TRUE(hostSetUp.wait());
    // Setup completion alone is not taken as proof of authentication, so the state is polled until
    // it says so. Each read happens on the host's queue, where the connection's state changes.
    ASSERT_TRUE(test::waitUntil([&] {
        return hostQueue->syncResult([&] { return host->state().is<Connection::State::authenticated>(); });
    }));

    std::shared_ptr<AuthenticatedControlChannelConnection> channel;
    // A failed ASSERT inside this lambda leaves only the lambda, not the test. The check on
    // channel after the block is what stops the test in that case.
    hostQueue->sync([&] {
        ASSERT_TRUE(host->peerDeviceInfo());
        ASSERT_TRUE(host->peerWireProtocolVersion() && host->peerWireProtocolVersion()->supportsQUICUDPProtocol());
        channel = AuthenticatedControlChannelConnection::create(host, *host->peerDeviceInfo(), host->resolvedIdentity());
    });
    ASSERT_TRUE(channel);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Both keys are set in every case, so the key the device sees shows which one the
        // preferred transport selected.
        StartTunnelOptions options;
        options.tcpOptions.presharedKey = tlsKey;
        options.quicOptions.quicRawPublicKey = quicKey;
        options.preferredTransportProtocol = c.preferred;
        Promise<Result<StartTunnelResponse>> answered;
        // The sync call ends when startTunnel returns, not when the reply is in. The wait happens
        // outside the queue, leaving it free to process the device's answer.
        hostQueue->sync([&] { channel->startTunnel(options, [&](Result<StartTunnelResponse> r) { answered.set(std::move(r)); }); });
        auto result = answered.wait();
        // Checks only that an answer arrived in time. Whether that answer is a tunnel or a refusal
        // is decided by the second dereference below.
        ASSERT_TRUE(result);
        {
            std::lock_guard<std::mutex> g(listeners->lock);
            // Holds for the refused cases too: the request did reach the device, and the refusal
            // came from looking at its reply.
            ASSERT_EQ(listeners->seenKeys.size(), i + 1);
            EXPECT_EQ(listeners->seenKeys[i], c.sentKey);
            EXPECT_EQ(listeners->seenTransports[i], c.preferred);
        }
        // A case that expected a tunnel but was refused fails on the description, which would have
        // to contain its expected word, such as "quicPlusUDP".
        if (!*result) {
            EXPECT_EQ(result->error().domain(), kTandrelErrorDomain);
            EXPECT_EQ(result->error().code(), static_cast<std::int64_t>(GenericErrorKind::dataCorrupted));
            EXPECT_NE(result->error().description().find(c.expected), std::string::npos) << result->error().description();
            continue;
        }
        const auto& response = result->value();
        // 5000 is the first port of the reply. The second, 5001, may appear only as udpPort in the
        // combined form.
        EXPECT_EQ(response.port, 5000);
        EXPECT_EQ(response.host, NetworkHost(*IPv6Address::fromText("::1")));
        if (c.expected == "tcp") {
            EXPECT_TRUE(std::holds_alternative<StartTunnelResponse::tcp>(response.protocolOptions));
        } else if (c.expected == "quic") {
            // This reply had UDP port 5001 but no pre-shared key, and the result is plain QUIC.
            auto* quic = std::get_if<StartTunnelResponse::quic>(&response.protocolOptions);
            ASSERT_TRUE(quic);
            EXPECT_EQ(quic->deviceRawPublicKey, key);
        } else {
            // A refusal case that was wrongly accepted also lands here. It fails on the type or,
            // if the type matches, on the key, because its reply carried an empty one.
            auto* both = std::get_if<StartTunnelResponse::quicPlusUDP>(&response.protocolOptions);
            ASSERT_TRUE(both) << "expected " << c.expected;
            EXPECT_EQ(both->deviceRawPublicKey, key);
            EXPECT_EQ(both->udpPort, 5001);
            EXPECT_EQ(both->dtlsPSK, psk);
        }
    }
    // Each connection is ended on its own queue, before the locals that its handlers refer to go
    // out of scope.
    hostQueue->sync([&] { host->invalidate(Connection::InvalidationReason::serviceShutdown{}); });
    deviceQueue->sync([&] { device->invalidate(Connection::InvalidationReason::serviceShutdown{}); });
}

}  // namespace
}  // namespace tandrel
