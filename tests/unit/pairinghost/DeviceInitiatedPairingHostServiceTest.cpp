#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DirectoryPairingStore.hpp"
#include "HostChannel.hpp"
#include "TestSupport.hpp"
#include "daemon/DeviceInitiatedPairingHostService.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/Handle.hpp"
#include "platform/coding/Text.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/pairing/Uuid.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Service = DeviceInitiatedPairingHostService;
using Event = CodableDeviceInitiatedPairingBeaconingSessionEvent;
using Outcome = controlchannel::PairingOutcome;

// Upper bound for things that must happen. Checks that something does not happen use short
// timeouts of their own, such as 200ms, because they run to the end whenever they pass.
constexpr auto kDeadline = 30s;

// The adverts the service published, in order.
struct Adverts {
    struct Advert {
        std::string name, type;
        std::uint16_t port;
        DnssdTxtRecord txt;
        bool withdrawn = false;
    };
    std::mutex lock;
    std::vector<Advert> all;

    // Both closures hold the record by shared pointer, so a withdrawal that runs late still finds
    // it alive.
    Service::AdvertPublisher publisher(const std::shared_ptr<Adverts>& self) {
        return [self](const std::string& name, const std::string& type, std::uint16_t port, DnssdTxtRecord txt, QueuePtr,
                      std::function<void(const std::string&)> state) {
            // The entry is remembered by index, not by pointer, because a later push_back may move
            // the vector's storage.
            std::size_t index;
            {
                std::lock_guard g(self->lock);
                index = self->all.size();
                self->all.push_back({name, type, port, std::move(txt)});
            }
            // Called after the lock is released: the mutex is not recursive, so a callback that
            // led back into this record would otherwise deadlock.
            state("ready");
            // Withdrawal flags the entry and does not erase it. That keeps the indices in other
            // closures valid and lets tests compare an old advert with its successor.
            return [self, index] {
                std::lock_guard g(self->lock);
                self->all[index].withdrawn = true;
            };
        };
    }
    std::vector<Advert> snapshot() {
        std::lock_guard g(lock);
        return all;
    }
    // After one advert is withdrawn and another published, snapshot() has two entries and this
    // returns 1.
    std::size_t live() {
        std::lock_guard g(lock);
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto& a) { return !a.withdrawn; }));
    }
};

// A beaconing client's side channel: the listener whose endpoint goes to the service, and the
// events that arrive on the connection the service opens to it.
class SideChannel {
public:
    SideChannel() : state_(std::make_shared<Inbox>()) {
        listener_ = WispListener::anonymous(queue_).value();
        // The inbox owns the connection and the connection owns its event handler, so a strong
        // capture here would be a cycle that keeps all of them alive.
        std::weak_ptr<Inbox> weak = state_;
        listener_->setPeerConnectionHandler([weak](Result<std::shared_ptr<WispConnection>> peer) {
            auto inbox = weak.lock();
            if (!inbox || !peer) return;
            auto connection = peer.value();
            connection->setEventHandler([weak](Result<IpcMessage> message) {
                auto inbox = weak.lock();
                if (!inbox) return;
                std::lock_guard g(inbox->lock);
                // An error in place of a message sets a flag and adds no event, so event numbers
                // count decoded messages alone.
                if (!message) inbox->closed = true;
                else inbox->events.push_back(decodeFromIpc<Event>(message.value()));
            });
            // The handler is set before activation so that no early message is missed. The
            // connection is stored only afterwards, so an event can be visible before the
            // connection is, which is why connection() waits.
            connection->activate();
            std::lock_guard g(inbox->lock);
            inbox->connection = connection;
        });
        listener_->activate();
    }
    ~SideChannel() { leave(); }

