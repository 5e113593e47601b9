// A paired device object in the test's namespace, on a real verified control channel to the
// simulator in a peer namespace, takes tunnel usage assertions from clients over its IPC
// endpoint: the tunnel comes up on a real TUN interface, halcyd (its own process) reaches the
// device's service port through it, and the device becomes connected.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "../devsim/DevsimFixture.hpp"
#include "HostChannel.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"
#include "platform/remotediscovery/HalcydRemoteServiceDiscovery.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"
// After the simulator's headers: it names a second kind of pairing outcome.
#include "AssertionClient.hpp"
#include "FakeDaemon.hpp"
#include "HeldConnections.hpp"
#include "LogFlood.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = DiscoveredDevice::State;
using test::Client;

class TunnelAssertionTest : public test::DevsimTest {
protected:
    void SetUp() override {
        test::DevsimTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directory(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0755);
        ::setenv(servicedir::kSystemRuntimeDirVariable, (root_ / "run").c_str(), 1);
        fs::create_directory(root_ / "daemon");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "daemon").value();
    }
    void TearDown() override {
        device_.reset();
        channel_.reset();
        halcyd_.reset();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        test::DevsimTest::TearDown();
    }

    void startHalcyd(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {HALCYD_PROGRAM, "--exit-with-parent"});
        halcyd_ = std::make_unique<test::ChildProcess>(options);
        ASSERT_TRUE(halcyd_->waitFor("READY", 60s));
    }

    // PIN pairing on a first channel, then the device object on a verified second one.
    void pairAndMakeDevice() {
        {
            sim::HostChannel setup(deviceAddress(), false, store_, "Test Host");
            ASSERT_TRUE(setup.waitForSetup());
            setup.initiatePairing();
            auto challenge = setup.nextOutcome();
            ASSERT_TRUE(challenge && sim::outcomeText(*challenge).rfind("challenge", 0) == 0);
            ASSERT_FALSE(setup.attempt(device_->waitFor("PIN ").value_or("")));
            auto success = setup.nextOutcome();
            ASSERT_TRUE(success && sim::outcomeText(*success) == "success");
        }
        makeDevice();
    }
    void makeDevice() {
        deviceObject_.reset();
        channel_ = std::make_unique<sim::HostChannel>(deviceAddress(), true, store_, "Test Host");
        ASSERT_TRUE(channel_->waitForSetup());
        ASSERT_EQ(channel_->state(), "authenticated");
        auto info = channel_->requestPeerInfo();
        ASSERT_TRUE(info.ok());
        channel_->onQueue([&] {
            auto connection = channel_->connection();
            auto pairing = connection->resolvedIdentity();
            auto channel = AuthenticatedControlChannelConnection::create(connection, info.value(), pairing);
            deviceObject_ = DiscoveredDevice::create(channel, State::available{{channel}}, pairing, store_, channel_->queue(),
                                                     nullptr);
        });
    }
    template <class F>
    auto onDevice(F f) {
        return channel_->queue()->syncResult(std::move(f));
    }
    std::string stateText() {
        return onDevice([&] { return deviceObject_->state().description(); });
    }
    bool waitForState(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
        return test::waitUntil([&] { return stateText().rfind(prefix, 0) == 0; }, timeout);
    }
    WispEndpoint endpoint() {
        return onDevice([&] { return deviceObject_->makeEndpoint(); });
    }

    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::unique_ptr<test::ChildProcess> halcyd_;
    std::unique_ptr<sim::HostChannel> channel_;
    std::shared_ptr<DiscoveredDevice> deviceObject_;
};

bool pingable(const IPv6Address& address) { return test::sh("ping -6 -c 1 -W 10 " + address.text() + " >/dev/null 2>&1"); }

bool interfaceExists(const std::string& name) { return test::sh("ip link show dev " + name + " >/dev/null 2>&1"); }

