/*
 * Drives the device browser, both the internal class and its public wrapper, against a fake daemon
 * whose answers and events the tests script. Starting a browse sends a request; found devices and
 * the end of the browse come back as callbacks on a queue, where the handlers store them for the
 * test thread. Tests therefore wait on a promise, an inbox or a peer count before they assert. The
 * closing test uses the same daemon for unpairing by identifier, which needs neither a browser nor
 * a device object.
 */
#include <gtest/gtest.h>

#include "../ipc/IpcTestSupport.hpp"
#include "AssertingEndpoint.hpp"
#include "FakeDaemon.hpp"
#include "clientapi/Facades.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

using test::FakeDaemonService;
using test::FakeDeviceEndpoint;
using test::makeDeviceInfo;
using test::Promise;
using Context = WispMessageDispatcher::Context;

// Members are destroyed in reverse order, so the runtime directory exists before the daemon starts
// and outlasts it. The callbacks from makeBrowser capture the fixture by pointer and must not run
// once a test has ended.
struct BrowserFixture : ::testing::Test {
    test::RuntimeDir runtime;
    FakeDaemonService daemon;
    QueuePtr queue = SerialQueue::create("browser-client");
    // Guards `found`, which the browser's queue appends to while the test thread polls foundCount.
    std::mutex lock;
    std::vector<std::shared_ptr<ConnectableDevice>> found;
    // Waiting on this gives two levels of optional: the outer is empty if no end came in time, the
    // inner is empty if the browse ended without an error.
    Promise<std::optional<Error>> cancelled;

    std::shared_ptr<ConnectableDeviceBrowser> makeBrowser(QueuePtr target) {
        return ConnectableDeviceBrowser::create(
            target,
            [this](std::shared_ptr<ConnectableDevice> d) {
                std::lock_guard<std::mutex> g(lock);
                found.push_back(std::move(d));
            },
            [this](std::optional<Error> e) { cancelled.set(e); });
    }
    std::size_t foundCount() {
        std::lock_guard<std::mutex> g(lock);
        return found.size();
    }
};

TEST_F(BrowserFixture, CurrentDevicesAreListedThenBrowsingEnds) {
    FakeDeviceEndpoint a, b;
    daemon.listDevices([&] {
        return std::vector<DeviceInfo>{makeDeviceInfo(a.endpoint(), 1, ConnectionState::available{false},
                                                      AuthenticationState::unauthenticated{}, "UDID-A"),
                                       makeDeviceInfo(b.endpoint(), 1, ConnectionState::available{false},
                                                      AuthenticationState::unauthenticated{}, "UDID-B")};
    });
    auto browser = makeBrowser(queue);
    EXPECT_EQ(browser->state(), TDConnectableDeviceBrowserState::initial);
    browser->startBrowsingForCurrentDevices();
    auto end = cancelled.wait();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(browser->state(), TDConnectableDeviceBrowserState::cancelled);
    // The list can be read without the lock from here on: devices are delivered on the same serial
    // queue ahead of the cancel callback, which has already run.
    ASSERT_EQ(foundCount(), 2u);
    EXPECT_EQ(found[0]->udid(), "UDID-A");
    EXPECT_EQ(found[1]->udid(), "UDID-B");
    // Each device talks to its own endpoint.
    EXPECT_TRUE(test::waitUntil([&] { return a.peerCount() == 1 && b.peerCount() == 1; }));
}

TEST_F(BrowserFixture, PublicBrowserHandsOverPublicDevices) {
    FakeDeviceEndpoint a;
    daemon.listDevices([&] {
        return std::vector<DeviceInfo>{makeDeviceInfo(a.endpoint(), 1, ConnectionState::available{false},
                                                      AuthenticationState::unauthenticated{}, "UDID-A")};
    });
    // Filled on the client queue without a lock; the test reads it after the cancel handler has
    // set its promise, when no more devices come.
    std::vector<TDConnectableDevice> devices;
    TDConnectableDeviceBrowser browser(
        publicQueue(queue), [&](TDConnectableDevice d) { devices.push_back(std::move(d)); },
        [this](std::optional<TDError> e) { cancelled.set(e ? std::optional<Error>(internalError(*e)) : std::nullopt); });
    browser.startBrowsingForCurrentDevices();
    auto end = cancelled.wait();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(browser.state(), TDConnectableDeviceBrowserState::cancelled);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].udid(), "UDID-A");
}