    // The endpoint is taken from the listener at the time of the call, so a request made before
    // leave() can still be handed to the service afterwards.
    CreateDeviceInitiatedPairingBeaconingSessionRequest request() const { return {{}, listener_->endpoint()}; }
    // Runs twice for clients that leave during a test, since the destructor calls it again. If the
    // service never connected, just the listener is cancelled.
    void leave() {
        std::shared_ptr<WispConnection> connection;
        {
            std::lock_guard g(state_->lock);
            connection = state_->connection;
        }
        // Cancelled outside the lock because the event handler takes the same lock and may run as
        // a result of the cancel.
        if (connection) connection->cancel();
        listener_->cancel();
    }
    // Returns null if the service has not connected by the deadline.
    std::shared_ptr<WispConnection> connection() {
        waitUntil([&] {
            std::lock_guard g(state_->lock);
            return state_->connection != nullptr;
        }, kDeadline);
        std::lock_guard g(state_->lock);
        return state_->connection;
    }
    std::vector<Event> events() {
        std::lock_guard g(state_->lock);
        return state_->events;
    }
    // The n-th event (from 1), once it has arrived.
    std::optional<Event> event(std::size_t n) {
        // Filled inside the predicate while the lock is held, and left empty on timeout. The
        // number must be at least 1: zero would pass the size check and index before the first
        // element.
        std::optional<Event> hit;
        waitUntil([&] {
            std::lock_guard g(state_->lock);
            if (state_->events.size() < n) return false;
            hit = state_->events[n - 1];
            return true;
        }, kDeadline);
        return hit;
    }

private:
    struct Inbox {
        std::mutex lock;
        std::vector<Event> events;
        std::shared_ptr<WispConnection> connection;
        bool closed = false;
    };
    QueuePtr queue_ = SerialQueue::create("side-channel");
    std::shared_ptr<Inbox> state_;
    std::shared_ptr<WispListener> listener_;
};

// A pairing store whose auth tags fail while `failing` is set.
class FlakyStore final : public PairingDataStorageProvider {
public:
    explicit FlakyStore(std::shared_ptr<PairingDataStorageProvider> inner) : inner_(std::move(inner)) {}
    // Atomic because the test thread clears it while the service reads it from its queue. It
    // starts out true, so the first registration meets the failure.
    std::atomic<bool> failing{true};

    void copyOrCreateSelfIdentity(std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> c) override {
        inner_->copyOrCreateSelfIdentity(std::move(c));
    }
    Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& m) override { return inner_->fetchPeer(m); }
    Result<void> save(const FXPairedPeer& p) override { return inner_->save(p); }
    std::shared_ptr<FXPairedPeer> resolve(ByteView t, ByteView d, std::uint8_t type) override { return inner_->resolve(t, d, type); }
    Result<Bytes> generateAuthTag(ByteView d) override { return inner_->generateAuthTag(d); }
    // The one operation that fails on demand. The error is delivered through the callback before
    // this returns, and the plain generateAuthTag() keeps working throughout.
    void generateAuthTagCreatingSelfIdentityIfRequired(Bytes d, std::function<void(Result<Bytes>)> c) override {
        if (failing) return c(Error("store", 5, "no identity"));
        inner_->generateAuthTagCreatingSelfIdentityIfRequired(std::move(d), std::move(c));
    }
    Result<std::int64_t> numPairedPeers() override { return inner_->numPairedPeers(); }

private:
    std::shared_ptr<PairingDataStorageProvider> inner_;
};

