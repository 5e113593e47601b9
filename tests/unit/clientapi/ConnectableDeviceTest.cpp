/*
 * Tests a client's view of one device. A ConnectableDevice is built from a snapshot, checks in at
 * the endpoint which that snapshot names, and then follows the events pushed to it, while pairing,
 * tunnel assertions and disconnects go out as requests. Fake endpoints script the replies and
 * pushes, and the results reach the test through inboxes, promises and polling because they arrive
 * on other threads. The load tests run many clients or readers against one device to catch
 * deadlocks and half-applied updates. The last group follows tunnel usage assertions from creation
 * to release, invalidation or the connection's end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "FakeDaemon.hpp"
#include "AssertingEndpoint.hpp"
#include "PinPairingEndpoint.hpp"
#include "clientapi/ConnectableDevice.hpp"
#include "clientapi/TunnelUsageAssertion.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {
namespace {

using test::AssertingEndpoint;
using test::authenticatedInfo;
using test::FakeDeviceEndpoint;
using test::Inbox;
using test::PinPairingEndpoint;
using test::makeDeviceInfo;
using test::Promise;
using Context = WispMessageDispatcher::Context;
template <class R>
using Completion = WispMessageDispatcher::Completion<R>;

// Waits until everything queued on `queue` so far has run.
void drain(const QueuePtr& queue) { queue->sync([] {}); }

// Turns a failed creation into an exception, so that tests can use the device at once; GoogleTest
// reports an exception that leaves a test body as a failure.
std::shared_ptr<ConnectableDevice> makeDevice(const DeviceInfo& info) {
    auto device = ConnectableDevice::create(info);
    if (!device.ok()) throw device.error();
    return device.value();
}

// A device whose connection the endpoint has taken in, so that what it sends reaches it.
std::shared_ptr<ConnectableDevice> makeAttachedDevice(FakeDeviceEndpoint& endpoint, const DeviceInfo& info) {
    // Counted before the device exists, so the wait also works on an endpoint that has peers
    // already: with one peer before, it waits for a second.
    auto before = endpoint.peerCount();
    auto device = makeDevice(info);
    if (!test::waitUntil([&] { return endpoint.peerCount() > before; })) throw std::runtime_error("not attached");
    return device;
}

TEST(ConnectableDevice, ChecksInWithItsSnapshotAndFollowsNewerSnapshotsOnly) {
    // This and `seen` are declared before the endpoint because its handler refers to them; they
    // are destroyed after it.
    Promise<bool> checkedIn;
    std::optional<DeviceCheckInRequest> seen;
    FakeDeviceEndpoint endpoint;
    endpoint.on<DeviceCheckInRequest, EmptyResponse>(
        [&](DeviceCheckInRequest request, const Context& context, Completion<EmptyResponse> done) {
            seen = request;
            // The daemon's view differs: it pushes its snapshot before the reply.
            send(*context.peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(
                                    makeDeviceInfo(endpoint.endpoint(), 5, ConnectionState::available{true}))}));
            done(EmptyResponse{});
            // Set last, so that `seen` is complete when the test thread wakes up.
            checkedIn.set(true);
        });
    // The device starts from identifier 3, so the snapshot with identifier 5 that is pushed during
    // the check-in is newer and gets applied.
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 3));
    ASSERT_TRUE(checkedIn.wait());
    ASSERT_TRUE(seen);
    // The request carries the state from the snapshot the device was made of, not the one that the
    // daemon pushes in answer.
    EXPECT_EQ(seen->expectedConnectionState, ConnectionState(ConnectionState::available{false}));
    ASSERT_TRUE(test::waitUntil(
        [&] { return device->connectionState() == ConnectionState(ConnectionState::available{true}); }));

    // Not newer than what the device holds: ignored, whatever it says. The observer sees
    // every published change, so a stale snapshot applied on the way would show.
    auto queue = SerialQueue::create("observer");
    Inbox<ConnectableDeviceState> states;
    device->registerForStateChange(queue, [&](ConnectableDeviceState s) { states.put(std::move(s)); });
    // The device holds 5 by now: 5 is a repeat and 4 is older. Both claim the device is
    // unavailable, so applying either would break the expectation in the loop below.
    for (std::uint64_t id : {5u, 4u})
        endpoint.sendToAll(ServiceEvent(ServiceEvent::deviceFound{
            DeviceFoundCommand(makeDeviceInfo(endpoint.endpoint(), id, ConnectionState::unavailable{}))}));
    auto newest = makeDeviceInfo(endpoint.endpoint(), 6, ConnectionState::available{true},
                                 AuthenticationState::manualPairingInProgress{});
    newest.name = "Renamed";
    endpoint.sendToAll(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(newest)}));
    // The first state is the current one and the rest are changes. The renamed snapshot was sent
    // last, so once it shows, the stale ones have been dealt with and the loop can stop.
    while (true) {
        auto state = states.take();
        // Empty if no state came in time; the assertion then leaves the test instead of looping
        // on.
        ASSERT_TRUE(state);
        EXPECT_EQ(state->connectionState, ConnectionState(ConnectionState::available{true}));
        if (state->userAssignedName == "Renamed") break;
    }
    // Another client's pairing is not this client's.
    EXPECT_EQ(device->authState(), AuthenticationState(AuthenticationState::unauthenticated{}));
}

TEST(ConnectableDevice, ObserverGetsCurrentStateThenOnlyChanges) {
    FakeDeviceEndpoint endpoint;
    auto device = makeAttachedDevice(endpoint, makeDeviceInfo(endpoint.endpoint(), 1));
    auto queue = SerialQueue::create("observer");
    Inbox<ConnectableDeviceState> states;
    device->registerForStateChange(queue, [&](ConnectableDeviceState s) { states.put(std::move(s)); });
    auto first = states.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connectionState, ConnectionState(ConnectionState::available{false}));
    EXPECT_TRUE(first->availableWirelesslyOverLocalNetwork);
    EXPECT_FALSE(first->availableWirelesslyOverBluetooth);

    // Same snapshot, newer identifier: stored, nothing published.
    endpoint.sendToAll(
        ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(makeDeviceInfo(endpoint.endpoint(), 2))}));
    // The daemon reports the tunnel up, but this client holds no assertion: available, no address.
    auto connected = makeDeviceInfo(endpoint.endpoint(), 3,
                                    ConnectionState::connected{BCYDeviceInfo("rsd", Uuid::random()), true});
    connected.tunnelDeviceAddress = IPv6Address::fromText("fd00::2");
    endpoint.sendToAll(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(connected)}));
    // Had the snapshot with identifier 2 been published, it would be taken here, with
    // available{false}, and the next check would fail.
    auto second = states.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->connectionState, ConnectionState(ConnectionState::available{true}));
    EXPECT_FALSE(second->tunnelAddress);
    // The record and the address follow this client's own assertions, not what the daemon reports
    // about the tunnel.
    EXPECT_FALSE(device->trustedBCYDeviceInfo());
    EXPECT_FALSE(device->copyTunnelAddressSockaddrStorage());
    // A surplus notification might still be waiting on the observer's queue; after the drain it
    // would be in the inbox.
    drain(queue);
    EXPECT_EQ(states.size(), 0u);
}

TEST(ConnectableDevice, KeyValueStoreFollowsSnapshotsAndSurvivesBadData) {
    FakeDeviceEndpoint endpoint;
    DeviceKeyValueStore store;
    store.set(PlistValue("Kitchen"), "Name", std::nullopt, false);
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    info.deviceKVSData = store.serializedData(false);
    auto device = makeAttachedDevice(endpoint, info);
    ASSERT_TRUE(device->deviceKVS());
    EXPECT_EQ(device->deviceKVS()->getValue(std::nullopt, "Name"), PlistValue("Kitchen"));

    auto bad = makeDeviceInfo(endpoint.endpoint(), 2, ConnectionState::available{true});
    // Four bytes that do not decode as a store. The rest of the snapshot is sound and differs from
    // the first in its connection state.
    bad.deviceKVSData = Bytes{'n', 'o', 'p', 'e'};
    endpoint.sendToAll(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(bad)}));
    // The new connection state proves that the second snapshot was applied. Without this wait the
    // old store would be found simply because nothing had happened yet.
    ASSERT_TRUE(test::waitUntil(
        [&] { return device->connectionState() == ConnectionState(ConnectionState::available{true}); }));
    ASSERT_TRUE(device->deviceKVS());
    // The last store that could be decoded stays in use; bad data neither empties it nor holds
    // back the other fields.
    EXPECT_EQ(device->deviceKVS()->getValue(std::nullopt, "Name"), PlistValue("Kitchen"));
}

TEST(ConnectableDevice, EndpointGoneMakesDeviceUnavailable) {
    FakeDeviceEndpoint endpoint;
    auto device = makeAttachedDevice(endpoint, makeDeviceInfo(endpoint.endpoint(), 1));
    endpoint.cancelPeers();
    ASSERT_TRUE(test::waitUntil(
        [&] { return device->connectionState() == ConnectionState(ConnectionState::unavailable{}); }));
    // An unavailable device has no connection flags at all, which agrees with the row for
    // unavailable in ConnectionFlagsFromOneState.
    EXPECT_EQ(device->connectionFlags(), 0u);
}

// A device report the client cannot read ends the connection, for the daemon too: what the
// client held is then released there, as its handles say.
TEST(ConnectableDevice, UndecodableDeviceReportEndsTheConnection) {
    AssertingEndpoint fake;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));
    auto held = fake.create(*device);
    Inbox<std::optional<Error>> connected;
    device->connect(nullptr, ConnectableDevice::Completion([&](std::optional<Error> e) { connected.put(e); }));
    auto c = connected.take();
    // Two things in one check: the completion came in time, and it carried no error.
    ASSERT_TRUE(c && !*c);
    // One assertion from the handle created above and one that connect holds inside the device.
    ASSERT_EQ(fake.held(), 2u);
    Inbox<std::optional<Error>> ended;
    held->registerInvalidationHandler(nullptr, [&](std::optional<Error> e) { ended.put(e); });
    // A valid event is encoded first and then spoilt in one field, so that the identifier alone is
    // what cannot be decoded. Its value of 99 would otherwise be newer than the device's 1 and
    // would be applied.
    auto garbled = encodeForIpc(
        ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(test::authenticatedInfo(fake.endpoint, 99))}),
        ServiceEvent::recordType);
    garbled.value["deviceFound"]["_0"]["deviceInfo"]["monotonicIdentifier"] = "not a number";
    // Goes out as it stands, because the typed send would encode a proper event again.
    fake.endpoint.sendRawToAll(garbled);
    auto e = ended.take();
    ASSERT_TRUE(e && *e) << "the assertion ends with the decoding error";
    EXPECT_TRUE(held->invalidated());
    EXPECT_TRUE(test::waitUntil(
        [&] { return device->connectionState() == ConnectionState(ConnectionState::unavailable{}); }));
    EXPECT_TRUE(test::waitUntil([&] { return fake.held() == 0; })) << fake.held() << " assertions still held";
    EXPECT_TRUE(test::waitUntil([&] { return fake.endpoint.peerCount() == 0; }));
}

// A null queue means the shared client callback queue, as for every other call.
TEST(ConnectableDevice, ObserverWithoutAQueueRunsOnTheSharedCallbackQueue) {
    FakeDeviceEndpoint endpoint;
    auto device = makeAttachedDevice(endpoint, makeDeviceInfo(endpoint.endpoint(), 1));
    Inbox<bool> onShared;
    device->registerForStateChange(
        nullptr, [&](ConnectableDeviceState) { onShared.put(ConnectableDevice::clientCallbackQueue()->isCurrent()); });
    // Comparing with true covers both failures: an empty result if no state came, and false if it
    // came on another queue.
    EXPECT_EQ(onShared.take(), true);
    Inbox<bool> dictionary;
    device->registerForStateChanges(nullptr, [&](ConnectableDeviceStateDictionary) { dictionary.put(true); });
    EXPECT_EQ(dictionary.take(), true);
}

// Client queues that read properties, create and release assertions, connect and disconnect,
// more of them at once than the pool has threads and on two cores: every one finishes.
TEST(ConnectableDeviceLoad, ManyClientQueuesAtOnceOnTwoCoresAllFinish) {
    // Holds the test to two cores for as long as this object lives, so that the 64 items compete
    // for few threads.
    test::PinnedToTwoCores pinned;
    AssertingEndpoint fake;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));
    constexpr int kItems = 64;
    std::atomic<int> done{0};
    std::vector<QueuePtr> clients;
    for (int i = 0; i < kItems; ++i) clients.push_back(SerialQueue::create("client-" + std::to_string(i)));
    for (int i = 0; i < kItems; ++i) {
        const QueuePtr& queue = clients[i];
        // `i` and `queue` are copied because the loop moves on before the item runs. The rest is
        // captured by reference and must outlive the items, which the wait on `done` ensures.
        queue->async([&, i, queue] {
            // Some work first, so that the items meet.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            // Spins instead of sleeping, to keep the thread busy while the other items start.
            while (std::chrono::steady_clock::now() < until) {
            }
            EXPECT_EQ(device->udid(), "00008030-SIMULATED");
            (void)device->connectionState();
            (void)device->currentStateSnapshot();
            (void)device->connectionFlags();
            (void)device->name();
            // Splits the 64 items evenly, 16 to each kind of work. Each path must count itself in
            // `done` exactly once, or the wait below cannot reach 64.
            switch (i % 4) {
                case 0:
                    done.fetch_add(1);
                    break;
                case 1:
                    // The completion goes to the queue that this very item occupies, so it runs
                    // after the item has returned. Waiting for it here would block the queue for
                    // good.
                    device->createTunnelUsageAssertion(queue, [&](Result<std::shared_ptr<TunnelUsageAssertion>> r) {
                        EXPECT_TRUE(r.ok());
                        (void)device->tunnelAddress();
                        // Released inside the completion, so that nothing keeps a handle when the
                        // device is dropped at the end.
                        if (r.ok()) r.value()->releaseAssertion();
                        done.fetch_add(1);
                    });
                    break;
                case 2:
                    device->connect(queue, ConnectableDevice::Completion([&](std::optional<Error> e) {
                                        EXPECT_FALSE(e);
                                        (void)device->authState();
                                        done.fetch_add(1);
                                    }));
                    break;
                default:
                    // Runs in no fixed order with the connects of other items, so it has to
                    // succeed whether or not there is anything to disconnect.
                    device->disconnect(queue, [&](Result<void> r) {
                        EXPECT_TRUE(r.ok());
                        done.fetch_add(1);
                    });
            }
        });
    }
    if (!test::waitUntil([&] { return done.load() == kItems; }, std::chrono::seconds(60))) {
        ADD_FAILURE() << done.load() << " of " << kItems << " client items finished; the pool is stuck";
        // _Exit does not flush the standard streams, and the failure message would be lost without
        // this.
        std::fflush(nullptr);
        std::_Exit(1);  // its threads wait for ever: nothing else could run
    }
    // Releases still on their way reach the endpoint before it goes.
    device.reset();
    EXPECT_TRUE(test::waitUntil([&] { return fake.endpoint.peerCount() == 0; }));
}

// Each assertion's reply turns the device from available into connected with its tunnel
// address; reads on other threads and the observer see either state whole, never a mix.
TEST(ConnectableDeviceLoad, ReadersAndTheObserverNeverSeeHalfAnUpdate) {
    AssertingEndpoint fake;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));
    // Counts a state as torn if it says connected but has no tunnel address. The reverse mix, an
    // address without a connection, is not looked for.
    auto torn = [](const ConnectableDeviceState& s) {
        return std::holds_alternative<ConnectionState::connected>(s.connectionState.value) && !s.tunnelAddress;
    };
    // Atomic because the observer's queue and the two reader threads add to them while the test
    // thread runs on.
    std::atomic<int> observedTorn{0}, readTorn{0};
    std::atomic<long> reads{0};
    auto observer = SerialQueue::create("observer");
    device->registerForStateChange(observer, [&](ConnectableDeviceState s) { observedTorn += torn(s) ? 1 : 0; });
    {
        struct Readers {
            std::atomic<bool> stop{false};
            std::vector<std::thread> threads;
            // Stops and joins the readers on every way out of the block, including an early return
            // from an ASSERT. Destroying a thread that can still be joined would end the process.
            ~Readers() {
                stop = true;
                for (auto& t : threads) t.join();
            }
        } readers;
        for (int i = 0; i < 2; ++i)
            readers.threads.emplace_back([&] {
                while (!readers.stop) {
                    readTorn += torn(device->currentStateSnapshot()) ? 1 : 0;
                    ++reads;
                }
            });
        constexpr int kCycles = 300;
        // Each pass takes the device up to connected and down again, so 300 passes give the
        // readers about 600 updates to catch halfway.
        for (int i = 0; i < kCycles; ++i) {
            auto held = fake.create(*device);
            // The address must be readable as soon as the handle has been returned, without any
            // polling.
            ASSERT_TRUE(device->tunnelAddress());
            held->releaseAssertion();
            // Waiting for the release to arrive keeps the passes apart, so that assertions do not
            // pile up at the endpoint.
            ASSERT_TRUE(fake.released.take());
        }
    }
    // The observer writes to locals of this test; its queued calls must have run before the count
    // is read.
    drain(observer);
    EXPECT_EQ(observedTorn.load(), 0);
    EXPECT_EQ(readTorn.load(), 0) << "of " << reads.load() << " reads";
}

TEST(ConnectableDevice, DroppingTheLastReferenceDetachesFromTheEndpoint) {
    FakeDeviceEndpoint endpoint;
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    // A count of zero after the reset would prove nothing if the device had not been attached
    // before.
    ASSERT_TRUE(test::waitUntil([&] { return endpoint.peerCount() == 1; }));
    device.reset();
    EXPECT_TRUE(test::waitUntil([&] { return endpoint.peerCount() == 0; }));
}

TEST(ConnectableDevice, RefusesAnEndpointThatIsNoIpcEndpoint) {
    // A pipe gives a valid, open descriptor that is not a socket, so creation has to look at what
    // the descriptor is and not just whether there is one.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    // Takes over the read end and closes it with its last owner; the write end was closed by hand
    // above.
    auto fd = std::make_shared<const UniqueFd>(pipeFds[0]);
    auto result = ConnectableDevice::create(makeDeviceInfo(WispEndpoint(fd), 1));
    EXPECT_FALSE(result.ok());
    // An endpoint made from nothing is refused in the same way, with an error result and no
    // device.
    EXPECT_FALSE(ConnectableDevice::create(makeDeviceInfo(WispEndpoint(), 1)).ok());
}

TEST(ConnectableDeviceFlags, ConnectionFlagsFromOneState) {
    const BCYDeviceInfo rsd("rsd", Uuid::random());
    struct Case {
        ConnectionState state;
        bool wireless, local, bluetooth, advert;
        std::uint64_t flags;
    };
    // The connection state decides first: the unavailable row sets all four booleans and still
    // expects 0. With available{false} and no boolean set, 0x1 remains, and the two other rows
    // show state and booleans combined into one value.
    const Case cases[] = {
        {ConnectionState::available{true}, true, true, true, true, 0x31D},
        {ConnectionState::connected{rsd, false}, true, true, false, false, 0x10A},
        {ConnectionState::unavailable{}, true, true, true, true, 0},
        {ConnectionState::available{false}, false, false, false, false, 0x1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectionFlagsFor(c.state, c.wireless, c.local, c.bluetooth, c.advert), c.flags) << describe(c.state);

    EXPECT_EQ(authFlagsFor(AuthenticationState::unauthenticated{}), 0u);
    EXPECT_EQ(authFlagsFor(AuthenticationState::manualPairingInProgress{}), 2u);
    // The authentication type changes the flags: raw value 0 gives 5 and raw value 1 gives 9.
    // Later tests rely on the 9.
    EXPECT_EQ(authFlagsFor(AuthenticationState::authenticated{*AuthenticationType::fromRawValue(0)}), 5u);
    EXPECT_EQ(authFlagsFor(AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)}), 9u);
}

TEST(ConnectableDeviceFlags, StateDictionaryShowsTrustedRecordOnlyWhenConnected) {
    FakeDeviceEndpoint endpoint;
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    info.untrustedBCYDeviceInfo = BCYDeviceInfo("untrusted", Uuid::random());
    auto device = makeDevice(info);
    auto queue = SerialQueue::create("dictionary");
    Promise<ConnectableDeviceStateDictionary> first;
    device->registerForStateChanges(queue, [&](ConnectableDeviceStateDictionary d) { first.set(d); });
    // Registering delivers the current state at once, so no event from the endpoint is needed.
    auto d = first.wait();
    ASSERT_TRUE(d);
    // The 0x1 that available{false} gives on its own in the table above, plus 0x118 from the other
    // inputs.
    EXPECT_EQ(d->connectionState, 0x119u);
    EXPECT_EQ(d->authState, 0u);
    EXPECT_TRUE(d->untrustedBCYDeviceInfo);
    EXPECT_FALSE(d->trustedBCYDeviceInfo);
}

// --- pairing -----------------------------------------------------------------------------------

std::string outcomeName(const PairingOutcome& o) {
    // Writes an outcome as text, so that tests can compare a whole sequence. A wrong PIN with a
    // wait of five seconds reads "challenge(true,5)"; a first challenge with no wait reads
    // "challenge(false,-)".
    if (const auto* c = o.as<PairingOutcome::challenge>())
        return std::string("challenge(") + (c->lastAttemptIncorrect ? "true" : "false") + "," +
               (c->throttleSeconds ? std::to_string(*c->throttleSeconds) : "-") + ")";
    if (o.as<PairingOutcome::success>()) return "success";
    if (o.as<PairingOutcome::awaitingUserConsent>()) return "consent";
    // Only a failure may get this far. A new kind of outcome needs its own branch above, since the
    // result of the cast is used without a test.
    return "failure(" + std::to_string(o.as<PairingOutcome::failure>()->error.code()) + ")";
}

TEST(ConnectableDevicePairing, WrongThenRightPinPairs) {
    PinPairingEndpoint fake;
    auto device = makeDevice(makeDeviceInfo(fake.endpoint.endpoint(), 1));
    auto queue = SerialQueue::create("client");
    Inbox<std::string> outcomes;
    // One handler serves the whole pairing: it is called for each challenge and once more for the
    // final result, so it must stay valid until then.
    device->pair(queue, [&](PairingOutcome o) {
        EXPECT_TRUE(queue->isCurrent());
        outcomes.put(outcomeName(o));
    });
    EXPECT_EQ(outcomes.take(), "challenge(false,-)");
    EXPECT_EQ(device->authFlags(), TDConnectableDeviceAuthFlagPairing);
    // A wrong PIN does not end the pairing; the same handler is challenged again, now with a time
    // to wait, and the next PIN continues the same attempt.
    device->enter("000000");
    EXPECT_EQ(outcomes.take(), "challenge(true,5)");
    device->enter("123456");
    EXPECT_EQ(outcomes.take(), "success");
    EXPECT_EQ(device->authState(),
              AuthenticationState(AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)}));
    // No pairing now: the PIN goes nowhere.
    device->enter("123456");
    drain(fake.endpoint.queue());
    auto requests = fake.endpoint.requests();
    // One attempt for the wrong PIN and one for the right one. A third would mean that the PIN
    // entered after the success had been sent too.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "AttemptPairingPinCommand"), 2);
}

TEST(ConnectableDevicePairing, RefusalsByState) {
    FakeDeviceEndpoint endpoint;
    struct Case {
        ConnectionState connection;
        AuthenticationState auth;
        // Code 1002 also stands for a cancelled pairing elsewhere in these tests, so the
        // description is compared along with the code.
        std::int64_t code;
        std::string description;
    };
    const Case cases[] = {
        {ConnectionState::unavailable{}, AuthenticationState::unauthenticated{}, 1000,
         "The specified device was not found."},
        {ConnectionState::available{false}, AuthenticationState::authenticated{*AuthenticationType::fromRawValue(0)},
         1002, "The device is already paired."},
    };
    for (const auto& c : cases) {
        auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1, c.connection, c.auth));
        Promise<std::string> result;
        device->pair(nullptr, [&](PairingOutcome o) {
            // A refusal that is decided at once is still delivered on the shared queue and not
            // from within the call to pair.
            EXPECT_TRUE(ConnectableDevice::clientCallbackQueue()->isCurrent());
            const auto* f = o.as<PairingOutcome::failure>();
            result.set(f ? std::to_string(f->error.code()) + " " + f->error.description() : outcomeName(o));
        });
        EXPECT_EQ(result.wait(), std::to_string(c.code) + " " + c.description);
    }
    drain(endpoint.queue());
    // The client refuses by itself: apart from the check-in of each device, no request reached the
    // endpoint.
    for (const auto& r : endpoint.requests()) EXPECT_EQ(r, "DeviceCheckInRequest");
}

TEST(ConnectableDevicePairing, SecondPairingOnTheSameObjectIsRefusedAndTheFirstGoesOn) {
    PinPairingEndpoint fake;
    auto device = makeDevice(makeDeviceInfo(fake.endpoint.endpoint(), 1));
    Inbox<std::string> first;
    device->pair(nullptr, [&](PairingOutcome o) { first.put(outcomeName(o)); });
    EXPECT_EQ(first.take(), "challenge(false,-)");
    Promise<std::string> second;
    // The second handler gets the refusal while the first stays registered. Anything but a failure
    // would show as "?".
    device->pair(nullptr, [&](PairingOutcome o) {
        second.set(o.as<PairingOutcome::failure>() ? o.as<PairingOutcome::failure>()->error.description() : "?");
    });
    EXPECT_EQ(second.wait(), "An attempt to pair with the device is already in progress.");
    // The PIN goes to the pairing that is still running, and its success is reported to the first
    // handler.
    device->enter("123456");
    EXPECT_EQ(first.take(), "success");
}

TEST(ConnectableDevicePairing, CancelEndsThePairing) {
    PinPairingEndpoint fake;
    auto device = makeDevice(makeDeviceInfo(fake.endpoint.endpoint(), 1));
    Promise<std::optional<Error>> idle;
    // With no pairing under way there is nothing to cancel, and the completion is given an error
    // instead of a silent success.
    device->cancelPairingAttempt(nullptr, [&](std::optional<Error> e) { idle.set(e); });
    auto refused = idle.wait();
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((*refused)->code(), 1005);
    EXPECT_EQ((*refused)->description(), "The device is not currently being paired");

    Inbox<std::string> outcomes;
    device->pair(nullptr, [&](PairingOutcome o) { outcomes.put(outcomeName(o)); });
    EXPECT_EQ(outcomes.take(), "challenge(false,-)");
    Promise<std::optional<Error>> cancelled;
    device->cancelPairingAttempt(nullptr, [&](std::optional<Error> e) { cancelled.set(e); });
    auto result = cancelled.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // Cancelling reports twice, to different callers: the cancel completion hears that it worked,
    // and the pairing's own handler ends with a failure.
    EXPECT_EQ(outcomes.take(), "failure(1002)");
    EXPECT_EQ(device->authState(), AuthenticationState(AuthenticationState::unauthenticated{}));
}

TEST(ConnectableDevicePairing, NonInteractivePairingThatMeetsAPinCompletesOnceAndCancels) {
    PinPairingEndpoint fake;
    auto device = makeDevice(makeDeviceInfo(fake.endpoint.endpoint(), 1));
    Inbox<std::optional<Error>> completions;
    device->pairNonInteractively(nullptr, [&](std::optional<Error> e) { completions.put(e); });
    auto first = completions.take();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->code(), 1004);
    // Three requests in all: the check-in, the start of the pairing, and the cancellation that the
    // client sends by itself because nobody can enter a PIN.
    ASSERT_TRUE(fake.endpoint.waitForRequests(3));
    EXPECT_EQ(fake.endpoint.requests().back(), "CancelPairingCommand");
    ASSERT_TRUE(test::waitUntil(
        [&] { return device->authState() == AuthenticationState(AuthenticationState::unauthenticated{}); }));
    // The cancellation ends the pairing once more inside the client. The drain would bring out a
    // second call of the completion, which has already had its error.
    drain(ConnectableDevice::clientCallbackQueue());
    EXPECT_EQ(completions.size(), 0u);
}

TEST(ConnectableDevicePairing, NonInteractivePairingWaitsThroughConsent) {
    FakeDeviceEndpoint endpoint;
    endpoint.on<InitiatePairingCommand, DeviceInfo>(
        [&](InitiatePairingCommand command, const Context& context, Completion<DeviceInfo> done) {
            EXPECT_TRUE(command.requireNonInteractive);
            // Sent ahead of the reply. Waiting for consent is an intermediate step, so it must not
            // use up the completion, which can be called just once.
            send(*context.peer, ServiceEvent(ServiceEvent::awaitingUserConsent{}));
            // Identifier 2 is newer than the device's 1, so the snapshot in the reply is applied.
            done(authenticatedInfo(endpoint, 2));
        });
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    Inbox<std::optional<Error>> completions;
    device->pairNonInteractively(nullptr, [&](std::optional<Error> e) { completions.put(e); });
    auto result = completions.take();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    drain(ConnectableDevice::clientCallbackQueue());
    EXPECT_EQ(completions.size(), 0u);
}

TEST(ConnectableDevicePairing, OptionsFormMapsManagedAndAlreadyPairingErrors) {
    struct Case {
        Error error;
        TDPairingOutcome withOptions;
        std::optional<std::int64_t> reportedCode;
    };
    // A managed configuration challenge is an outcome of its own only if it carries data; without
    // data it becomes a plain failure with code 1002. A pairing already in progress has its own
    // outcome and no error, and other errors pass through with their code.
    const Case cases[] = {
        {TandrelError::managedConfigurationChallengeRequired(Bytes{1, 2}), TDPairingOutcome::managedConfigurationChallenge,
         std::nullopt},
        {TandrelError::managedConfigurationChallengeRequired(), TDPairingOutcome::failure, 1002},
        {TandrelError::pairingAlreadyInProgress(), TDPairingOutcome::alreadyPairing, std::nullopt},
        {TandrelError::deviceRejectedPairing(), TDPairingOutcome::failure, TandrelError::deviceRejectedPairing().code()},
    };
    for (const auto& c : cases) {
        // A new endpoint for each case, because the handler answers with that case's error and `c`
        // changes with the loop.
        FakeDeviceEndpoint endpoint;
        endpoint.on<InitiatePairingCommand, DeviceInfo>(
            [&](InitiatePairingCommand command, const Context&, Completion<DeviceInfo> done) {
                EXPECT_TRUE(command.pairingOptions);
                done(c.error);
            });
        auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
        Promise<std::pair<TDPairingOutcome, TDPairingOutcomeInfo>> result;
        device->pairAllowingHostSideInteraction(true, PlistValue::Dictionary{{"k", PlistValue("v")}}, nullptr,
                                                [&](TDPairingOutcome o, TDPairingOutcomeInfo i) { result.set({o, i}); });
        auto r = result.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, c.withOptions) << c.error.description();
        EXPECT_EQ(r->second.error ? std::optional<std::int64_t>(r->second.error->code()) : std::nullopt, c.reportedCode);
        if (c.withOptions == TDPairingOutcome::managedConfigurationChallenge) {
            // The bytes that came with the error reach the client unchanged, as its challenge.
            EXPECT_EQ(r->second.managedConfigurationChallenge, PlistValue(Bytes{1, 2}));
        }
    }
}

TEST(ConnectableDevicePairing, OptionsThatAreNoPropertyListFailWithoutSending) {
    FakeDeviceEndpoint endpoint;
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    Promise<std::string> result;
    // An opaque value has no property list form, so the options cannot be encoded and the call
    // fails before anything is sent.
    device->pair(true, PlistValue::Dictionary{{"k", PlistValue(OpaqueValue{"opaque"})}}, nullptr,
                 [&](PairingOutcome o) { result.set(outcomeName(o)); });
    EXPECT_EQ(result.wait(), "failure(1023)");
    // The failed start must not leave the device marked as pairing, or a later attempt would be
    // refused.
    EXPECT_EQ(device->authState(), AuthenticationState(AuthenticationState::unauthenticated{}));
    drain(endpoint.queue());
    for (const auto& r : endpoint.requests()) EXPECT_EQ(r, "DeviceCheckInRequest");
}

TEST(ConnectableDevicePairing, ChallengeHandlerFormSkipsConsent) {
    // Keeps the reply to the pairing request open until a PIN arrives. It is declared before the
    // endpoint, whose handlers refer to it.
    std::optional<Completion<DeviceInfo>> pending;
    FakeDeviceEndpoint endpoint;
    endpoint.on<InitiatePairingCommand, DeviceInfo>(
        [&](InitiatePairingCommand, const Context& context, Completion<DeviceInfo> done) {
            send(*context.peer, ServiceEvent(ServiceEvent::awaitingUserConsent{}));
            send(*context.peer, ServiceEvent(ServiceEvent::pairingChallenge{PairingChallengeEvent{true, std::nullopt}}));
            // Storing the completion without calling it leaves the pairing in progress after both
            // events have gone out.
            pending = done;
        });
    endpoint.on<AttemptPairingPinCommand, EmptyResponse>(
        [&](AttemptPairingPinCommand, const Context&, Completion<EmptyResponse> done) {
            // The PIN command is answered first and the pairing request second; the second answer
            // is what completes the pairing.
            done(EmptyResponse{});
            (*pending)(authenticatedInfo(endpoint, 2));
        });
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    Inbox<TDPairingChallenge> challenges;
    Promise<std::optional<Error>> completion;
    device->pairWithChallengeHandler([&](TDPairingChallenge c) { challenges.put(c); },
                                     [&](std::optional<Error> e) { completion.set(e); });
    // The first entry is already the challenge, although the consent event was sent before it:
    // this form has no way to report consent and drops it.
    auto challenge = challenges.take();
    ASSERT_TRUE(challenge);
    // True although no PIN has been tried: the flag is handed over as the event gave it, not
    // worked out from the client's own attempts.
    EXPECT_TRUE(challenge->lastAttemptIncorrect);
    EXPECT_FALSE(challenge->throttleSeconds);
    device->enter("1111");
    auto done = completion.wait();
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
}

TEST(ConnectableDevicePairing, UnpairOnlyAManualPairing) {
    std::optional<std::string> udid;
    FakeDeviceEndpoint endpoint;
    endpoint.on<UnpairRequest, DeviceInfo>([&](UnpairRequest request, const Context&, Completion<DeviceInfo> done) {
        udid = request.deviceUDID;
        // The reply carries a newer snapshot without a pairing, and the device takes its new state
        // from there.
        done(makeDeviceInfo(endpoint.endpoint(), 7));
    });
    auto unpaired = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    Promise<std::optional<Error>> refused;
    // Refused from the authentication state that the device holds: an unpaired device has no
    // manual pairing to remove.
    unpaired->unpair(nullptr, [&](std::optional<Error> e) { refused.set(e); });
    auto r = refused.wait();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->code(), 1005);
    EXPECT_EQ((*r)->description(), "Cannot unpair a device that is not manually paired");

    auto paired = makeDevice(authenticatedInfo(endpoint, 1));
    Promise<std::optional<Error>> done;
    paired->unpair(nullptr, [&](std::optional<Error> e) { done.set(e); });
    auto d = done.wait();
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
    // The identifier in the request is the device's own; the caller does not pass one to this
    // form.
    EXPECT_EQ(udid, "00008030-SIMULATED");
    EXPECT_EQ(paired->authState(), AuthenticationState(AuthenticationState::unauthenticated{}));
}

TEST(ConnectableDevicePairing, FailedUnpairKeepsThePairing) {
    FakeDeviceEndpoint endpoint;
    endpoint.on<UnpairRequest, DeviceInfo>([&](UnpairRequest, const Context&, Completion<DeviceInfo> done) {
        done(TandrelError::pairingRecordRemovalFailed());
    });
    auto device = makeDevice(authenticatedInfo(endpoint, 1));
    Promise<std::optional<Error>> done;
    device->unpair(nullptr, [&](std::optional<Error> e) { done.set(e); });
    auto d = done.wait();
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->code(), TandrelError::pairingRecordRemovalFailed().code());
    // Still the flags of an authenticated device of type 1: the state changes with a successful
    // reply, not with the request.
    EXPECT_EQ(device->authFlags(), 9u);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// Follows one assertion past its end: the tunnel is visible while it is held, the daemon's
// invalidation reaches both handlers, and later calls on the dead handle still get an answer.
TEST(TunnelUsageAssertion, TheDaemonsInvalidationReachesEveryHandlerOnce) {
    AssertingEndpoint fake;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));
    auto assertion = fake.create(*device);
    EXPECT_EQ(fake.flags.take(), 1) << "the handle-returning call asks for companion pairing";
    EXPECT_EQ(assertion->info().tunnelIPAddress, fake.address);
    EXPECT_EQ(assertion->info().bcyDeviceInfo, fake.remote);
    EXPECT_EQ(device->tunnelAddress(), fake.address) << "a holder sees the tunnel";
    EXPECT_TRUE(std::holds_alternative<ConnectionState::connected>(device->connectionState().value));

    Inbox<std::optional<Error>> first, second;
    assertion->registerInvalidationHandler(SerialQueue::create("first"), [&](std::optional<Error> e) { first.put(e); });
    assertion->registerInvalidationHandler(SerialQueue::create("second"), [&](std::optional<Error> e) { second.put(e); });
    // The event names assertions by identifier, so other assertions on the same connection would
    // not be touched.
    fake.endpoint.sendToAll(
        ServiceEvent(ServiceEvent::tunnelUsageAssertionsInvalidated{{assertion->identifier()}, TandrelError::tunnelError()}));
    for (auto* inbox : {&first, &second}) {
        auto e = inbox->take();
        ASSERT_TRUE(e && *e);
        EXPECT_EQ((*e)->code(), TandrelError::tunnelError().code());
    }
    EXPECT_TRUE(assertion->invalidated());
    // Polled because the handlers run on queues of their own and may be called before the device's
    // state has followed.
    EXPECT_TRUE(test::waitUntil([&] { return !device->tunnelAddress(); })) << "no assertion left: no tunnel to see";

    // Past the end: a late handler hears the stored error, a release still goes out, and
    // nobody is called twice.
    Inbox<std::optional<Error>> late;
    assertion->registerInvalidationHandler(SerialQueue::create("late"), [&](std::optional<Error> e) { late.put(e); });
    auto stored = late.take();
    ASSERT_TRUE(stored && *stored);
    assertion->releaseAssertion();
    EXPECT_EQ(fake.released.take(), assertion->identifier());
    // A wait of zero just looks into the inbox: the first handler has not been called again by the
    // late registration or the release.
    EXPECT_FALSE(first.take(std::chrono::milliseconds(0)));
}

// The daemon tells the releasing client of each assertion it released: no news, and no line above
// info; an invalidation of one the client never held still is an error.
TEST(TunnelUsageAssertion, TheDaemonsWordOnAReleaseIsNoError) {
    AssertingEndpoint fake;
    // Makes the endpoint report each release back to the client as an invalidation, which is the
    // message under test.
    fake.echoReleases = true;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));
    LogCapture log;
    auto released = fake.create(*device);
    released->releaseAssertion();
    EXPECT_EQ(fake.released.take(), released->identifier());
    Inbox<std::optional<Error>> connected;
    device->connect(nullptr, ConnectableDevice::Completion([&](std::optional<Error> e) { connected.put(e); }));
    auto c = connected.take();
    ASSERT_TRUE(c && !*c);
    Inbox<bool> disconnected;
    device->disconnect(nullptr, [&](Result<void> r) { disconnected.put(r.ok()); });
    EXPECT_EQ(disconnected.take(), true);
    // Disconnecting released the assertion that connect held, which gives the second of the two
    // echoes counted below.
    EXPECT_TRUE(fake.released.take());

    // Events arrive in order: once the stranger's line shows, the echoes were handled.
    const auto stranger = Uuid::random();
    fake.endpoint.sendToAll(ServiceEvent(ServiceEvent::tunnelUsageAssertionsInvalidated{{stranger}, TandrelError::unknown()}));
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("assertion we are not tracking: " + stranger.text()); }));
    std::vector<std::string> aboveInfo;
    for (const auto& e : log.entries())
        if (e.category == "connectabledevice" && e.level > LogLevel::info) aboveInfo.push_back(e.message);
    // The comparison is exact in text and order, so an echo logged above info would show up as an
    // extra line.
    EXPECT_EQ(aboveInfo,
              (std::vector<std::string>{"Received invalidation message for assertions [" + stranger.text() +
                                            "]. Reason: " + Error(TandrelError::unknown()).description(),
                                        "Received usage assertion invalidation message for assertion we are not tracking: " +
                                            stranger.text()}));
    // One echo for the handle released directly and one for the assertion that disconnect
    // released.
    EXPECT_EQ(log.count("Received usage assertion invalidation message for assertion we released: "), 2u);
}

TEST(TunnelUsageAssertion, ReleasedByDropDisconnectOrTheConnectionsEnd) {
    AssertingEndpoint fake;
    auto device = makeAttachedDevice(fake.endpoint, test::authenticatedInfo(fake.endpoint, 1));

    auto dropped = fake.create(*device);
    // Copied while the handle exists, since dropping it is what triggers the release that is
    // compared next.
    const auto droppedId = dropped->identifier();
    dropped.reset();
    EXPECT_EQ(fake.released.take(), droppedId);

    // connect keeps no handle; disconnect releases what it holds.
    Inbox<std::optional<Error>> connected;
    device->connect(nullptr, ConnectableDevice::Completion([&](std::optional<Error> e) { connected.put(e); }));
    auto c = connected.take();
    ASSERT_TRUE(c && !*c);
    // The flags arrive in the order of the requests: 1 from the handle created first, then 0 from
    // connect, which does not ask for companion pairing.
    EXPECT_EQ(fake.flags.take(), 1);
    EXPECT_EQ(fake.flags.take(), 0);
    EXPECT_TRUE(device->tunnelAddress());
    Inbox<bool> disconnected;
    device->disconnect(nullptr, [&](Result<void> r) { disconnected.put(r.ok()); });
    EXPECT_EQ(disconnected.take(), true);
    EXPECT_TRUE(fake.released.take());
    // Read without polling: when the disconnect completion has run, the device must already have
    // given up its address.
    EXPECT_FALSE(device->tunnelAddress());

    // The connection's end ends every handle with its error, the device already unavailable, so
    // that what a handler asks next is refused as such; then nothing more is sent.
    auto held = fake.create(*device);
    Inbox<std::optional<Error>> ended;
    held->registerInvalidationHandler(SerialQueue::create("ended"), [&](std::optional<Error> e) { ended.put(e); });
    std::atomic<int> endedWhileAvailable{0};
    // The callback looks at the device at the moment the invalidation line is logged. Checking
    // after the handler has run would be too late to tell which of the two changes came first.
    LogCapture invalidation([&](const LogEntry& entry) {
        if (entry.message.find(held->identifier().text() + " invalidated") != std::string::npos &&
            device->connectionState() != ConnectionState(ConnectionState::unavailable{}))
            ++endedWhileAvailable;
    });
    fake.endpoint.cancelPeers();
    auto e = ended.take();
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(endedWhileAvailable, 0);
    Inbox<Result<std::shared_ptr<TunnelUsageAssertion>>> refused;
    device->createTunnelUsageAssertion(nullptr, [&](Result<std::shared_ptr<TunnelUsageAssertion>> r) { refused.put(r); });
    auto r = refused.take();
    ASSERT_TRUE(r && !r->ok());
    // The device object outlives its connection, and a new request on it fails with the error for
    // a device that is not there instead of hanging.
    EXPECT_EQ(r->error().code(), TandrelError::deviceNotFound().code());
}

}  // namespace
}  // namespace tandrel
