/*
 * Drives ControlChannelConnection through start, handshake, message filtering, sealing, unpairing
 * and invalidation, and checks its state, what it sends and which handlers run. One test joins a
 * host and a device over a real socket pair; the rest use Harness, where the test plays the peer:
 * receive injects an envelope, settle lets the queue drain, and the transport's sent() shows the
 * reply. State is read and messages are sent on the connection's serial queue, by way of onQueue.
 * Tests that turn autoStart off keep the automatic handshake away, so that sequence numbers start
 * with their own messages.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ChannelTestSupport.hpp"
#include "clientapi/DeviceKeyValueStore.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/MessageCases.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/log/Logger.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

using Connection = ControlChannelConnection;
using State = ControlChannelConnectionState;
using Options = ControlChannelConnectionOptions;
using PeerType = ControlChannelConnectionPeerType;
using Message = ControlChannelMessage;
using Event = ControlChannelEvent;
using Request = ControlChannelRequest;
using Response = ControlChannelResponse;
using Envelope = ControlChannelMessageEnvelope;
using Version = ControlChannelConnectionWireProtocolVersion;

// expectChannelError compares with this domain, which tells the channel's own errors from ones the
// tests make up, such as "posix" or "other".
const char* kChannelErrorDomain = "com.quorvel.Feldric.ControlChannelConnectionError";

// Built from the inside out: the case value goes into an Event, and the Event into the matching
// case of a Message. request and response do the same for their types.
Message event(Event::Value e) { return makeCase<Message>(Message::event{Event(std::move(e))}); }
Message request(Request::Value r) { return makeCase<Message>(Message::request{Request(std::move(r))}); }
// id is the sequence number of the envelope that carried the request, not that of the envelope the
// response travels in.
Message response(std::uint64_t id, Response::Value r) {
    return makeCase<Message>(Message::response{id, Response(std::move(r))});
}
Envelope plain(PeerType from, std::uint64_t seq, Message m) {
    return {from, seq, makeCase<Envelope::Message>(Envelope::Message::plain{std::move(m)})};
}
// Pass the peer's stream, not the connection's own: it has the same secret but the opposite last
// argument, and that is what lets the connection open the result.
Envelope sealed(PeerType from, std::uint64_t seq, FXPairingStream& stream, const Message& m) {
    auto bytes = stream.encryptData(toJSON(m));
    EXPECT_TRUE(bytes);
    return {from, seq, makeCase<Envelope::Message>(Envelope::Message::streamEncrypted{bytes.value()})};
}

std::shared_ptr<DeviceProperties> fixtureDevice() {
    // Built from the path of this source file, so the data folder has to stay two levels above the
    // folder that holds it.
    auto path = std::filesystem::path(__FILE__).parent_path() / "../../data/simulated-device.json";
    auto p = DeviceProperties::fromJSONFile(path.string());
    EXPECT_TRUE(p);
    return p.value();
}

// Pinless pairing and tunnel connections are fixed on and the promptless upgrade off, so that
// tests vary only pair-setup and the sharing of sensitive info. CapabilitiesFromTheHandshake
// relies on the promptless upgrade being false.
Options::Device deviceOptions(bool allowsPairSetup = true, bool shareSensitive = true) {
    return Options::Device(allowsPairSetup, true, true, false, shareSensitive);
}

// minimum is the lowest version the device claims to accept. Without a model the whole description
// is left out, which plays a device that tells nothing about itself.
HandshakeResponse handshakeAnswer(std::int64_t version, std::int64_t minimum, bool allowsPairSetup,
                                  std::optional<std::string> model) {
    std::optional<PeerDeviceInfo> info;
    if (model) info = PeerDeviceInfo("Device", *model, "UDID-1");
    return {Version::make(version), Version::make(minimum), deviceOptions(allowsPairSetup), info};
}

// One connection on a recording transport, driven from the test thread through its queue.
struct Harness {
    QueuePtr queue = SerialQueue::create("test.connection");
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<Connection> connection;
    std::vector<std::string> calls;  // handlers, in the order they ran (touched on the queue)

    explicit Harness(Options options) {
        // The 3 is the reconnection limit that FreshConnectionAndStart reads back.
        connection = Connection::create(transport, queue, std::move(options), 3, nullptr);
        connection->setDeviceProperties(fixtureDevice());
        // Both handlers capture this, so a Harness must stay where it was built and must not be
        // copied or moved.
        connection->setInvalidationHandler([this] { calls.push_back("invalidated"); });
        connection->setConnectionSetupCompleteHandler([this] { calls.push_back("setup complete"); });
    }
    template <class F>
    auto onQueue(F&& f) {
        // The test thread waits here for the result, which is why the lambdas may capture the
        // test's locals by reference.
        return queue->syncResult(std::forward<F>(f));
    }
    void startAndSettle() {
        onQueue([&] { connection->start(); });
        settle();
    }
    // Lets posted work run.
    void settle() {
        // One pass waits only for work that was queued before it, and that work may post more,
        // such as a send whose completion the transport posts. Three passes cover a chain of
        // three: the first waits for step A, the second for B that A posted, the third for C that
        // B posted. A longer chain would need more passes.
        for (int i = 0; i < 3; ++i) queue->sync([] {});
    }
    // Needs a started connection. When it returns, the message has been handled and a direct reply
    // is already in the transport's sent list.
    void receive(Envelope e) {
        transport->inject(ControlChannelTransportEvent::message{std::move(e)});
        settle();
    }
    State state() {
        return onQueue([&] { return connection->state(); });
    }
    // Flattens the reason into one comparable error: nothing while the connection lives, the
    // wrapped error for internalError, and otherwise an Error made here that carries the reason's
    // description, for example "serviceShutdown". The made-up domain differs from the channel's,
    // so expectChannelError does not accept it.
    std::optional<Error> invalidationError() {
        return onQueue([&]() -> std::optional<Error> {
            auto& r = connection->invalidationReason();
            if (!r) return std::nullopt;
            if (auto e = r->as<ControlChannelConnectionInvalidationReason::internalError>()) return e->_0;
            return Error("reason", 0, r->description());
        });
    }
};

void expectChannelError(const std::optional<Error>& e, int code, const std::string& message) {
    // Leaves only this helper when there is no error, which keeps the dereferences below valid;
    // the calling test goes on.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain(), kChannelErrorDomain);
    EXPECT_EQ(e->code(), code);
    EXPECT_EQ(e->description(), message);
}

}  // namespace

// --- over a real socket ----------------------------------------------------------------------

TEST(Connection, HostAndDeviceSettleUnauthenticatedOverASecureSocket) {
    // Created before the connections, because the checks near the end look for lines logged during
    // the handshake.
    LogCapture capture;
    SocketPair pair;
    auto hostQueue = SerialQueue::create("test.host");
    auto deviceQueue = SerialQueue::create("test.device");
    // Host{false} turns pair-verify off, so both sides should end as unauthenticated instead of
    // going on to verification.
    auto host = Connection::create(passThroughTransport(std::move(pair.local)), hostQueue, Options(Options::Host{false}),
                                   Connection::defaultMaxReconnectionAttempts(), nullptr);
    ::fcntl(pair.remote.get(), F_SETFL, ::fcntl(pair.remote.get(), F_GETFL) | O_NONBLOCK);
    auto device = Connection::create(passThroughTransport(std::move(pair.remote)), deviceQueue,
                                     Options(deviceOptions()), 3, nullptr);
    // The device builds its handshake description from these properties; the name and identifier
    // that the host is checked for below come from here.
    device->setDeviceProperties(fixtureDevice());

    // The handlers run on two different queues, so the test thread waits on promises, and the
    // update count is atomic.
    Promise<bool> hostDone, deviceDone;
    std::atomic<int> infoUpdates{0};
    host->setConnectionSetupCompleteHandler([&] { hostDone.set(true); });
    host->setPeerDeviceInfoUpdateHandler([&](const PeerDeviceInfo&) { infoUpdates++; });
    device->setConnectionSetupCompleteHandler([&] { deviceDone.set(true); });
    deviceQueue->sync([&] { device->start(); });
    hostQueue->sync([&] { host->start(); });
    ASSERT_TRUE(hostDone.wait());
    ASSERT_TRUE(deviceDone.wait());

    hostQueue->sync([&] {
        EXPECT_TRUE(host->state().is<State::unauthenticated>());
        EXPECT_TRUE(host->connectionSetupDidComplete());
        ASSERT_TRUE(host->peerDeviceInfo());
        EXPECT_EQ(host->peerDeviceInfo()->name, "Simulated Wrist");
        EXPECT_EQ(host->peerDeviceInfo()->udid, "00008301-000A1C2E3F40802E");
        EXPECT_EQ(host->peerDeviceSupportsPairSetup(), true);
        EXPECT_EQ(host->peerWireProtocolVersion()->rawValue(), Version::current()->rawValue());
    });
    deviceQueue->sync([&] {
        EXPECT_TRUE(device->state().is<State::unauthenticated>());
        EXPECT_EQ(device->peerWireProtocolVersion()->rawValue(), Version::current()->rawValue());
    });
    // The description travels once, in the handshake answer, so the update handler must run once
    // and not again when setup completes.
    EXPECT_EQ(infoUpdates.load(), 1);
    EXPECT_TRUE(capture.contains(host->id() + ": Sending message (id=Host-0) to peer: "));
    EXPECT_TRUE(capture.contains(device->id() + ": Received request (id=Host-0 from peer: "));

    // Dropping both without invalidating leaves nothing alive.
    std::weak_ptr<Connection> weakHost = host, weakDevice = device;
    std::weak_ptr<ControlChannelTransport> weakTransport = host->transport();
    // Gives up the test's own references. A cycle, such as a transport handler that holds its
    // connection, would keep the weak pointers alive. waitUntil allows for queued work that still
    // holds a reference for a moment.
    host.reset();
    device.reset();
    EXPECT_TRUE(waitUntil([&] { return weakHost.expired() && weakDevice.expired() && weakTransport.expired(); }));
}

// --- start and state changes -----------------------------------------------------------------

TEST(Connection, FreshConnectionAndStart) {
    Harness h(Options(Options::Host{false}));
    // Without the started event the connection stays in transportStarting, so that state can be
    // observed after the first start.
    h.transport->autoStart = false;
    h.onQueue([&] {
        auto& c = *h.connection;
        EXPECT_TRUE(c.state().is<State::notStarted>());
        EXPECT_FALSE(c.connectionSetupDidComplete());
        EXPECT_TRUE(c.requireUserConsentForPairing());
        EXPECT_FALSE(c.peerDeviceOptions());
        EXPECT_FALSE(c.pairingSession());
        EXPECT_FALSE(c.encryptionStream());
        EXPECT_EQ(c.messageSequenceNumber(), 0u);
        EXPECT_FALSE(c.invalidationReason());
        EXPECT_EQ(c.maxReconnectionAttempts(), 3);
        EXPECT_FALSE(c.peerDeviceSupportsPairSetup());
        EXPECT_EQ(c.peerDeviceSupportsTunnelConnections(), false);
        EXPECT_FALSE(c.peerDeviceSupportsRemoteUnlock());
        // rfind with position 0 can match only at the very beginning, which makes this a prefix
        // check; the id that follows differs from run to run.
        EXPECT_EQ(c.debugDescription().rfind("<ControlChannelConnection> { id=0x", 0), 0u);
        EXPECT_NE(c.debugDescription().find(", transport=RecordingTransport }"), std::string::npos);
    });
    h.onQueue([&] { h.connection->start(); });
    EXPECT_TRUE(h.state().is<State::transportStarting>());
    EXPECT_EQ(h.transport->starts, 1);
    // A second start is refused by the transition table.
    h.onQueue([&] { h.connection->start(); });
    EXPECT_TRUE(h.state().is<State::invalidated>());
    expectChannelError(h.invalidationError(), 1, "Internal logic error: Invalid state transition to transportStarting");
    // The refused start still reached the transport, hence 2, while the invalidation it caused was
    // passed on once.
    EXPECT_EQ(h.transport->starts, 2);
    EXPECT_EQ(h.transport->invalidations, 1);
}

TEST(Connection, CapabilitiesFromTheHandshake) {
    // The versions sit on both sides of each threshold: remote unlock is there at 13 but not at
    // 12, and downgrading at 16 but not at 15.
    struct Case {
        std::int64_t version;
        bool remoteUnlock;
        bool downgrade;
    } cases[] = {{12, false, false}, {13, true, false}, {15, true, false}, {16, true, true}};
    for (auto c : cases) {
        Harness h(Options(Options::Host{false}));
        h.onQueue([&] {
            // Set directly, without a handshake, so that nothing but the version can decide the
            // results.
            h.connection->setPeerWireProtocolVersion(Version::make(c.version));
            EXPECT_EQ(h.connection->peerDeviceSupportsRemoteUnlock(), c.remoteUnlock) << c.version;
            EXPECT_EQ(h.connection->peerDeviceSupportsDowngradingAuthenticatedChannels(), c.downgrade) << c.version;
        });
    }
    Harness h(Options(Options::Host{false}));
    // Before the handshake a physical transport is enough for tunnel connections to count as
    // supported. Once the device's options are known they decide: the answer below says false, and
    // the result turns false although the transport is still physical.
    h.transport->physical = true;
    h.onQueue([&] { EXPECT_TRUE(h.connection->peerDeviceSupportsTunnelConnections()); });
    h.startAndSettle();
    auto answer = handshakeAnswer(19, 8, true, "Wristel6,2");
    answer.deviceOptions.allowsIncomingTunnelConnections = false;
    // The first 0 numbers the device's own message; the second names the host's request Host-0.
    // The two sides count separately.
    h.receive(plain(PeerType::device, 0, response(0, Response::handshake{answer})));
    h.onQueue([&] {
        EXPECT_FALSE(h.connection->peerDeviceSupportsTunnelConnections());
        EXPECT_EQ(h.connection->peerDeviceSupportsPairSetup(), true);
        EXPECT_EQ(h.connection->peerDeviceSupportsPromptlessAutomationPairingUpgrade(), false);
    });
}

// --- handshake -------------------------------------------------------------------------------

TEST(Connection, HostJudgesTheHandshakeAnswer) {
    struct Case {
        const char* name;
        std::optional<Response::Value> answer;  // none: a peerInfo answer with a description
        // Empty leaves the minimum that depends on the device model in force; a number replaces
        // it.
        std::optional<std::int64_t> ownerMinimum;
        bool attemptPairVerify;
        const char* outcome;  // "unauthenticated", or the invalidation error's description
    };
    using R = Response;
    // The host speaks version 19 and two limits apply. The device's minimum may not be above 19,
    // so 19 passes and 20 fails. The device's version must reach the host's minimum, which is 19
    // for Model1,1, so 18 fails, while Wristel6,2 passes even with 8. An owner minimum overrides
    // the model: version 10 passes against 9 on Model1,1 and fails against 11 on Wristel6,2. With
    // versions in order, a missing description or missing pair-setup still ends the connection.
    const Case cases[] = {
        {"device minimum equals host version", R::handshake{handshakeAnswer(19, 19, true, "Model1,1")}, {}, false,
         "unauthenticated"},
        {"device at the host minimum", R::handshake{handshakeAnswer(19, 8, true, "Model1,1")}, {}, false,
         "unauthenticated"},
        {"device minimum above host", R::handshake{handshakeAnswer(20, 20, true, "Model1,1")}, {}, false,
         "Unsupported wire protocol version: The device does not support the wire protocol version implemented by "
         "this host (host version is 19, device supports >=20)"},
        {"device below host minimum", R::handshake{handshakeAnswer(18, 8, true, "Model1,1")}, {}, false,
         "Unsupported wire protocol version: This host does not support the wire protocol version implemented by the "
         "device (device version is 18, host requires >=19)"},
        {"wrist-worn model, lower minimum", R::handshake{handshakeAnswer(8, 8, true, "Wristel6,2")}, {}, false,
         "unauthenticated"},
        {"owner minimum replaces the model rule", R::handshake{handshakeAnswer(10, 8, true, "Model1,1")}, 9, false,
         "unauthenticated"},
        {"owner minimum above the device", R::handshake{handshakeAnswer(10, 8, true, "Wristel6,2")}, 11, false,
         "Unsupported wire protocol version: This host does not support the wire protocol version implemented by the "
         "device (device version is 10, host requires >=11)"},
        {"no description, no pair-verify", R::handshake{handshakeAnswer(19, 8, true, std::nullopt)}, {}, false,
         "pairVerifyFailedUnexpectedly"},
        {"no pair-setup, no pair-verify", R::handshake{handshakeAnswer(19, 8, false, "Model1,1")}, {}, false,
         "pairVerifyFailedUnexpectedly"},
        {"error answer", R::error{ControlChannelConnectionError(ControlChannelConnectionError::Code::unknownError,
                                                                   ControlChannelConnectionError::Message::string("Boom"))}, {},
         false, "Boom"},
        {"extended error answer", R::errorExtended{TandrelErrorCodingWrapper(Error("other", 7, "Other boom"))}, {},
         false, "Other boom"},
        {"answer of another kind", R::success{}, {}, false, "Invalid message from peer: Invalid response to handshake request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        // A new connection for each row, because invalidation is final; it also restarts the
        // numbering at 0 and empties calls.
        Harness h(Options(Options::Host{c.attemptPairVerify}));
        // Has to be set before the answer comes in, since that is when the versions are compared.
        if (c.ownerMinimum)
            h.onQueue([&] { h.connection->setHostMinumumSupportedWireProtocolVersion(Version::make(*c.ownerMinimum)); });
        h.startAndSettle();
        auto sent = h.transport->sent();
        // Starting makes the host send one message, the handshake request, and it goes out plain
        // because there is no stream yet.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].identifierDescription(), "Host-0");
        auto m = sent[0].message.as<Envelope::Message::plain>();
        ASSERT_TRUE(m);
        auto req = m->_0.as<Message::request>();
        ASSERT_TRUE(req && req->_0.as<Request::handshake>());
        EXPECT_EQ(req->_0.as<Request::handshake>()->_0.wireProtocolVersion->rawValue(), 19);

        h.receive(plain(PeerType::device, 0, response(0, *c.answer)));
        // Made a std::string because comparing the const char* with a literal would compare
        // addresses, not text.
        std::string outcome = c.outcome;
        if (outcome == "unauthenticated") {
            EXPECT_TRUE(h.state().is<State::unauthenticated>()) << h.state().description();
            // Comparing the whole list also shows that the invalidation handler did not run and
            // that setup completed only once.
            EXPECT_EQ(h.calls, std::vector<std::string>{"setup complete"});
        } else {
            EXPECT_TRUE(h.state().is<State::invalidated>());
            auto e = h.invalidationError();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->description(), outcome);
            EXPECT_EQ(h.calls, std::vector<std::string>{"invalidated"});
        }
        // get_if gives null for the error and success rows, which carry nothing to record, so they
        // skip this block.
        if (auto hs = std::get_if<Response::handshake>(&*c.answer)) {
            // Recorded before any check, also on a mismatch.
            h.onQueue([&] {
                EXPECT_EQ(h.connection->peerWireProtocolVersion()->rawValue(), hs->_0.wireProtocolVersion->rawValue());
                EXPECT_EQ(h.connection->peerDeviceOptions(), hs->_0.deviceOptions);
                EXPECT_EQ(h.connection->peerDeviceInfo().has_value(), hs->_0.peerDeviceInfo.has_value());
            });
        }
    }
}

TEST(Connection, DeviceAnswersTheHandshake) {
    // The host's wish to verify picks the next state, and the device's pair-setup option decides
    // whether the description is included. The last row has no identifier: the answer becomes an
    // error, yet the device still moves on to unauthenticated.
    struct Case {
        const char* name;
        Options::Device options;
        bool attemptPairVerify;
        bool hasUdid;
        const char* state;
        const char* answer;  // "description", "no description", "error"
    } cases[] = {
        {"allows pair-setup", deviceOptions(true), false, true, "unauthenticated", "description"},
        {"host will verify", deviceOptions(true), true, true, "deviceAwaitingPairVerify", "description"},
        {"no pair-setup tells nothing", deviceOptions(false), false, true, "unauthenticated", "no description"},
        {"no unique identifier", deviceOptions(true, false), false, false, "unauthenticated", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Options(c.options));
        // These values replace the fixture and lack UniqueDeviceID. The row also turns sharing
        // off, which shows that the identifier is required even when it would not be passed on.
        if (!c.hasUdid) {
            auto values = std::map<std::string, Value>{{"UserAssignedDeviceName", "D"}, {"ProductType", "P"}};
            h.onQueue([&] { h.connection->setDeviceProperties(DeviceProperties::fromValues(values)); });
        }
        h.startAndSettle();
        // A device waits for the host to open the handshake and sends nothing by itself.
        EXPECT_TRUE(h.transport->sent().empty());
        h.receive(plain(PeerType::host, 0,
                        request(Request::handshake{HandshakeRequest{Version::make(11), Options::Host{c.attemptPairVerify}}})));
        EXPECT_EQ(h.state().description(), c.state);
        // 11 differs from the device's own 19, so this cannot pass by recording the wrong side's
        // version.
        h.onQueue([&] { EXPECT_EQ(h.connection->peerWireProtocolVersion()->rawValue(), 11); });
        auto sent = h.transport->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].identifierDescription(), "Device-0");
        auto r = sent[0].message.as<Envelope::Message::plain>()->_0.as<Message::response>();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->forRequestIdentifier, 0u);
        std::string answer = c.answer;
        if (answer == "error") {
            // Version 11 predates extended errors: the channel's own error.
            auto e = r->_1.as<Response::error>();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->_0.description(),
                      "Internal logic error: Failed to fetch required info to build PeerDeviceInfo object");
            // The checks below read a handshake answer, which this row does not have.
            continue;
        }
        auto hs = r->_1.as<Response::handshake>();
        ASSERT_TRUE(hs);
        EXPECT_EQ(hs->_0.wireProtocolVersion->rawValue(), 19);
        EXPECT_EQ(hs->_0.minimumSupportedWireProtocolVersion->rawValue(), 8);
        EXPECT_EQ(hs->_0.deviceOptions, c.options);
        EXPECT_EQ(hs->_0.peerDeviceInfo.has_value(), answer == "description");
    }
}

// The first handshake leaves the device unauthenticated, or in deviceAwaitingPairVerify when the
// host wants to verify. Neither state may go back to a handshake, so the repeat ends the
// connection with code 1. It carries the next sequence number, 1, so only its kind is out of
// place.
TEST(Connection, SecondHandshakeOnADeviceIsAStateError) {
    for (bool verify : {false, true}) {
        Harness h{Options(deviceOptions())};
        h.startAndSettle();
        auto hs = request(Request::handshake{HandshakeRequest{Version::make(19), Options::Host{verify}}});
        h.receive(plain(PeerType::host, 0, hs));
        h.receive(plain(PeerType::host, 1, hs));
        EXPECT_TRUE(h.state().is<State::invalidated>());
        auto e = h.invalidationError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 1);
    }
}

// --- the allow-list and sealing --------------------------------------------------------------

TEST(Connection, InboundAllowListViolations) {
    Bytes secret(32, 7);
    // What passes depends on whether a stream exists. Without one, plain messages pass only if
    // their kind is on the list, and a sealed one fails with code 1 because nothing can open it.
    // With one, even a plain ping is refused with code 3, though its kind may go out plain before
    // that.
    struct Case {
        const char* name;
        bool withStream;
        bool sealedMessage;
        Message message;
        int code;  // -1: accepted
        const char* text;
    };
    const Case cases[] = {
        {"plain success before auth", false, false, response(0, Response::success{}), -1, ""},
        {"plain remoteUnlock answer", false, false, response(0, Response::remoteUnlock{}), 3,
         "Received unencrypted message from peer after auth complete or of type not allowed pre-auth"},
        {"plain unpair", false, false, event(Event::unpair{}), 3,
         "Received unencrypted message from peer after auth complete or of type not allowed pre-auth"},
        {"plain createListener request", false, false,
         request(Request::createListener{Bytes{1}, std::nullopt, std::nullopt}), 3,
         "Received unencrypted message from peer after auth complete or of type not allowed pre-auth"},
        {"plain ping after the stream exists", true, false, event(Event::ping{}), 3,
         "Received unencrypted message from peer after auth complete or of type not allowed pre-auth"},
        {"sealed before the stream exists", false, true, event(Event::ping{}), 1,
         "Tried to decrypt message without encryption stream"},
        {"sealed ping", true, true, event(Event::ping{}), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        Harness h(Options(Options::Host{false}));
        // With no started event the host sends no handshake of its own, so the request made below
        // gets number 0, the one the rows' answers refer to.
        h.transport->autoStart = false;
        h.startAndSettle();
        // Two ends of one channel: the last argument is true for the host's end and false for the
        // device's, and with equal secrets each opens what the other sealed.
        FXPairingStream hostStream("main", secret, true), deviceStream("main", secret, false);
        // hostStream is a local, so the shared_ptr gets a deleter that does nothing; the default
        // one would delete an object that new never made.
        if (c.withStream)
            h.onQueue([&] { h.connection->setEncryptionStream(std::shared_ptr<FXPairingStream>(&hostStream, [](auto*) {})); });
        // A pending request 0 so an accepted answer has somewhere to go.
        std::vector<std::string> answers;
        h.onQueue([&] {
            h.connection->sendRequest(makeCase<Request>(Request::handshake{HandshakeRequest{Version::current(), {}}}),
                                      [&](const Response& r) { answers.emplace_back(r.caseName()); });
        });
        h.receive(c.sealedMessage ? sealed(PeerType::device, 0, deviceStream, c.message)
                                  : plain(PeerType::device, 0, c.message));
        if (c.code < 0) {
            EXPECT_FALSE(h.state().is<State::invalidated>());
            continue;
        }
        EXPECT_TRUE(h.state().is<State::invalidated>());
        expectChannelError(h.invalidationError(), c.code, c.text);
        // The single entry is the error that invalidation gives to pending requests. A refused
        // answer must not reach the handler, or "remoteUnlock" would show up here.
        EXPECT_EQ(answers, std::vector<std::string>{"error"});
        if (c.code == 3) {
            EXPECT_TRUE(capture.contains(
                "test-0: Rejecting unencrypted message from peer since we have completed auth or do not accept this "
                "message type pre-auth: "));
        }
        // Takes the pointer away from the connection before hostStream goes out of scope.
        h.onQueue([&] { h.connection->setEncryptionStream(nullptr); });
    }
}

TEST(Connection, OutboundAllowListAndSealing) {
    // Before a stream: allowed kinds go out plain, others end the connection.
    struct Case {
        Message message;
        bool allowed;
    };
    // Pairs of the same message type with different verdicts show that the decision is made on the
    // inner case, not on event, response or request as a whole.
    const Case cases[] = {
        {event(Event::ping{}), true},
        {event(Event::pairVerifyFailed{}), true},
        {event(Event::awaitingUserConsent{}), true},
        {event(Event::unpair{}), false},
        {response(3, Response::success{}), true},
        {response(3, Response::remoteUnlock{}), false},
        {request(Request::cancelPairSetup{}), true},
        {request(Request::peerInfo{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(messageDescription(c.message));
        // The rule is also checked by itself, so a failure tells whether the list or the
        // connection's use of it is at fault.
        EXPECT_EQ(isAllowedBeforeAuthentication(c.message), c.allowed);
        Harness h(Options(Options::Host{false}));
        h.transport->autoStart = false;
        h.startAndSettle();
        h.onQueue([&] { h.connection->sendMessage(c.message); });
        h.settle();
        if (c.allowed) {
            ASSERT_EQ(h.transport->sent().size(), 1u);
            EXPECT_TRUE(h.transport->sent()[0].message.as<Envelope::Message::plain>());
        } else {
            EXPECT_TRUE(h.transport->sent().empty());
            expectChannelError(h.invalidationError(), 1,
                               "Cannot send message not allowed pre-auth without having set up encryption stream");
            // A refused message must not use up a sequence number, or the peer would see a gap.
            h.onQueue([&] { EXPECT_EQ(h.connection->messageSequenceNumber(), 0u); });
        }
    }

    // A request that may not go out plain: its own handler hears of the invalidation.
    {
        Harness h(Options(Options::Host{false}));
        h.transport->autoStart = false;
        h.startAndSettle();
        std::optional<Response> answer;
        h.onQueue([&] {
            h.connection->sendRequest(makeCase<Request>(Request::createListener{Bytes{1, 2}, std::nullopt, std::nullopt}),
                                      [&](const Response& r) { answer = r; });
        });
        // No settle is needed: the refusal invalidates the connection inside the call, and that
        // answers the request before onQueue returns. A request made after invalidation is
        // different and gets its answer later.
        EXPECT_TRUE(h.transport->sent().empty());
        ASSERT_TRUE(answer);
        auto e = answer->as<Response::error>();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->_0.description(), "Connection was invalidated");
        EXPECT_EQ(e->_0.code(), 1);
    }

    // With a stream every message is sealed, the allowed kinds included, and opens on the peer.
    Bytes secret(32, 9);
    auto hostStream = std::make_shared<FXPairingStream>("main", secret, true);
    FXPairingStream deviceStream("main", secret, false);
    Harness h(Options(Options::Host{false}));
    h.transport->autoStart = false;
    h.startAndSettle();
    h.onQueue([&] { h.connection->setEncryptionStream(hostStream); });
    std::vector<Message> messages = {
        request(Request::handshake{HandshakeRequest{Version::current(), Options::Host{true}}}),
        event(Event::pairingData{PairingData(PairingData::Kind::verifyManualPairing, Bytes{1, 2, 3}, true)}),
        event(Event::unpair{}),
        request(Request::peerInfo{}),
    };
    for (auto& m : messages) h.onQueue([&] { h.connection->sendMessage(m); });
    // Makes the connection send a ping of its own, which accounts for the one extra message: four
    // from the list and this one give five, numbered 0 to 4.
    h.transport->inject(ControlChannelTransportEvent::peerAppearsUnreachable{});
    h.settle();
    auto sent = h.transport->sent();
    ASSERT_EQ(sent.size(), messages.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto s = sent[i].message.as<Envelope::Message::streamEncrypted>();
        ASSERT_TRUE(s) << i;
        EXPECT_EQ(sent[i].sequenceNumber, i);
        auto opened = deviceStream.decryptData(s->_0);
        ASSERT_TRUE(opened) << i;
        auto m = fromJSON<Message>(opened.value());
        // Index 4 lies past the list and belongs to the connection's own ping.
        std::string expected = i < messages.size() ? messageDescription(messages[i]) : "event(ping)";
        EXPECT_EQ(messageDescription(m), expected);
    }
    EXPECT_FALSE(h.state().is<State::invalidated>());
}

TEST(Connection, EventsFromAnotherQueueMoveOntoTheConnectionsQueue) {
    Harness h(Options(Options::Host{false}));
    h.transport->autoStart = false;
    h.startAndSettle();
    auto other = SerialQueue::create("test.linkmanager");
    auto hostStream = std::make_shared<FXPairingStream>("main", Bytes(32, 1), true);
    h.onQueue([&] { h.connection->setEncryptionStream(hostStream); });
    // Reachability reports from a foreign queue interleaved with sends from the connection's own
    // queue: every seal runs on the connection's queue, so the peer opens every message in order.
    for (int i = 0; i < 50; ++i) {
        // injectHere runs the handler on this foreign queue, so the connection itself has to move
        // to its own queue before it seals. inject would hide a mistake here, because it already
        // posts to the right queue.
        other->async([&] { h.transport->injectHere(ControlChannelTransportEvent::peerAppearsUnreachable{}); });
        h.queue->async([&] { h.connection->sendMessage(event(Event::ping{})); });
    }
    // Waits for the foreign queue first. Only when all 50 reports have been handed over can settle
    // cover the work they posted to the connection's queue.
    other->sync([] {});
    h.settle();
    FXPairingStream deviceStream("main", Bytes(32, 1), false);
    auto sent = h.transport->sent();
    // 50 pings sent by the test and 50 that the connection made in answer to the reports.
    ASSERT_EQ(sent.size(), 100u);
    for (auto& s : sent) EXPECT_TRUE(deviceStream.decryptData(s.message.as<Envelope::Message::streamEncrypted>()->_0));
}

// --- invalidation ----------------------------------------------------------------------------

TEST(Connection, InvalidationRunsOnceAndAnswersEveryone) {
    LogCapture capture;
    Harness h(Options(Options::Host{false}));
    h.transport->autoStart = false;
    h.startAndSettle();
    std::vector<std::string> order;
    int lateAnswers = 0;
    h.onQueue([&] {
        // Takes the place of the Harness handler, so that replies and the invalidation land in one
        // list and their order can be compared.
        h.connection->setInvalidationHandler([&] { order.push_back("invalidation handler"); });
        for (int i = 0; i < 3; ++i) {
            h.connection->sendRequest(makeCase<Request>(Request::cancelPairSetup{}), [&, i](const Response& r) {
                auto e = r.as<Response::error>();
                ASSERT_TRUE(e);
                EXPECT_EQ(e->_0.code(), 1);
                EXPECT_EQ(e->_0.description(), "Connection was invalidated");
                // serviceShutdown brings no error with it, so there is nothing to attach.
                // InvalidationErrorCarriesTheInternalError covers the case where there is.
                EXPECT_FALSE(e->_0.underlying());
                order.push_back("reply " + std::to_string(i));
                if (i == 0) {
                    // Registered while invalidation runs: answered before the invalidation handler.
                    h.connection->sendRequest(makeCase<Request>(Request::cancelPairSetup{}), [&](const Response&) {
                        order.push_back("late reply");
                    });
                    // This call, made while the first is still running, and the one that follows
                    // the first must both change nothing: the reason stays serviceShutdown, one
                    // line is logged and the transport is invalidated once.
                    h.connection->invalidate(ControlChannelConnectionInvalidationReason::peerUnpaired{});
                }
            });
        }
        h.connection->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
        h.connection->invalidate(ControlChannelConnectionInvalidationReason::peerUnpaired{});
    });
    // The late reply was registered during reply 0 but comes after reply 2, so requests that were
    // already pending are answered first. The invalidation handler comes last, when nobody is
    // waiting any more.
    EXPECT_EQ(order, (std::vector<std::string>{"reply 0", "reply 1", "reply 2", "late reply", "invalidation handler"}));
    EXPECT_EQ(capture.count("test-0: Invalidating control channel connection due to reason: "), 1u);
    EXPECT_EQ(h.transport->invalidations, 1);
    EXPECT_EQ(h.onQueue([&] { return h.connection->invalidationReason()->description(); }), "serviceShutdown");
    EXPECT_EQ(h.onQueue([&] { return h.connection->pendingReplyCount(); }), 0u);

    // A late answer is not acted on; a request sent now is answered at once, never sent.
    h.receive(plain(PeerType::device, 0, response(1, Response::success{})));
    // The missing log line shows that the message was dropped before it was treated as an answer.
    EXPECT_FALSE(capture.contains("test-0: Received response"));
    std::size_t sentBefore = h.transport->sent().size();
    h.onQueue([&] {
        h.connection->sendRequest(makeCase<Request>(Request::cancelPairSetup{}), [&](const Response& r) {
            EXPECT_TRUE(r.as<Response::error>());
            ++lateAnswers;
        });
        EXPECT_EQ(lateAnswers, 0);  // not from inside the call
    });
    // The answer was posted to the queue, so it runs here, after the block that made the request
    // has returned.
    h.settle();
    EXPECT_EQ(lateAnswers, 1);
    EXPECT_EQ(h.transport->sent().size(), sentBefore);
}

TEST(Connection, InvalidationErrorCarriesTheInternalError) {
    Harness h(Options(Options::Host{false}));
    h.transport->autoStart = false;
    h.startAndSettle();
    std::optional<Response> answer;
    std::optional<PairingOutcome> outcome;
    std::vector<std::string> order;
    h.onQueue([&] {
        h.connection->setInvalidationHandler([&] { order.push_back("invalidation"); });
        h.connection->sendRequest(makeCase<Request>(Request::cancelPairSetup{}), [&](const Response& r) { answer = r; });
        // State changes are checked against a transition table, so the test walks through the
        // states in order instead of jumping to the last one.
        h.connection->setState(State::handshakeInProgress{});
        h.connection->setState(State::unauthenticated{});
        h.connection->setState(State::preparingPairingSession{PairingData::Kind::setupManualPairing, nullptr, std::nullopt});
        // The callback is stored inside the state, so the connection has to fetch it from there
        // and answer it before that state is replaced; otherwise whoever started the pairing would
        // never hear back.
        h.connection->setState(State::setUpManualPairingInProgress{[&](const PairingOutcome& o) {
            outcome = o;
            order.push_back("pairing outcome");
        }});
    });
    // This error comes back wrapped twice: the reply says "Connection was invalidated", beneath it
    // lies "Transport error", and beneath that the injected one with code 104.
    h.transport->inject(ControlChannelTransportEvent::error{Error("posix", 104, "Connection reset by peer")});
    h.settle();
    ASSERT_TRUE(outcome && outcome->as<PairingOutcome::failure>());
    EXPECT_EQ(outcome->as<PairingOutcome::failure>()->_0.description(), "Connection was invalidated");
    EXPECT_EQ(order, (std::vector<std::string>{"pairing outcome", "invalidation"}));
    auto e = answer->as<Response::error>();
    ASSERT_TRUE(e && e->_0.underlying());
    EXPECT_EQ(e->_0.underlying()->description(), "Transport error");
    ASSERT_TRUE(e->_0.underlying()->underlying());
    EXPECT_EQ(e->_0.underlying()->underlying()->code(), 104);
}

TEST(Connection, SendFailureEndsTheConnectionOnce) {
    LogCapture capture;
    Harness h(Options(Options::Host{false}));
    h.transport->failSends = true;
    // autoStart is still on, so the message that fails is the handshake request itself, Host-0.
    h.startAndSettle();
    EXPECT_TRUE(h.state().is<State::invalidated>());
    expectChannelError(h.invalidationError(), 0, "Transport error");
    EXPECT_TRUE(capture.contains("test-0: Failed to send message (id=Host-0) to peer. Error: send failed"));
    // The failure arrives through the send completion, and only the invalidation handler may run,
    // once; setup was never completed.
    EXPECT_EQ(h.calls, std::vector<std::string>{"invalidated"});
}

TEST(Connection, UnpairNotice) {
    // Only a device acts on the notice. If it allows pair-setup and is authenticated, it falls
    // back to unauthenticated and drops its stream; if it was unauthenticated already, it keeps
    // the stream. Without pair-setup it ends the connection. A host ignores the notice and keeps
    // everything.
    struct Case {
        const char* name;
        std::optional<Options::Device> device;  // none: host role
        bool authenticated;
        const char* state;
        bool streamKept;
    } cases[] = {
        {"device allowing pair-setup, authenticated", deviceOptions(true), true, "unauthenticated", false},
        {"device allowing pair-setup, unauthenticated", deviceOptions(true), false, "unauthenticated", true},
        {"device without pair-setup", deviceOptions(false), true, "invalidated", false},
        {"host", std::nullopt, true, "authenticated", true},
    };
    Bytes secret(32, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        bool isHost = !c.device;
        Harness h(isHost ? Options(Options::Host{true}) : Options(*c.device));
        h.transport->autoStart = false;
        h.startAndSettle();
        // own goes to the connection and peer plays the other side, so the flag is reversed for
        // the second one.
        auto own = std::make_shared<FXPairingStream>("main", secret, isHost);
        FXPairingStream peer("main", secret, !isHost);
        h.onQueue([&] {
            auto& conn = *h.connection;
            const State verify = State::preparingPairingSession{PairingData::Kind::verifyManualPairing, nullptr, std::nullopt};
            conn.setState(State::handshakeInProgress{});
            if (c.authenticated) {
                // A device waits in this state after a handshake in which the host asked to
                // verify; the host has no such step and prepares the session directly.
                if (!isHost) conn.setState(State::deviceAwaitingPairVerify{});
                conn.setState(verify);
                conn.setState(State::verifyManualPairingInProgress{});
                conn.setState(State::authenticated{});
                // Set only in the authenticated rows, so that the check below can tell a cleared
                // identity from one that was never there.
                conn.setResolvedIdentity(std::make_shared<FXPairedPeer>("0A0B"));
            } else {
                conn.setState(State::unauthenticated{});
            }
            // Also done in the unauthenticated row, because the sealed notice could not be opened
            // without a stream.
            conn.setEncryptionStream(own);
        });
        PeerType from = isHost ? PeerType::device : PeerType::host;
        // Sealed: unpair is never accepted in plain.
        h.receive(sealed(from, 0, peer, event(Event::unpair{})));
        EXPECT_EQ(h.state().description(), c.state);
        h.onQueue([&] {
            EXPECT_EQ(h.connection->encryptionStream() != nullptr, c.streamKept);
            // Only this row clears the identity. The device that gets invalidated loses its stream
            // but still holds its identity.
            bool cleared = std::string(c.name) == "device allowing pair-setup, authenticated";
            EXPECT_EQ(h.connection->resolvedIdentity() != nullptr, c.authenticated && !cleared);
        });
        if (std::string(c.state) == "invalidated") {
            EXPECT_EQ(h.onQueue([&] { return h.connection->invalidationReason()->description(); }), "peerUnpaired");
            EXPECT_TRUE(capture.contains("test-0: Invalidating control channel in response to unpair message from host as "
                                         "this channel does not support PairSetup"));
        }
        if (isHost) {
            EXPECT_TRUE(capture.contains("test-0: Ignoring unexpected unpaired message from device"));
        }
        // The notice gets no reply, whether it is obeyed or ignored.
        EXPECT_TRUE(h.transport->sent().empty());
    }
}

// --- device description ----------------------------------------------------------------------

TEST(Connection, DeviceDescriptionAndItsSensitiveParts) {
    for (bool share : {true, false}) {
        SCOPED_TRACE(share ? "sharing" : "not sharing");
        Harness h(Options(deviceOptions(true, share)));
        std::optional<Result<PeerDeviceInfo>> result;
        h.onQueue([&] { h.connection->generateDeviceInfo([&](Result<PeerDeviceInfo> r) { result = std::move(r); }); });
        // Read without a settle, so the completion has to run before the block above has returned.
        ASSERT_TRUE(result && result->ok());
        const auto& info = result->value();
        EXPECT_EQ(info.name, "Simulated Wrist");
        EXPECT_EQ(info.model, "Wristel6,2");
        // Not sharing still yields a description with name and model, but the identifier is blank,
        // the silmark is missing, and the store lacks the four keys tested in the loop below. The
        // flag in the description has to agree with what the store really holds.
        EXPECT_EQ(info.udid, share ? "00008301-000A1C2E3F40802E" : "");
        EXPECT_EQ(info.identifier, info.udid);
        EXPECT_EQ(info.silmark.has_value(), share);
        EXPECT_EQ(info.deviceKVSIncludesSensitiveInfo, share);
        ASSERT_TRUE(info.deviceKVSData);
        auto store = DeviceKeyValueStore::fromSerializedData(*info.deviceKVSData);
        for (const char* key : {"UniqueDeviceID", "UniqueChipID", "WifiAddress", "SerialNumber"})
            EXPECT_EQ(store.getValue(std::nullopt, key).has_value(), share) << key;
        // Some values must be found under two keys: DeviceName beside UserAssignedDeviceName,
        // HardwareModel beside HWModelStr, and the companion capability in two spellings within
        // its own domain.
        EXPECT_EQ(store.getValue(std::nullopt, "DeviceName"), PlistValue("Simulated Wrist"));
        EXPECT_EQ(store.getValue(std::nullopt, "UserAssignedDeviceName"), PlistValue("Simulated Wrist"));
        EXPECT_EQ(store.getValue(std::nullopt, "HardwareModel"), store.getValue(std::nullopt, "HWModelStr"));
        EXPECT_EQ(store.getValue(std::nullopt, "MarketingNameString"), PlistValue("Wristel Series 9"));
        EXPECT_EQ(store.getValue(std::string("com.quorvel.mobile.pcwristel"), "WristelCompanionCapability"), PlistValue(true));
        EXPECT_EQ(store.getValue(std::string("com.quorvel.mobile.pcwristel"), "wristel-companion"), PlistValue(true));
        EXPECT_EQ(store.getValue(std::nullopt, "IsKernixOS"), PlistValue(false));
    }

    // Missing pieces: a number where text is expected is left out; no serial number is logged.
    LogCapture capture;
    Harness h(Options(deviceOptions(true, true)));
    // Name, type and identifier are present and are enough for a description. Silmark and serial
    // number have no source here, so each comes back empty with a log line instead of failing the
    // whole request.
    std::map<std::string, Value> values{{"UserAssignedDeviceName", "D"},
                                        {"ProductType", "P"},
                                        {"UniqueDeviceID", "U"},
                                        {"ProductVersion", 17}};
    std::optional<Result<PeerDeviceInfo>> result;
    h.onQueue([&] {
        h.connection->setDeviceProperties(DeviceProperties::fromValues(values));
        h.connection->generateDeviceInfo([&](Result<PeerDeviceInfo> r) { result = std::move(r); });
        EXPECT_FALSE(h.connection->fetchSerialNumber());
    });
    ASSERT_TRUE(result && result->ok());
    EXPECT_FALSE(result->value().silmark);
    auto store = DeviceKeyValueStore::fromSerializedData(*result->value().deviceKVSData);
    EXPECT_FALSE(store.getValue(std::nullopt, "ProductVersion"));
    EXPECT_TRUE(capture.contains("test-0: Unable to fetch device Silmark"));
    EXPECT_TRUE(capture.contains("test-0: Unable to fetch device serial number"));
}