// Holds one service and all it depends on. SetUp() makes just the store; each test calls
// makeService() itself so that it can choose limits, or set peerLog_ beforehand.
class PairingHostServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempDirectory("pairinghost");
        fs::create_directories(root_ / "host");
        store_ = FileBasedPairingDataStorageProvider::create(root_ / "host").value();
    }
    void TearDown() override {
        // The service is released on its own queue, so its teardown cannot overlap work running
        // there, and before the directory under its store is removed.
        if (service_) queue_->sync([&] { service_.reset(); });
        fs::remove_all(root_);
    }

    // The defaults allow eight channels, with short graces; tests override them to bring one rule
    // into reach or to keep another out of the way. To replace a running service, release the old
    // one on the queue first.
    void makeService(std::shared_ptr<PairingDataStorageProvider> store = nullptr,
                     std::chrono::nanoseconds deadline = 120s, std::size_t maxChannels = 8,
                     std::chrono::nanoseconds startDeadline = 10s, std::chrono::nanoseconds grace = 2s,
                     std::chrono::nanoseconds equalRankGrace = 5s) {
        Service::Environment environment;
        environment.publishAdvert = adverts_->publisher(adverts_);
        environment.hostProperties = DeviceProperties::fromValues({{"UserAssignedDeviceName", "Test Host"},
                                                                  {"ProductType", "Linux1,1"},
                                                                  {"UniqueDeviceID", "HOST-UDID-1"},
                                                                  {"DeviceClass", "Linux"},
                                                                  {"ProductVersion", "1.0"}});
        environment.pairSetupDeadline = deadline;
        environment.maxChannels = maxChannels;
        environment.pairSetupStartDeadline = startDeadline;
        environment.pairSetupStartGrace = grace;
        environment.equalRankGrace = equalRankGrace;
        // Port 0 lets the system pick a free port, so parallel runs do not collide; port() reads
        // back the real one.
        environment.listenOn = NetHostPort{NetHost::fromText("127.0.0.1"), 0};
        environment.peerLog = peerLog_;
        service_ = Service::create(store ? store : store_, queue_, std::move(environment));
        // Forgets the port of any previous service, so the next connectFrom() asks for the new
        // one.
        listening_ = 0;
    }
    // Runs a callable on the service's queue and hands its result back to the caller; an exception
    // thrown inside reaches the caller too, which the refusal tests rely on. Callables with
    // nothing to report return 0.
    template <class F>
    auto onQueue(F f) {
        return queue_->syncResult(std::move(f));
    }
    // The first event is an empty one that confirms the registration, so whatever a test provokes
    // starts at event 2. A failed ASSERT here leaves the helper but not the calling test.
    void registerClient(SideChannel& client) {
        onQueue([&] { return service_->configureWirelessPairingSession(client.request()); });
        ASSERT_TRUE(client.event(1));
        EXPECT_TRUE(client.event(1)->as<Event::empty>());
    }
    // Yields 0 while the service is not enabled, so a client has to be registered before devices
    // or sockets can connect.
    std::uint16_t port() {
        return onQueue([&] {
            auto enabled = service_->state().as<Service::State::enabled>();
            return enabled ? enabled->listener->port() : std::uint16_t(0);
        });
    }
    std::unique_ptr<sim::HostChannel> device(const std::string& name) {
        auto store = sim::DirectoryPairingStore::open(root_ / name).value();
        auto channel = std::make_unique<sim::HostChannel>(NetHostPort{NetHost::fromText("127.0.0.1"), port()}, false, store, name);
        EXPECT_TRUE(channel->waitForSetup(kDeadline));
        return channel;
    }
    std::size_t channels() {
        return onQueue([&] { return service_->channelCount(); });
    }
    // A connection to the listener from the given IPv4 loopback address (host order).
    UniqueFd connectFrom(std::uint32_t source) {
        // Binding to a chosen 127.x.y.z address with port 0 fixes the source address and leaves
        // the source port to the system. A successful connect shows just that the kernel completed
        // the handshake; whether the service keeps the connection has to be checked separately.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is cached after the first call, which saves a trip through the service's queue.
        // The field is a plain integer, so a test with a second thread must make its first
        // connection before starting that thread.
        address.sin_port = htons(listening_ ? listening_ : (listening_ = port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    static bool closed(const UniqueFd& fd) { return closedWithin(fd, 0ms); }
    // A readable socket whose recv gives 0 (end of stream) or -1 (such as a reset) counts as
    // closed. A timeout counts as open, and so does arriving data, which also ends the wait early
    // and loses one byte.
    static bool closedWithin(const UniqueFd& fd, std::chrono::milliseconds timeout) {
        pollfd p{fd.get(), POLLIN, 0};
        char byte;
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
    }

    fs::path root_;
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    QueuePtr queue_ = SerialQueue::create("pairing-host-test");
    std::shared_ptr<Adverts> adverts_ = std::make_shared<Adverts>();
    std::shared_ptr<Service> service_;
    std::uint16_t listening_ = 0;
    // Copied into the environment by makeService(), so a test has to change it before that call.
    LogLimiter::Options peerLog_;
};

TEST_F(PairingHostServiceTest, ANewServiceIsDisabledAdvertisesNothingAndLogsNothing) {
    // Capture begins before the service exists, so lines written during its creation would be
    // seen.
    LogCapture logs;
    makeService();
    onQueue([&] {
        EXPECT_TRUE(service_->state().as<Service::State::disabled>());
        EXPECT_EQ(service_->peerCount(), 0u);
        EXPECT_EQ(service_->channelCount(), 0u);
        EXPECT_FALSE(service_->currentlyPairing());
        return 0;
    });
    EXPECT_TRUE(adverts_->snapshot().empty());
    EXPECT_TRUE(logs.entries().empty());

    SideChannel client;
    registerClient(client);
    bool ownCategory = false;
    // The second half shows that the capture does see the service's lines, without which the empty
    // log above would prove nothing.
    for (const auto& e : logs.entries()) {
        EXPECT_NE(e.category, "tandreld");
        ownCategory = ownCategory || (e.category == "deviceinitiatedpairinghostservice" && e.subsystem == "com.quorvel.dt.tandrel");
    }
    EXPECT_TRUE(ownCategory);
}

TEST_F(PairingHostServiceTest, TwoClientsShareOneAdvertAndThePinAndTheLastToLeaveWithdrawsItAndClosesChannels) {
    makeService();
    SideChannel first, second;
    registerClient(first);
    registerClient(second);
    auto published = adverts_->snapshot();
    ASSERT_EQ(published.size(), 1u);
    const auto& advert = published[0];
    EXPECT_EQ(advert.type, "_tandrel-pairable-host._tcp");
    ASSERT_TRUE(uuidBytes(advert.name));
    // Parsing the name and formatting it again must give the same text, which pins the exact
    // spelling and not merely a valid UUID.
    EXPECT_EQ(advert.name, uuidText(*uuidBytes(advert.name))) << "upper-case UUID text";
    EXPECT_EQ(advert.txt.value("identifier"), advert.name);
    auto tag = base64Decoded(advert.txt.value("authTag").value_or(""));
    ASSERT_TRUE(tag);
    // The tag covers the bytes of the identifier's text form, not the 16 raw UUID bytes.
    EXPECT_EQ(*tag, store_->generateAuthTag(bytesOf(advert.name)).value());
    EXPECT_EQ(advert.txt.value("model"), "Linux1,1");
    EXPECT_EQ(advert.txt.value("name"), "Test Host");
    EXPECT_EQ(advert.txt.value("flags"), "1");
    EXPECT_EQ(advert.txt.value("ver"), "19");
    EXPECT_EQ(advert.txt.value("minVer"), "17");
    EXPECT_EQ(advert.port, port());

    auto phone = device("Phone");
    phone->initiatePairing();
    auto challenge = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
    std::string pin;
    // Both clients must be shown the PIN; the one used below is whichever the second client
    // received.
    for (auto* client : {&first, &second}) {
        auto shown = client->event(2);
        ASSERT_TRUE(shown && shown->as<Event::show>());
        EXPECT_EQ(shown->as<Event::show>()->sendingDevice, "Phone");
        pin = shown->as<Event::show>()->pin;
    }
    EXPECT_FALSE(phone->attempt(pin));
    auto paired = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(paired && paired->as<Outcome::success>());
    for (auto* client : {&first, &second}) {
        auto done = client->event(3);
        ASSERT_TRUE(done && done->as<Event::success>());
    }

    // A client that comes later hears nothing of the earlier pairing.
    SideChannel late;
    // Registration itself brings event 1. The count of one checked near the end shows that neither
    // the earlier success nor anything later reached this client.
    registerClient(late);
    EXPECT_EQ(adverts_->snapshot().size(), 1u);

    first.leave();
    late.leave();
    // Leaving reaches the service asynchronously, so the count is polled: three clients less two
    // leaves one, which must keep the advert and the phone's channel alive.
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return service_->peerCount(); }) == 1; }, kDeadline));
    EXPECT_EQ(adverts_->live(), 1u);
    EXPECT_FALSE(phone->invalidated());

    second.leave();
    // The phone's invalidation is the signal waited for; the advert, the channel count and the
    // state are then read without further polling.
    ASSERT_TRUE(phone->waitForInvalidation(kDeadline));
    EXPECT_EQ(adverts_->live(), 0u);
    EXPECT_EQ(channels(), 0u);
    EXPECT_TRUE(onQueue([&] { return service_->state().as<Service::State::disabled>() != nullptr; }));
    EXPECT_EQ(late.events().size(), 1u);

    // Registering again makes a new advert: new identifier, tag and listener.
    SideChannel again;
    registerClient(again);
    published = adverts_->snapshot();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[1].name, published[0].name);
    EXPECT_NE(published[1].txt.value("authTag"), published[0].txt.value("authTag"));
    EXPECT_FALSE(published[1].withdrawn);
}