// The same bring-up over each transport the host may prefer: TLS over TCP, QUIC, and QUIC with
// the packets over DTLS ("udp").
class TunnelTransportTest : public TunnelAssertionTest, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TunnelAssertionTest::SetUp();
        if (IsSkipped()) return;
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        Defaults::hostTunnelConnectionProtocol().setWrappedValue(GetParam());
    }
    void TearDown() override {
        TunnelAssertionTest::TearDown();
        ::unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_P(TunnelTransportTest, AssertionsHoldTheTunnelUntilTheLastOneGoes) {
    LogCapture logs;
    startHalcyd();
    startDevice({"--test-sealing"});
    pairAndMakeDevice();

    Client first(endpoint());
    auto answer = first.assertion();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error().description() << " in " << stateText();
    const auto result = answer->value();
    EXPECT_EQ(result.info.tunnelIPAddress.bytes[0], 0xFD);
    EXPECT_FALSE(result.info.bcyDeviceInfo.name().empty());
    EXPECT_TRUE(std::holds_alternative<ConnectionState::connected>(result.newDeviceState.connectionState.value));
    EXPECT_EQ(result.newDeviceState.tunnelDeviceAddress, result.info.tunnelIPAddress);
    EXPECT_TRUE(pingable(result.info.tunnelIPAddress));
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains("succeeded after"); }, 30s)) << "the first heartbeat goes at once";
    // The key was asked for on the way and is in the stored record.
    EXPECT_TRUE(logs.contains("with remote unlock key"));
    auto stored = FileBasedPairingDataStorageProvider::create(root_ / "daemon").value()->fetchPeer(
        FXPairedPeer(deviceIdentifier_));
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(remoteUnlockKey(*stored.value()));

    EXPECT_EQ(onDevice([&] {
                  return std::string(rawValue(deviceObject_->state().as<State::connected>()->tunnelManager->transportProtocolType()));
              }),
              GetParam());
    const auto interfaceName = onDevice([&] {
        auto c = deviceObject_->state().as<State::connected>();
        const auto tunnelState = c->tunnelManager->state();
        auto established = tunnelState.as<NetworkTunnelManager::State::tunnelEstablished>();
        return established->endpoint->localTunnelInterface()->interfaceName();
    });
    auto remote = onDevice([&] { return deviceObject_->state().as<State::connected>()->trustedDevice; });

    // A second holder is answered at once; the first one leaving keeps the tunnel.
    Client second(endpoint());
    auto secondAnswer = second.assertion(30s);
    ASSERT_TRUE(secondAnswer && secondAnswer->ok());
    EXPECT_EQ(secondAnswer->value().info.tunnelIPAddress, result.info.tunnelIPAddress);
    first.disconnect();
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains("Releasing usage assertions owned by disconnected peer"); }));
    EXPECT_TRUE(stateText().rfind("Connected", 0) == 0) << stateText();
    EXPECT_TRUE(pingable(result.info.tunnelIPAddress));

    // Someone else's identifier releases nothing; the owner's releases the last one.
    Client stranger(endpoint());
    EXPECT_TRUE(stranger.release(secondAnswer->value().assertionIdentifier));
    EXPECT_TRUE(stateText().rfind("Connected", 0) == 0);
    EXPECT_TRUE(second.release(secondAnswer->value().assertionIdentifier));
    EXPECT_TRUE(waitForState("Available"));
    EXPECT_TRUE(test::waitUntil([&] { return second.invalidation(secondAnswer->value().assertionIdentifier).has_value(); }));
    EXPECT_TRUE(test::waitUntil([&] { return !interfaceExists(interfaceName); }, 30s)) << interfaceName;
    EXPECT_TRUE(test::waitUntil([&] { return remote->state() == VuvaroRivezoState::disconnected; }, 30s))
        << "halcyd withdrew the client device";

    // A daemon that starts again finds the key in the record and does not ask again.
    const auto asked = logs.count("Requesting remote unlock key");
    store_ = FileBasedPairingDataStorageProvider::create(root_ / "daemon").value();
    makeDevice();
    Client again(endpoint());
    auto againAnswer = again.assertion();
    ASSERT_TRUE(againAnswer && againAnswer->ok());
    EXPECT_EQ(logs.count("Requesting remote unlock key"), asked);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelTransportTest, testing::Values("tcp", "quic", "udp"));

