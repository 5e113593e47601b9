/*
 * Tests the host's control-channel transport over the simulated remote IPC. Some tests start a
 * helper process that plays the device, find it by browsing, and then exchange envelopes, settle
 * channels or pair with it; the fixture-based ones use a device inside the test process to pin the
 * transport's rules on numbering, errors and completions. Transports and connections are driven by
 * blocks run synchronously on their serial queue, while the test thread waits for results in
 * locked logs and promises. A device must be discovered before an endpoint can be made from it,
 * and handlers are set before a connection starts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>

#include "MemoryPairingStore.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/RemoteWispControlChannelTransport.hpp"
#include "controlchannel/VuvaroRivezoEndpoint.hpp"
#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Event = ControlChannelTransportEvent;

// The payload is filler labelled as encrypted; nothing here decrypts it. Tests tell envelopes
// apart by sequence number, and the size matters where a message limit is probed.
ControlChannelMessageEnvelope envelope(std::uint64_t n, std::size_t size = 16) {
    return ControlChannelMessageEnvelope{
        ControlChannelConnectionPeerType::host, n,
        ControlChannelMessageEnvelope::Message(ControlChannelMessageEnvelope::Message::streamEncrypted{Bytes(size, 0x5A)})};
}

// Gives nothing both when the key is absent and when its value is no string, so a comparison with
// an expected text fails cleanly in either case.
std::optional<std::string> failureReason(const Error& e) {
    auto v = e.userInfoValue(kLocalizedFailureReasonKey);
    if (!v || !v->is<std::string>()) return std::nullopt;
    return *v->get<std::string>();
}

// The events one transport delivered, with the queue they came on. The record is shared with
// the handler: a transport may report its ending after the test's log has gone.
class EventLog {
public:
    explicit EventLog(QueuePtr queue) : record_(std::make_shared<Record>()) { record_->queue = std::move(queue); }

    // The handler owns a share of the record, not a pointer to the log. It counts events that
    // arrive on another queue instead of failing at once, so a test can check the total at its
    // end.
    ControlChannelTransportEventHandler handler() {
        return [record = record_](Event e) {
            std::lock_guard<std::mutex> g(record->lock);
            record->offQueue += record->queue->isCurrent() ? 0 : 1;
            record->events.push_back(std::move(e));
        };
    }
    // Returns a copy made under the lock, so callers can walk the events while the handler goes on
    // adding new ones.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(record_->lock);
        return record_->events;
    }
    // Satisfied by n or more events. A test that needs exactly n must check the size itself, after
    // leaving time for an unwanted extra one.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        return test::waitUntil([&] { return events().size() >= n; }, timeout);
    }
    // Counts the events of one case, such as messages, and passes over the others, so a start
    // event before them doesn't shift the number.
    template <class Case>
    std::size_t count() {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.as<Case>() ? 1 : 0;
        return n;
    }
    int offQueue() {
        std::lock_guard<std::mutex> g(record_->lock);
        return record_->offQueue;
    }

private:
    // The lock guards events and offQueue. The queue is set in the constructor, before a handler
    // can exist, and is only read after that.
    struct Record {
        QueuePtr queue;
        std::mutex lock;
        std::vector<Event> events;
        int offQueue = 0;
    };
    std::shared_ptr<Record> record_;
};

// A device in a helper process, and the host's view of it.
class HelperDevice {
public:
    // Starts the helper, reads its port and process id from the ready line, then browses until the
    // device is reported. Each failure on the way leaves device() null instead of throwing, so
    // tests assert it before they go on.
    HelperDevice(std::int64_t version, const char* mode)
        : process_({REMOTE_DEVICE_HELPER, std::to_string(version), mode, TEST_DEVICE_PROPERTIES}) {
        auto ready = process_.waitFor("ready ");
        if (!ready) return;
        // The parse relies on waitFor returning what follows the prefix, here the port and then
        // the process id.
        std::istringstream in(*ready);
        int port = 0;
        in >> port >> pid_;
        discovery_ = std::make_shared<SimulatedRemoteServiceDiscovery>(
            std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}},
            50ms);
        test::Promise<std::shared_ptr<VuvaroRivezo>> found;
        // Browsing for another service the helper always offers, so refusals can be tested.
        browser_ = std::make_unique<VuvaroRivezoBrowser>(
            mode != std::string("absent") ? kRemoteControlServiceName : "com.example.other", std::nullopt,
            SerialQueue::create("test.browse"), [&found](const VuvaroRivezoBrowserEvent& e) {
                if (auto c = e.as<VuvaroRivezoBrowserEvent::deviceConnected>()) found.set(c->_0);
            },
            discovery_);
        browser_->startBrowsing();
        device_ = found.wait().value_or(nullptr);
    }
    // Members are destroyed in reverse order, which would release device_ while browsing still
    // ran. The reset ends browsing first.
    ~HelperDevice() { browser_.reset(); }

    const std::shared_ptr<VuvaroRivezo>& device() const { return device_; }
    // Needs the process id from the ready line, so the test that signals asserts device()
    // beforehand.
    void signal(int number) { ::kill(pid_, number); }
    std::optional<std::string> waitFor(const std::string& line) { return process_.waitFor(line); }

private:
    test::ChildProcess process_;
    pid_t pid_ = -1;
    std::shared_ptr<SimulatedRemoteServiceDiscovery> discovery_;
    std::unique_ptr<VuvaroRivezoBrowser> browser_;
    std::shared_ptr<VuvaroRivezo> device_;
};

// Sends n envelopes and waits for their echoes; true when all came back in order.
bool exchange(ControlChannelTransport& transport, EventLog& log, const QueuePtr& queue, std::uint64_t first, int n) {
    // Messages already in the log are counted first, so that one log can serve several exchanges
    // and only the new echoes are compared.
    auto before = log.count<Event::message>();
    for (int i = 0; i < n; ++i)
        queue->sync([&] { transport.send(envelope(first + i, 100 + i), queue, [](std::optional<Error> e) { EXPECT_FALSE(e); }); });
    // Waits for the exact number of echoes. If some are lost, the wait runs out and the exchange
    // counts as failed.
    if (!test::waitUntil([&] { return log.count<Event::message>() == before + n; })) return false;
    std::vector<std::uint64_t> numbers;
    for (const auto& e : log.events())
        if (auto m = e.as<Event::message>()) numbers.push_back(m->_0.sequenceNumber);
    // The helper adds 1000 to each sequence number, which tells an echo from what was sent. With
    // first 1 and n 50 the numbers must be 1001 to 1050, in that order.
    for (int i = 0; i < n; ++i)
        if (numbers[before + i] != first + i + 1000) return false;
    return true;
}

// Follows one device through its life: a first link, a restart of its service that ends the link
// but not the device, a second link from the same endpoint, and finally the unplugging that makes
// the endpoint invalid.
TEST(RemoteWispTransport, EnvelopesCrossToADeviceProcessAndTheLinkIsReopenedAfterTheServiceRestarts) {
    HelperDevice helper(2, "echo");
    ASSERT_TRUE(helper.device());
    auto endpoint = std::make_shared<VuvaroRivezoEndpoint>(helper.device());
    auto queue = SerialQueue::create("test.channel");

    auto made = endpoint->createTransport(queue);
    ASSERT_TRUE(made.ok()) << made.error().description();
    auto transport = made.value();
    EventLog log(queue);
    bool startReturned = false;
    queue->sync([&] {
        transport->start(queue, log.handler());
        startReturned = true;
    });
    // The start event comes before anything has been sent, so it has to be the first entry in the
    // log.
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(log.events()[0].as<Event::transportStarted>());
    EXPECT_TRUE(startReturned);
    EXPECT_TRUE(exchange(*transport, log, queue, 1, 50));
    // The number in this line comes from the helper's own process, whose counter starts afresh,
    // and not from the host's transport.
    EXPECT_TRUE(helper.waitFor("link remotewisp-0")) << "the first transport of a process is numbered 0";
    auto host = transport->getHost();
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(std::holds_alternative<IPv4Address>(host.value()));
    EXPECT_EQ(std::get<IPv4Address>(host.value()).text(), "127.0.0.1");

    // The device's service restarts: the link ends, the device stays, and a transport made
    // again from the same endpoint works.
    helper.signal(SIGUSR1);
    // The helper prints this after it has offered the service again, so a new connection has
    // something to reach.
    ASSERT_TRUE(helper.waitFor("restarted"));
    ASSERT_TRUE(test::waitUntil([&] { return log.count<Event::error>() == 1; }));
    queue->sync([&] { transport->invalidate(); });
    // Asked for after the invalidation on purpose: an ended transport must still lead back to a
    // usable endpoint.
    auto again = transport->endpoint();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isValid());
    // The host may hear of the withdrawal before the return; a reconnection tries again.
    std::optional<Result<std::shared_ptr<ControlChannelTransport>>> remade;
    // Each try replaces the last result, and the one that succeeds stays in remade after the
    // lambda returns. That transport is the one started below.
    ASSERT_TRUE(test::waitUntil([&] {
        remade = again->createTransport(queue);
        return remade->ok();
    }));
    EventLog log2(queue);
    queue->sync([&] { remade->value()->start(queue, log2.handler()); });
    // A fresh log has no messages yet, so the echoes expected here are 1500 to 1519.
    EXPECT_TRUE(exchange(*remade->value(), log2, queue, 500, 20));
    EXPECT_TRUE(helper.waitFor("link remotewisp-1"));

    // Unplugged: the endpoint is no longer valid, while the transport made from it still exists.
    helper.signal(SIGUSR2);
    EXPECT_TRUE(test::waitUntil([&] { return !again->isValid(); }));
    EXPECT_TRUE(test::waitUntil([&] { return log2.count<Event::error>() == 1; }));
    // Covers both transports at once: not one event may have come on a queue other than the one
    // given to start.
    EXPECT_EQ(log.offQueue() + log2.offQueue(), 0);
    queue->sync([&] { remade->value()->invalidate(); });
}

// Neither side is paired and the host is told not to attempt pair-verify, so the handshake has to
// settle in the unauthenticated state and still deliver the device's description.
TEST(RemoteWispTransport, AHostChannelSettlesWithTheDeviceRoleChannelOfADeviceProcess) {
    using Connection = ControlChannelConnection;
    using Options = ControlChannelConnectionOptions;
    HelperDevice helper(2, "channel");
    ASSERT_TRUE(helper.device());
    auto queue = SerialQueue::create("test.host");
    auto made = VuvaroRivezoEndpoint(helper.device()).createTransport(queue);
    ASSERT_TRUE(made.ok());
    auto host = Connection::create(made.value(), queue, Options(Options::Host{false}),
                                   Connection::defaultMaxReconnectionAttempts(), nullptr);
    test::Promise<bool> settled;
    // Set before start, since the handshake can finish at any time after it. The wait happens on
    // the test thread, which leaves the queue free to run the handshake.
    host->setConnectionSetupCompleteHandler([&] { settled.set(true); });
    queue->sync([&] { host->start(); });
    ASSERT_TRUE(settled.wait());
    EXPECT_TRUE(helper.waitFor("device settled "));
    // The connection belongs to this queue, so its state is read there. A failed ASSERT leaves
    // only the lambda, not the test.
    queue->sync([&] {
        EXPECT_TRUE(host->state().is<ControlChannelConnectionState::unauthenticated>());
        ASSERT_TRUE(host->peerDeviceInfo());
        // This name comes from the properties file handed to the helper, not from the "Helper
        // device" name that the helper gives its simulated device and its store.
        EXPECT_EQ(host->peerDeviceInfo()->name, "Simulated Wrist");
        EXPECT_EQ(host->peerDeviceInfo()->udid, "00008301-000A1C2E3F40802E");
        EXPECT_TRUE(host->id().starts_with("remotewisp-"));
        host->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
    });
}

// A host channel of the test process over a transport made from a device endpoint.
struct HostChannel {
    // If no transport can be made, connection stays null and the failure is recorded; tests check
    // connection before they wait on setUp. The properties and the handler are in place before
    // start, which runs on the queue.
    HostChannel(const std::shared_ptr<ControlChannelEndpoint>& endpoint, const QueuePtr& queue, bool attemptPairVerify,
                std::shared_ptr<PairingDataStorageProvider> store)
        : queue(queue) {
        using Options = ControlChannelConnectionOptions;
        auto made = endpoint->createTransport(queue);
        EXPECT_TRUE(made.ok());
        if (!made.ok()) return;
        connection = ControlChannelConnection::create(made.value(), queue, Options(Options::Host{attemptPairVerify}),
                                                      ControlChannelConnection::defaultMaxReconnectionAttempts(),
                                                      std::move(store));
        connection->setDeviceProperties(DeviceProperties::fromValues({{"UserAssignedDeviceName", Value("Test Host")},
                                                                      {"ProductType", Value("Desktop1,1")},
                                                                      {"UniqueDeviceID", Value("HOST-UDID-1")},
                                                                      {"SerialNumber", Value("HOSTSERIAL")}}));
        // The handler keeps a pointer to this object, so a HostChannel must stay where it was
        // built.
        connection->setConnectionSetupCompleteHandler([this] { setUp.set(true); });
        queue->sync([&] { connection->start(); });
    }
    // Ends the channel on its own queue and returns when that is done, so leaving a scope is
    // enough to close the link. The null check covers a constructor that returned early.
    ~HostChannel() {
        if (connection)
            queue->sync([&] { connection->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
    }
    ControlChannelConnectionState state() {
        return queue->syncResult([&] { return connection->state(); });
    }

    QueuePtr queue;
    std::shared_ptr<ControlChannelConnection> connection;
    test::Promise<bool> setUp;
};

// The pairing of two processes over the remote IPC: pair-setup with the PIN the device shows,
// pair-verify on a channel reopened from the transport's endpoint, and the device's description
// asked for over the sealed channel.
TEST(RemoteWispTransport, PairsWithTheShownPinThenVerifiesOnAReconnectAndTalksSealed) {
    using State = ControlChannelConnectionState;
    HelperDevice helper(2, "channel");
    ASSERT_TRUE(helper.device());
    auto queue = SerialQueue::create("test.host");
    auto hostStore = std::make_shared<test::MemoryPairingStore>();
    std::shared_ptr<ControlChannelEndpoint> endpoint = std::make_shared<VuvaroRivezoEndpoint>(helper.device());
    {
        // The block limits the first channel's life: its destructor ends that link before the
        // second one is opened. Pair-verify is off because the store holds no peer yet.
        HostChannel setup(endpoint, queue, false, hostStore);
        ASSERT_TRUE(setup.connection);
        ASSERT_TRUE(setup.setUp.wait());
        EXPECT_TRUE(setup.state().is<State::unauthenticated>());
        std::mutex lock;
        std::vector<PairingOutcome> outcomes;
        // The outcome handler and the test thread share the list, so the test works on a copy
        // taken under the lock.
        auto heard = [&] {
            std::lock_guard<std::mutex> g(lock);
            return outcomes;
        };
        queue->sync([&] {
            // One handler hears the whole pairing: first the challenge that asks for a PIN, then
            // the final outcome after the attempt. The list must outlive both calls.
            setup.connection->initiatePairing(std::nullopt, [&](const PairingOutcome& o) {
                std::lock_guard<std::mutex> g(lock);
                outcomes.push_back(o);
            });
        });
        // Exactly one outcome may exist here, because no PIN has been entered yet.
        ASSERT_TRUE(test::waitUntil([&] { return heard().size() == 1; }));
        ASSERT_TRUE(heard()[0].as<PairingOutcome::challenge>());
        // The PIN is generated in the device process, so its printed line stands in for a user
        // reading it off the screen. What follows the prefix is passed on unchanged.
        auto pin = helper.waitFor("PIN ");
        ASSERT_TRUE(pin);
        queue->sync([&] { setup.connection->attempt(*pin); });
        ASSERT_TRUE(test::waitUntil([&] { return heard().size() == 2; }));
        ASSERT_TRUE(heard()[1].as<PairingOutcome::success>());
        EXPECT_TRUE(helper.waitFor("device paired"));
        // The channel that carried the pair-setup becomes authenticated itself, without being
        // reopened.
        EXPECT_TRUE(setup.state().is<State::authenticated>());
    }
    ASSERT_EQ(hostStore->peers.size(), 1u);
    // Copied out of the store, so that the identity resolved on the next channel can be compared
    // with the record from pairing.
    auto record = hostStore->peers.begin()->second;
    EXPECT_EQ(udid(record), "00008301-000A1C2E3F40802E");

    // Reopened as a daemon reconnects: pair-verify, then the description over the sealed channel.
    HostChannel verified(endpoint, queue, true, hostStore);
    ASSERT_TRUE(verified.connection);
    ASSERT_TRUE(verified.setUp.wait());
    EXPECT_TRUE(helper.waitFor("device settled authenticated"));
    queue->sync([&] {
        EXPECT_TRUE(verified.connection->state().is<State::authenticated>()) << verified.connection->state().description();
        EXPECT_TRUE(verified.connection->encryptionStream());
        ASSERT_TRUE(verified.connection->resolvedIdentity());
        EXPECT_EQ(verified.connection->resolvedIdentity()->identifier, record.identifier);
        // A device that allows no pair-setup sends no description in the handshake: this one
        // came over the sealed channel.
        ASSERT_TRUE(verified.connection->peerDeviceOptions());
        // The helper passes its not-yet-paired flag as this option when it creates a channel. The
        // first pairing cleared it, so the second channel is told that pair-setup is closed.
        EXPECT_FALSE(verified.connection->peerDeviceOptions()->allowsPairSetup);
        ASSERT_TRUE(verified.connection->peerDeviceInfo());
        EXPECT_EQ(verified.connection->peerDeviceInfo()->name, "Simulated Wrist");
    });
}

// Version 2 is the lowest accepted, and a newer one such as 7 passes as well. Versions 1, 0 and -1
// are refused as too old, and a device without the service is refused with a different reason.
TEST(RemoteWispTransport, DevicesWithoutAUsableControlServiceAreRefused) {
    constexpr const char* notAvailable = "Tandrel control service is not available on remote device";
    // Compared word for word with both the failure reason and the log message, so the wording must
    // stay exactly as it is.
    constexpr const char* tooOld = "Discovered BCY device running Tandrel OS service but service version it too old to be supported";
    struct Case {
        std::int64_t version;
        const char* mode;
        const char* refusal;  // null: a transport is made
    };
    std::vector<Case> cases = {
        {2, "echo", nullptr},
        {7, "echo", nullptr},
        {1, "echo", tooOld},
        {0, "echo", tooOld},
        {-1, "echo", tooOld},
        {2, "absent", notAvailable},
    };
    auto queue = SerialQueue::create("test.channel");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.mode);
        // The version and mode are fixed when the helper starts, so each case gets its own
        // process.
        HelperDevice helper(c.version, c.mode);
        ASSERT_TRUE(helper.device());
        // Starts after discovery has finished, which keeps the search for the device out of the
        // captured log.
        LogCapture capture;
        auto made = VuvaroRivezoEndpoint(helper.device()).createTransport(queue);
        if (!c.refusal) {
            ASSERT_TRUE(made.ok());
            EXPECT_EQ(capture.count("Created control channel transport remotewisp-"), 1u);
            continue;
        }
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().domain(), "com.quorvel.dt.TandrelError");
        // Both kinds of refusal share the domain, code and description. Only the failure reason
        // tells them apart.
        EXPECT_EQ(made.error().code(), 1005);
        EXPECT_EQ(made.error().description(), "The device is not currently in a state to perform the requested operation.");
        EXPECT_EQ(failureReason(made.error()), std::optional<std::string>(c.refusal));
        bool logged = false;
        // One entry that matches in level, category and text is enough; other lines may be logged
        // around it.
        for (const auto& e : capture.entries())
            logged |= e.level == LogLevel::error && e.category == "controlchannelendpoint" && e.message == c.refusal;
        EXPECT_TRUE(logged);
    }
}

// In-process device for the transport's own rules.
class RemoteWispTransportTest : public ::testing::Test {
protected:
    // Offers the service first and browses second, then waits on the test thread until the device
    // is found. The ASSERT at the end skips the test body if it never is; TearDown still runs.
    void SetUp() override {
        device = SimulatedRemoteDevice::create({});
        device->registerService(kRemoteControlServiceName, 2, [this](std::shared_ptr<RemoteWispPeerConnection> c) {
            // The peer is given its queue and handler before it is activated, and sends only after
            // that. The handler ignores whatever the host sends, since these tests look at the
            // host's side.
            c->setTargetQueue(deviceQueue);
            c->setEventHandler([](Result<Value>) {});
            c->activate();
            // Something that is no envelope, then an envelope (unless the host has gone already).
            try {
                // Each new link therefore brings the host two values in a fixed order: one that
                // can't be decoded, then envelope 7. The test of undecodable values depends on
                // this order.
                c->send(Value("no envelope"));
                c->send(toValue(envelope(7)));
            } catch (const Error&) {
            }
            std::lock_guard<std::mutex> g(lock);
            // Holding the peer keeps the device's end of the link alive until TearDown. The lock
            // is needed because links are accepted on a different thread from the one that clears
            // the list.
            deviceSide.push_back(std::move(c));
        });
        discovery = std::make_shared<SimulatedRemoteServiceDiscovery>(
            std::vector<asio::ip::tcp::endpoint>{device->endpoint()}, 50ms);
        test::Promise<std::shared_ptr<VuvaroRivezo>> found;
        browser = std::make_unique<VuvaroRivezoBrowser>(
            kRemoteControlServiceName, std::nullopt, queue,
            [&found](const VuvaroRivezoBrowserEvent& e) {
                if (auto c = e.as<VuvaroRivezoBrowserEvent::deviceConnected>()) found.set(c->_0);
            },
            discovery);
        browser->startBrowsing();
        rivezo = found.wait().value_or(nullptr);
        ASSERT_TRUE(rivezo);
    }
    // Browsing stops first, then the device shuts down and its peers are released. The service
    // handler points into this fixture, so the wait for the device to expire keeps the fixture
    // from going first. A wait that runs out does not fail the test.
    void TearDown() override {
        browser.reset();
        device->shutdown();
        {
            std::lock_guard<std::mutex> g(lock);
            deviceSide.clear();
        }
        std::weak_ptr<SimulatedRemoteDevice> weak = device;
        device.reset();
        test::waitUntil([&] { return weak.expired(); });
        usleep(100000);
    }

    // Makes a transport that has not been started, as the tests want to choose when that happens.
    // Without an address, the real connection is replaced by one with the same service name but no
    // remote address; without a device, the transport has no endpoint to return.
    std::shared_ptr<RemoteWispControlChannelTransport> make(bool withAddress = true, bool withDevice = true) {
        auto raw = rivezo->remoteConnection(kRemoteControlServiceName, queue);
        if (!withAddress) raw = std::make_shared<RemoteServiceConnection>(raw->serviceName(), 2, std::nullopt, queue);
        return std::make_shared<RemoteWispControlChannelTransport>(RemoteWispConnection::unsafePeer(raw),
                                                                   withDevice ? rivezo : nullptr);
    }

    QueuePtr queue = SerialQueue::create("test.channel");
    QueuePtr deviceQueue = SerialQueue::create("test.device");
    std::mutex lock;
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> deviceSide;
    std::shared_ptr<SimulatedRemoteDevice> device;
    std::shared_ptr<SimulatedRemoteServiceDiscovery> discovery;
    std::unique_ptr<VuvaroRivezoBrowser> browser;
    std::shared_ptr<VuvaroRivezo> rivezo;
};

TEST_F(RemoteWispTransportTest, AFreshTransportStatesItsFacts) {
    auto withoutDevice = make(true, false);
    auto withDevice = make();
    // One process-wide counter (a fresh process starts at 0: see the device process's links).
    ASSERT_TRUE(withoutDevice->id().starts_with("remotewisp-"));
    // Other tests in this process may have taken numbers already, so the test reads the first one
    // and counts from there. If it is 5, the next three must be 6, 7 and 8.
    auto first = std::stoull(withoutDevice->id().substr(std::strlen("remotewisp-")));
    auto numbered = [first](std::uint64_t n) { return "remotewisp-" + std::to_string(first + n); };
    EXPECT_EQ(withDevice->id(), numbered(1));
    for (const auto& t : {withoutDevice, withDevice}) {
        EXPECT_TRUE(t->physicallyConnected());
        EXPECT_FALSE(t->networkAdvertActive().has_value());
        EXPECT_FALSE(t->isPeerToPeer());
        EXPECT_FALSE(t->endpointHasBeenUpdatedSinceInitialization());
        EXPECT_FALSE(t->invalidated());
    }
    EXPECT_FALSE(withoutDevice->endpoint());
    auto endpoint = std::dynamic_pointer_cast<VuvaroRivezoEndpoint>(withDevice->endpoint());
    ASSERT_TRUE(endpoint);
    // Compares pointers: the endpoint must lead back to the very device the transport was made
    // with, not to an equal one.
    EXPECT_EQ(endpoint->device(), rivezo);
    // Two transports from one device, with nothing made in between, are numbered in turn.
    auto a = endpoint->createTransport(queue);
    auto b = endpoint->createTransport(queue);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value()->id(), numbered(2));
    EXPECT_EQ(b.value()->id(), numbered(3));
}

// The error must arrive later on the queue, never from inside start. The log is still empty when
// start returns, because the block occupies the serial queue until it ends.
TEST_F(RemoteWispTransportTest, AStartAfterInvalidationReportsOneErrorAndNeverStarts) {
    auto transport = make();
    EventLog log(queue);
    bool returned = false;
    queue->sync([&] {
        transport->invalidate();
        transport->start(queue, log.handler());
        returned = log.events().empty();
    });
    EXPECT_TRUE(returned);
    ASSERT_TRUE(log.waitFor(1));
    // Leaves time for a second event, such as a late start or a repeated error, before the count
    // is checked.
    usleep(200000);
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    auto error = events[0].as<Event::error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->_0.domain(), "com.quorvel.dt.TandrelError");
    EXPECT_EQ(error->_0.code(), 1000);
    EXPECT_EQ(error->_0.description(), "The specified device was not found.");
    EXPECT_EQ(failureReason(error->_0),
              std::optional<std::string>("The peer was invalidated before the control channel was started."));
    EXPECT_EQ(log.offQueue(), 0);
}

// The device sends a plain string and then envelope 7. The string must surface as one error
// between the start and the message, and must not end the link.
TEST_F(RemoteWispTransportTest, AValueThatIsNoEnvelopeIsAnErrorAndTheLinkGoesOn) {
    auto transport = make();
    EventLog log(queue);
    queue->sync([&] { transport->start(queue, log.handler()); });
    ASSERT_TRUE(log.waitFor(3));
    auto events = log.events();
    EXPECT_TRUE(events[0].as<Event::transportStarted>());
    EXPECT_TRUE(events[1].as<Event::error>());
    auto m = events[2].as<Event::message>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->_0.sequenceNumber, 7u);
    queue->sync([&] { transport->invalidate(); });
}

TEST_F(RemoteWispTransportTest, ASendThatCannotGoCompletesOnceWithItsErrorOnTheNamedQueue) {
    // Completions go to a queue that targets the connection's: one that ran before send
    // returned would be seen.
    auto completions = SerialQueue::create("test.completions", queue);
    // Each case gives the setup that makes a send impossible and the errno value expected as the
    // error's code.
    struct Case {
        const char* what;
        bool invalidateFirst;
        std::size_t size;
        int code;
    };
    // The first size is 2 shifted left by 20, or 2097152 bytes. The second case uses a small
    // envelope, so its size can't be the cause.
    std::vector<Case> cases = {
        {"too large for one message", false, 2u << 20, EMSGSIZE},
        {"after invalidation", true, 16, ENOTCONN},
    };
    for (const auto& c : cases) {
        auto transport = make();
        EventLog log(queue);
        // The completion writes these on the queue while the test thread reads them, hence the
        // atomics. They are captured by reference, so the wait below must come before they leave
        // scope.
        std::atomic<int> calls = 0;
        std::atomic<bool> returned = false;
        test::Promise<std::optional<Error>> result;
        queue->sync([&] {
            transport->start(queue, log.handler());
            if (c.invalidateFirst) transport->invalidate();
            transport->send(envelope(1, c.size), completions, [&](std::optional<Error> e) {
                EXPECT_TRUE(completions->isCurrent()) << c.what;
                EXPECT_TRUE(returned.load()) << c.what;
                ++calls;
                result.set(e);
            });
            // Set as the last step of the block. A completion called from inside send would run
            // before this and find it still false.
            returned = true;
        });
        auto r = result.wait();
        // The outer optional is empty if the wait ran out, the inner one if the send reported
        // success. Both have to hold something.
        ASSERT_TRUE(r && *r) << c.what;
        EXPECT_EQ((*r)->code(), c.code) << c.what;
        // A second completion would need a moment to show, so the count is read only after a
        // pause.
        usleep(50000);
        EXPECT_EQ(calls.load(), 1) << c.what;
        queue->sync([&] { transport->invalidate(); });
    }
}

TEST_F(RemoteWispTransportTest, WithoutARemoteAddressThereIsNoHost) {
    auto transport = make(false);
    auto host = transport->getHost();
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().domain(), "com.quorvel.Feldric.ControlChannelConnectionError");
    EXPECT_EQ(host.error().code(), 1);
    EXPECT_EQ(host.error().description(), "Internal logic error: Unable to get address string for remote Wisp connection");
}

}  // namespace
}  // namespace tandrel
