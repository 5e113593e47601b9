/*
 * Checks what a browse client sees of a DeviceManager and how often it is answered. The fixture
 * builds the manager over a temporary store and an anonymous IPC listener, and its browse()
 * connects a client, picks up the accepted peer and hands that peer to the manager. Events coming
 * back are reduced to their case names, so a test compares an ordered list of strings, while a
 * separate counter takes the replies. Tests put devices into the manager directly, on the
 * manager's own queue, because the fake browsers find none. Whether a browse is made before or
 * after start(), which sets the prewarming delay, decides if a current-devices-only client has to
 * wait.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "Netns.hpp"
#include "FakeChannel.hpp"
#include "TestSupport.hpp"
#include "daemon/DeviceManager.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/settings/Defaults.hpp"

// Browse registrations of the device manager, seen from a client at the other end of a real
// IPC connection, with devices and DNS-SD browsers standing in for the real ones.

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using test::FakeChannel;

class FakeBrowser final : public DeviceDiscoveryBrowser {
public:
    void start(QueuePtr queue) override {
        // The queue is examined during the call itself, so a start made from another thread, or
        // with a null queue, leaves the flag false.
        started = queue != nullptr && queue->isCurrent();
    }
    bool started = false;
};

// A browse client: what its connection received, in order, and how often it got its reply.
struct Client {
    std::shared_ptr<WispConnection> connection;  // ours
    std::shared_ptr<WispConnection> peer;        // the daemon's end
    // Guards events, which the connection's handler appends to while the test thread reads.
    std::mutex lock;
    std::vector<std::string> events;
    // Atomic because the manager's reply callback increments it while the test thread polls it
    // without the lock.
    std::atomic<int> replies{0};

    std::vector<std::string> received() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // XDG_CONFIG_HOME is pointed at this fresh directory before the manager exists, so that
        // configuration found through it does not carry over from the user or from another test.
        config_ = test::makeTempDirectory("devicemanager");
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        fs::create_directories(config_ / "store");
        store_ = FileBasedPairingDataStorageProvider::create(config_ / "store").value();
        listener_ = WispListener::anonymous(queue_).value();
        // Set before activate(), so that no connection can arrive without a handler. A failed
        // accept is dropped here and shows up as browse() timing out on its wait for a new peer.
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> peer) {
            std::lock_guard<std::mutex> g(peersLock_);
            if (peer) peers_.push_back(peer.value());
        });
        listener_->activate();
        DeviceManager::Options options;
        // Keeps the browsers in order of creation together with their service; the start test
        // relies on that order when it indexes them.
        options.makeDnssdBrowser = [this](DnssdService service) {
            auto browser = std::make_shared<FakeBrowser>();
            browsers_.emplace_back(service, browser);
            return browser;
        };
        manager_ = DeviceManager::create(config_, store_, options);
    }
    void TearDown() override {
        // The manager goes first, since it was created on the directory that is removed below.
        manager_.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(config_);
    }

    // A real device object on the manager's queue; an unavailable one has lost its only channel.
    std::shared_ptr<DiscoveredDevice> device(const std::string& udid, bool available = true) {
        // The same channel is passed as the device's first channel and inside its state, so
        // removing it by id leaves the device with none.
        auto channel = std::make_shared<FakeChannel>(udid);
        auto d = DiscoveredDevice::create(channel, DiscoveredDevice::State::availableUnauthenticated{{channel}}, nullptr,
                                          store_, manager_->queue(), nullptr);
        if (!available) onQueue([&] { d->removeControlChannel(channel->id()); });
        return d;
    }

    // Returns a client whose browse has been handed to the manager. With currentDevicesOnly the
    // manager lists once and closes; without it the client stays subscribed to additions.
    std::shared_ptr<Client> browse(bool currentDevicesOnly) {
        auto client = std::make_shared<Client>();
        // The number of peers before connecting. Once the list has grown past it, the last entry
        // is the daemon's end of this connection, which holds because the tests connect to this
        // listener one client at a time.
        const std::size_t known = [&] {
            std::lock_guard<std::mutex> g(peersLock_);
            return peers_.size();
        }();
        client->connection = SystemWispConnection::connect(listener_->endpoint(), queue_);
        // The client owns the connection and the connection owns the handler, so a strong capture
        // would form a cycle and keep all of them alive.
        std::weak_ptr<Client> weak = client;
        client->connection->setEventHandler([weak](Result<IpcMessage> event) {
            auto c = weak.lock();
            if (!c) return;
            std::lock_guard<std::mutex> g(c->lock);
            // The end of the connection is recorded as an event too, so tests can check that it
            // comes last or that nothing came before it.
            if (!event) {
                c->events.push_back("closed");
                return;
            }
            // A message that does not decode becomes an entry of its own, which makes the
            // comparison fail with a readable list instead of letting the exception leave the
            // handler.
            try {
                c->events.push_back(std::string(decodeFromIpc<ServiceEvent>(event.value()).caseName()));
            } catch (const Error&) {
                c->events.push_back("undecodable");
            }
        });
        client->connection->activate();
        EXPECT_TRUE(test::waitUntil([&] {
            std::lock_guard<std::mutex> g(peersLock_);
            return peers_.size() > known;
        }));
        {
            std::lock_guard<std::mutex> g(peersLock_);
            client->peer = peers_.back();
        }
        client->peer->activate();
        BrowseRequest request;
        request.currentDevicesOnly = currentDevicesOnly;
        manager_->browse(request, client->peer, [weak] {
            if (auto c = weak.lock()) ++c->replies;
        });
        // Work that browse() put on the manager's queue has run before the client is returned, so
        // a device added next counts as a later addition.
        settle();
        return client;
    }
    // Written once per test: the settings file is read again only when it looks changed.
    void start(std::int64_t prewarmingDelay = 3600 /* clamped to a minute */) {
        // Stored before start(), which is when the delay has to be in place. The long default
        // keeps prewarming from passing during tests that do not wait for it.
        Defaults::hostDeviceDiscoveryPrewarmingDelay().setWrappedValue(prewarmingDelay);
        manager_->start();
    }
    // Everything scheduled on the manager's queue so far has run.
    void settle() { manager_->queue()->sync([] {}); }
    void onQueue(std::function<void()> work) { manager_->queue()->sync(std::move(work)); }

    fs::path config_;
    QueuePtr queue_ = SerialQueue::create("test.devicemanager");
    std::shared_ptr<FileBasedPairingDataStorageProvider> store_;
    std::shared_ptr<WispListener> listener_;
    std::mutex peersLock_;
    std::vector<std::shared_ptr<WispConnection>> peers_;
    std::vector<std::pair<DnssdService, std::shared_ptr<FakeBrowser>>> browsers_;
    std::shared_ptr<DeviceManager> manager_;
};