class DatagramFallbackTest : public TunnelTransportTest {};

// A path narrower than QUIC's least datagram (an IPv4 link of 1100 bytes; a firewall that drops
// UDP ends the same way, in a handshake time-out): the preferred datagram tunnel cannot come up,
// and the device is reached over TCP instead, for the same assertion.
TEST_P(DatagramFallbackTest, ADeviceWhoseDatagramTunnelCannotComeUpIsReachedOverTCP) {
    LogCapture logs;
    startHalcyd();
    startDevice({"--test-sealing"});
    pairAndMakeDevice();
    ASSERT_TRUE(test::sh("ip link set dev " + net_->link(0).local() + " mtu 1100") &&
                net_->ns().exec("ip link set dev " + net_->link(0).peer() + " mtu 1100"));

    Client client(endpoint());
    const auto asked = std::chrono::steady_clock::now();
    auto answer = client.assertion(80s);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error().description() << " in " << stateText();
    std::fprintf(stderr, "reached over TCP %lld ms after the assertion\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_EQ(onDevice([&] {
                  return std::string(rawValue(deviceObject_->state().as<State::connected>()->tunnelManager->transportProtocolType()));
              }),
              "tcp");
    EXPECT_TRUE(logs.contains("tunnel failed")) << "the datagram tunnel was tried first";
    EXPECT_TRUE(pingable(answer->value().info.tunnelIPAddress));
    EXPECT_TRUE(client.release(answer->value().assertionIdentifier));
    EXPECT_TRUE(waitForState("Available"));
}

INSTANTIATE_TEST_SUITE_P(Transports, DatagramFallbackTest, testing::Values("quic", "udp"));

// The device loses its remote device for a while: the tunnel and the assertions stay, and the
// device is connected again when it returns. Then halcyd goes away: the tunnel ends.
TEST_F(TunnelAssertionTest, ARemoteDeviceFlapKeepsTheDeviceConnectedAndHalcydsEndEndsTheTunnel) {
    // The browsing state lasts only until the new browse finds the device: its log line stays.
    LogCapture logs;
    startHalcyd();
    startDevice();
    pairAndMakeDevice();
    Client client(endpoint());
    auto answer = client.assertion();
    ASSERT_TRUE(answer && answer->ok()) << stateText();
    const auto id = answer->value().assertionIdentifier;

    // Only the device's queue sees the remote device; its disconnect is what a flap reports.
    onDevice([&] {
        auto c = deviceObject_->state().as<State::connected>();
        c->trustedDevice->withUnsafeUnderlyingVuvaroRivezo([](const RemoteServiceDevice& d) {
            const_cast<RemoteServiceDevice&>(d).setState(VuvaroRivezoState::disconnected);
        });
    });
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains("-> Browsing for reconnected BCY device"); }, 60s))
        << "the device did not browse for its remote device again; it is " << stateText();
    EXPECT_TRUE(waitForState("Connected", 60s)) << "halcyd still lists the device: the new browse finds it";
    EXPECT_FALSE(client.invalidation(id));

    halcyd_->stop(SIGKILL);
    EXPECT_TRUE(waitForState("Available")) << stateText();
    EXPECT_TRUE(test::waitUntil([&] { return client.invalidation(id).has_value(); }));
    // Whichever report came first (the browse ending or the connection's error), no tunnel stays.
    EXPECT_TRUE(test::waitUntilNoLink("type tun"));
}