TEST_F(PairingHostServiceTest, ASecondDeviceIsRefusedWhileOnePairsAndMayPairOnceTheFirstIsGone) {
    makeService();
    SideChannel client;
    registerClient(client);
    // Both devices connect before either pairs, so the refusal below concerns the pairing slot and
    // not the connection.
    auto phone = device("Phone");
    auto watch = device("Watch");
    phone->initiatePairing();
    ASSERT_TRUE(phone->nextOutcome(kDeadline));
    ASSERT_TRUE(client.event(2) && client.event(2)->as<Event::show>());

    watch->initiatePairing();
    auto refused = watch->nextOutcome(kDeadline);
    ASSERT_TRUE(refused && refused->as<Outcome::failure>());
    const Error& error = refused->as<Outcome::failure>()->_0;
    EXPECT_EQ(error.code(), 1003) << error.description();
    EXPECT_NE(error.description().find("Another device is currently being paired"), std::string::npos) << error.description();

    // The first device drops in the middle of its pairing: the clients hear the failure and
    // the slot is free again.
    phone.reset();
    auto failed = client.event(3);
    ASSERT_TRUE(failed && failed->as<Event::failure>());
    // The three are the registration, the PIN and the failure. A relayed refusal would have made a
    // fourth.
    EXPECT_EQ(client.events().size(), 3u) << "the refusal is not relayed";

    // The same channel is used again, so a refusal must leave it open and able to retry.
    watch->initiatePairing();
    auto challenge = watch->nextOutcome(kDeadline);
    ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
    auto shown = client.event(4);
    ASSERT_TRUE(shown && shown->as<Event::show>());
    EXPECT_EQ(shown->as<Event::show>()->sendingDevice, "Watch");
}

