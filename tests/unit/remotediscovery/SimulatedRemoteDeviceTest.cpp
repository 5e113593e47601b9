/*
 * Runs a simulated device and the host-side browser in one process, joined over loopback TCP. The
 * fixture starts a device with an echo service and a discovery that knows its endpoint; a browser
 * reports devices to a Recorder, and from such a device a test opens connections to the service.
 * Callbacks arrive on serial queues while the test thread polls or waits on promises, so what the
 * Recorder and the echo service collect is kept under mutexes. The last tests need no device and
 * check how a discovery backend is chosen and how device lists are parsed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "TestSupport.hpp"
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "com.example.echo";

// Everything one browser reported, in order.
class Recorder {
public:
    // The handler holds a plain pointer to this recorder, so the recorder has to outlive the
    // browser. The tests declare the recorder first, as locals are destroyed in reverse order. An
    // event other than a connected device counts as a cancellation.
    VuvaroRivezoBrowser::EventHandler handler() {
        return [this](const VuvaroRivezoBrowserEvent& e) {
            std::lock_guard<std::mutex> g(lock_);
            if (auto c = e.as<VuvaroRivezoBrowserEvent::deviceConnected>()) devices_.push_back(c->_0);
            else ++cancelled_;
        };
    }
    // Waits for the device with index i in order of arrival, so 0 is the first report and 1 the
    // next. On timeout it returns null, which lets a test show with a short timeout that nothing
    // was reported. The wait has to run before the lock is taken here, because count() locks the
    // same non-recursive mutex.
    std::shared_ptr<VuvaroRivezo> device(std::size_t i, std::chrono::milliseconds timeout = 10s) {
        test::waitUntil([&] { return count() > i; }, timeout);
        std::lock_guard<std::mutex> g(lock_);
        return i < devices_.size() ? devices_[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock_);
        return devices_.size();
    }
    int cancelled() {
        std::lock_guard<std::mutex> g(lock_);
        return cancelled_;
    }

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<VuvaroRivezo>> devices_;
    int cancelled_ = 0;
};

// Echoes every value back; keeps the device's side of each connection.
struct EchoService : std::enable_shared_from_this<EchoService> {
    std::mutex lock;
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> connections;
    test::Promise<Error> deviceSideError;

    // Needs the service to be owned by a shared_ptr; otherwise weak_from_this() is empty and the
    // handler returns without setting up the connection. The weak capture lets the device keep
    // this handler without keeping the service alive.
    SimulatedRemoteDevice::ServiceHandler handler(QueuePtr queue) {
        return [weakService = weak_from_this(), queue](std::shared_ptr<RemoteWispPeerConnection> c) {
            auto service = weakService.lock();
            if (!service) return;
            // The connection holds its own event handler, so a strong pointer captured there would
            // make it keep itself alive. The service's list holds the owning reference instead.
            std::weak_ptr<RemoteWispPeerConnection> weak = c;
            c->setTargetQueue(queue);
            c->setEventHandler([weakService, weak](Result<Value> event) {
                auto service = weakService.lock();
                if (!service) return;
                if (!event.ok()) {
                    service->deviceSideError.set(event.error());
                    return;
                }
                if (auto self = weak.lock()) self->send(event.value());
            });
            c->activate();
            std::lock_guard<std::mutex> g(service->lock);
            service->connections.push_back(std::move(c));
        };
    }
};

class SimulatedRemoteDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedRemoteDevice::Configuration config;
        config.name = "Pocket";
        config.properties = {{"UniqueChipID", 0x1122334455667788ull}};
        device = SimulatedRemoteDevice::create(config);
        device->registerService(kService, 2, echo->handler(deviceQueue));
        discovery = std::make_shared<SimulatedRemoteServiceDiscovery>(
            std::vector<asio::ip::tcp::endpoint>{device->endpoint()}, 50ms);
    }

    // Stops the device first, then lets go of the connections and of the device itself. The
    // pointer is null if a test ends between resetting and replacing it; a weak pointer made from
    // null counts as expired, so the wait then ends at once.
    void TearDown() override {
        if (device) device->shutdown();
        {
            std::lock_guard<std::mutex> g(echo->lock);
            echo->connections.clear();
        }
        std::weak_ptr<SimulatedRemoteDevice> weakDevice = device;
        device.reset();
        // Closing is asynchronous; let it finish before the process ends.
        test::waitUntil([&] { return weakDevice.expired(); });
        usleep(100000);
    }

    // The caller owns the browser and keeps it for as long as reports are wanted. With no type
    // given, devices are not filtered by type.
    std::unique_ptr<VuvaroRivezoBrowser> browse(Recorder& recorder, std::string service = kService,
                                                std::optional<RemoteDeviceType> type = std::nullopt) {
        auto b = std::make_unique<VuvaroRivezoBrowser>(service, type, hostQueue, recorder.handler(), discovery);
        b->startBrowsing();
        return b;
    }

    QueuePtr hostQueue = SerialQueue::create("test.host");
    QueuePtr deviceQueue = SerialQueue::create("test.device");
    std::shared_ptr<EchoService> echo = std::make_shared<EchoService>();
    std::shared_ptr<SimulatedRemoteDevice> device;
    std::shared_ptr<SimulatedRemoteServiceDiscovery> discovery;
};

TEST_F(SimulatedRemoteDeviceTest, ABrowserFindsTheDeviceWithWhatItAnnounced) {
    Recorder recorder;
    auto browser = browse(recorder);
    auto found = recorder.device(0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), "Pocket");
    EXPECT_EQ(found->state(), VuvaroRivezoState::connected);
    found->withUnsafeUnderlyingVuvaroRivezo([](const RemoteServiceDevice& d) {
        EXPECT_EQ(d.deviceType(), RemoteDeviceType::ncmDevice);
        EXPECT_EQ(d.copyProperty("UniqueChipID"), Value(0x1122334455667788ull));
        EXPECT_FALSE(d.copyProperty("NoSuchProperty"));
    });
    auto raw = found->remoteConnection(kService, hostQueue);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->serviceVersion(), 2);
    EXPECT_EQ(raw->copyRemoteAddress(), std::optional<std::string>("127.0.0.1"));
    EXPECT_FALSE(found->remoteConnection("com.example.absent", hostQueue));
}

TEST_F(SimulatedRemoteDeviceTest, OnlyDevicesOfferingTheServiceAndOfTheTypeAreReported) {
    struct Case {
        std::string service;
        std::optional<RemoteDeviceType> type;
        bool reported;
    };
    std::vector<Case> cases = {
        {kService, std::nullopt, true},
        {kService, RemoteDeviceType::ncmDevice, true},
        {kService, RemoteDeviceType::ncmHost, false},
        {"com.example.absent", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        auto browser = browse(recorder, c.service, c.type);
        // That nothing is reported can only be shown by waiting, so the negative cases use up
        // their 300 ms. The positive ones allow 10 s for a slow machine.
        EXPECT_EQ(recorder.device(0, c.reported ? 10000ms : 300ms) != nullptr, c.reported) << c.service;
    }
}

TEST_F(SimulatedRemoteDeviceTest, ValuesCrossBothWaysInOrder) {
    Recorder recorder;
    auto browser = browse(recorder);
    auto found = recorder.device(0);
    ASSERT_TRUE(found);
    auto peer = RemoteWispConnection::unsafePeer(found->remoteConnection(kService, hostQueue));
    std::mutex lock;
    std::vector<Value> received;
    peer->setEventHandler([&](Result<Value> event) {
        EXPECT_TRUE(hostQueue->isCurrent());
        ASSERT_TRUE(event.ok()) << event.error().description();
        std::lock_guard<std::mutex> g(lock);
        received.push_back(event.value());
    });
    // Sent before the link is up: queued, then delivered in order.
    std::vector<Value> sent;
    // Payloads grow from empty at 0 to 199 * 37 = 7363 bytes, and the index n makes a lost or
    // swapped message show up in the final comparison.
    for (int i = 0; i < 200; ++i) sent.push_back({{"n", i}, {"data", Value::binary(Bytes(i * 37, 1))}});
    for (int i = 0; i < 100; ++i) peer->send(sent[i]);
    peer->activate();
    // The second hundred follows activation, so the order has to hold across the change from
    // queued to live sending.
    for (int i = 100; i < 200; ++i) peer->send(sent[i]);
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return received.size() == sent.size();
    }));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(received, sent);
}

TEST_F(SimulatedRemoteDeviceTest, APeerThatReadsNothingStopsTheSenderInsteadOfFillingMemory) {
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> idle;
    std::mutex idleLock;
    device->registerService("com.example.idle", 2, [&](std::shared_ptr<RemoteWispPeerConnection> c) {
        std::lock_guard<std::mutex> g(idleLock);
        idle.push_back(std::move(c));  // never activated, so never read
    });
    Recorder recorder;
    auto browser = browse(recorder, "com.example.idle");
    auto found = recorder.device(0);
    ASSERT_TRUE(found);
    auto peer = RemoteWispConnection::unsafePeer(found->remoteConnection("com.example.idle", hostQueue));
    peer->activate();
    // Sixteen bytes below the limit leave room for the encoding around the payload, so a send is
    // not refused for its size with EMSGSIZE and the error expected below is ENOBUFS.
    Value chunk = Value::binary(Bytes(kRemoteWispMaxMessageSize - 16, 7));
    int sent = 0;
    try {
        // The counter moves only after a send that returned: if the fifth one throws, sent stays
        // 4. Should all 64 be taken, the check after the loop fails.
        for (; sent < 64; ++sent) peer->send(chunk);
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOBUFS);
    }
    EXPECT_LT(sent, 64);
    std::lock_guard<std::mutex> g(idleLock);
    idle.clear();
}

TEST_F(SimulatedRemoteDeviceTest, AWithdrawnServiceEndsItsConnectionsAndRefusesNewOnes) {
    Recorder recorder;
    auto browser = browse(recorder);
    auto found = recorder.device(0);
    ASSERT_TRUE(found);
    auto raw = found->remoteConnection(kService, hostQueue);
    auto open = RemoteWispConnection::unsafePeer(found->remoteConnection(kService, hostQueue));
    test::Promise<Error> openError;
    test::Promise<bool> echoed;
    open->setEventHandler([&](Result<Value> e) {
        if (e.ok()) echoed.set(true);
        else openError.set(e.error());
    });
    open->activate();
    open->send(Value("ping"));
    // The echo proves that both sides are up before the service is withdrawn; without this wait
    // the removal could overtake the connection's set-up.
    ASSERT_TRUE(echoed.wait());

    device->removeService(kService);
    auto hostSide = openError.wait();
    ASSERT_TRUE(hostSide);
    EXPECT_EQ(hostSide->domain(), kPosixErrorDomain);
    EXPECT_TRUE(echo->deviceSideError.wait());
    EXPECT_THROW(open->send(Value("late")), Error);

    // A raw connection made while the service was offered is refused once it is gone.
    auto late = RemoteWispConnection::unsafePeer(raw);
    test::Promise<Error> refused;
    late->setEventHandler([&](Result<Value> e) {
        if (!e.ok()) refused.set(e.error());
    });
    late->activate();
    auto r = refused.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), ECONNREFUSED);

    // The host hears of the withdrawal, and of the service's return with a new version.
    EXPECT_TRUE(test::waitUntil([&] { return !found->remoteConnection(kService, hostQueue); }));
    device->registerService(kService, 3, echo->handler(deviceQueue));
    // The news reaches the host asynchronously, hence the polling. The device object found at the
    // start is still the one asked: its services change while it stays connected.
    EXPECT_TRUE(test::waitUntil([&] {
        auto again = found->remoteConnection(kService, hostQueue);
        return again && again->serviceVersion() == 3;
    }));
}

TEST_F(SimulatedRemoteDeviceTest, AnUnpluggedDeviceIsDisconnectedAndFoundAgainWhenItReturns) {
    Recorder recorder;
    auto browser = browse(recorder);
    auto first = recorder.device(0);
    ASSERT_TRUE(first);
    test::Promise<VuvaroRivezoState> change;
    first->setDeviceStateHandler(hostQueue, [&](VuvaroRivezoState s) {
        EXPECT_TRUE(hostQueue->isCurrent());
        change.set(s);
    });
    // The fixture's discovery was given this one endpoint, so the replacement has to listen on the
    // same port to be found. The port is read now because the device is released below.
    auto port = device->endpoint().port();
    device->shutdown();
    device.reset();
    EXPECT_EQ(change.wait(), std::optional(VuvaroRivezoState::disconnected));
    EXPECT_EQ(first->state(), VuvaroRivezoState::disconnected);

    SimulatedRemoteDevice::Configuration config;
    config.name = "Pocket again";
    config.port = port;
    device = SimulatedRemoteDevice::create(config);
    device->registerService(kService, 2, echo->handler(deviceQueue));
    // Index 1 is the second report overall: the return is announced as a new device with its own
    // object, while the first object stays disconnected.
    auto second = recorder.device(1);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->name(), "Pocket again");
    EXPECT_EQ(first->state(), VuvaroRivezoState::disconnected);
}

TEST_F(SimulatedRemoteDeviceTest, CancellationReportsOnceAndEndsTheBrowse) {
    Recorder recorder;
    auto browser = browse(recorder);
    ASSERT_TRUE(recorder.device(0));
    discovery->cancelBrowsers();
    // The second cancellation finds the browse already over and must not add another event.
    discovery->cancelBrowsers();
    EXPECT_TRUE(test::waitUntil([&] { return recorder.cancelled() == 1; }));
    // A device that comes back later is not reported to an ended browse.
    device->shutdown();
    auto port = device->endpoint().port();
    SimulatedRemoteDevice::Configuration config;
    config.port = port;
    device = SimulatedRemoteDevice::create(config);
    device->registerService(kService, 2, echo->handler(deviceQueue));
    // A fixed pause, as there is no event to wait for: the count has to stay at the one device
    // found before the cancellation.
    usleep(300000);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.cancelled(), 1);
}

// With this backend a browse yields neither a device nor a cancellation, so the test lets some
// time pass and expects both counts at zero.
TEST(RemoteServiceDiscovery, ThePlatformBackendReportsNoDevice) {
    Recorder recorder;
    auto queue = SerialQueue::create("test.browse");
    VuvaroRivezoBrowser browser(kService, std::nullopt, queue, recorder.handler(),
                                std::make_shared<NoRemoteServiceDiscovery>());
    browser.startBrowsing();
    usleep(100000);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(recorder.cancelled(), 0);
}

TEST(RemoteServiceDiscovery, TheProcessUsesTheSimulatorOnlyWhenDevicesAreListed) {
    struct Case {
        const char* devices;  // null: unset
        bool simulated;
    };
    for (const auto& c : {Case{nullptr, false}, Case{"", false}, Case{"nonsense", false}, Case{"127.0.0.1:4000", true}}) {
        if (c.devices) ::setenv("TANDREL_SIM_REMOTE_DEVICES", c.devices, 1);
        else ::unsetenv("TANDREL_SIM_REMOTE_DEVICES");
        // Clears the remembered backend so that the next current() chooses again from the
        // environment just set; otherwise the choice of the previous case would carry over.
        RemoteServiceDiscovery::setCurrent(nullptr);
        auto current = RemoteServiceDiscovery::current();
        EXPECT_EQ(std::dynamic_pointer_cast<SimulatedRemoteServiceDiscovery>(current) != nullptr, c.simulated)
            << (c.devices ? c.devices : "unset");
        EXPECT_EQ(RemoteServiceDiscovery::current(), current);
    }
    ::unsetenv("TANDREL_SIM_REMOTE_DEVICES");
    RemoteServiceDiscovery::setCurrent(nullptr);
}

// An empty text is a valid list of no devices, while one malformed entry makes the whole result
// nullopt. Refused are a missing port, port 0, 65536 as one above the largest port, a host name,
// an unclosed bracket, a trailing comma and a port with a letter in it.
TEST(RemoteServiceDiscovery, DeviceListsParse) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> endpoints;
    };
    std::vector<Case> cases = {
        {"127.0.0.1:4000", std::vector<std::string>{"127.0.0.1:4000"}},
        {"127.0.0.1:4000,[::1]:4001", std::vector<std::string>{"127.0.0.1:4000", "[::1]:4001"}},
        {"", std::vector<std::string>{}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"localhost:4000", std::nullopt},
        {"[::1:4000", std::nullopt},
        {"127.0.0.1:4000,", std::nullopt},
        {"127.0.0.1:40x0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = SimulatedRemoteServiceDiscovery::parseDeviceList(c.text);
        ASSERT_EQ(parsed.has_value(), c.endpoints.has_value()) << c.text;
        if (!parsed) continue;
        std::vector<std::string> texts;
        // Comparing the printed form also covers the brackets around an IPv6 address, as in
        // [::1]:4001.
        for (const auto& e : *parsed) {
            std::ostringstream s;
            s << e;
            texts.push_back(s.str());
        }
        EXPECT_EQ(texts, *c.endpoints) << c.text;
    }
}

}  // namespace
}  // namespace tandrel