// The command-line client as separate processes, finding the device through a stand-in of the
// daemon's service: holders come and go, one is killed, and the last release takes the tunnel
// and halcyd's client device down.
TEST_F(TunnelAssertionTest, ClientProcessesShareTheTunnelUntilTheLastReleases) {
    LogCapture logs;
    startHalcyd();
    startDevice();
    pairAndMakeDevice();
    fs::create_directory(root_ / "xdg");
    ::chmod((root_ / "xdg").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    test::FakeDaemonService daemon;
    daemon.listDevices([this] { return std::vector<DeviceInfo>{onDevice([&] { return deviceObject_->makeDeviceInfo(); })}; });
    const auto udid = onDevice([&] { return deviceObject_->udid(); });
    auto holder = [&] {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{DEMO_CLIENT, "assert", udid, "--timeout", "100"}, true);
    };

    auto first = holder();
    auto tunnel = first->waitFor("TUNNEL ", 120s);
    ASSERT_TRUE(tunnel) << stateText();
    auto address = IPv6Address::fromText(*tunnel);
    ASSERT_TRUE(address);
    EXPECT_TRUE(first->waitFor("REMOTE-DEVICE name=", 30s));
    EXPECT_TRUE(pingable(*address));
    auto remote = onDevice([&] { return deviceObject_->state().as<State::connected>()->trustedDevice; });

    auto second = holder();
    EXPECT_EQ(second->waitFor("TUNNEL ", 60s), *tunnel);
    first->stop(SIGKILL);
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains("Releasing usage assertions owned by disconnected peer"); }, 30s));
    EXPECT_EQ(stateText().rfind("Connected", 0), 0u) << stateText();
    EXPECT_TRUE(pingable(*address));

    ASSERT_TRUE(second->writeLine("release"));
    EXPECT_TRUE(second->waitFor("RELEASED ", 30s));
    EXPECT_TRUE(waitForState("Available"));
    EXPECT_TRUE(test::waitUntilNoLink("type tun"));
    EXPECT_TRUE(test::waitUntil([&] { return remote->state() == VuvaroRivezoState::disconnected; }, 30s));
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A range of uids that each hold one connection to halcyd, and connect again whenever it is
// closed, keep its table full past what it can hold beside the held tunnel's two connections (the
// one that owns its remote device and the browse that heartbeats it): connections that only wait,
// past the idle timeout; connections that leave a request half-sent, past its deadline; busy ones
// that ask every 0.2 s and read the answers. The held assertion's tunnel stays up throughout.
struct HeldTunnelFlood {
    const char* name;
    int uids;
    enum { idle, halfSent, busy } kind;
};

void PrintTo(const HeldTunnelFlood& flood, std::ostream* out) { *out << flood.name; }

class HeldTunnelFloodTest : public TunnelAssertionTest, public testing::WithParamInterface<HeldTunnelFlood> {};

TEST_P(HeldTunnelFloodTest, AHeldTunnelStaysUp) {
    const HeldTunnelFlood flooding = GetParam();
    startHalcyd({"--idle-timeout-ms", "1000"});
    startDevice();
    pairAndMakeDevice();
    Client holder(endpoint());
    auto answer = holder.assertion();
    ASSERT_TRUE(answer && answer->ok()) << stateText();
    const auto address = answer->value().info.tunnelIPAddress;
    auto remote = onDevice([&] { return deviceObject_->state().as<State::connected>()->trustedDevice; });

    const auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
    ::chmod(root_.c_str(), 0755);  // any user reaches halcyd's socket
    test::ConnectionFlood::Options options;
    if (flooding.kind == HeldTunnelFlood::halfSent) options.packet = test::halfSentRequestPacket();
    if (flooding.kind == HeldTunnelFlood::busy) {
        options.packet = test::requestPacket("", IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, "x"}});
        options.every = 200ms;
    }
    test::ConnectionFlood flood(path, 60001, flooding.uids, options);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, 60s));
    ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(halcyd_->pid()) > flooding.uids; }, 60s));
    // Every one of the flood's connections closed and made again (half-sent ones go at their
    // deadline), or, where connections take each other's places, the flood's size twice over;
    // or the tunnel down.
    const int before = flood.reconnections();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const bool turnedOver = flooding.kind == HeldTunnelFlood::halfSent
                                        ? flood.everyConnectionRemade()
                                        : flood.reconnections() >= before + 2 * flooding.uids;
            return turnedOver || stateText().rfind("Connected", 0) != 0;
        },
        60s));

    EXPECT_EQ(stateText().rfind("Connected", 0), 0u) << stateText();
    EXPECT_FALSE(holder.invalidation(answer->value().assertionIdentifier).has_value());
    EXPECT_EQ(remote->state(), VuvaroRivezoState::connected);
    EXPECT_TRUE(pingable(address));
}