TEST_F(PairingHostServiceTest, AChannelPastItsDeadlineIsClosedReportsFailureAndFreesTheSlot) {
    // A five-second limit on pair-setup, well inside kDeadline, so the expiry can be waited for.
    makeService(nullptr, 5s);
    SideChannel client;
    registerClient(client);
    auto phone = device("Phone");
    phone->initiatePairing();
    ASSERT_TRUE(phone->nextOutcome(kDeadline));
    ASSERT_TRUE(client.event(2) && client.event(2)->as<Event::show>());
    // Nobody types the PIN.
    ASSERT_TRUE(phone->waitForInvalidation(kDeadline));
    auto failed = client.event(3);
    ASSERT_TRUE(failed && failed->as<Event::failure>());
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return service_->currentlyPairing() == nullptr && service_->channelCount() == 0; }); }));
}

// At the cap a newcomer takes the place of the oldest channel that has not begun pair-setup,
// never of one that has: with none to take, it is closed at once. (No grace here: the rules of
// grace and rank have a test of their own.)
TEST_F(PairingHostServiceTest, AtTheCapANewcomerTakesTheOldestIdlePlaceNeverOneThatPairs) {
    // Two places, and both graces zero, so age and pairing state alone decide who gives way.
    makeService(nullptr, 120s, 2, 10s, 0s, 0s);
    SideChannel client;
    registerClient(client);
    // Declarators are initialised from left to right, so a is the older connection and must be the
    // first to go.
    auto a = connectFrom(0x7F000001), b = connectFrom(0x7F000001);
    ASSERT_TRUE(waitUntil([&] { return channels() == 2; }, kDeadline));
    auto c = connectFrom(0x7F000001);
    EXPECT_TRUE(closedWithin(a, kDeadline)) << "the oldest idle channel makes room";
    EXPECT_FALSE(closedWithin(b, 200ms));
    EXPECT_FALSE(closedWithin(c, 0ms));
    EXPECT_EQ(channels(), 2u);

    auto phone = device("Phone");
    // The phone is the fourth connection: a gave way to c, and now b, the older of the two idle
    // ones, gives way to the phone.
    EXPECT_TRUE(closedWithin(b, kDeadline));
    phone->initiatePairing();
    auto challenge = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
    auto d = connectFrom(0x7F000001);
    EXPECT_TRUE(closedWithin(c, kDeadline));
    // The phone is now older than d, yet d is the one closed, because the phone has begun
    // pair-setup.
    auto e = connectFrom(0x7F000001);
    EXPECT_TRUE(closedWithin(d, kDeadline));
    EXPECT_FALSE(phone->invalidated());

    // Still event 2: the idle connections that came and went produced nothing for the client.
    auto shown = client.event(2);
    ASSERT_TRUE(shown && shown->as<Event::show>());
    EXPECT_FALSE(phone->attempt(shown->as<Event::show>()->pin));
    auto paired = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(paired && paired->as<Outcome::success>());

    // One place, held by a channel that pairs: nobody can take it.
    e.reset();
    queue_->sync([&] { service_.reset(); });
    // With a single place taken by a pairing device there is no candidate to evict, so the
    // newcomer itself is closed.
    makeService(nullptr, 120s, 1, 10s, 0s, 0s);
    SideChannel other;
    registerClient(other);
    auto watch = device("Watch");
    watch->initiatePairing();
    ASSERT_TRUE(watch->nextOutcome(kDeadline));
    auto late = connectFrom(0x7F000002);
    EXPECT_TRUE(closedWithin(late, kDeadline)) << "closed without a word";
    EXPECT_FALSE(watch->invalidated());
    EXPECT_EQ(channels(), 1u);
}