::testing::AssertionResult receives(Client& client, const std::vector<std::string>& expected) {
    // Compares the whole list, so a surplus or misplaced event fails as well. It succeeds at the
    // first match and says nothing about events that arrive afterwards; a list ending in "closed"
    // is what shows that no more can follow.
    if (test::waitUntil([&] { return client.received() == expected; }, std::chrono::seconds(20))) {
        return ::testing::AssertionSuccess();
    }
    std::string got;
    for (const auto& e : client.received()) got += e + " ";
    return ::testing::AssertionFailure() << "received: " << got;
}

TEST_F(DeviceManagerTest, StartMakesBothBrowsersAndStartsThemOnTheManagersQueue) {
    start();
    ASSERT_EQ(browsers_.size(), 2u);
    EXPECT_EQ(browsers_[0].first, DnssdService::pairSetup);
    EXPECT_EQ(browsers_[1].first, DnssdService::default_);
    EXPECT_TRUE(browsers_[0].second->started);
    EXPECT_TRUE(browsers_[1].second->started);
}

TEST_F(DeviceManagerTest, SubscribedBrowseListsAvailableDevicesThenAdditionsUntilTheClientSpeaks) {
    start();
    auto present = device("A");
    auto gone = device("B", false);
    onQueue([&] {
        manager_->addDiscoveredDevice(present);
        manager_->addDiscoveredDevice(gone);
    });
    auto client = browse(false);
    ASSERT_TRUE(receives(*client, {"deviceFound", "allCurrentDevicesListed"})) << "the unavailable device is left out";

    // Later additions are announced whatever their state; losses are not.
    auto later = device("C", false);
    // C has lost its channel before it is added and is still announced. "fake-A" is the id
    // FakeChannel derives from the UDID "A", so its removal takes away that device's only channel,
    // and the client hears nothing of it.
    onQueue([&] {
        manager_->addDiscoveredDevice(later);
        present->removeControlChannel("fake-A");
    });
    ASSERT_TRUE(receives(*client, {"deviceFound", "allCurrentDevicesListed", "deviceFound"}));
    // Three devices were added and A has left, so B and C remain: losing the channel before being
    // added does not keep a device out of the table, losing it afterwards removes it.
    onQueue([&] { EXPECT_EQ(manager_->allDiscoveredDevices().size(), 2u) << "the lost device left the table"; });

    // Anything from the client ends the registration: one reply, and no further events.
    EXPECT_EQ(client->replies, 0);
    ASSERT_TRUE(sendEvent(*client->connection, ServiceEvent(ServiceEvent::allCurrentDevicesListed{})).ok());
    ASSERT_TRUE(test::waitUntil([&] { return client->replies == 1; }));
    // Added after the reply was seen. A registration still alive would put a third "deviceFound"
    // ahead of "closed" in the list below.
    auto last = device("D");
    onQueue([&] { manager_->addDiscoveredDevice(last); });
    ASSERT_TRUE(receives(*client, {"deviceFound", "allCurrentDevicesListed", "deviceFound", "closed"}));
    EXPECT_EQ(client->replies, 1);
}