INSTANTIATE_TEST_SUITE_P(Floods, HeldTunnelFloodTest,
                         testing::Values(HeldTunnelFlood{"idle256", 256, HeldTunnelFlood::idle},
                                         HeldTunnelFlood{"halfSent255", 255, HeldTunnelFlood::halfSent},
                                         HeldTunnelFlood{"busy255", 255, HeldTunnelFlood::busy}),
                         [](const testing::TestParamInfo<HeldTunnelFlood>& info) { return std::string(info.param.name); });

// Floods of halcyd by peers that keep their connections at work: connections that send requests
// and never read the answers (16 uids of 16 each, or 256 uids of one), 16 uids of the allowed
// group that each hold 16 browses, and 256 uids that each leave a request half-sent. Throughout,
// every new assertion brings the tunnel up (its halcyd connections are new each time) and root's
// requests, each on a connection of its own, are answered.
struct HalcydFlood {
    const char* name;
    int uids, perUid;
    enum { unread, browse, halfSent } kind;
};

void PrintTo(const HalcydFlood& flood, std::ostream* out) { *out << flood.name; }

class HalcydFloodTest : public TunnelAssertionTest, public testing::WithParamInterface<HalcydFlood> {};

TEST_P(HalcydFloodTest, NewAssertionsAndRootAreServedThroughout) {
    constexpr gid_t kAllowed = 4321;
    const HalcydFlood flooding = GetParam();
    startHalcyd({"--allow-group", std::to_string(kAllowed)});
    startDevice();
    pairAndMakeDevice();

    const auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
    ::chmod(root_.c_str(), 0755);  // any user reaches halcyd's socket
    test::ConnectionFlood::Options options{flooding.perUid, {}, flooding.kind == HalcydFlood::unread};
    if (flooding.kind == HalcydFlood::browse) {
        options.packet = test::requestPacket("", IpcValue{{halcyd::kCommandKey, halcyd::kBrowseDevices}});
        options.group = kAllowed;
    } else if (flooding.kind == HalcydFlood::halfSent) {
        options.packet = test::halfSentRequestPacket();
    } else {
        options.packet = test::requestPacket("", IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, "x"}});
    }
    constexpr std::size_t kTable = 256;
    test::ConnectionFlood flood(path, 60001, flooding.uids, options);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, 60s));
    ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(halcyd_->pid()) > static_cast<int>(kTable); }, 60s))
        << "halcyd holds " << test::openSockets(halcyd_->pid()) << " sockets";

    const int before = flood.reconnections();
    auto queue = SerialQueue::create("test.root");
    int assertions = 0, answered = 0;
    std::chrono::milliseconds slowest{0};
    for (int round = 0; round < 10; ++round) {
        Client client(endpoint());
        auto answer = client.assertion();
        const bool up = answer && answer->ok();
        EXPECT_TRUE(up) << "assertion " << round << ": " << (answer ? answer->error().description() : "no answer") << " in "
                        << stateText();
        assertions += up;
        if (up) {
            EXPECT_TRUE(client.release(answer->value().assertionIdentifier));
            EXPECT_TRUE(waitForState("Available")) << stateText();
        }

        auto root = SystemWispConnection::privilegedServiceConnection(halcyd::kServiceName, queue);
        root->setEventHandler([](Result<IpcMessage>) {});
        root->activate();
        const auto asked = std::chrono::steady_clock::now();
        auto reply = root->sendSynchronously(
            IpcOutgoing{"", IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, "none"}}, {}}, 30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        root->cancel();
        const bool ok = reply && reply.value().kind == IpcMessageKind::reply;
        EXPECT_TRUE(ok) << "root " << round << ": " << (reply ? reply.value().value.dump() : reply.error().description());
        answered += ok;
        if (ok) slowest = std::max(slowest, took);
    }
    std::cerr << GetParam().name << ": " << assertions << "/10 new assertions, root answered " << answered
              << "/10, slowest in " << slowest.count() << " ms\n";
    RecordProperty("assertions", assertions);
    RecordProperty("root_answered", answered);
    RecordProperty("slowest_root_ms", std::to_string(slowest.count()));
    // A bound that only a locked-out root misses, whatever the load.
    EXPECT_LT(slowest, 5s);
    EXPECT_GT(flood.reconnections(), before) << "the flood's connections were closed to make room";
}