// IPv4 peers of the dual-stack listener come as mapped IPv6 addresses: they rank by their /24
// all the same, and link-local addresses by their link.
TEST(PairingHostNetworkTest, AnAddressRanksWithItsSlash24OrSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.90.0.7", "10.90.0.0/24"},
        {"::ffff:10.90.0.7", "10.90.0.0/24"},
        {"::ffff:10.90.1.7", "10.90.1.0/24"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::b:1%3", "fe80::/64%3"},
        {"fe80::b:1%4", "fe80::/64%4"},
    };
    for (const auto& [address, network] : cases) EXPECT_EQ(Service::networkOf(NetHost::fromText(address)), network) << address;
}

// Addresses rank by their network (an IPv4 /24), by the connections it was given a place for;
// a channel in its grace keeps its place unless its network opened a crowd at once; a
// network never takes the place of one that connects more seldom, nor of its equals while
// they are fresh.
TEST_F(PairingHostServiceTest, NetworksRankAsOneRefusalsCountForNothingAndGraceIsForTheFirstFew) {
    // Long enough that a loaded machine still opens the first connections well within it.
    constexpr auto kGrace = 10s;
    // Three places. The 120s start deadline keeps idle channels from expiring during the test, and
    // the 120s equal-rank grace keeps equals fresh throughout, so the 10s grace is the one limit
    // that runs out.
    makeService(nullptr, 120s, 3, 120s, kGrace, 120s);
    SideChannel client;
    registerClient(client);
    const auto started = std::chrono::steady_clock::now();
    std::vector<UniqueFd> neighbour;
    for (std::uint32_t host = 1; host <= 3; ++host) neighbour.push_back(connectFrom(0x7F000100 + host));
    ASSERT_TRUE(waitUntil([&] { return channels() == 3; }, kDeadline));
    // The third of a crowd has no grace against a network that came seldom.
    auto first = connectFrom(0x7F000201);
    EXPECT_TRUE(closedWithin(neighbour[2], kDeadline));
    // Nothing else may make room while the neighbour's first two are fresh and the other is an
    // equal; these refusals do not count against 127.0.2.0/24.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto early = connectFrom(0x7F000202);
        EXPECT_TRUE(closedWithin(early, kDeadline));
    }
    // Past the grace, the refusals above would no longer show what they are meant to, so a slow
    // run stops here with a clear message.
    ASSERT_LT(std::chrono::steady_clock::now() - started, kGrace) << "too slow to see the grace";
    EXPECT_FALSE(closed(neighbour[0]) || closed(neighbour[1]) || closed(first));

    // The neighbour's first two connections were opened before this point, so sleeping the full
    // grace puts both beyond it.
    std::this_thread::sleep_for(kGrace);
    auto fresh = connectFrom(0x7F000104);
    EXPECT_TRUE(closedWithin(fresh, kDeadline)) << "a new address of the neighbour's network ranks as that network";
    auto returning = connectFrom(0x7F000203);
    EXPECT_FALSE(closedWithin(returning, 500ms)) << "the refusals counted against it";
    // The two booleans are added, so exactly one channel must have gone, whichever it is.
    EXPECT_EQ(closed(neighbour[0]) + closed(neighbour[1]), 1);

    // A device from a third network takes the neighbour's last place, not one of 127.0.2.0/24.
    auto phone = device("Phone");
    phone->initiatePairing();
    auto challenge = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
    EXPECT_TRUE(closed(neighbour[0]) && closed(neighbour[1]));
    EXPECT_FALSE(closed(first) || closed(returning));
}