// The public browser is a local that leaves its scope while the browse is still open. The weak
// pointer to its internal object shows who keeps that alive: first the open browse, and after the
// browse's end nobody.
TEST_F(BrowserFixture, PublicBrowserDroppedWithoutCancelKeepsCallingItsHandlers) {
    FakeDeviceEndpoint a, b;
    daemon.listDevices([&] {
        return std::vector<DeviceInfo>{makeDeviceInfo(a.endpoint(), 1, ConnectionState::available{false},
                                                      AuthenticationState::unauthenticated{}, "UDID-A")};
    });
    // What the handlers capture is theirs to keep: the browser goes before they do.
    auto seen = std::make_shared<test::Inbox<std::string>>();
    auto ended = std::make_shared<test::Inbox<bool>>();
    std::weak_ptr<TDConnectableDeviceBrowser_Internal> internal;
    {
        TDConnectableDeviceBrowser browser(
            publicQueue(queue), [seen](TDConnectableDevice d) { seen->put(d.udid().value_or("-")); },
            [ended](std::optional<TDError> e) { ended->put(e.has_value()); });
        internal = browser.underlyingObject();
        browser.startBrowsing();
        // Taking the first device inside the scope proves that the browse is open before the
        // browser object goes.
        EXPECT_EQ(seen->take(), "UDID-A");
    }
    EXPECT_FALSE(internal.expired()) << "the open browse keeps the browser";
    // Sent after the public object is gone, so that UDID-B can reach the handler only through the
    // internal one.
    daemon.sendToAll(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(makeDeviceInfo(
        b.endpoint(), 1, ConnectionState::available{false}, AuthenticationState::unauthenticated{}, "UDID-B"))}));
    EXPECT_EQ(seen->take(), "UDID-B");
    // The daemon's end of the browse ends it: the cancel handler runs once, then all goes.
    daemon.cancelPeers();
    // The handler stores whether it was given an error: true here, because the daemon closed the
    // connection and no client cancelled.
    EXPECT_EQ(ended->take(), true);
    EXPECT_TRUE(test::waitUntil([&] { return internal.expired(); }));
}

TEST_F(BrowserFixture, UndecodableDevicesAreSkippedAndBrowsingGoesOn) {
    FakeDeviceEndpoint good;
    // The completion is left unnamed and is not called: an open browse lives on events alone, and
    // a reply is not needed for devices to arrive.
    daemon.on<BrowseRequest, EmptyResponse>(
        [&](BrowseRequest, const Context& context, WispMessageDispatcher::Completion<EmptyResponse>) {
            // An endpoint reference that names no descriptor of the message.
            auto broken = encodeForIpc(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(makeDeviceInfo(
                                           good.endpoint(), 1, ConnectionState::available{false},
                                           AuthenticationState::unauthenticated{}, "UDID-BROKEN"))}),
                                       ServiceEvent::recordType);
            broken.value["deviceFound"]["_0"]["deviceInfo"]["endpoint"] = IpcValue{{"$fd", 7}};
            broken.fds.clear();
            (void)context.peer->send(broken);
            // Follows the broken report on the same connection, so its arrival shows that the
            // broken one cost neither the connection nor the later events.
            send(*context.peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(makeDeviceInfo(
                                    good.endpoint(), 1, ConnectionState::available{false},
                                    AuthenticationState::unauthenticated{}, "UDID-GOOD"))}));
            // Two events that must leave this browse open: a pairing challenge, which does not
            // concern a browser, and the end of the current list, which ends a browse for current
            // devices but not this one.
            send(*context.peer, ServiceEvent(ServiceEvent::pairingChallenge{PairingChallengeEvent{}}));
            send(*context.peer, ServiceEvent(ServiceEvent::allCurrentDevicesListed{}));
        });
    auto browser = makeBrowser(queue);
    browser->startBrowsing();
    ASSERT_TRUE(test::waitUntil([&] { return foundCount() == 1; }));
    EXPECT_EQ(found[0]->udid(), "UDID-GOOD");
    // Lets callbacks already queued finish, so that an end reported by mistake would be seen by
    // the checks below.
    queue->sync([] {});
    EXPECT_EQ(browser->state(), TDConnectableDeviceBrowserState::browsing);
    EXPECT_FALSE(cancelled.wait(std::chrono::milliseconds(0)));

    // The daemon going away ends browsing with the connection's error.
    daemon.cancelPeers();
    auto end = cancelled.wait();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
}

TEST_F(BrowserFixture, RestartReplacesTheConnectionWithoutEndingBrowsing) {
    daemon.listDevices([] { return std::vector<DeviceInfo>{}; });
    // With no client queue the callbacks run on the browser's own queue, as
    // ErrorReplyEndsBrowsingWithThatError checks by its label.
    auto browser = makeBrowser(nullptr);
    browser->startBrowsing();
    // Without this wait the second start could come before the first connection had sent anything,
    // and there would be nothing to replace.
    ASSERT_TRUE(daemon.waitForRequests(1));
    browser->startBrowsing();
    ASSERT_TRUE(daemon.waitForRequests(2));
    // The first connection is closed by the client; its end does not reach the callbacks.
    ASSERT_TRUE(test::waitUntil([&] { return daemon.peerCount() == 1; }));
    // That something does not happen can be checked only for a bounded time, hence the short wait
    // of 200 ms.
    EXPECT_FALSE(cancelled.wait(std::chrono::milliseconds(200)));
    EXPECT_EQ(browser->state(), TDConnectableDeviceBrowserState::browsing);

    browser->cancel();
    auto end = cancelled.wait();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    // After the end both handlers read as empty, so the browser has nothing left to call.
    EXPECT_FALSE(browser->onCancel());
    EXPECT_FALSE(browser->onDeviceDiscovered());
    EXPECT_TRUE(test::waitUntil([&] { return daemon.peerCount() == 0; }));
}

