/*
 * Runs a real device manager against the tandrel-devsim program in another network namespace and
 * checks how its adverts turn into listed, paired and unpaired devices. The fixture brings up an
 * Avahi pair, a pairing store on disk and a listener that yields the service end of browse
 * connections. A test then starts the simulator, the manager and a browse, in that order, and
 * steers the simulator with text commands. Results are read from the events a client received,
 * from captured log lines, from the store, and from manager state fetched on the manager's own
 * queue. Since the work is asynchronous, tests wait for one condition before they judge what must
 * already hold by then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "HostChannel.hpp"
#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "ServiceEventLog.hpp"
#include "TestSupport.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"

// The device manager with its real DNS-SD browsers and pairing store, and tandrel-devsim
// advertising from a peer namespace: adverts become control channels, devices and endpoints.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The limit for one wait, not for a test: a test strings many such waits together.
constexpr auto kDeadline = 60s;
constexpr const char* kUdid = "SIM-UDID-DEVICES-1";

// Looks only at which alternative is held, so the device counts whether or not it is attached by
// cable, while a connected device does not count as available.
bool isAvailable(const DeviceInfo& info) { return std::holds_alternative<ConnectionState::available>(info.connectionState.value); }

// Gives -1 both when no reply came in time and when the reply was a success, so a comparison with
// an expected error code fails in either case.
template <class T>
std::int64_t errorCode(const std::optional<Result<T>>& reply) {
    return reply && !reply->ok() ? reply->error().code() : -1;
}
// Empty for a reply that never came as well as for a success, so a failed assertion that prints
// nothing here points to a timeout.
template <class T>
std::string errorText(const std::optional<Result<T>>& reply) {
    return reply && !reply->ok() ? reply->error().description() : std::string();
}
// Differs from the right PIN whatever that is: "123456" gives "000000", and "000000" gives
// "000001".
std::string wrongPin(const std::string& right) { return right == "000000" ? "000001" : "000000"; }

class DeviceDiscoveryTest : public ::testing::Test {
protected:
    // Skipping returns from here at once and gtest still runs TearDown, which therefore has to
    // cope with members that were never set.
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and avahi-daemon";
        root_ = makeTempDirectory("devices-netns");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // The folder has to exist before the store is opened on it.
        fs::create_directories(root_ / "host");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
        local_ = uniqueName("vdv");
        // A fatal failure in SetUp keeps the test body from running, so tests may rely on both
        // daemons being up.
        ASSERT_TRUE(startAvahiPeers(local_, peer_, hostAvahi_, peerAvahi_));
        listener_ = WispListener::anonymous(queue_).value();
        // Collects the service end of each accepted connection for browse() to pick up.
        // Connections may arrive while the test thread reads the list, so both take the lock.
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            std::lock_guard g(peersLock_);
            if (peer) peers_.push_back(peer.value());
        });
        listener_->activate();
    }
    // Takes things down from the user to what it uses: the manager first, then the simulator, then
    // the Avahi daemons, and last the peer network.
    void TearDown() override {
        // Shutdown belongs on the manager's queue, like the other state changes of the manager.
        if (manager_) manager_->queue()->sync([&] { manager_->shutdown(); });
        // An empty turn on the serial queue lets work that the shutdown queued run before the last
        // reference here is dropped.
        if (manager_) manager_->queue()->sync([] {});
        manager_.reset();
        device_.reset();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        // The root is still empty when the test was skipped before a folder was made.
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Consent-free by default; with a PIN the device shows a "PIN" line for each session.
    void startDevice(std::vector<std::string> mode = {"--pinless"},
                     const std::string& advert = "ADVERT _tandrel._tcp established") {
        // The prefix comes from the peer's Avahi, so the simulator runs on the peer side next to
        // the daemon that publishes its adverts.
        std::vector<std::string> argv = peerAvahi_->runPrefix();
        // No port is passed; the one in use is read from the simulator's output further down.
        argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / "device").string(), "--listen",
                                 "::", "--name", "Sim Phone", "--model", "SimPhone9,1", "--udid", kUdid,
                                 "--share-sensitive-info", "--exit-with-parent", "--advertise"});
        // The mode goes last. An empty mode leaves out "--pinless", and that makes the simulator
        // ask for a PIN.
        argv.insert(argv.end(), mode.begin(), mode.end());
        device_ = std::make_unique<ChildProcess>(argv, true);
        // The three waits follow the order in which the simulator gets ready: its identity, its
        // port, and then the advert as established by the daemon.
        auto identity = device_->waitFor("IDENTITY ", kDeadline);
        ASSERT_TRUE(identity);
        identifier_ = *identity;
        auto port = device_->waitFor("LISTENING ", kDeadline);
        ASSERT_TRUE(port);
        // Only pair() needs the port, because it connects directly; the manager learns where to
        // connect from the adverts.
        port_ = static_cast<std::uint16_t>(std::stoi(*port));
        ASSERT_TRUE(device_->waitFor(advert, kDeadline));
    }
    // The OK says that the simulator took the command, not that the manager has noticed the
    // effect, so callers still wait for what should follow.
    void command(const std::string& line) {
        ASSERT_TRUE(device_->writeLine(line));
        ASSERT_TRUE(device_->waitFor("OK", kDeadline));
    }
    // The manager shares store_ with the test, so a pairing the test saves there reaches the
    // manager without any further call.
    void startManager() {
        manager_ = DeviceManager::create(root_, store_);
        manager_->start();
    }
    // Blocks until f has run, which is why the lambdas passed in may capture locals by reference.
    template <class F>
    auto onQueue(F f) {
        return manager_->queue()->syncResult(std::move(f));
    }

    // A subscribed browse registration, seen from its client.
    std::shared_ptr<EventLog> browse() {
        auto log = std::make_shared<EventLog>();
        // Counted before connecting, so that the wait below can tell the new connection from those
        // of earlier browses.
        std::size_t known;
        {
            std::lock_guard g(peersLock_);
            known = peers_.size();
        }
        browser_ = SystemWispConnection::connect(listener_->endpoint(), queue_);
        // Attached before activation, so that no event can arrive without a log to keep it.
        log->attach(*browser_, log);
        browser_->activate();
        // With none known before, this waits for a size of 1. The last entry is then the new peer,
        // as long as connections are opened one at a time.
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard g(peersLock_);
            return peers_.size() > known;
        }));
        std::shared_ptr<WispConnection> peer;
        {
            std::lock_guard g(peersLock_);
            peer = peers_.back();
        }
        // The service end must be live before the manager gets it, since matching devices are sent
        // to it as events.
        peer->activate();
        manager_->browse(BrowseRequest{}, peer, [] {});
        return log;
    }

    // Pairs this host's store with the simulator by its consent-free pairing, on a channel
    // of the test's own.
    void pair() {
        // Goes straight to the simulator's address and port. The manager takes no part and learns
        // of the pairing only through the shared store.
        sim::HostChannel channel(NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), port_}, false, store_, "Test Host");
        ASSERT_TRUE(channel.waitForSetup());
        channel.initiatePairing();
        // Outcomes that are neither success nor failure are read past. The deadline applies to
        // each outcome anew, not to the whole pairing.
        for (;;) {
            auto outcome = channel.nextOutcome(kDeadline);
            ASSERT_TRUE(outcome);
            if (outcome->as<controlchannel::PairingOutcome::success>()) break;
            ASSERT_FALSE(outcome->as<controlchannel::PairingOutcome::failure>()) << "pairing failed";
        }
    }

    // A client of one device's endpoint.
    struct DeviceClient {
        std::shared_ptr<WispConnection> connection;
        // One log per client, so the numbers given to waitForChallenge count the challenges of
        // that connection over its whole life.
        std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    };
    // Uses the endpoint inside the snapshot, so the client talks to the very device object the
    // snapshot came from, not to a later one with the same UDID.
    DeviceClient connect(const DeviceInfo& info) {
        DeviceClient client;
        client.connection = SystemWispConnection::connect(info.endpoint, queue_);
        client.events->attach(*client.connection, client.events);
        client.connection->activate();
        return client;
    }
    // The PIN the device shows for the pairing session that just asked for one.
    std::string shownPin() { return device_->waitFor("PIN ", kDeadline).value_or(""); }
    // Pairs through the device's endpoint with the PIN it shows; the paired snapshot.
    std::optional<DeviceInfo> pairByPin(const DeviceInfo& info) {
        auto client = connect(info);
        // This request stays open during the whole exchange; the PIN travels in a second request
        // on the same connection.
        auto pairing = sendRequest<DeviceInfo>(*client.connection, InitiatePairingCommand{});
        // A PIN sent before the challenge could find no pairing to belong to and be refused.
        if (!client.events->waitForChallenge(1, kDeadline)) return std::nullopt;
        // Success here means only that the attempt was taken. Whether the PIN was right shows in
        // the reply to the pairing request.
        auto accepted = sendRequest<EmptyResponse>(*client.connection, pin(shownPin()))->wait(kDeadline);
        auto reply = pairing->wait(kDeadline);
        // Closed before the replies are judged, so the client is gone whether the pairing
        // succeeded or not.
        client.connection->cancel();
        if (!accepted || !accepted->ok() || !reply || !reply->ok()) return std::nullopt;
        return reply->value();
    }
    // The device in the given mode, the manager, and a browse; the device's pairable object.
    std::optional<DeviceInfo> findPairable(std::shared_ptr<EventLog>& browsing, std::vector<std::string> mode = {},
                                           const std::string& advert = "ADVERT _tandrel._tcp established") {
        // The default empty mode gives a device that shows PINs. The browse log is handed back
        // through the parameter, so that a test can wait for later events on it.
        startDevice(std::move(mode), advert);
        // A failed ASSERT inside startDevice leaves only that function, so it has to be looked for
        // here.
        if (HasFatalFailure()) return std::nullopt;
        startManager();
        browsing = browse();
        // Valid only after startDevice, which reads the identifier this is made from.
        const auto fakeUdid = advertUdid();
        return browsing->waitForAny([&](const DeviceInfo& i) { return i.udid == fakeUdid; });
    }
    // The client's second challenge follows a wrong PIN; a cancel then ends the open pairing
    // request with ECANCELED before the cancel itself is answered.
    void wrongPinThenCancel(DeviceClient& client, const std::string& shown, Promise<Result<DeviceInfo>>& pairing) {
        // The caller must have received exactly one challenge on this client, because the wait
        // below asks for number 2.
        auto attempt = sendRequest<EmptyResponse>(*client.connection, pin(wrongPin(shown)))->wait(kDeadline);
        // A wrong PIN is still answered with success; the new challenge is what reports it as
        // wrong.
        ASSERT_TRUE(attempt && attempt->ok()) << errorText(attempt);
        auto challenge = client.events->waitForChallenge(2, kDeadline);
        ASSERT_TRUE(challenge);
        EXPECT_TRUE(challenge->lastAttemptIncorrect);
        auto cancelled = sendRequest<DeviceInfo>(*client.connection, CancelPairingCommand{})->wait(kDeadline);
        ASSERT_TRUE(cancelled && cancelled->ok()) << errorText(cancelled);
        EXPECT_FALSE(cancelled->value().authState.isAuthenticated());
        // No waiting here on purpose: the cancel's reply is already in, so a pairing answer that
        // should precede it must be there too. A longer wait would hide a wrong order.
        auto ended = pairing.wait(std::chrono::milliseconds(0));
        ASSERT_TRUE(ended) << "the pairing request was not answered first";
        EXPECT_EQ(errorCode(ended), ECANCELED);
    }
    static AttemptPairingPinCommand pin(std::string text) {
        AttemptPairingPinCommand command;
        command.pinAttempt = std::move(text);
        return command;
    }
    // A pairable object is listed under the advert's identifier in upper case, so "ab12" is looked
    // for as "AB12". The cast matters because toupper is undefined for negative char values.
    std::string advertUdid() const {
        std::string text = identifier_;
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    // Holds the configuration folder, this host's store under "host" and the simulator's under
    // "device", so removing it clears both sides of a pairing.
    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::string local_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> device_;
    std::uint16_t port_ = 0;
    std::string identifier_;
    // Carries the callbacks of the listener and of the clients. The manager has a queue of its
    // own.
    QueuePtr queue_ = SerialQueue::create("devices-netns-test");
    std::shared_ptr<WispListener> listener_;
    // Guards peers_.
    std::mutex peersLock_;
    // Keeps the service ends alive until the fixture goes; entries are only added.
    std::vector<std::shared_ptr<WispConnection>> peers_;
    std::shared_ptr<WispConnection> browser_;
    std::shared_ptr<DeviceManager> manager_;
};

}  // namespace

// One test: the process's DNS-SD client stays with the first avahi-daemon it reached.
TEST_F(DeviceDiscoveryTest, AnUnpairedAdvertWaitsThenTheSavedPairingMakesADeviceWhoseEndpointServesAndReconnects) {
    // Created before the manager, so lines logged while it starts are caught too.
    LogCapture logs;
    startDevice();
    startManager();
    auto browsing = browse();
    browsing->skipPairable = true;

    // No pairing yet: the advert is remembered, and nothing connects.
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().size(); }) == 1; },
                          kDeadline));
    // Read after the advert is known to have been handled, so a zero means that nothing was
    // started for it, not that it has yet to come.
    EXPECT_EQ(onQueue([&] { return manager_->processingControlChannelConnectionCount(); }), 0u);
    EXPECT_TRUE(browsing->found().empty());

    // Below the host's minimum version: ignored with both numbers, and not remembered.
    command("txt ver=1");
    // Matched up to the words before the host's own minimum, so raising that minimum does not
    // break the test.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Ignoring dnssd advert of type default device which has lower wire protocol version (1) than is required "); },
                          kDeadline));
    // The identifier leaves the set here, which is what gives the next wait its meaning: the count
    // has to rise from 0 to 1 again.
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().empty(); }); }, kDeadline));
    // Without a version the advert is never refused.
    command("txt ver");
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().size(); }) == 1; },
                          kDeadline));

    // Saving the pairing replays the advert: pair-verify, a device, and deviceFound.
    pair();
    // Asks for availability as well as the UDID, so a snapshot of a device that is already gone
    // does not satisfy it.
    auto found = browsing->waitForFound(1, [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i); });
    ASSERT_TRUE(found) << "no device was found";
    EXPECT_TRUE(found->authState.isAuthenticated());
    EXPECT_TRUE(found->endpoint.isValid());
    EXPECT_TRUE(logs.contains("Resolved unauth dnssd advert to new pairing for udid"));
    // Once the advert has led to a device it no longer waits for a pairing.
    EXPECT_TRUE(onQueue([&] { return manager_->unauthDnssdAdvertIdentifiers().empty(); }));

    // The record on disk carries the device's hardware identifiers.
    auto reopened = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
    auto record = reopened->pairedPeer(kUdid);
    ASSERT_TRUE(record);
    EXPECT_EQ(udid(*record), kUdid);

    // A client of the device: a stale check-in gets the state first, then its reply.
    auto deviceEvents = std::make_shared<EventLog>();
    auto client = SystemWispConnection::connect(found->endpoint, queue_);
    deviceEvents->attach(*client, deviceEvents);
    client->activate();
    Promise<Result<EmptyResponse>> checkedIn;
    // The client claims an unavailable, unauthenticated device while it is in fact available and
    // paired. That difference is what makes the device send its state.
    send<EmptyResponse>(*client, DeviceCheckInRequest(ConnectionState::unavailable{}, AuthenticationState::unauthenticated{}, std::nullopt),
                        nullptr, std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { checkedIn.set(r); }));
    auto reply = checkedIn.wait(kDeadline);
    ASSERT_TRUE(reply && reply->ok());
    // Checked without waiting, since an event that came after the reply would still be absent
    // here.
    ASSERT_EQ(deviceEvents->found().size(), 1u) << "the state arrives before the reply";
    EXPECT_EQ(deviceEvents->found()[0].udid, kUdid);

    // The simulator drops its channel: the client hears the device go, the manager replaces
    // the channel on the same advert, and a new device object is announced.
    command("drop");
    auto gone = deviceEvents->waitForFound(2, [](const DeviceInfo& i) { return !isAvailable(i); });
    ASSERT_TRUE(gone) << "the client did not hear the device become unavailable";
    // Snapshots of one device object carry rising numbers, so a client can tell the newer of two.
    EXPECT_GT(gone->monotonicIdentifier, deviceEvents->found()[0].monotonicIdentifier);
    auto back = browsing->waitForFound(2, [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i); });
    ASSERT_TRUE(back) << "the device did not come back";
    // Each text is looked for as a substring exactly as logged; the order among them is not
    // checked.
    for (const char* line : {"Control channel connection was invalidated: ", "Decrementing max reconnect attempt count for ",
                             "Attempting to reconnect invalidated control channel ",
                             "Successfuly created new control channel "})
        EXPECT_TRUE(logs.contains(line)) << line;
    client->cancel();

    // Unpair through the device's endpoint: the record goes, the device hears the notice, and
    // the channel stays on its connection as an unpaired one.
    auto owner = SystemWispConnection::connect(back->endpoint, queue_);
    owner->setEventHandler([](Result<IpcMessage>) {});
    owner->activate();
    Promise<Result<DeviceInfo>> unpaired;
    send<DeviceInfo>(*owner, UnpairRequest{}, nullptr,
                     std::function<void(Result<DeviceInfo>)>([&](Result<DeviceInfo> r) { unpaired.set(r); }));
    auto info = unpaired.wait(kDeadline);
    ASSERT_TRUE(info && info->ok()) << (info ? info->error().description() : "no reply");
    EXPECT_FALSE(info->value().authState.isAuthenticated());
    // Still available although unpaired: the unpairing did not cost the device its channel.
    EXPECT_TRUE(isAvailable(info->value()));
    EXPECT_FALSE(store_->pairedPeer(kUdid));
    // Reads on through the state lines until one reports the unpaired state; earlier ones may
    // still show the paired one.
    for (;;) {
        auto state = device_->waitFor("STATE #", kDeadline);
        ASSERT_TRUE(state) << "the device did not hear the unpair notice";
        // The suffix with its leading space is 16 characters long. The length test comes first,
        // because on a shorter line the subtraction would wrap and substr would throw.
        if (state->size() > 16 && state->substr(state->size() - 16) == " unauthenticated") break;
    }
    EXPECT_TRUE(logs.contains(": Handling request to unpair device"));
    owner->cancel();

    // The record is gone: the daemon-level request for the same UDID fails and changes nothing.
    Promise<std::optional<Error>> again;
    manager_->unpair(kUdid, [&](std::optional<Error> e) { again.set(e); });
    auto refused = again.wait(kDeadline);
    // The outer optional says that an answer came in time, the inner one that it carries an error.
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((*refused)->code(), 1000);
    EXPECT_TRUE(logs.contains("Unable to unpair device as no pairing exists matching requested UDID"));
    // A refused request must leave the unpaired but connected device in the registry.
    EXPECT_TRUE(onQueue([&] { return manager_->discoveredDevice(kUdid) != nullptr; }));
}

TEST_F(DeviceDiscoveryTest, APairableDeviceIsPairedByPinOverItsOwnChannelAndThenKnownByItsRealUdid) {
    LogCapture logs;
    std::shared_ptr<EventLog> browsing;
    auto pairable = findPairable(browsing);
    const auto fakeUdid = advertUdid();
    ASSERT_TRUE(pairable) << "the manual-pairing advert was not listed";
    EXPECT_TRUE(pairable->isWirelesslyPairableDevice);
    EXPECT_TRUE(isAvailable(*pairable));
    EXPECT_FALSE(pairable->authState.isAuthenticated());
    EXPECT_EQ(pairable->name, "Sim Phone");
    EXPECT_EQ(pairable->wirelessConnectivity, WirelessConnectivity::all());
    EXPECT_TRUE(pairable->networkAdvertActive);
    ASSERT_TRUE(pairable->wirelesslyPairableDeviceInfo());
    // The advert alone does not reveal the real UDID; it is filled in by the pairing below.
    EXPECT_FALSE(pairable->wirelesslyPairableDeviceInfo()->resolvedUDID);

    // The first client's pairing opens the channel and asks for the PIN; a second client
    // meanwhile is refused and the first pairing goes on.
    auto first = connect(*pairable), second = connect(*pairable);
    auto pairing = sendRequest<DeviceInfo>(*first.connection, InitiatePairingCommand{});
    auto challenge = first.events->waitForChallenge(1, kDeadline);
    ASSERT_TRUE(challenge);
    EXPECT_FALSE(challenge->lastAttemptIncorrect);
    // Kept because a wrong PIN can only be made for certain from the right one.
    const auto shown = shownPin();
    auto refused = sendRequest<DeviceInfo>(*second.connection, InitiatePairingCommand{})->wait(kDeadline);
    EXPECT_EQ(errorCode(refused), TandrelError::pairingFailed().code());
    EXPECT_EQ(errorText(refused), "The system is already attempting to pair with this device.");
    InitiatePairingCommand nonInteractive;
    nonInteractive.requireNonInteractive = true;
    // The same client now gets another error than a moment ago, so the flag is judged ahead of the
    // pairing already running.
    refused = sendRequest<DeviceInfo>(*second.connection, nonInteractive)->wait(kDeadline);
    EXPECT_EQ(errorCode(refused), TandrelError::interactivePairingRequired().code());
    // Two entries for the first request and one for each of the two refused ones: 2 + 1 + 1 = 4.
    EXPECT_EQ(logs.count("Received request to wirelessly pair from peer"), 4u) << "the first request runs twice";

    ASSERT_NO_FATAL_FAILURE(wrongPinThenCancel(first, shown, *pairing));

    // The advert goes while a pairing waits for its PIN: the request hears deviceNotFound
    // and the client sees the device go.
    pairing = sendRequest<DeviceInfo>(*first.connection, InitiatePairingCommand{});
    // Number 3 on this client: the first session gave one challenge and the wrong PIN a second.
    ASSERT_TRUE(first.events->waitForChallenge(3, kDeadline));
    // Discarded, so that pairByPin further down reads the PIN of its own session.
    shownPin();
    command("withdraw");
    auto ended = pairing->wait(kDeadline);
    EXPECT_EQ(errorCode(ended), TandrelError::deviceNotFound().code());
    EXPECT_TRUE(first.events->waitForAny([](const DeviceInfo& i) { return !isAvailable(i); }, kDeadline));
    first.connection->cancel();
    second.connection->cancel();

    // Advertised again, it is a new device object; the right PIN pairs it and it reports the
    // device's real UDID beside the advert's.
    const auto before = browsing->found().size();
    command("publish");
    auto again = browsing->waitForFound(before + 1, [&](const DeviceInfo& i) { return i.udid == fakeUdid; }, kDeadline);
    ASSERT_TRUE(again);
    // Numbering starts at 0 for a new object, so this proves that the withdrawn one was not
    // revived.
    EXPECT_EQ(again->monotonicIdentifier, 0u);
    auto paired = pairByPin(*again);
    ASSERT_TRUE(paired) << "pairing with the right PIN failed";
    // The object keeps the UDID it was listed under, and the real one is reported next to it, so
    // clients that hold the old snapshot still recognise it.
    EXPECT_EQ(paired->udid, fakeUdid);
    EXPECT_TRUE(paired->authState.isAuthenticated());
    EXPECT_EQ(paired->wirelesslyPairableDeviceInfo()->resolvedUDID, std::optional<std::string>(kUdid));
    EXPECT_TRUE(logs.contains("Successfully wirelessly paired with device. The device's actual UDID is"));
    EXPECT_TRUE(store_->pairedPeer(kUdid));
    // The simulator's store has one entry, so the cancelled and the interrupted pairing left no
    // records behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "device" / "peers"), fs::directory_iterator()), 1);

    // The saved pairing lets the manager reach the device's control-channel advert by
    // pair-verify, under the real UDID.
    auto known = browsing->waitForAny(
        [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i) && i.authState.isAuthenticated(); }, kDeadline);
    EXPECT_TRUE(known) << "the paired device was not reached under its real UDID";
}

TEST_F(DeviceDiscoveryTest, ADeviceWithTheManualPairingAdvertAloneIsListedPairedAndResolvedToItsRealUdid) {
    LogCapture logs;
    std::shared_ptr<EventLog> browsing;
    // Waits for the manual-pairing advert by name, because in this mode the simulator does not
    // offer the control-channel advert that the default waits for.
    auto pairable = findPairable(browsing, {"--pairing-advert-only"}, "ADVERT _tandrel-manual-pairing._tcp established");
    const auto fakeUdid = advertUdid();
    ASSERT_TRUE(pairable);
    auto entries = logs.entries();
    // Counts lines that begin with the text at the default level. Exactly one shows that the
    // advert led to a single object.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const LogEntry& e) {
                                return e.level == LogLevel::defaultLevel &&
                                       e.message.rfind("Created new wirelessly paired device: ", 0) == 0;
                            }),
              1);
    // Empty until the metadata request below has opened a channel and the device has described
    // itself.
    EXPECT_FALSE(pairable->deviceKVSData);

    // Metadata opens the channel and answers with what the device described of itself.
    auto client = connect(*pairable);
    auto metadata = sendRequest<DeviceInfo>(*client.connection, PopulateDeviceMetadataRequest{})->wait(kDeadline);
    ASSERT_TRUE(metadata && metadata->ok()) << errorText(metadata);
    EXPECT_TRUE(metadata->value().deviceKVSData);
    // Fetching metadata uses the channel without pairing, so the device stays unpaired.
    EXPECT_FALSE(metadata->value().authState.isAuthenticated());
    client.connection->cancel();

    // Runs after the metadata client has left, on a client of its own whose first challenge is
    // number 1.
    auto paired = pairByPin(*pairable);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->udid, fakeUdid);
    EXPECT_EQ(paired->wirelesslyPairableDeviceInfo()->resolvedUDID, std::optional<std::string>(kUdid));
    EXPECT_TRUE(store_->pairedPeer(kUdid));
    // Without a control-channel advert there is nothing to reach it by.
    EXPECT_FALSE(onQueue([&] { return manager_->discoveredDevice(kUdid) != nullptr; }));
}

TEST_F(DeviceDiscoveryTest, AnUnpairedDeviceIsPairedThroughItsEndpointByOneClientAtATime) {
    LogCapture logs;
    std::shared_ptr<EventLog> browsing;
    auto pairable = findPairable(browsing);
    const auto fakeUdid = advertUdid();
    ASSERT_TRUE(pairable);
    // Pairing and then unpairing is the way to get an unpaired device that has a live control
    // channel and is known by its real UDID.
    ASSERT_TRUE(pairByPin(*pairable));
    auto known = browsing->waitForAny(
        [](const DeviceInfo& i) { return i.udid == kUdid && isAvailable(i) && i.authState.isAuthenticated(); }, kDeadline);
    ASSERT_TRUE(known);

    // Unpaired through its endpoint, the device stays on its channel as an unpaired one.
    auto first = connect(*known), second = connect(*known);
    auto unpaired = sendRequest<DeviceInfo>(*first.connection, UnpairRequest{})->wait(kDeadline);
    ASSERT_TRUE(unpaired && unpaired->ok()) << errorText(unpaired);
    EXPECT_FALSE(unpaired->value().authState.isAuthenticated());
    // Fatal, because the rest of the test pairs over this channel.
    ASSERT_TRUE(isAvailable(unpaired->value()));
    EXPECT_FALSE(store_->pairedPeer(kUdid));
    // With no pairing open a PIN is an error, whereas a wrong PIN during a pairing is accepted and
    // followed by a new challenge.
    auto stray = sendRequest<EmptyResponse>(*first.connection, pin("123456"))->wait(kDeadline);
    EXPECT_EQ(errorCode(stray), TandrelError::invalidOperation().code());
    EXPECT_EQ(errorText(stray), "The device is not currently being paired.");

    auto pairing = sendRequest<DeviceInfo>(*first.connection, InitiatePairingCommand{});
    auto challenge = first.events->waitForChallenge(1, kDeadline);
    ASSERT_TRUE(challenge);
    EXPECT_FALSE(challenge->lastAttemptIncorrect);
    auto shown = shownPin();
    auto refused = sendRequest<DeviceInfo>(*second.connection, InitiatePairingCommand{})->wait(kDeadline);
    // A device reached over its control channel has its own error for this; the pairable kind
    // answers with pairingFailed.
    EXPECT_EQ(errorCode(refused), TandrelError::pairingAlreadyInProgress().code());
    EXPECT_TRUE(second.events->challenges().empty()) << "challenges go to the pairing client only";

    ASSERT_NO_FATAL_FAILURE(wrongPinThenCancel(first, shown, *pairing));

    // A pairing client that goes away takes its pairing with it.
    {
        // A separate client, so that the first one's challenge count stays at 2 for the wait
        // further down.
        auto leaving = connect(*known);
        auto abandoned = sendRequest<DeviceInfo>(*leaving.connection, InitiatePairingCommand{});
        ASSERT_TRUE(leaving.events->waitForChallenge(1, kDeadline));
        // Discarded, so that the successful pairing below does not pick up this session's PIN.
        shownPin();
        // The cancelled pairing may have logged failures already, so the wait looks for growth
        // instead of mere presence.
        const auto failures = logs.count("Received pairing outcome failure(");
        leaving.connection->cancel();
        ASSERT_TRUE(waitUntil([&] { return logs.count("Received pairing outcome failure(") > failures; }, kDeadline));
        EXPECT_TRUE(logs.contains("Cancelling the pairing of disconnected peer"));
    }

    pairing = sendRequest<DeviceInfo>(*first.connection, InitiatePairingCommand{});
    // The first client had two challenges in its cancelled session, so this session's is its
    // third.
    ASSERT_TRUE(first.events->waitForChallenge(3, kDeadline));
    auto attempt = sendRequest<EmptyResponse>(*first.connection, pin(shownPin()))->wait(kDeadline);
    ASSERT_TRUE(attempt && attempt->ok()) << errorText(attempt);
    auto paired = pairing->wait(kDeadline);
    ASSERT_TRUE(paired && paired->ok()) << errorText(paired);
    // This object is already known by its real UDID, so the snapshot carries that and not the
    // advert's.
    EXPECT_EQ(paired->value().udid, kUdid);
    EXPECT_TRUE(paired->value().authState.isAuthenticated());
    EXPECT_TRUE(store_->pairedPeer(kUdid));

    refused = sendRequest<DeviceInfo>(*second.connection, InitiatePairingCommand{})->wait(kDeadline);
    EXPECT_EQ(errorCode(refused), TandrelError::pairingFailed().code());
    EXPECT_EQ(errorText(refused), "The device is already paired.");
    first.connection->cancel();
    second.connection->cancel();

    // The daemon-level request for a UDID without a pairing is refused.
    Promise<std::optional<Error>> unknown;
    manager_->unpair("NO-SUCH-UDID", [&](std::optional<Error> e) { unknown.set(e); });
    auto result = unknown.wait(kDeadline);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->code(), TandrelError::deviceNotFound().code());
}