TEST_F(PairingHostServiceTest, AFailedAuthTagLeavesTheServiceDisabledSoTheNextClientTriesAgain) {
    auto flaky = std::make_shared<FlakyStore>(store_);
    makeService(flaky);
    SideChannel first;
    // Registration still succeeds and is confirmed although the tag fails; the state and the
    // absent advert are what reveal the failure.
    registerClient(first);
    EXPECT_TRUE(onQueue([&] { return service_->state().as<Service::State::disabled>() != nullptr; }));
    EXPECT_TRUE(adverts_->snapshot().empty());

    flaky->failing = false;
    // The first client is still registered, so it is the new registration that makes the service
    // try again, not a return from zero clients.
    SideChannel second;
    registerClient(second);
    EXPECT_TRUE(onQueue([&] { return service_->state().as<Service::State::enabled>() != nullptr; }));
    EXPECT_EQ(adverts_->live(), 1u);
}

TEST_F(PairingHostServiceTest, UnsupportedRequestsAreRefusedOrIgnoredAndNothingStops) {
    LogCapture logs;
    makeService();
    Promise<PairingConsentCollectionOutcome> consent;
    onQueue([&] {
        service_->collectConsentForPinlessPairing("Peer", std::nullopt, std::nullopt,
                                                  [&](PairingConsentCollectionOutcome o) { consent.set(o); });
        service_->cancelConsentCollection();
        return 0;
    });
    auto outcome = consent.wait(kDeadline);
    ASSERT_TRUE(outcome && outcome->as<PairingConsentCollectionOutcome::rejected>());

    SideChannel client;
    registerClient(client);
    // Sent against the usual direction, over the connection the service opened. It must be logged
    // and otherwise ignored, leaving the client registered.
    ASSERT_TRUE(sendEvent(*client.connection(), Event(Event::success{})));
    EXPECT_TRUE(waitUntil([&] { return logs.contains("Received unexpected message from wireless pairing session peer"); }, kDeadline));
    EXPECT_EQ(onQueue([&] { return service_->peerCount(); }), 1u);

    // An endpoint that is no endpoint is refused before anything is registered.
    EXPECT_THROW(onQueue([&] { return service_->configureWirelessPairingSession({}); }), Error);
    EXPECT_EQ(onQueue([&] { return service_->peerCount(); }), 1u);
}

// A client whose side channel is gone before its request is handled hears of it every time:
// the request fails and leaves no session behind.
TEST_F(PairingHostServiceTest, ARequestWhoseSideChannelIsDeadFailsEveryTime) {
    makeService();
    SideChannel client;
    const auto request = client.request();
    client.leave();
    // Repeated because the dead channel may be noticed at different moments; a single pass could
    // miss a run in which the request appears to succeed.
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(onQueue([&] { return service_->configureWirelessPairingSession(request); }), Error);
    }
    // Polled, since the session may be cleaned up a little after the exception reaches the caller.
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return service_->peerCount(); }) == 0u; }, kDeadline));
    EXPECT_EQ(adverts_->live(), 0u) << "no advert for a session that never was";
}

// A neighbour that holds connections open, and opens new ones whenever one closes, cannot keep
// devices from pairing: from one address it gets a small share; from twelve of a network of its
// own it fills every place, and still each device that comes takes one and pairs.
TEST_F(PairingHostServiceTest, ANeighbourOnTwelveAddressesCannotKeepDevicesFromPairing) {
    makeService();
    SideChannel client;
    registerClient(client);
    std::vector<UniqueFd> one;
    for (int i = 0; i < 10; ++i) one.push_back(connectFrom(0x7F000002));
    ASSERT_TRUE(waitUntil([&] { return std::count_if(one.begin(), one.end(), closed) >= 8; }, kDeadline));
    EXPECT_LE(channels(), 2u);
    one.clear();

    // Two connections from each of 127.0.1.3 to 127.0.1.14, some idle, some sending the start of
    // a frame and no more; each opened again as soon as it closes.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::thread neighbour([&] {
        std::vector<UniqueFd> held(24);
        while (!stop) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i] && !closed(held[i])) continue;
                held[i] = connectFrom(0x7F000103 + std::uint32_t(i / 2));
                if (i % 2) (void)::send(held[i].get(), "TDPair", 6, MSG_NOSIGNAL);
                ++opened;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    // Devices start once every place is taken and each slot has been opened at least once.
    ASSERT_TRUE(waitUntil([&] { return channels() == 8 && opened >= 24; }, kDeadline));
    int paired = 0;
    for (const char* name : {"Phone", "Watch", "Pad"}) {
        SCOPED_TRACE(name);
        auto pairing = device(name);
        pairing->initiatePairing();
        auto challenge = pairing->nextOutcome(kDeadline);
        ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
        // Each pairing adds two events, the PIN and the success, so the PINs arrive as events 2, 4
        // and 6.
        auto shown = client.event(2 + 2 * std::size_t(paired));
        ASSERT_TRUE(shown && shown->as<Event::show>());
        EXPECT_EQ(shown->as<Event::show>()->sendingDevice, name);
        EXPECT_FALSE(pairing->attempt(shown->as<Event::show>()->pin));
        auto outcome = pairing->nextOutcome(kDeadline);
        ASSERT_TRUE(outcome && outcome->as<Outcome::success>());
        ++paired;
    }
    // Read before the thread is stopped. The first 24 openings merely fill the slots; any beyond
    // that replace connections the service closed.
    const std::size_t churned = opened;
    stop = true;
    neighbour.join();
    EXPECT_EQ(paired, 3);
    EXPECT_GT(churned, 24u) << "the neighbour's connections were never pushed out";
}