INSTANTIATE_TEST_SUITE_P(Floods, HalcydFloodTest,
                         testing::Values(HalcydFlood{"unread16x16", 16, 16, HalcydFlood::unread},
                                         HalcydFlood{"unread256x1", 256, 1, HalcydFlood::unread},
                                         HalcydFlood{"browses16x16", 16, 16, HalcydFlood::browse},
                                         HalcydFlood{"halfSent256x1", 256, 1, HalcydFlood::halfSent}),
                         [](const testing::TestParamInfo<HalcydFlood>& info) { return std::string(info.param.name); });

// halcyd stand-ins that answer the one request in the ways a real one may fail.
class FakeHalcyd {
public:
    explicit FakeHalcyd(std::function<void(const std::shared_ptr<WispConnection>&, const IpcMessage&)> answer)
        : answer_(std::move(answer)) {
        listener_ = WispListener::service(halcyd::kServiceName, ServiceScope::privileged, queue_).value();
        auto answerFn = answer_;
        auto peers = peers_;
        listener_->setPeerConnectionHandler([answerFn, peers](Result<std::shared_ptr<WispConnection>> peer) {
            if (!peer) return;
            auto c = peer.value();
            peers->push_back(c);
            std::weak_ptr<WispConnection> weak = c;
            c->setEventHandler([answerFn, weak](Result<IpcMessage> m) {
                auto c = weak.lock();
                if (m && c) answerFn(c, m.value());
            });
            c->activate();
        });
        listener_->activate();
    }
    // The service's instance is free for the next only once the listener is gone, and a
    // reactor callback may still hold it for a moment after the cancel.
    ~FakeHalcyd() {
        queue_->sync([&] {
            listener_->cancel();
            for (auto& p : *peers_) p->cancel();
        });
        std::weak_ptr<WispListener> gone = listener_;
        listener_.reset();
        EXPECT_TRUE(test::waitUntil([&] { return gone.expired(); }));
    }

private:
    QueuePtr queue_ = SerialQueue::create("fake-halcyd");
    std::function<void(const std::shared_ptr<WispConnection>&, const IpcMessage&)> answer_;
    std::shared_ptr<std::vector<std::shared_ptr<WispConnection>>> peers_ =
        std::make_shared<std::vector<std::shared_ptr<WispConnection>>>();
    std::shared_ptr<WispListener> listener_;
};