TEST_F(DeviceManagerTest, CurrentDevicesOnlyWaitsForPrewarmingAndEndsOnce) {
    // Registered before the prewarming timer is armed, so that a slow machine cannot let it
    // pass first.
    auto waiting = browse(true);
    auto leaving = browse(true);
    auto present = device("A");
    onQueue([&] { manager_->addDiscoveredDevice(present); });
    // Taken before start() arms the timer, so the time measured from here cannot come out shorter
    // than the one-second delay, however slow the machine is.
    const auto asked = std::chrono::steady_clock::now();
    start(1);
    EXPECT_TRUE(waiting->received().empty()) << "nothing before prewarming, also not a device added meanwhile";

    // A waiting client that goes away is answered once, and not again at prewarming.
    leaving->connection->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return leaving->replies == 1; }));

    ASSERT_TRUE(receives(*waiting, {"deviceFound", "allCurrentDevicesListed", "closed"}));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(waiting->replies, 1);
    EXPECT_EQ(leaving->replies, 1);
    // No list reached this client: its registration was gone before prewarming passed, although
    // device A was already in the table.
    EXPECT_EQ(leaving->received(), std::vector<std::string>{"closed"});

    // After prewarming, the list comes at once.
    auto after = browse(true);
    ASSERT_TRUE(receives(*after, {"deviceFound", "allCurrentDevicesListed", "closed"}));
    EXPECT_EQ(after->replies, 1);
}

TEST_F(DeviceManagerTest, ShutdownEndsSubscribedAndWaitingRegistrationsOnceAndInvalidatesDeviceClients) {
    start();
    auto present = device("A");
    onQueue([&] { manager_->addDiscoveredDevice(present); });
    // A client of the device itself.
    WispEndpoint endpoint;
    // The endpoint is made on the manager's queue because the device was created to live on it.
    onQueue([&] { endpoint = present->makeEndpoint(); });
    auto deviceClient = SystemWispConnection::connect(endpoint, queue_);
    // Shared with the handler, which may still run after the test's locals are gone.
    auto deviceClientClosed = std::make_shared<std::atomic<bool>>(false);
    deviceClient->setEventHandler([deviceClientClosed](Result<IpcMessage> event) {
        if (!event) *deviceClientClosed = true;
    });
    deviceClient->activate();
    // Waits until the device has counted this client. Without it, shutdown could run before the
    // connection arrived and there would be nobody to let go.
    ASSERT_TRUE(test::waitUntil([&] { return manager_->queue()->syncResult([&] { return present->peerCount(); }) == 1; }));
    auto subscribed = browse(false);
    // Prewarming is far off with the default delay, so this client is still waiting for its list
    // when shutdown comes.
    auto waiting = browse(true);
    ASSERT_TRUE(receives(*subscribed, {"deviceFound", "allCurrentDevicesListed"}));

    manager_->shutdown();
    // Lets the work that shutdown left on the manager's queue finish, so the reply counts below
    // are final for it.
    settle();
    EXPECT_EQ(subscribed->replies, 1);
    EXPECT_EQ(waiting->replies, 1);
    EXPECT_TRUE(test::waitUntil([&] { return deviceClientClosed->load(); })) << "the device's clients are let go";
    ASSERT_TRUE(receives(*waiting, {"closed"})) << "a waiting client gets no list, only its reply";
    // The client's own end after shutdown finds nothing left to answer.
    subscribed->connection->cancel();
    settle();
    EXPECT_EQ(subscribed->replies, 1);
}

}  // namespace