// A neighbour that opens channels and closes them again (at once, in the middle of a frame, or
// with a reset) writes no error, and of its network's channels only the first two log their
// lines; a device of another network pairs and is logged as usual, and the channels the
// service closes itself when its client goes log no error either.
TEST_F(PairingHostServiceTest, ANeighbourThatKeepsOpeningChannelsLogsNoErrorsAndOnlyItsFirstChannels) {
    // One episode however slow the machine.
    peerLog_.quiet = peerLog_.period = std::chrono::hours(1);
    makeService();
    SideChannel client;
    registerClient(client);
    // Started after registration, so the lines counted below come from the connections and not
    // from the client.
    LogCapture logs;
    constexpr int kChannels = 60;
    for (int i = 0; i < kChannels; ++i) {
        auto fd = connectFrom(0x7F000101 + std::uint32_t(i % 30));
        // Waiting for one channel here and none at the end of the pass makes sure the service saw
        // every connection, one at a time.
        ASSERT_TRUE(waitUntil([&] { return channels() == 1; }, kDeadline)) << i;
        if (i % 3 == 1) (void)::send(fd.get(), "TDPair", 6, MSG_NOSIGNAL);
        if (i % 3 == 2) {
            // Lingering with a zero timeout makes the close send a reset in place of an orderly
            // end. With the remainders 0 and 1 this gives the three endings: a plain close, a
            // close within a frame, and a reset.
            linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        fd.reset();
        ASSERT_TRUE(waitUntil([&] { return channels() == 0; }, kDeadline)) << i;
    }
    // The channels whose lines were written, by their identifiers.
    auto loggedChannels = [&] {
        std::set<std::string> ids;
        // A channel's lines start with its identifier, running from "tcp-" up to the first colon;
        // the set reduces many lines to one entry per channel.
        for (const auto& e : logs.entries())
            if (e.message.rfind("tcp-", 0) == 0) ids.insert(e.message.substr(0, e.message.find(':')));
        return ids.size();
    };
    for (const auto& e : logs.entries()) EXPECT_LT(e.level, LogLevel::error) << "[" << e.category << "] " << e.message;
    EXPECT_EQ(loggedChannels(), 2u);
    const std::size_t neighbourLines = logs.entries().size();
    std::printf("%zu lines for %d channels of one network\n", neighbourLines, kChannels);
    EXPECT_LE(neighbourLines, 30u);

    // Cleared so that the next count covers the device alone.
    logs.clear();
    auto phone = device("Phone");
    phone->initiatePairing();
    auto challenge = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(challenge && challenge->as<Outcome::challenge>());
    auto shown = client.event(2);
    ASSERT_TRUE(shown && shown->as<Event::show>());
    EXPECT_FALSE(phone->attempt(shown->as<Event::show>()->pin));
    auto paired = phone->nextOutcome(kDeadline);
    ASSERT_TRUE(paired && paired->as<Outcome::success>());
    EXPECT_EQ(loggedChannels(), 2u) << "the device's channel and the service's side of it";

    logs.clear();
    client.leave();
    ASSERT_TRUE(phone->waitForInvalidation(kDeadline));
    // Device and service run in one process and log to the same capture, so closing their shared
    // connection gives one such line from each side.
    ASSERT_TRUE(waitUntil([&] { return channels() == 0 && logs.count("received error reading message") == 2; }, kDeadline));
    for (const auto& e : logs.entries()) EXPECT_LT(e.level, LogLevel::error) << "[" << e.category << "] " << e.message;
}

}  // namespace