TEST_F(TunnelAssertionTest, HalcydFailuresFailThePendingAssertionAndEndTheTunnel) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<FakeHalcyd>()> halcyd;
        std::int64_t code;
        std::string description;
    };
    auto replying = [](IpcValue value) {
        return [value] {
            return std::make_unique<FakeHalcyd>([value](const std::shared_ptr<WispConnection>& c, const IpcMessage& m) {
                c->reply(m, IpcOutgoing{"", value, {}});
            });
        };
    };
    const std::vector<Case> cases{
        {"absent", [] { return std::unique_ptr<FakeHalcyd>(); }, -1, ""},
        {"refuses", replying({{"result", "ERROR"}}), 1001, "Received BCY device creation failure from halcyd."},
        {"ok in other letter case", replying({{"result", "ok"}, {"device_name", "x"}}), 1001,
         "Received BCY device creation failure from halcyd."},
        {"no device name", replying({{"result", "OK"}}), TandrelError::dataCorrupted().code(),
         "Invalid response from halcyd: missing remote device name."},
        {"drops the connection",
         [] {
             return std::make_unique<FakeHalcyd>([](const std::shared_ptr<WispConnection>& c, const IpcMessage&) { c->cancel(); });
         },
         -1, ""},
    };
    startDevice();
    pairAndMakeDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto halcyd = c.halcyd();
        Client client(endpoint());
        auto answer = client.assertion();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok());
        if (c.code != -1) {
            EXPECT_EQ(answer->error().code(), c.code);
            EXPECT_EQ(answer->error().description(), c.description);
        }
        EXPECT_TRUE(waitForState("Available")) << stateText();
        // Whatever the way out, no tunnel is left behind.
        EXPECT_TRUE(test::waitUntilNoLink("type tun"))
            << test::shOutput("ip -o link show type tun");
    }
}

// A device that stalls after the transport handshake: every pending assertion fails at the
// deadline (real time, 90 seconds).
TEST_F(TunnelAssertionTest, AStalledTunnelFailsEveryPendingAssertionAtTheDeadline) {
    startHalcyd();
    startDevice({"--stall-tunnels"});
    pairAndMakeDevice();
    Client a(endpoint()), b(endpoint());
    auto first = std::make_shared<test::Promise<Result<CreateAssertionResult>>>();
    auto second = std::make_shared<test::Promise<Result<CreateAssertionResult>>>();
    a.startAssertion(first);
    ASSERT_TRUE(waitForState("Establishing tunnel"));
    b.startAssertion(second);
    ASSERT_TRUE(device_->waitFor("TUNNEL ", 60s));
    for (auto* p : {&first, &second}) {
        auto answer = (*p)->wait(200s);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error().code(), 1001);
        EXPECT_EQ(answer->error().description(), "Timed out attempting to establish tunnel to the device.");
    }
    EXPECT_TRUE(waitForState("Available"));
}

// Unpairing keeps the channel, unauthenticated, only with a device that can be paired again on
// it; with one that takes no new pairings the channel closes as unpaired.
TEST_F(TunnelAssertionTest, UnpairKeepsTheChannelOnlyWhereTheDeviceCanPairAgain) {
    auto unpair = [&] {
        auto info = channel_->requestPeerInfo();
        EXPECT_TRUE(info.ok());
        return channel_->queue()->syncResult([&] {
            auto connection = channel_->connection();
            return AuthenticatedControlChannelConnection::create(connection, info.value(), connection->resolvedIdentity())
                ->unpair();
        });
    };
    startDevice();
    pairAndMakeDevice();
    device_.reset();
    startDevice({"--no-pair-setup"});
    makeDevice();
    EXPECT_FALSE(unpair());
    ASSERT_TRUE(channel_->waitForInvalidation());
    auto reason = channel_->invalidationReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::peerUnpaired>()) << reason->description();

    device_.reset();
    startDevice();
    makeDevice();
    EXPECT_TRUE(unpair());
    EXPECT_TRUE(test::waitUntil([&] { return channel_->state() == "unauthenticated"; }));
}

}  // namespace
}  // namespace tandrel
