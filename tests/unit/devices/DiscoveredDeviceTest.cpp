/*
 * Drives device objects directly and checks their state changes, their endpoint, and how they
 * answer pairing, unpairing and tunnel requests. The fixture gives a device its own serial queue,
 * and tests act inside onQueue, so a test step and the device's work cannot overlap. Fake channels
 * store what the device asks and let the test answer when it suits. Pairable devices are also run
 * against a loopback phone that does real PIN pairing, with name resolution held back to fix the
 * moment the channel opens. Outcomes are compared through state descriptions, error codes and
 * texts, and captured log lines.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "MemoryPairingStore.hpp"
#include "TestSupport.hpp"
#include "daemon/BluetoothControlChannel.hpp"
#include "daemon/DaemonErrors.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/DiscoveredWirelesslyPairableDevice.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/net/NetListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"

// A device object's states, channels and endpoint, with channels that carry no connection.

using namespace tandrel;
namespace fs = std::filesystem;
using State = DiscoveredDevice::State;

namespace {

// Every fake reports the same model and UDID and differs only in id, name and whether it is on a
// cable. It has no connection to offer, so it serves only where the device works on its list of
// channels.
template <class Base>
class FakeChannel final : public Base {
public:
    FakeChannel(std::string id, bool physical, std::string name = "Phone")
        : id_(std::move(id)), physical_(physical), peerInfo_(std::move(name), "Model1,1", "UDID-1") {}
    std::string id() const override { return id_; }
    bool physicallyConnected() const override { return physical_; }
    PeerDeviceInfo peerInfo() const override { return peerInfo_; }
    void setMetadataUpdatedHandler(std::function<void()> h) override { handler = std::move(h); }
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return nullptr; }
    std::string description() const override { return id_; }

    // Public, so that a test can play the channel reporting changed metadata.
    std::function<void()> handler;
    std::string id_;
    bool physical_;
    PeerDeviceInfo peerInfo_;
};

// The paired counterpart. It wraps an unpaired fake for the common answers and adds the operations
// that only a paired channel has.
class FakeAuthChannel final : public AuthenticatedControlChannel {
public:
    FakeAuthChannel(std::string id, bool physical) : inner_(std::move(id), physical) {}
    std::string id() const override { return inner_.id(); }
    bool physicallyConnected() const override { return inner_.physicallyConnected(); }
    PeerDeviceInfo peerInfo() const override { return inner_.peerInfo(); }
    // Kept in this object's own field; the inner fake's handler stays unset.
    void setMetadataUpdatedHandler(std::function<void()> h) override { handler = std::move(h); }
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return nullptr; }
    std::string description() const override { return inner_.id(); }
    // The request is neither answered nor refused here. Its completion is stored, and the test
    // calls it later as the device's answer.
    void startTunnel(StartTunnelOptions, std::function<void(Result<StartTunnelResponse>)> completion) override {
        tunnelRequests.push_back(std::move(completion));
    }
    // In the order asked, so index 0 belongs to the first bring-up and index 1 to the next.
    std::vector<std::function<void(Result<StartTunnelResponse>)>> tunnelRequests;
    // Never answers, so a request for a key stays open until the test takes the channel away.
    void requestRemoteUnlockKey(std::function<void(Result<Bytes>)>) override {}
    std::shared_ptr<FXPairedPeer> pairing() const override { return std::make_shared<FXPairedPeer>("PAIRING"); }
    // Downgrades to this channel, or, without one, has already been ended.
    std::shared_ptr<UnauthenticatedControlChannel> unpair() override { return downgraded; }
    // Null unless a test sets it, and then unpair() reports that nothing remains of the channel.
    std::shared_ptr<UnauthenticatedControlChannel> downgraded;

    // Changes only what the channel would report; the device learns of it when the test calls the
    // handler.
    void rename(std::string name) { inner_.peerInfo_.name = std::move(name); }
    std::function<void()> handler;

private:
    FakeChannel<UnauthenticatedControlChannel> inner_;
};

using Unauth = FakeChannel<UnauthenticatedControlChannel>;

// A manual-pairing advert of a device that keeps its name to itself.
std::optional<DiscoveredDnssdAdvert> pairingAdvert(const std::string& identifier) {
    // The record holds no name, which is why a device made from it is named by its identifier. The
    // result is optional, so tests check it before use.
    return DiscoveredDnssdAdvert::make(
        DnssdBrowseResult{NetEndpoint(NetServiceName{"phone", "_tandrel-manual-pairing._tcp", "local."}),
                          DnssdTxtRecord({{"identifier", identifier}, {"authTag", "AQIDBA=="}}), {{"lo", 1}}},
        DnssdService::pairSetup, nullptr);
}

class DiscoveredDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A death test's child dies before its TearDown: its folder is named after the parent,
        // which removes it.
        if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
            // The ordinary case: each test works in a folder of its own.
            dir_ = test::makeTempDirectory("discovered-device");
        } else {
            // A death test in the threadsafe style runs the program again as a child, so the
            // child's parent id is the id under which the parent's TearDown looks for the folder.
            dir_ = deathFolder(::getppid());
            fs::create_directories(dir_);
        }
        store_ = FileBasedPairingDataStorageProvider::create(dir_).value();
    }
    void TearDown() override {
        // remove_all treats a path that does not exist as nothing to do, so the second call needs
        // no check in tests without a death test.
        fs::remove_all(dir_);
        fs::remove_all(deathFolder(::getpid()));
    }
    static fs::path deathFolder(pid_t parent) {
        return fs::temp_directory_path() / ("discovered-device-death-" + std::to_string(parent));
    }

    // The channel appears twice, as the one the device is created from and in the list of its
    // first state. No pairing record is passed, so the device counts as unpaired even after its
    // channels are gone.
    std::shared_ptr<DiscoveredDevice> unpaired(std::shared_ptr<Unauth> channel) {
        return DiscoveredDevice::create(channel, State::availableUnauthenticated{{channel}}, nullptr, store_, queue_,
                                        std::make_shared<VelkorPairingBootstrapManager>(store_, queue_));
    }
    // Runs f on the device's queue and waits for it. An ASSERT inside f ends only f, so code after
    // the call still runs.
    template <class F>
    auto onQueue(F f) {
        return queue_->syncResult(std::move(f));
    }

    fs::path dir_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    QueuePtr queue_ = SerialQueue::create("discovered-device-test");
};

}  // namespace

TEST_F(DiscoveredDeviceTest, ChannelsMoveTheDeviceBetweenItsStates) {
    auto cable = std::make_shared<Unauth>("cable", true);
    auto device = unpaired(cable);
    int unavailableCalls = 0;
    // Counts how often the device reports its end, so that both a missed and a repeated report
    // show up.
    device->setDeviceBecameUnavailableHandler([&] { ++unavailableCalls; });
    onQueue([&] {
        EXPECT_EQ(device->description(), "DiscoveredDevice(id: '" + device->id() + "', controlChannels: [cable])");
        // The flag is true because the only channel is on a cable.
        EXPECT_EQ(device->connectionState(), ConnectionState(ConnectionState::available{true}));
        EXPECT_FALSE(device->state().wirelessConnectivity()) << "every channel on a cable: no wireless connectivity at all";

        auto wifi = std::make_shared<Unauth>("wifi", false, "Renamed");
        ASSERT_TRUE(device->addUnauthenticatedControlChannel(wifi).ok());
        EXPECT_EQ(device->state().description(), "Available (Unauthenticated, control channels: [cable, wifi])");
        // The name follows the channel added last.
        EXPECT_EQ(device->name(), "Renamed");
        ASSERT_TRUE(device->state().wirelessConnectivity());
        // An empty set differs from no set: the device is reachable without a cable, but not in
        // one of the ways the set names.
        EXPECT_TRUE(device->state().wirelessConnectivity()->isEmpty()) << "a wireless channel that is no network channel";

        // A paired channel replaces the unpaired ones.
        auto paired = std::make_shared<FakeAuthChannel>("paired", false);
        ASSERT_TRUE(device->addAuthenticatedControlChannel(paired).ok());
        EXPECT_EQ(device->state().description(), "Available (control channels: [paired])");
        EXPECT_TRUE(device->authenticationState().isAuthenticated());
        // Two steps on purpose: the new name is there first, and the device takes it over only
        // when the handler fires.
        paired->rename("New Name");
        paired->handler();
        EXPECT_EQ(device->name(), "New Name");

        // An unknown id re-assigns the same state; the last channel's loss ends the device.
        device->removeControlChannel("nothing");
        EXPECT_EQ(unavailableCalls, 0);
        device->removeControlChannel("paired");
        EXPECT_TRUE(device->state().is<State::unavailable>());
        EXPECT_EQ(device->state().description(), "Unavailable");
        EXPECT_EQ(unavailableCalls, 1);
        EXPECT_EQ(device->authenticationState(), AuthenticationState(AuthenticationState::unauthenticated{}))
            << "no pairing record was given at creation";

        // A device that has ended takes no new channel; a later connection needs a new device
        // object.
        auto refused = device->addUnauthenticatedControlChannel(std::make_shared<Unauth>("late", false));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), 1005);
        EXPECT_EQ(refused.error().description(), "Cannot add unauthenticated control channel to already authenticated device");
    });
}

TEST_F(DiscoveredDeviceTest, LosingTheChannelThatCarriesARequestFailsIt) {
    auto setup = std::make_shared<Unauth>("setup", false);
    auto other = std::make_shared<Unauth>("other", true);
    auto device = unpaired(setup);
    onQueue([&] {
        std::vector<clientmessages::PairingOutcome> outcomes;
        // Set by hand, so the test owns the outcome callback and can count what it receives.
        device->setState(State::manualPairingInProgress{setup, {}, [&](const clientmessages::PairingOutcome& o) {
                                                            outcomes.push_back(o);
                                                        }, nullptr});
        EXPECT_EQ(device->authenticationState(), AuthenticationState(AuthenticationState::manualPairingInProgress{}));
        // While a pairing runs, a paired channel from elsewhere must not replace the one the
        // pairing depends on.
        auto refused = device->addAuthenticatedControlChannel(std::make_shared<FakeAuthChannel>("auth", false));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), 1005);
        EXPECT_TRUE(device->state().is<State::manualPairingInProgress>());

        // A second unpaired channel may come and go without touching the pairing, since only
        // "setup" carries it.
        ASSERT_TRUE(device->addUnauthenticatedControlChannel(other).ok());
        device->removeControlChannel("other");
        EXPECT_TRUE(device->state().is<State::manualPairingInProgress>()) << "the pairing goes on";
        EXPECT_TRUE(outcomes.empty());
        // With "other" already gone this was the last channel, so the pairing fails and the device
        // becomes unavailable in the same step.
        device->removeControlChannel("setup");
        EXPECT_TRUE(device->state().is<State::unavailable>());
        ASSERT_EQ(outcomes.size(), 1u);
        auto failure = outcomes[0].as<clientmessages::PairingOutcome::failure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error.code(), 1002);
        EXPECT_EQ(failure->error.description(), "The device became unreachable during pairing.");
    });

    // An unlock-key request loses its channel: the waiting assertions hear why.
    auto first = std::make_shared<FakeAuthChannel>("first", false);
    auto second = std::make_shared<FakeAuthChannel>("second", true);
    // Unlike the devices made by unpaired(), this one is created with a pairing record, which
    // decides its authentication state at the end of the test.
    auto paired = DiscoveredDevice::create(first, State::available{{first}}, std::make_shared<FXPairedPeer>("P"), store_, queue_,
                                           nullptr);
    onQueue([&] {
        std::vector<Error> errors;
        auto assertion = std::make_shared<DiscoveredDevice::UsageAssertion>(
            Uuid::random(), 42, TDTunnelUsageAssertionFlags{0}, [&](const Error& e) { errors.push_back(e); });
        // The channel that carries the request stands apart from the others in the state, and the
        // description lists it first.
        paired->setState(State::requestingRemoteUnlockKey{first, {second}, {assertion}});
        EXPECT_EQ(paired->state().description(), "Requesting remote unlock key (using first, control channels: [first, second])");
        // The other channel keeps the device available, but the request dies with its own channel,
        // so the waiting assertion is failed and not moved over.
        paired->removeControlChannel("first");
        EXPECT_EQ(paired->state().description(), "Available (control channels: [second])");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), 1001);
        EXPECT_EQ(errors[0].description(), "The device became unreachable while requesting remote unlock key.");
        // Now no channel is left, yet the record given at creation still makes the device count as
        // paired.
        paired->removeControlChannel("second");
        EXPECT_EQ(paired->authenticationState(), AuthenticationState(AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)}))
            << "unavailable with a pairing record stays authenticated";
    });
}

// A pairing asked of a device in a state that cannot take one, another client's pairing
// included, is refused with that state's error and logged as an error; the state stays.
TEST_F(DiscoveredDeviceTest, APairingTheStateCannotTakeIsRefusedAndLoggedAsAnError) {
    auto setup = std::make_shared<Unauth>("setup", false);
    auto pairing = unpaired(setup);
    auto cable = std::make_shared<FakeAuthChannel>("cable", true);
    auto paired = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                           queue_, nullptr);
    auto gone = unpaired(std::make_shared<Unauth>("gone", false));
    onQueue([&] {
        // The pairing belongs to a client the test does not play, so its outcomes are ignored.
        pairing->setState(State::manualPairingInProgress{setup, {}, [](const clientmessages::PairingOutcome&) {}, nullptr});
        // Losing its only channel puts this device in the unavailable state.
        gone->removeControlChannel("gone");
    });
    // One row per state that refuses, with the error that state must give.
    const struct {
        const char* what;
        std::shared_ptr<DiscoveredDevice> device;
        Error refusal;
    } cases[] = {
        {"another client's pairing", pairing, TandrelError::pairingAlreadyInProgress()},
        {"paired", paired, describedAs(TandrelError::pairingFailed(), "The device is already paired.")},
        {"unavailable", gone, TandrelError::deviceNotFound()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        // The answer is read in the same turn in which the request is made, so a refusal put off
        // to a later turn would leave it empty.
        const auto [before, answer] = onQueue([&] {
            const auto before = c.device->state().description();
            std::optional<Result<DeviceInfo>> answer;
            c.device->initiatePairing(InitiatePairingCommand{}, nullptr, [&](Result<DeviceInfo> r) { answer = std::move(r); });
            // A refused request must not have touched the state.
            EXPECT_EQ(c.device->state().description(), before);
            return std::pair(before, answer);
        });
        ASSERT_TRUE(answer) << "answered at once";
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error().code(), c.refusal.code());
        EXPECT_EQ(answer->error().description(), c.refusal.description());
        // The level is written in front of each message, so a line logged at another level shows
        // up in the comparison instead of being left out.
        std::vector<std::string> lines;
        for (const auto& e : logs.entries())
            if (e.message.find("Invalid state to handle pairing initiation request") != std::string::npos)
                lines.push_back((e.level == LogLevel::error ? "error: " : "not error: ") + e.message);
        // Compares the whole list, so the refusal must be logged exactly once and with the state
        // as it was before the request.
        EXPECT_EQ(lines, std::vector<std::string>{"error: " + c.device->id() +
                                                  ": Invalid state to handle pairing initiation request: " + before});
    }
}

TEST_F(DiscoveredDeviceTest, TheEndpointAnswersCheckInsPublishesAndRefuses) {
    auto channel = std::make_shared<Unauth>("wifi", false);
    auto device = unpaired(channel);
    // Making a snapshot uses up a number: the first call gets 0 and the second 1.
    auto first = onQueue([&] { return device->makeDeviceInfo(); });
    auto second = onQueue([&] { return device->makeDeviceInfo(); });
    EXPECT_EQ(first.monotonicIdentifier, 0u);
    EXPECT_EQ(second.monotonicIdentifier, 1u);
    EXPECT_FALSE(first.isWirelesslyPairableDevice);
    ASSERT_TRUE(first.endpoint.isValid());

    // Filled on the client's queue and read by the test thread, hence the lock.
    struct Seen {
        std::mutex lock;
        std::vector<std::uint64_t> found;
    };
    auto seen = std::make_shared<Seen>();
    auto clientQueue = SerialQueue::create("discovered-device-client");
    auto client = SystemWispConnection::connect(first.endpoint, clientQueue);
    // Events other than deviceFound, and errors, are passed over, so the count speaks of state
    // messages only.
    client->setEventHandler([seen](Result<IpcMessage> event) {
        if (!event) return;
        auto decoded = decodeFromIpc<ServiceEvent>(event.value());
        std::lock_guard g(seen->lock);
        if (auto f = decoded.as<ServiceEvent::deviceFound>()) seen->found.push_back(f->_0.deviceInfo.monotonicIdentifier);
    });
    client->activate();
    auto count = [&] {
        std::lock_guard g(seen->lock);
        return seen->found.size();
    };
    // Sends a check-in with the given view of the device and waits for the reply; a timeout and an
    // error both give false.
    auto checkIn = [&](ConnectionState state, std::optional<BCYDeviceInfo> untrusted) {
        test::Promise<bool> done;
        send<EmptyResponse>(*client, DeviceCheckInRequest(state, AuthenticationState::unauthenticated{}, untrusted), nullptr,
                            std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { done.set(r.ok()); }));
        return done.wait(std::chrono::seconds(30)).value_or(false);
    };
    // Matches the device as it is: one channel without a cable and no pairing. No state message is
    // therefore due.
    ASSERT_TRUE(checkIn(ConnectionState::available{false}, std::nullopt));
    EXPECT_EQ(count(), 0u) << "a client whose view is current gets only the reply";
    // The view of the state is as current as before; the extra device information alone makes the
    // device send its state.
    ASSERT_TRUE(checkIn(ConnectionState::available{false}, BCYDeviceInfo("usb", Uuid::random())));
    EXPECT_EQ(count(), 1u) << "the state comes before the reply";

    onQueue([&] { device->publishStateChanges(); });
    // One message from the second check-in plus this one. It is no reply to a request, so it has
    // to be waited for.
    ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));

    // Operations a device of this kind does not have are refused with their own texts.
    test::Promise<Result<DeviceInfo>> metadata;
    send<DeviceInfo>(*client, PopulateDeviceMetadataRequest{}, nullptr,
                     std::function<void(Result<DeviceInfo>)>([&](Result<DeviceInfo> r) { metadata.set(r); }));
    auto refused = metadata.wait(std::chrono::seconds(30));
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_EQ(refused->error().code(), 1005);
    EXPECT_EQ(refused->error().description(), "This device does not support fetching additional metadata.");

    // A client that leaves is forgotten.
    EXPECT_EQ(onQueue([&] { return device->peerCount(); }), 1u);
    // The device learns of the departure through the connection, on its queue, so its count drops
    // a little later.
    client->cancel();
    EXPECT_TRUE(test::waitUntil([&] { return onQueue([&] { return device->peerCount(); }) == 0; }));
}

TEST_F(DiscoveredDeviceTest, UnpairLeavesEveryPairedStateForItsUnpairedSide) {
    using Outcome = clientmessages::PairingOutcome;
    // Shared by the assertions of the cases below and emptied before each of them.
    std::vector<Error> errors;
    // Makes an assertion whose only effect is to record the error it is ended with.
    auto assertion = [&] {
        return std::make_shared<DiscoveredDevice::UsageAssertion>(Uuid::random(), 42, TDTunnelUsageAssertionFlags{0},
                                                                  [&](const Error& e) { errors.push_back(e); });
    };
    // A channel that survives unpairing: its unpaired side carries the same id with "-unauth"
    // added, so results show which channel it came from.
    auto downgrading = [](const std::string& id) {
        auto c = std::make_shared<FakeAuthChannel>(id, false);
        c->downgraded = std::make_shared<Unauth>(id + "-unauth", false);
        return c;
    };
    // A channel that does not survive, because it has no unpaired side.
    auto ending = [](const std::string& id) { return std::make_shared<FakeAuthChannel>(id, true); };
    // Filled in by the tunnel case and checked after the loop, when that case's device is gone.
    TimerPtr deadline;
    const std::string pendingText = "The device was unpaired before a connection could be established.";
    struct Case {
        const char* name;
        // A function and not a value, so the state with its assertions and timer is built on the
        // queue just before it is set.
        std::function<State()> before;
        std::string after;
        std::vector<std::pair<long, std::string>> assertionErrors;
    };
    // In the first row "a" and "c" have an unpaired side and "b" has none, so "a-unauth" and
    // "c-unauth" remain in that order. A row whose channels all end leaves the device unavailable.
    const std::vector<Case> cases{
        {"available: downgrades kept in order, the others dropped",
         [&] { return State::available{{downgrading("a"), ending("b"), downgrading("c")}}; },
         "Available (Unauthenticated, control channels: [a-unauth, c-unauth])", {}},
        {"available without a channel that downgrades",
         [&] { return State::available{{ending("a")}}; }, "Unavailable", {}},
        {"requesting a key: the requesting channel first",
         [&] { return State::requestingRemoteUnlockKey{downgrading("r"), {downgrading("o")}, {assertion()}}; },
         "Available (Unauthenticated, control channels: [r-unauth, o-unauth])", {{1001, pendingText}}},
        {"establishing a tunnel: its deadline is cancelled",
         [&] {
             // An hour is far longer than the test, so the timer can only end by being cancelled.
             deadline = queue_->after(std::chrono::hours(1), [] {});
             return State::establishingTunnel{nullptr, {downgrading("t")}, {deadline}, {assertion(), assertion()}};
         },
         "Available (Unauthenticated, control channels: [t-unauth])", {{1001, pendingText}, {1001, pendingText}}},
        {"connected: fulfilled assertions are invalidated",
         [&] { return State::connected{nullptr, nullptr, {ending("x")}, nullptr, nullptr, {assertion()}}; }, "Unavailable",
         {{1007, "The device was unpaired."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        auto first = std::make_shared<FakeAuthChannel>("first", false);
        auto device = DiscoveredDevice::create(first, State::available{{first}}, std::make_shared<FXPairedPeer>("P"), store_,
                                               queue_, nullptr);
        int unavailableCalls = 0;
        device->setDeviceBecameUnavailableHandler([&] { ++unavailableCalls; });
        onQueue([&] {
            // Replaces the state given at creation, so the channel "first" has no part in the
            // result.
            device->setState(c.before());
            device->unpair();
            EXPECT_EQ(device->state().description(), c.after);
            // The end is reported once if no channel survived, and not at all otherwise.
            EXPECT_EQ(unavailableCalls, c.after == "Unavailable" ? 1 : 0);
            // The device has to drop its pairing record itself, or it would still count as paired
            // while unavailable.
            EXPECT_FALSE(device->resolvedPairing());
            EXPECT_FALSE(device->authenticationState().isAuthenticated());
            std::vector<std::pair<long, std::string>> seen;
            for (const auto& e : errors) seen.emplace_back(static_cast<long>(e.code()), e.description());
            // Order and number both count: the tunnel case has two assertions and must show two
            // errors.
            EXPECT_EQ(seen, c.assertionErrors);
        });
    }
    // Fails if the tunnel case never ran, which would make the next check meaningless.
    ASSERT_TRUE(deadline);
    EXPECT_TRUE(deadline->isCancelled());

    // A pairing in progress is answered exactly once, with its own cancellation.
    auto setup = std::make_shared<Unauth>("setup", false);
    auto other = std::make_shared<Unauth>("other", true);
    auto pairing = unpaired(setup);
    onQueue([&] {
        std::vector<Outcome> outcomes;
        pairing->setState(State::manualPairingInProgress{setup, {other}, [&](const Outcome& o) { outcomes.push_back(o); }, nullptr});
        // The channel used for the pairing goes with it, while the other unpaired channel stays.
        pairing->unpair();
        EXPECT_EQ(pairing->state().description(), "Available (Unauthenticated, control channels: [other])");
        // The second call finds no pairing left and must not report the same one again.
        pairing->unpair();
        ASSERT_EQ(outcomes.size(), 1u);
        auto failure = outcomes[0].as<Outcome::failure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error, posixError(ECANCELED));
    });

    // Already unpaired: the state is not set again, so nothing is published.
    auto plain = std::make_shared<Unauth>("plain", false);
    auto untouched = unpaired(plain);
    onQueue([&] {
        // Each snapshot uses up a number, which makes the counter a witness for published states.
        auto before = untouched->makeDeviceInfo().monotonicIdentifier;
        untouched->unpair();
        EXPECT_EQ(untouched->state().description(), "Available (Unauthenticated, control channels: [plain])");
        // The call here takes one number itself. Had unpair() published a state, the difference
        // would be larger than 1.
        EXPECT_EQ(untouched->makeDeviceInfo().monotonicIdentifier, before + 1) << "no snapshot was made in between";
    });

    // Outside the registry the endpoint's request has no one to delete the record.
    onQueue([&] {
        // The overload that serves the endpoint's request. It depends on someone who can delete
        // the record, and this device was made without a registry.
        auto refused = untouched->unpair(DiscoveredDevice::Peer{});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), 1000);
    });
}

// A device known from its manual-pairing advert alone, whose channel never gets as far as its
// setup: the requests waiting for it hear of the lost advert before the device goes.
TEST_F(DiscoveredDeviceTest, APairableDeviceAnswersWhatWaitsForItsChannelWhenItsAdvertIsLost) {
    const std::string identifier = "0F6C9A4E-2B1D-4C8E-9A7F-3D5E6B1C2A90";
    auto advert = pairingAdvert(identifier);
    ASSERT_TRUE(advert);
    // Serves only to give the requests a peer; it is not the device's own endpoint.
    auto listener = WispListener::anonymous(queue_).value();
    auto peer = SystemWispConnection::connect(listener->endpoint(), queue_);
    // Kept in order of arrival, so the indexes below tell which request was answered: 0 is the
    // non-interactive one, 1 and 2 the two that waited.
    std::vector<Result<DeviceInfo>> replies;
    auto keep = [&](Result<DeviceInfo> r) { replies.push_back(std::move(r)); };
    onQueue([&] {
        auto device = DiscoveredWirelesslyPairableDevice::create(*advert, queue_, store_);
        EXPECT_EQ(device->id().rfind("wireless_pairing_device-", 0), 0u);
        EXPECT_EQ(device->name(), identifier) << "an advert without a name is named by its identifier";
        auto first = device->makeDeviceInfo();
        EXPECT_EQ(first.monotonicIdentifier, 0u);
        EXPECT_EQ(first.udid, identifier);
        EXPECT_EQ(first.wirelessConnectivity, WirelessConnectivity::all());
        EXPECT_TRUE(first.isWirelesslyPairableDevice);

        InitiatePairingCommand nonInteractive;
        nonInteractive.requireNonInteractive = true;
        // Refused at once, because this kind of device can be paired only with a PIN. No channel
        // is opened for a request that could not succeed.
        device->initiatePairing(nonInteractive, peer, keep);
        EXPECT_TRUE(device->state().is<DiscoveredWirelesslyPairableDevice::State::availableOverDnssd>()) << "no channel opens";
        // This request starts the channel, and the metadata request after it joins the wait
        // instead of opening another.
        device->initiatePairing(InitiatePairingCommand{}, peer, keep);
        device->populateDeviceMetadata(peer, keep);
        auto waiting = device->state().as<DiscoveredWirelesslyPairableDevice::State::establishingControlChannelConnection>();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->waiting.size(), 2u);

        // Losing the advert ends the device in this same call, and what was waiting is answered
        // within it.
        device->updateAdvert(std::nullopt);
        EXPECT_TRUE(device->state().is<DiscoveredWirelesslyPairableDevice::State::unavailable>());
        // One refusal from before plus the two that waited.
        ASSERT_EQ(replies.size(), 3u) << "each request is answered, before the device went";
        EXPECT_EQ(replies[0].error().code(), TandrelError::interactivePairingRequired().code());
        for (std::size_t i : {1u, 2u}) EXPECT_EQ(replies[i].error().code(), TandrelError::deviceNotFound().code()) << i;

        // With the device gone nothing can wait any more, so these three are answered during the
        // calls: 3 + 3 = 6.
        device->initiatePairing(InitiatePairingCommand{}, peer, keep);
        device->populateDeviceMetadata(peer, keep);
        device->cancelPairing(keep);
        ASSERT_EQ(replies.size(), 6u);
        EXPECT_EQ(replies[3].error().code(), TandrelError::deviceNotFound().code());
        EXPECT_EQ(replies[4].error().code(), TandrelError::deviceNotFound().code());
        EXPECT_EQ(replies[5].error().description(), "The device is not currently being paired.");
        // A PIN attempt gives its result as the return value, so it adds no entry to the list.
        EXPECT_EQ(device->attemptPairingPin(AttemptPairingPinCommand{}).error().code(), TandrelError::invalidOperation().code());
    });
    listener->cancel();
}

namespace {

// A device on loopback: every connection to its listener gets a device-role channel that runs
// PIN pair-setup, and the PINs it shows are kept.
class ListeningDevice final : public UserInteractionProvider, public std::enable_shared_from_this<ListeningDevice> {
public:
    // A factory, because the accept handler needs a weak reference and that exists only once a
    // shared pointer owns the object.
    static std::shared_ptr<ListeningDevice> start(std::shared_ptr<PairingDataStorageProvider> store) {
        auto device = std::make_shared<ListeningDevice>();
        device->store_ = std::move(store);
        // Weak, since the object owns the listener and the listener its handler; a strong
        // reference would keep all of them alive.
        std::weak_ptr<ListeningDevice> weak = device;
        device->listener_->start(device->queue_, [weak](std::shared_ptr<NetConnection> connection) {
            if (auto self = weak.lock()) self->accept(std::move(connection));
        });
        return device;
    }
    // Stops the listener first, so that no new channel is added, and then ends the existing ones
    // on the queue that owns them.
    ~ListeningDevice() override {
        listener_->cancel();
        queue_->sync([&] {
            for (auto& channel : channels_) channel->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
        });
    }

    std::uint16_t port() const { return listener_->port(); }
    // Returns a copy taken under the lock, because show() may add a PIN from the queue at the same
    // moment.
    std::vector<std::string> pins() {
        std::lock_guard g(lock_);
        return pins_;
    }

    // An empty result means that the PIN was shown without an error.
    std::optional<Error> show(const std::string& pin, const std::optional<std::string>&,
                              const std::shared_ptr<ControlChannelConnection>&) override {
        std::lock_guard g(lock_);
        pins_.push_back(pin);
        return std::nullopt;
    }
    void hidePin(const std::shared_ptr<ControlChannelConnection>&) override {}
    void collectConsentForPinlessPairing(const std::optional<std::string>&, const std::optional<PlistValue::Dictionary>&,
                                         const std::optional<Bytes>&,
                                         std::function<void(PairingConsentCollectionOutcome)> completion) override {
        // Consents at once, so a pairing that asks for consent does not wait for a person.
        completion(PairingConsentCollectionOutcome::userConsented{});
    }
    void cancelConsentCollection() override {}
    bool shouldUseOSProvidedPinUI() const override { return false; }

private:
    // Called by the listener on queue_, which is why channels_ needs no lock.
    void accept(std::shared_ptr<NetConnection> connection) {
        auto channel = ControlChannelConnection::create(
            NetworkConnectionControlChannelTransport::create(std::move(connection), nullptr, nullptr), queue_,
            ControlChannelConnection::Options(ControlChannelConnectionDeviceOptions(true, false, true, false, true)), 3, store_);
        channel->setDeviceProperties(DeviceProperties::fromValues({{"UserAssignedDeviceName", "Phone"},
                                                                  {"ProductType", "Phone1,1"},
                                                                  {"UniqueDeviceID", "PHONE-UDID"},
                                                                  {"DeviceClass", "Phone"},
                                                                  {"ProductVersion", "1.0"}}));
        // Works only because start() puts the object in a shared pointer.
        channel->setUserInteractionProvider(shared_from_this());
        channels_.push_back(channel);
        // Comes last, so that the channel has its properties and its PIN display before any
        // message of the peer is handled.
        channel->start();
    }

    QueuePtr queue_ = SerialQueue::create("listening-device");
    // Port 0 lets the system choose a free port, which port() then reports; tests running side by
    // side do not collide.
    std::shared_ptr<NetListener> listener_ =
        NetListener::create(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 0}, NetParameters{}).value();
    std::shared_ptr<PairingDataStorageProvider> store_;
    // On queue_.
    std::vector<std::shared_ptr<ControlChannelConnection>> channels_;
    // Guards pins_.
    std::mutex lock_;
    std::vector<std::string> pins_;
};

// Holds back the name resolution of the connections made while it lives, so that a channel to
// an advert stays opening until the test lets it reach the device.
class HeldResolver {
public:
    using Answer = std::function<void(std::vector<NetEndpoint>)>;
    // The resolver is set for NetConnection as a whole, not for one connection, so only one of
    // these should live at a time.
    HeldResolver() {
        NetConnection::setServiceResolver([this](const NetServiceName&, Answer answer) {
            std::lock_guard g(lock_);
            // Keeps the latest request only; an earlier one that was given up is replaced and gets
            // no answer.
            answer_ = std::move(answer);
        });
    }
    ~HeldResolver() { NetConnection::setServiceResolver(nullptr); }
    // Once a resolution is asked for, answers it with the port on loopback.
    bool release(std::uint16_t port) {
        Answer answer;
        // Also covers a release that comes before the connection has asked. If nothing asks in
        // time it returns false.
        if (!test::waitUntil([&] {
                std::lock_guard g(lock_);
                // Copies the answer under the lock and tests it in the same step. It is called
                // further down with the lock free, so that it may lead to another resolution.
                return (answer = answer_) != nullptr;
            }))
            return false;
        answer({NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, port})});
        return true;
    }

private:
    std::mutex lock_;
    Answer answer_;
};

// A phone on loopback behind its manual-pairing advert, which a channel reaches only once the
// test releases it, and clients of a device's endpoint.
class HeldPhone {
public:
    // The listener's initialiser uses queue_, so queue_ has to stay declared ahead of it.
    HeldPhone(QueuePtr queue, const std::string& identifier) : queue_(std::move(queue)), advert(pairingAdvert(identifier)) {
        // The phone keeps its pairings in memory, apart from the store that the fixture gives to
        // the device under test.
        auto store = std::make_shared<test::MemoryPairingStore>();
        store->identity->name = "Phone";
        phone = ListeningDevice::start(store);
    }
    ~HeldPhone() { listener_->cancel(); }
    // A connection that is never activated. It only tells the device which client a request
    // belongs to.
    DiscoveredDeviceBase::Peer client() { return SystemWispConnection::connect(listener_->endpoint(), queue_); }
    bool release() { return resolver_.release(phone->port()); }

private:
    QueuePtr queue_;
    // Set up before the advert and the phone, so the resolver is in place by the time a test can
    // open a channel.
    HeldResolver resolver_;
    std::shared_ptr<WispListener> listener_ = WispListener::anonymous(queue_).value();

public:
    std::optional<DiscoveredDnssdAdvert> advert;
    std::shared_ptr<ListeningDevice> phone;
};

}  // namespace

// A client that gives up a pairing while the device's channel is still opening ends it there,
// by its cancel or by going away: once the channel is up nothing pairs on its behalf, and the
// next client pairs.
TEST_F(DiscoveredDeviceTest, APairingGivenUpWhileItsChannelOpensEndsThere) {
    HeldPhone held(queue_, "5E1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    const auto& advert = held.advert;
    const auto& phone = held.phone;
    ASSERT_TRUE(advert);
    auto cancelling = held.client();
    auto leaving = held.client();
    auto next = held.client();
    // Shared with the callbacks, so an answer that comes late still has somewhere to go. Read and
    // written on the queue.
    auto replies = std::make_shared<std::map<std::string, Result<DeviceInfo>>>();
    auto keep = [&, replies](std::string who) {
        return [replies, who](Result<DeviceInfo> r) { replies->insert_or_assign(who, std::move(r)); };
    };
    using S = DiscoveredWirelesslyPairableDevice::State;
    std::shared_ptr<DiscoveredWirelesslyPairableDevice> device;
    // All these calls share one turn of the queue, so the opening of the channel cannot advance
    // between them.
    onQueue([&] {
        device = DiscoveredWirelesslyPairableDevice::create(*advert, queue_, store_);
        device->initiatePairing(InitiatePairingCommand{}, cancelling, keep("cancelled pairing"));
        EXPECT_TRUE(device->state().is<S::establishingControlChannelConnection>());
        // Ends the waiting pairing even though no session exists yet that could be cancelled.
        device->cancelPairing(keep("cancel"));
        device->initiatePairing(InitiatePairingCommand{}, leaving, keep("abandoned pairing"));
        // Plays the client's departure by calling what the device does when a peer disconnects.
        device->peerDidDisconnect(leaving);
        // Gives the test a sign to wait for: the answer to this request shows that the channel
        // came up.
        device->populateDeviceMetadata(next, keep("metadata"));
        return 0;
    });
    // A new turn, by which the answers to the given-up requests must be there although the channel
    // is still held back.
    onQueue([&] {
        ASSERT_TRUE(replies->count("cancel"));
        EXPECT_TRUE(replies->at("cancel").ok()) << replies->at("cancel").error().description();
        for (const char* who : {"cancelled pairing", "abandoned pairing"}) {
            ASSERT_TRUE(replies->count(who)) << who << " is answered at once";
            EXPECT_EQ(replies->at(who).error().code(), ECANCELED) << who;
        }
        // Still waiting, since the name has not been resolved yet.
        EXPECT_FALSE(replies->count("metadata"));
    });

    // Called outside the queue, because the channel needs the queue to go on while this waits.
    ASSERT_TRUE(held.release());
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return replies->count("metadata") == 1; }); }, std::chrono::seconds(30)));
    // Had one of the abandoned pairings survived, the device would now be in a pairing state.
    EXPECT_TRUE(onQueue([&] { return device->state().is<S::controlChannelConnectionEstablished>(); }))
        << "nothing pairs for the clients that gave up";
    EXPECT_TRUE(phone->pins().empty());

    // Started only now, so the challenge line waited for below belongs to this pairing.
    LogCapture logs;
    onQueue([&] {
        device->initiatePairing(InitiatePairingCommand{}, next, keep("pairing"));
        return 0;
    });
    // The PIN is taken once the host's session asks for it.
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Received pairing outcome challenge("); }, std::chrono::seconds(30)));
    ASSERT_FALSE(phone->pins().empty());
    onQueue([&] {
        AttemptPairingPinCommand pin;
        // The last PIN shown belongs to the running session.
        pin.pinAttempt = phone->pins().back();
        EXPECT_TRUE(device->attemptPairingPin(pin).ok());
        return 0;
    });
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return replies->count("pairing") == 1; }); }, std::chrono::seconds(30)));
    onQueue([&] {
        EXPECT_TRUE(replies->at("pairing").ok()) << replies->at("pairing").error().description();
        EXPECT_TRUE(device->state().is<S::paired>());
        // Ends the device before the test leaves, so it does not outlive the phone with an open
        // channel.
        device->updateAdvert(std::nullopt);
    });
}

// Requests that wait for a pairable device's channel are taken up in the order they came once it
// is up: the first pairing starts, a later one is turned away, and metadata asked for on either
// side of the pairing is answered. While it waits, the pairing counts as one under way.
TEST_F(DiscoveredDeviceTest, RequestsWaitingForAPairableDevicesChannelAreTakenUpInTheOrderTheyCame) {
    HeldPhone held(queue_, "3C9D1E2F-6A7B-4C8D-9E0F-1A2B3C4D5E6F");
    ASSERT_TRUE(held.advert);
    auto first = held.client();
    auto second = held.client();
    using S = DiscoveredWirelesslyPairableDevice::State;
    std::shared_ptr<DiscoveredWirelesslyPairableDevice> device;
    // Each answer, and whether a pairing ran on the device when it was given; on the queue.
    std::map<std::string, std::pair<Result<DeviceInfo>, bool>> replies;
    // Notes the device's state at the moment of the answer, which shows afterwards which requests
    // were served before the pairing began.
    auto keep = [&](std::string who) {
        return [&, who](Result<DeviceInfo> r) {
            replies.insert_or_assign(who, std::pair(std::move(r), device->state().is<S::manualPairingInProgress>()));
        };
    };
    onQueue([&] {
        device = DiscoveredWirelesslyPairableDevice::create(*held.advert, queue_, store_);
        // Opens the channel without a pairing, so pairingUnderWay() is still false. The next
        // request turns it true although no session exists yet.
        device->populateDeviceMetadata(second, keep("metadata before"));
        EXPECT_FALSE(device->pairingUnderWay());
        device->initiatePairing(InitiatePairingCommand{}, first, keep("first pairing"));
        EXPECT_TRUE(device->pairingUnderWay());
        device->populateDeviceMetadata(second, keep("metadata after"));
        // Queued and not refused at once, since the first pairing is itself only waiting.
        device->initiatePairing(InitiatePairingCommand{}, second, keep("second pairing"));
        return 0;
    });
    ASSERT_TRUE(held.release());
    // Three of the four requests get an answer: both metadata requests and the second pairing. The
    // first pairing stays open for its PIN.
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return replies.size() == 3; }); }, std::chrono::seconds(30)));
    // Begins after the waiting requests were served, so only the third pairing can log a refusal
    // here.
    LogCapture logs;
    onQueue([&] {
        EXPECT_TRUE(device->state().is<S::manualPairingInProgress>());
        EXPECT_FALSE(replies.count("first pairing")) << "it waits for its PIN";
        for (const char* who : {"metadata before", "metadata after"}) {
            const auto& [reply, pairing] = replies.at(who);
            ASSERT_TRUE(reply.ok()) << who << ": " << reply.error().description();
            // False for the metadata asked for before the pairing and true for the one after it,
            // which proves the order of service.
            EXPECT_EQ(pairing, std::string(who) == "metadata after") << who;
        }
        // Its text differs from the one for the third pairing below, because this request had been
        // waiting for the channel when it was turned away.
        EXPECT_EQ(replies.at("second pairing").first.error().description(),
                  "Unable to establish a connection to the device to initiate pairing.");
        // Asked for while a pairing runs: refused, and the state that cannot take it logged.
        device->initiatePairing(InitiatePairingCommand{}, second, keep("third pairing"));
        EXPECT_EQ(replies.at("third pairing").first.error().description(), "The system is already attempting to pair with this device.");
        device->updateAdvert(std::nullopt);
        // Answered within the call above: losing the advert ends the running pairing as well.
        EXPECT_EQ(replies.at("first pairing").first.error().code(), TandrelError::deviceNotFound().code());
    });
    std::vector<std::string> invalidState;
    for (const auto& e : logs.entries())
        if (e.message.find("Invalid state to handle pairing initiation request") != std::string::npos)
            invalidState.push_back((e.level == LogLevel::error ? "error: " : "not error: ") + e.message);
    ASSERT_EQ(invalidState.size(), 1u);
    // The text after the prefix describes the state and is left open.
    EXPECT_EQ(invalidState[0].rfind("error: " + device->id() + ": Invalid state to handle pairing initiation request: ", 0), 0u)
        << invalidState[0];
}

namespace {

using AssertionAnswers = std::vector<Result<CreateAssertionResult>>;

// The completion keeps the answers: an assertion the test is done with may still answer later.
void assertOn(const std::shared_ptr<DiscoveredDevice>& device, std::shared_ptr<AssertionAnswers> answers) {
    // Runs on the device's queue with no peer. The default command is enough, as these tests look
    // at how the request is answered and not at its options.
    device->createAssertion(CreateAssertionCommand{}, nullptr,
                            [answers](Result<CreateAssertionResult> r) { answers->push_back(std::move(r)); });
}

}  // namespace

// The device's answer to a tunnel request is bound to its attempt: one that comes after a newer
// attempt started is dropped and starts nothing.
TEST_F(DiscoveredDeviceTest, ALateTunnelAnswerIsDroppedWhenANewerAttemptRuns) {
    auto cable = std::make_shared<FakeAuthChannel>("cable", true);
    auto device = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                           queue_, nullptr);
    auto first = std::make_shared<AssertionAnswers>(), second = std::make_shared<AssertionAnswers>();
    // This turns the available device towards a tunnel, which first needs a key and then a request
    // on the channel.
    onQueue([&] { assertOn(device, first); });
    // The host identity is made off the queue; the request follows it.
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return cable->tunnelRequests.size(); }) == 1u; }, std::chrono::seconds(60)));
    std::shared_ptr<NetworkTunnelManager> firstManager;
    onQueue([&] {
        // An extra reference to the manager, so that its end can be watched after the state that
        // held it is gone.
        firstManager = device->state().as<State::establishingTunnel>()->tunnelManager;
        // The only pending assertion goes: back to available, and the first attempt's manager ends.
        device->releaseAssertion(ReleaseAssertionRequest{}, nullptr);
        EXPECT_TRUE(device->state().is<State::establishingTunnel>()) << "an unknown identifier releases nothing";
    });
    onQueue([&] {
        // Taken before the release, because the state that lists the assertions is replaced by it.
        auto pending = device->state().assertions();
        ReleaseAssertionRequest release;
        release.assertionIdentifier = pending.at(0)->identifier();
        device->releaseAssertion(release, nullptr);
        EXPECT_TRUE(device->state().is<State::available>()) << device->state().description();
        ASSERT_EQ(first->size(), 1u);
        EXPECT_FALSE((*first)[0].ok()) << "a released pending assertion fails";
        // Starts the second attempt in the same turn, so the first request is still unanswered
        // when the newer one takes over.
        assertOn(device, second);
    });
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return cable->tunnelRequests.size(); }) == 2u; }, std::chrono::seconds(60)));
    EXPECT_TRUE(test::waitUntil([&] { return firstManager->state().as<NetworkTunnelManager::State::cancelled>() != nullptr; }))
        << "no tunnel manager outlives the state that held it";
    onQueue([&] {
        auto newer = device->state().as<State::establishingTunnel>();
        ASSERT_TRUE(newer);
        auto manager = newer->tunnelManager;
        // A success for the first attempt. Taken for the second, it would start the newer manager
        // with details that are not its own.
        cable->tunnelRequests[0](StartTunnelResponse{1, IPv6Address{}, StartTunnelResponse::tcp{}});
        EXPECT_TRUE(device->state().is<State::establishingTunnel>());
        EXPECT_TRUE(manager->state().as<NetworkTunnelManager::State::inactive>()) << "the late answer started nothing";
        // The right answer for the running attempt does count: it ends the bring-up and fails the
        // assertion that waited for it.
        cable->tunnelRequests[1](Error(TandrelError::tunnelError()));
        EXPECT_TRUE(device->state().is<State::available>());
        ASSERT_EQ(second->size(), 1u);
        ASSERT_FALSE((*second)[0].ok());
        EXPECT_EQ((*second)[0].error().code(), TandrelError::tunnelError().code());
    });
}

// The bring-up names the clients it asks for as name[pid]; a client whose name cannot be read
// (pid 0 here) is Unknown.
TEST_F(DiscoveredDeviceTest, TheBringUpLogsEachClientItAsksForByNameAndPid) {
    LogCapture logs;
    auto cable = std::make_shared<FakeAuthChannel>("cable", true);
    auto device = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                           queue_, nullptr);
    auto answers = std::make_shared<AssertionAnswers>();
    onQueue([&] { assertOn(device, answers); });
    // By the time the channel has been asked, the line naming the clients has been written.
    ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return cable->tunnelRequests.size(); }) == 1u; }, std::chrono::seconds(60)));
    EXPECT_EQ(logs.count(device->id() + ": Creating assertion for: [Unknown[0]])"), 1u);
    // Answers the open request with an error, so the bring-up ends before the test does.
    onQueue([&] { cable->tunnelRequests[0](Error(TandrelError::tunnelError())); });
}

// Creates in states that cannot bring a tunnel up are refused at once; an assertion dropped
// without an answer still answers, later, from the device's queue.
TEST_F(DiscoveredDeviceTest, AssertionsAreAnsweredOnceWhateverHappens) {
    auto wifi = std::make_shared<Unauth>("wifi", false);
    auto device = unpaired(wifi);
    auto answers = std::make_shared<AssertionAnswers>();
    onQueue([&] {
        // The device is unpaired here, and after the next line it is unavailable, so the two
        // requests meet two different refusals.
        assertOn(device, answers);
        device->removeControlChannel("wifi");
        assertOn(device, answers);
    });
    // Read without waiting: both refusals must have been given during the calls.
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ((*answers)[0].error().description(), "The device must be paired before it can be connected.");
    EXPECT_EQ((*answers)[1].error().code(), TandrelError::deviceNotFound().code());

    LogCapture logs;
    AssertionAnswers dropped;
    onQueue([&] {
        // This constructor takes the completion for the creation itself and the queue on which to
        // answer.
        auto assertion = std::make_shared<DiscoveredDevice::UsageAssertion>(
            nullptr, Uuid::random(), TDTunnelUsageAssertionFlags{0},
            [&dropped](Result<CreateAssertionResult> r) { dropped.push_back(std::move(r)); }, queue_);
        // Drops the last reference. Answering inside the destructor would run the client's code in
        // the middle of whatever let go of the assertion.
        assertion.reset();
        EXPECT_TRUE(dropped.empty()) << "never from the destructor";
    });
    // An empty turn on a serial queue runs after the answer queued before it, so the result can be
    // checked next.
    onQueue([] {});
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].ok());
    EXPECT_TRUE(logs.contains("was deallocated without notifying client of fulfillment outcome"));
}

// The key for a bring-up is made off the device's queue; a device that loses its last channel
// meanwhile fails its assertions when the key comes, instead of asking a channel it lacks.
TEST_F(DiscoveredDeviceTest, ABringUpWhoseLastChannelWentWhileItsKeyWasMadeFailsItsAssertions) {
    // True once a bring-up was caught while its key was still being made, the only case the checks
    // below apply to.
    bool raced = false;
    // A key made ahead of time sends the request at once; the next bring-up then waits for one.
    for (int attempt = 0; attempt < 5 && !raced; ++attempt) {
        auto cable = std::make_shared<FakeAuthChannel>("cable", true);
        auto device = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                               queue_, nullptr);
        auto answers = std::make_shared<AssertionAnswers>();
        onQueue([&] {
            assertOn(device, answers);
            // No request right after the assertion means that the key is still being made off the
            // queue.
            raced = cable->tunnelRequests.empty();
            // In the same turn, so the key cannot arrive between the check and the loss of the
            // channel.
            device->removeControlChannel("cable");
            if (raced) {
                EXPECT_TRUE(device->state().is<State::establishingTunnel>()) << "a tunnel state keeps no channel";
            }
        });
        // The key was ready and the request has gone out, so this round proves nothing.
        if (!raced) continue;
        ASSERT_TRUE(test::waitUntil([&] { return onQueue([&] { return answers->size(); }) == 1u; }, std::chrono::seconds(60)));
        onQueue([&] {
            ASSERT_FALSE((*answers)[0].ok());
            // The assertion is failed once the key arrives and finds no channel to send the
            // request on.
            EXPECT_EQ((*answers)[0].error().code(), TandrelError::connectionFailed().code());
            EXPECT_TRUE(device->state().is<State::unavailable>()) << device->state().description();
            // The removed channel must not be asked, even though the test still holds it.
            EXPECT_TRUE(cable->tunnelRequests.empty());
        });
    }
    EXPECT_TRUE(raced) << "every bring-up found a key made ahead of time";
}

// A cable channel counts while the tunnel is up; a Bluetooth channel is wireless connectivity.
TEST_F(DiscoveredDeviceTest, ConnectivityComesFromTheStatesChannels) {
    auto cable = std::make_shared<FakeAuthChannel>("cable", true);
    auto device = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                           queue_, nullptr);
    auto remote = VuvaroRivezo::create(std::make_shared<RemoteServiceDevice>(
        "bcy-1", RemoteDeviceType::feldric, Value::object(), std::map<std::string, std::int64_t>{}, std::nullopt));
    onQueue([&] {
        // The tunnel and its manager are left out, as the connection state is worked out from the
        // channels: the cable makes it attached.
        device->setState(State::connected{nullptr, nullptr, {cable}, remote, nullptr, {}});
        auto state = device->connectionState();
        ASSERT_TRUE(state.as<ConnectionState::connected>());
        EXPECT_TRUE(state.as<ConnectionState::connected>()->attachedPhysically);
        // The state that waits for the remote device to return still counts as connected to
        // clients, and the cable still counts in it.
        device->setState(State::browsingForReconnectedVuvaroRivezo{nullptr, nullptr, "bcy-1", nullptr, remote, {cable}, {}});
        state = device->connectionState();
        ASSERT_TRUE(state.as<ConnectionState::connected>());
        EXPECT_TRUE(state.as<ConnectionState::connected>()->attachedPhysically);
    });

    auto pairing = std::make_shared<FXPairedPeer>("BLE");
    // A real Bluetooth channel and not a fake, because the kind of the channel decides which
    // connectivity is reported.
    auto bluetooth = BluetoothControlChannel::create(pairing, "UDID-1", BLEDevice{"W", Bytes{1}, Bytes{1, 2, 3, 4, 5, 6}},
                                                     store_, nullptr, queue_, nullptr);
    auto overTheAir = DiscoveredDevice::create(bluetooth, State::available{{bluetooth}}, pairing, store_, queue_, nullptr);
    onQueue([&] {
        auto connectivity = overTheAir->state().wirelessConnectivity();
        ASSERT_TRUE(connectivity);
        EXPECT_TRUE(connectivity->contains(WirelessConnectivity::bluetooth()));
        // Bluetooth alone must not pass for the local network, which clients see as a separate way
        // to the device.
        EXPECT_FALSE(connectivity->contains(WirelessConnectivity::localNetwork()));
        EXPECT_FALSE(overTheAir->state().hasLocalNetworkConnectivity());
    });
}

// The device is told a client's process name whenever it is UTF-8; a name the kernel cut
// inside a character keeps what comes before.
TEST(ClientProcessNameTest, ValidUtf8IsKeptAndAnythingElseIsUnknown) {
    struct Case {
        const char* set;
        const char* expected;
    };
    // The literals are split after \x9f because the following "e" would otherwise be read as part
    // of the hex escape. Linux keeps 15 bytes of a name: the last case has 14 letters and a
    // two-byte character, so the cut leaves one stray byte, which is dropped. The short "\xe2\x82"
    // is incomplete without having been cut, so it is Unknown.
    for (const auto& c : {Case{"plain", "plain"}, Case{"Gr\xc3\xbc\xc3\x9f""e", "Gr\xc3\xbc\xc3\x9f""e"},
                          Case{"bad\xff\xfe", "Unknown"}, Case{"\xe2\x82", "Unknown"},
                          Case{"abcdefghijklmn\xc3\xb6", "abcdefghijklmn"}}) {
        SCOPED_TRACE(c.expected);
        // The child writes a byte once its name is set, so the parent does not read the name too
        // early.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child of a program with several threads keeps to plain system calls and then sleeps
        // until it is killed.
        if (child == 0) {
            ::prctl(PR_SET_NAME, c.set, 0, 0, 0);
            [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(clientProcessName(child), c.expected);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Far above the largest process id Linux gives out, so no process can have it.
    EXPECT_EQ(clientProcessName(0x7ffffff0), "Unknown") << "a process that is gone";
}

// Every batch invalidation is logged with its error and assertions; the one stop without the
// "BUG" prefix keeps its text as it is.
TEST_F(DiscoveredDeviceTest, BatchInvalidationsAreLoggedAndTheTunnelAddressStopHasItsOwnText) {
    // Two ways for a connected device to lose its tunnel: an unpaired channel takes over, or the
    // device is unpaired.
    const std::vector<std::function<void(const std::shared_ptr<DiscoveredDevice>&)>> cases{
        [](const auto& device) { ASSERT_TRUE(device->addUnauthenticatedControlChannel(std::make_shared<Unauth>("u", false)).ok()); },
        [](const auto& device) { device->unpair(); },
    };
    for (const auto& act : cases) {
        LogCapture logs;
        auto first = std::make_shared<FakeAuthChannel>("first", false);
        auto device = DiscoveredDevice::create(first, State::available{{first}}, std::make_shared<FXPairedPeer>("P"), store_,
                                               queue_, nullptr);
        onQueue([&] {
            auto assertion = std::make_shared<DiscoveredDevice::UsageAssertion>(Uuid::random(), 42, TDTunnelUsageAssertionFlags{0},
                                                                                [](const Error&) {});
            // Holds one fulfilled assertion, so there is something to invalidate when the state is
            // left.
            device->setState(State::connected{nullptr, nullptr, {first}, nullptr, nullptr, {assertion}});
            act(device);
            // One line for the whole batch, not one for each assertion.
            EXPECT_EQ(logs.count(device->id() + ": Publishing invalidation message with error "), 1u);
        });
    }

    // This style runs the program anew for the child instead of forking one whose queue threads
    // would be gone. SetUp therefore runs a second time there and picks the folder named after the
    // parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text must begin a line of the error output, so a prefix such as "BUG" in front of it
    // would fail the match.
    EXPECT_DEATH(
        {
            auto cable = std::make_shared<FakeAuthChannel>("cable", true);
            auto device = DiscoveredDevice::create(cable, State::available{{cable}}, std::make_shared<FXPairedPeer>("P"), store_,
                                                   queue_, nullptr);
            auto remote = VuvaroRivezo::create(std::make_shared<RemoteServiceDevice>(
                "bcy-1", RemoteDeviceType::feldric, Value::object(), std::map<std::string, std::int64_t>{},
                std::nullopt));
            onQueue([&] {
                // A connected state without a tunnel address. It can be set, and the stop comes
                // only when an assertion asks for the address.
                device->setState(State::connected{nullptr, nullptr, {cable}, remote, nullptr, {}});
                assertOn(device, std::make_shared<AssertionAnswers>());
            });
        },
        "(^|\n)tunnelDeviceAddress must be non-nil after tunnel is connected\n");
}