// A browse that ends as asked (the client cancels it, or the current list is complete) logs no
// error: what its connection says as the browser ends it is no error from the service.
TEST_F(BrowserFixture, ABrowseEndedAsAskedLogsNoError) {
    daemon.listDevices([] { return std::vector<DeviceInfo>{}; });
    for (const bool currentDevicesOnly : {false, true}) {
        SCOPED_TRACE(currentDevicesOnly ? "current devices" : "all devices");
        // Made anew in each pass, so that lines logged by one way of ending are not counted
        // against the other.
        LogCapture log;
        Promise<std::optional<Error>> ended;
        auto browser =
            ConnectableDeviceBrowser::create(queue, nullptr, [&ended](std::optional<Error> e) { ended.set(std::move(e)); });
        if (currentDevicesOnly) {
            browser->startBrowsingForCurrentDevices();
        } else {
            browser->startBrowsing();
            // The cancelling pass comes first in the loop, so a count of one request can only be
            // met by its own.
            ASSERT_TRUE(daemon.waitForRequests(1));
            browser->cancel();
        }
        auto end = ended.wait();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
        ASSERT_TRUE(test::waitUntil([&] { return daemon.peerCount() == 0; }));
        // What the cancellation queued behind itself has run.
        queue->sync([] {});
        // An item run by the first sync may have queued another behind it; the second sync waits
        // for that one too.
        queue->sync([] {});
        for (const auto& e : log.entries()) {
            if (e.category != "connectabledevicebrowser") continue;
            EXPECT_LT(e.level, LogLevel::error) << e.message;
        }
    }
}

TEST_F(BrowserFixture, ErrorReplyEndsBrowsingWithThatError) {
    LogCapture log;
    daemon.on<BrowseRequest, EmptyResponse>(
        [](BrowseRequest, const Context&, WispMessageDispatcher::Completion<EmptyResponse> done) {
            done(TandrelError::permissionDenied());
        });
    Promise<bool> onOwnQueue;
    // Neither a queue nor a device handler is given: the cancel callback must still run, on the
    // queue that the browser makes for itself.
    auto browser = ConnectableDeviceBrowser::create(nullptr, nullptr, [&](std::optional<Error> e) {
        // Null when the calling thread is not running a serial queue's item, so it is tested
        // before its label is read.
        auto* current = SerialQueue::current();
        onOwnQueue.set(current && current->label() == "com.quorvel.dt.Tandrel.ConnectableDeviceBrowser");
        cancelled.set(e);
    });
    browser->startBrowsing();
    auto end = cancelled.wait();
    ASSERT_TRUE(end && *end);
    EXPECT_EQ((*end)->code(), TandrelError::permissionDenied().code());
    EXPECT_EQ(onOwnQueue.wait(), true);
    EXPECT_TRUE(log.contains("Browser cancelled due to error from service")) << "a real error is still one";
}

TEST_F(BrowserFixture, DaemonLevelUnpairReportsTheDaemonsAnswer) {
    daemon.on<UnpairRequest, EmptyResponse>(
        [](UnpairRequest request, const Context&, WispMessageDispatcher::Completion<EmptyResponse> done) {
            if (request.deviceUDID == "KNOWN") {
                done(EmptyResponse{});
            } else {
                done(TandrelError::deviceNotFound());
            }
        });
    struct Case {
        const char* udid;
        // Empty where the unpairing succeeds. For "UNKNOWN" the daemon answers deviceNotFound,
        // whose code is 1000.
        std::optional<std::int64_t> code;
    };
    for (const Case& c : {Case{"KNOWN", std::nullopt}, Case{"UNKNOWN", 1000}}) {
        // The callback writes to this local by reference, so the wait below has to come before the
        // end of the loop's pass.
        Promise<std::optional<Error>> result;
        auto completionQueue = SerialQueue::create("unpair-completion");
        ConnectableDevice::unpair(c.udid, completionQueue, [&](std::optional<Error> e) {
            EXPECT_TRUE(completionQueue->isCurrent());
            result.set(e);
        });
        auto r = result.wait();
        ASSERT_TRUE(r) << c.udid;
        EXPECT_EQ(*r ? std::optional<std::int64_t>((*r)->code()) : std::nullopt, c.code) << c.udid;
    }
    // Each call's connection is closed once it is answered.
    EXPECT_TRUE(test::waitUntil([&] { return daemon.peerCount() == 0; }));
}

}  // namespace
}  // namespace tandrel
