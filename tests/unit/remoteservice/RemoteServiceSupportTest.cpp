/*
 * Checks the remote service support both as a separate program called through an object proxy and
 * as a VKRemoteServiceSupport object inside the test process. DeviceFixture supplies a simulated
 * device; the child program learns its address from an environment variable, while an in-process
 * service gets a beaconry built on the same endpoint. The device therefore has to exist before the
 * service that uses it. Some deadline tests use the Held classes instead, which stall on purpose,
 * together with short timeouts.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/RemoteWispFrame.hpp"
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"
#include "platform/remotediscovery/SimulatedRestoreService.hpp"
#include "tools/remoteservice/VKRemoteServiceSupport.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The checks read names and commands in the log lines.
const bool kShowPrivateLogArguments = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

constexpr const char* kUuid = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
constexpr const char* kUnknownUuid = "00000000-1111-4222-8333-444455556666";
constexpr const char* kShim = "com.example.debug.shim.remote";
// Above the largest signed 64-bit value. The property query hands it on as the same bits read as
// signed, which is -16.
constexpr std::uint64_t kBigUnsigned = 0xFFFFFFFFFFFFFFF0ull;

// A device with the restore service, an allowed service that echoes, and one not allowed.
struct DeviceFixture {
    std::shared_ptr<SimulatedRemoteDevice> device;
    std::shared_ptr<SimulatedRestoreService> restore;
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> echoes;
    std::mutex lock;
    QueuePtr queue = SerialQueue::create("test.remoteservice.echo");

    DeviceFixture() {
        SimulatedRemoteDevice::Configuration c;
        c.name = "Bench device";
        c.uuid = kUuid;
        // DeviceUUID differs from the configured uuid here, and the property query has to answer
        // with the configured one.
        c.properties = {{"ChipID", 0x8015}, {"Huge", kBigUnsigned}, {"DeviceUUID", "stale"}};
        device = SimulatedRemoteDevice::create(c);
        restore = SimulatedRestoreService::install(device);
        // The event handler gets only a weak pointer, as a strong one would make the connection
        // own itself; echoes keeps it alive. The outer lambda uses the fixture's members, so the
        // destructor shuts the device down before they go.
        device->registerService(kShim, 1, [this](std::shared_ptr<RemoteWispPeerConnection> conn) {
            std::weak_ptr<RemoteWispPeerConnection> weak = conn;
            conn->setTargetQueue(queue);
            conn->setEventHandler([weak](Result<Value> v) {
                if (auto c = weak.lock(); c && v.ok()) c->send(v.value());
            });
            conn->activate();
            std::lock_guard<std::mutex> g(lock);
            echoes.push_back(std::move(conn));
        });
        // Offers the service but does nothing with its connections. It has to be present so that a
        // refusal to start it comes from the rule on names, not from its absence.
        device->registerService("com.quorvel.mobile.portcull.remote", 1, [](auto) {});
    }
    ~DeviceFixture() { device->shutdown(); }
    std::string address() const {
        return device->endpoint().address().to_string() + ":" + std::to_string(device->endpoint().port());
    }
};

class RemoteServiceProcessTest : public ::testing::Test {
protected:
    // The order matters: the child starts with the device's address in its environment, the test
    // waits up to 20 s until the child listens, and only then connects. On-demand start is off, so
    // the connection has to reach this child.
    void SetUp() override {
        child_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{REMOTE_SERVICE_PROGRAM},
            std::vector<std::string>{"TANDREL_SIM_REMOTE_DEVICES=" + device_.address()});
        auto path = servicedir::socketPath(kVKRemoteServiceSupportServiceName, ServiceScope::perUser).get();
        ASSERT_TRUE(test::waitForListener(path, 20s));
        auto wisp = SystemWispConnection::wispServiceConnection(kVKRemoteServiceSupportServiceName, queue_,
                                                                {.startOnDemand = false});
        connection_ = ObjectProxyConnection::create(wisp);
        connection_->activate();
        service_ = connection_->rootProxy();
    }
    // Lets go of the client side first, the proxy and then its connection, before the child
    // process ends.
    void TearDown() override {
        service_.reset();
        connection_.reset();
        child_.reset();
    }
    // Allows the call up to 60 s. A failure is recorded with the method's name but does not end
    // the test: the caller gets an empty reply.
    ObjectReply call(const std::string& method, Value args) {
        auto r = service_->call(method, std::move(args), {}, 60s);
        EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().description());
        return r.ok() ? std::move(r.value()) : ObjectReply{};
    }

    test::RuntimeDir runtime_;
    DeviceFixture device_;
    QueuePtr queue_ = SerialQueue::create("test.remoteservice.client");
    std::unique_ptr<test::ChildProcess> child_;
    std::shared_ptr<ObjectProxyConnection> connection_;
    std::shared_ptr<ObjectProxy> service_;
};

TEST_F(RemoteServiceProcessTest, DeviceQueriesByUuidAndByType) {
    auto services = call("listServicesForUUID:withReply:", {kUuid}).at(0);
    ASSERT_TRUE(services.is_array());
    EXPECT_NE(std::find(services.begin(), services.end(), Value(kShim)), services.end());
    EXPECT_NE(std::find(services.begin(), services.end(), Value(kRestoreServiceName)), services.end());
    // Browsed by type: the device's own type finds it, another type does not.
    EXPECT_TRUE(call("listServicesForUUID:type:withReply:", {kUuid, 1}).at(0).is_array());
    EXPECT_TRUE(call("listServicesForUUID:type:withReply:", {kUuid, 7}).at(0).is_null());
    EXPECT_EQ(call("retrieveNameForUUID:type:withReply:", {kUuid, 1}).at(0), "Bench device");

    // An unknown UUID and a text that is no UUID at all give the same answer, state 3; neither
    // makes the call itself fail.
    EXPECT_EQ(call("retrieveStateForUUID:withReply:", {kUnknownUuid}).at(0), 3);
    EXPECT_TRUE(call("retrieveNameForUUID:withReply:", {kUnknownUuid}).at(0).is_null());
    EXPECT_EQ(call("retrieveStateForUUID:withReply:", {"not a uuid"}).at(0), 3);

    auto properties = call("retrievePropertiesForUUID:withReply:", {kUuid}).at(0);
    ASSERT_TRUE(properties.is_object());
    EXPECT_EQ(properties["DeviceUUID"], kUuid);
    EXPECT_EQ(properties["Huge"], static_cast<std::int64_t>(kBigUnsigned));
    EXPECT_EQ(call("retrieveProperty:forUUID:withReply:", {"ChipID", kUuid}).at(0), 0x8015);
    EXPECT_TRUE(call("retrieveProperty:forUUID:withReply:", {"Missing", kUuid}).at(0).is_null());
}

TEST_F(RemoteServiceProcessTest, StartServiceHandsOutAConnectedSocketOnlyForAllowedServices) {
    auto reply = call("startService:forUUID:withReply:", {kShim, kUuid});
    int fd = reply.fdAt(0);
    ASSERT_GE(fd, 0);
    // The descriptor speaks to the device's service: what we send comes back.
    auto frame = encodeRemoteWispFrame({{"ping", 1}});
    // With MSG_NOSIGNAL a closed peer shows up as a failed send instead of a SIGPIPE that would
    // kill the test process.
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    Bytes echoed(frame.size());
    std::size_t got = 0;
    // A stream may hand over the frame in pieces, so reading goes on until its full length is
    // there. Zero means the other side has closed and a negative value is an error; both end the
    // test instead of looping.
    while (got < echoed.size()) {
        ssize_t n = ::recv(fd, echoed.data() + got, echoed.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(echoed, frame);

    // Null for two different reasons: the first service exists on the device but is not allowed,
    // the second is allowed but its device is unknown.
    EXPECT_TRUE(call("startService:forUUID:withReply:", {"com.quorvel.mobile.portcull.remote", kUuid}).at(0).is_null());
    EXPECT_TRUE(call("startService:forUUID:withReply:", {kShim, kUnknownUuid}).at(0).is_null());
}

TEST_F(RemoteServiceProcessTest, RestoreCommands) {
    EXPECT_EQ(call("restoreServicesReachableForUUID:withResult:", {kUuid}).at(0), true);
    EXPECT_EQ(call("restoreServicesReachableForUUID:withResult:", {kUnknownUuid}).at(0), false);
    // A non-zero type does not change how the restore service's device is found.
    auto nonces = call("generateNoncesForUUID:type:withReply:", {kUuid, 99});
    EXPECT_EQ(nonces.at(0), bytesValue({0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(nonces.at(1), bytesValue({0x5E, 0x50}));
    // This answer lacks the second nonce, so that value comes back null while the call itself
    // still succeeds.
    device_.restore->setAnswer("getnonces", {{"apNonce", bytesValue({1})}});
    EXPECT_TRUE(call("generateNoncesForUUID:type:withReply:", {kUuid, 0}).at(1).is_null());
    auto preflight = call("queryPreflightDictionaryForUUID:type:withReply:", {kUuid, 0}).at(0);
    EXPECT_EQ(preflight["ChipID"], 0x8015);
    device_.restore->setAnswer("getpreflightinfo", {{"preflightinfo", "not a dictionary"}});
    EXPECT_TRUE(call("queryPreflightDictionaryForUUID:type:withReply:", {kUuid, 0}).at(0).is_null());

    // This call brings no reply, so its effect is looked for at the device, in the list of
    // commands the restore service received.
    ASSERT_TRUE(service_->callWithoutReply("rebootDeviceToRecoveryForUUID:type:", {kUuid, 5}).ok());
    EXPECT_TRUE(test::waitUntil([&] {
        auto c = device_.restore->commandsReceived();
        return std::find(c.begin(), c.end(), "recovery") != c.end();
    }, 30s));
}

// Two names are allowed as they stand, and besides them a name that ends in .shim.remote, even
// with nothing in front. Only the end counts, so x.shim.remote.not is refused, as are longer or
// shorter forms of the two exact names.
TEST(RemoteServiceSupport, AllowedServices) {
    struct Case {
        const char* name;
        bool allowed;
    } cases[] = {
        {"com.quorvel.mobile.portcull.remote.trusted", true},
        {"com.quorvel.mobile.portcull.remote.untrusted", true},
        {"anything.shim.remote", true},
        {".shim.remote", true},
        {"com.quorvel.mobile.portcull.remote", false},
        {"com.quorvel.mobile.portcull.remote.trusted.extra", false},
        {"x.shim.remote.not", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(VKRemoteServiceSupport::allowedToStartService(c.name), c.allowed) << c.name;
}

// A client is accepted when its version is not above the service's own. Parts are compared as
// numbers, so an own 1.9 refuses a client at 1.10 because 10 is greater than 9. Missing parts
// count as zero, so an own 2 is enough for 2.0.0.
TEST(RemoteServiceSupport, VersionCheckComparesNumbers) {
    struct Case {
        const char* own;
        const char* client;
        bool accepted;
    } cases[] = {
        {"1.9", "1.10", false},  // older as numbers though greater as text
        {"1.10", "1.9", true},
        {"2.0", "2.0", true},
        {"2", "2.0.0", true},
        {"2.0.1", "2.0", true},
        {"", "5.0", true},  // no own version: the check is skipped
    };
    for (const auto& c : cases) {
        RemoteServiceSupportOptions o;
        o.version = c.own;
        VKRemoteServiceSupport service(std::make_shared<SimulatedBeaconry>(std::vector<asio::ip::tcp::endpoint>{}), o);
        auto [ok, version] = service.validateProjectVersion(std::string(c.client));
        EXPECT_EQ(ok, c.accepted) << c.own << " vs " << c.client;
        EXPECT_EQ(version, c.own);
    }
    RemoteServiceSupportOptions o;
    o.version = "1.0";
    VKRemoteServiceSupport service(std::make_shared<SimulatedBeaconry>(std::vector<asio::ip::tcp::endpoint>{}), o);
    // Once the service has a version of its own, a client that gives none is refused.
    EXPECT_FALSE(service.validateProjectVersion(std::nullopt).first);
}

// A device whose socket creation waits for the test, and a browse that never ends.
class HeldDevice : public BeaconryDevice {
public:
    std::string uuid() const override { return kUuid; }
    std::string name() const override { return "held"; }
    std::uint32_t type() const override { return 1; }
    std::uint32_t state() const override { return kBeaconryDeviceStateConnected; }
    std::optional<Value> copyProperty(const std::string&) const override { return std::nullopt; }
    std::optional<Value> copyProperties() const override { return Value::object(); }
    std::optional<std::vector<std::string>> copyServiceNames() const override { return std::vector<std::string>{kShim}; }
    bool hasService(const std::string&) const override { return true; }
    // Connection and heartbeat succeed at once, so that starting a service gets as far as
    // createSocket and stalls there.
    void setConnectedCallback(std::function<void()> callback) override { callback(); }
    void heartbeat(std::function<void(bool)> completion) override { completion(true); }
    // Blocks the calling thread until release(). Then it makes a pair of connected sockets, keeps
    // one end in peer and returns the other, which the caller owns. The kept end lets the test see
    // whether the returned one gets closed.
    UniqueFd createSocket(const std::string&) override {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return released; });
        auto pair = seqpacket::socketPair().get();
        peer = std::move(pair.second);
        return std::move(pair.first);
    }
    std::unique_ptr<BeaconryRemoteConnection> remoteConnection(const std::string&) override { return nullptr; }

    // The flag stays set, so a createSocket that starts only after this call does not wait at all.
    void release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        cv.notify_all();
    }
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    UniqueFd peer;
};

class HeldBeaconry : public Beaconry {
public:
    std::shared_ptr<BeaconryDevice> copyDevice(const std::string&) override { return device; }
    // Calls neither callback: no device and no end is reported, so the caller has only its own
    // deadline to stop it.
    void browse(std::uint32_t, std::function<void(std::shared_ptr<BeaconryDevice>)>, std::function<void()>) override {}
    std::shared_ptr<HeldDevice> device = std::make_shared<HeldDevice>();
};

RemoteServiceSupportOptions shortDeadlines() {
    RemoteServiceSupportOptions o;
    o.connectTimeout = [](const BeaconryDevice&) -> std::chrono::milliseconds { return 300ms; };
    o.socketTimeout = 300ms;
    o.browseTimeout = 300ms;
    o.restoreReplyTimeout = 300ms;
    return o;
}

TEST(RemoteServiceSupport, RestoreRepliesAreMatchedToTheirCommand) {
    DeviceFixture fixture;
    auto beaconry = std::make_shared<SimulatedBeaconry>(std::vector{fixture.device->endpoint()});
    VKRemoteServiceSupport service(beaconry, RemoteServiceSupportOptions{});
    // The service says something of its own before each answer; it is logged and dropped.
    fixture.restore->setUnsolicited(Value{{"apNonce", bytesValue({0xEE})}, {"sepNonce", bytesValue({0xEE})}});
    LogCapture logs;
    auto [ap, sep] = service.generateNonces(std::string(kUuid));
    // The unsolicited message has the same two keys with 0xEE as value, so mistaking it for the
    // answer would show in these bytes. The extra parentheses keep the macro from splitting the
    // braces at their commas.
    EXPECT_EQ(ap, (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(sep, (Bytes{0x5E, 0x50}));
    EXPECT_TRUE(logs.contains("[RestoreService] Unexpected event received"));
    auto preflight = service.queryPreflightDictionary(std::string(kUuid));
    ASSERT_TRUE(preflight);
    // The key that ties a reply to its command belongs to the exchange and is taken out before the
    // dictionary is returned.
    EXPECT_FALSE(preflight->contains(kRemoteReplyToKey));
    EXPECT_EQ((*preflight)["ChipID"], 0x8015);
}

TEST(RemoteServiceSupportDeadlines, ASocketThatArrivesLateIsClosed) {
    LogCapture logs;
    auto beaconry = std::make_shared<HeldBeaconry>();
    VKRemoteServiceSupport service(beaconry, shortDeadlines());
    // createSocket is still blocked when the 300 ms run out, so the service gives up first and the
    // socket arrives after the call has returned.
    EXPECT_FALSE(service.startService(std::string(kShim), std::string(kUuid), 0));
    EXPECT_TRUE(logs.contains("Timed out connecting socket for service"));
    beaconry->device->release();
    // The late socket is closed by the service: its peer reads the end.
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(beaconry->device->lock);
        return bool(beaconry->device->peer);
    }));
    char c;
    // Blocks until the other end is closed, and 0 is then the end of the stream. A socket left
    // open would keep the test hanging here.
    EXPECT_EQ(::recv(beaconry->device->peer.get(), &c, 1, 0), 0);
}

TEST(RemoteServiceSupportDeadlines, BrowseThatNeverEndsFindsNothing) {
    VKRemoteServiceSupport service(std::make_shared<HeldBeaconry>(), shortDeadlines());
    // A non-zero type takes the browse, which runs into its deadline. Type 0 looks the device up
    // directly by UUID, so the same service still finds the name.
    EXPECT_FALSE(service.retrieveName(std::string(kUuid), 4));
    EXPECT_EQ(service.retrieveName(std::string(kUuid), 0), "held");
}

// How long the silent-device test gives the device to connect and answer a heartbeat: long
// while it answers, where only a hung test may reach it; short once it is silent, yet long
// enough for the thread that reports it connected to start on a busy machine.
std::atomic<std::int64_t> deviceWaitMs{0};

TEST(RemoteServiceSupportDeadlines, SilentDeviceAndSilentRestoreService) {
    deviceWaitMs = 30000;
    DeviceFixture fixture;
    auto beaconry = std::make_shared<SimulatedBeaconry>(std::vector{fixture.device->endpoint()});
    auto options = shortDeadlines();
    // Reads the variable on each call, so a later change reaches the service that already holds
    // these options.
    options.connectTimeout = [](const BeaconryDevice&) { return std::chrono::milliseconds(deviceWaitMs.load()); };
    VKRemoteServiceSupport service(beaconry, options);

    // Only the restore service is silent at this point: the device still answers heartbeats, and
    // the 300 ms limit on the reply ends the command.
    fixture.restore->setSilent(true);
    LogCapture logs;
    auto [ap, sep] = service.generateNonces(std::string(kUuid));
    EXPECT_FALSE(ap);
    EXPECT_FALSE(sep);
    EXPECT_TRUE(logs.contains("[RestoreService] Failed to issue 'getnonces' command"));

    fixture.device->setAnswersHeartbeats(false);
    deviceWaitMs = 2000;
    EXPECT_FALSE(service.restoreServicesReachable(std::string(kUuid)));
    EXPECT_TRUE(logs.contains("Timed out waiting for remote device 'Bench device' heartbeat"));
    // A device that stays silent gives an empty list here, not an absent one, unlike the nonces
    // above.
    auto services = service.listServices(std::string(kUuid), 0);
    ASSERT_TRUE(services);
    EXPECT_TRUE(services->empty());
}

}  // namespace
}  // namespace tandrel
