/*
 * Checks typed requests, replies and events between this process and a daemon running as a child.
 * SetUp starts the peer and connects to its named service; a browse then yields an event whose
 * endpoint leads to a second connection, the device's. Events from both connections arrive on one
 * serial queue and are recorded under a mutex, while the test thread sends requests and blocks for
 * their replies. The tests look at both ends: results and log lines here, and the peer's counters,
 * which they fetch with another request.
 */
#include <gtest/gtest.h>

#include "CatalogTestRecords.hpp"
#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/coding/CodingError.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

// A client of the catalog peer: the daemon's named service and, once found, its device.
class ClientCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = test::uniqueServiceName("catalog");
        peer_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{CATALOG_TEST_PEER, "serve", name_});
        // Without this wait the client could look for the service before the peer listens.
        ASSERT_EQ(peer_->readLine(), "ready");
        service_ = SystemWispConnection::wispServiceConnection(name_, queue_, {false, {}});
        service_->setEventHandler([this](Result<IpcMessage> r) { record(std::move(r)); });
        service_->activate();
        connections_.push_back(service_);
    }

    void TearDown() override {
        // Nothing may call back into the fixture once it is gone.
        for (auto& c : connections_) {
            c->setEventHandler(nullptr);
            c->cancel();
        }
        // An empty block on the serial queue returns after what was queued before it, so a handler
        // already under way has finished with the fixture's members.
        queue_->sync([] {});
    }

    // Runs on queue_ while the tests read from their own thread, hence the lock. An event that
    // does not decode lands in errors_ next to connection errors instead of throwing through the
    // queue.
    void record(Result<IpcMessage> r) {
        std::lock_guard<std::mutex> g(m_);
        if (!r.ok()) {
            errors_.push_back(r.error());
            return;
        }
        try {
            events_.push_back(decodeFromIpc<ServiceEvent>(r.value()));
        } catch (const Error& e) {
            errors_.push_back(e);
        }
    }

    template <class Reply, class Req>
    Result<Reply> call(WispConnection& c, const Req& request, QueuePtr queue = nullptr) {
        test::Promise<Result<Reply>> p;
        send<Reply>(c, request, queue, [&p](Result<Reply> r) { p.set(std::move(r)); });
        auto r = p.wait();
        if (!r) return Error("test", 0, "no answer");
        return std::move(*r);
    }

    // Gives -1 when the question gets no valid answer, a value none of the counters takes, so a
    // failure cannot pass for a count.
    std::int64_t count(const std::string& what) {
        test::CountRequest q;
        q.what = what;
        auto r = call<test::CountResponse>(*service_, q);
        return r.ok() ? r.value().count : -1;
    }

    // Browses and connects to the one device the peer has.
    std::shared_ptr<WispConnection> connectToDevice() {
        BrowseRequest browse;
        browse.currentDevicesOnly = true;
        auto done = call<EmptyResponse>(*service_, browse);
        if (!done.ok()) return nullptr;
        std::lock_guard<std::mutex> g(m_);
        // Looks at the first event alone, so events_ has to be empty before the browse; a test
        // that browsed earlier clears it first.
        if (events_.empty() || !events_[0].as<ServiceEvent::deviceFound>()) return nullptr;
        auto& info = events_[0].as<ServiceEvent::deviceFound>()->_0.deviceInfo;
        auto device = SystemWispConnection::connect(info.endpoint, queue_);
        device->setEventHandler([this](Result<IpcMessage> r) { record(std::move(r)); });
        device->activate();
        connections_.push_back(device);
        // info refers into events_, so the clear waits until the endpoint has been used. Tests can
        // then count the device's events from zero.
        events_.clear();
        return device;
    }

    // Declared before peer_: the runtime folder is set in the environment before SetUp spawns the
    // peer, and is removed after the peer has been killed.
    test::RuntimeDir dir_;
    std::string name_;
    std::unique_ptr<test::ChildProcess> peer_;
    QueuePtr queue_ = SerialQueue::create("test.catalog.client");
    std::shared_ptr<WispConnection> service_;
    std::vector<std::shared_ptr<WispConnection>> connections_;
    std::mutex m_;
    std::vector<ServiceEvent> events_;
    std::vector<Error> errors_;
};

TEST_F(ClientCatalogTest, DeviceInfoFromAnotherProcessLeadsToItsDeviceWhichSeesOurPid) {
    BrowseRequest browse;
    browse.currentDevicesOnly = true;
    ASSERT_TRUE(call<EmptyResponse>(*service_, browse).ok());
    {
        std::lock_guard<std::mutex> g(m_);
        ASSERT_EQ(events_.size(), 1u);
        auto found = events_[0].as<ServiceEvent::deviceFound>();
        ASSERT_TRUE(found);
        const DeviceInfo& info = found->_0.deviceInfo;
        EXPECT_EQ(info.name, "Test Device");
        EXPECT_EQ(info.udid, "UDID-1");
        EXPECT_EQ(info.monotonicIdentifier, 7u);
        EXPECT_EQ(info.authState, AuthenticationState(AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)}));
        EXPECT_TRUE(info.endpoint.isValid());
    }
    events_.clear();
    auto device = connectToDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->pid(), peer_->pid());
    UnpairRequest unpair;
    unpair.deviceUDID = "UDID-1";
    // The same request has a different reply type on the service and on the device.
    EXPECT_TRUE(call<EmptyResponse>(*service_, unpair).ok());
    auto snapshot = call<DeviceInfo>(*device, unpair);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().description();
    EXPECT_EQ(snapshot.value().udid, "UDID-1");
    EXPECT_EQ(count("devicePeerPid"), getpid());
}

TEST_F(ClientCatalogTest, ReplyOfAnotherRecordTypeGivesTheCodersError) {
    auto device = connectToDevice();
    ASSERT_TRUE(device);
    // The peer answers this command with an EmptyResponse, which lacks the keys a DeviceInfo
    // needs.
    auto r = call<DeviceInfo>(*device, CancelPairingCommand());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().domain(), kDecodingErrorDomain);
    EXPECT_EQ(r.error().code(), static_cast<std::int64_t>(DecodingError::Kind::keyNotFound));
}

TEST_F(ClientCatalogTest, PairingOptionsThatAreNoPropertyListAreNeverSent) {
    auto device = connectToDevice();
    ASSERT_TRUE(device);
    LogCapture capture;
    InitiatePairingCommand bad;
    // An opaque object has no property-list form, so encoding fails in this process before
    // anything is sent.
    bad.pairingOptions = PlistValue::Dictionary{{"fine", PlistValue(1)}, {"bad", PlistValue(OpaqueValue{"object"})}};
    auto given = SerialQueue::create("test.given");
    std::atomic<bool> onGiven{false};
    test::Promise<Result<DeviceInfo>> p;
    send<DeviceInfo>(*device, bad, given, [&](Result<DeviceInfo> r) {
        // The failure has to come on the queue the caller named, although no reply arrived from
        // the peer.
        onGiven = given->isCurrent();
        p.set(std::move(r));
    });
    auto r = p.wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().domain(), "com.quorvel.dt.TandrelError");
    EXPECT_EQ(r->error().code(), 1023);
    EXPECT_TRUE(onGiven);
    EXPECT_EQ(capture.count("Error encountered encoding message for peer"), 1u);
    // Asked of the peer itself: its handler did not run. The valid command below raises the same
    // counter to 1, which shows that it does count.
    EXPECT_EQ(count("pairingCommands"), 0);

    InitiatePairingCommand good;
    good.pairingOptions = PlistValue::Dictionary{{"fine", PlistValue(1)}};
    EXPECT_TRUE(call<DeviceInfo>(*device, good).ok());
    EXPECT_EQ(count("pairingCommands"), 1);
}

TEST_F(ClientCatalogTest, EventThatCannotBeCodedIsDroppedAndLaterEventsArriveInOrder) {
    auto device = connectToDevice();
    ASSERT_TRUE(device);
    const DeviceCheckInRequest checkIn(ConnectionState::unavailable{}, AuthenticationState::unauthenticated{}, std::nullopt);
    auto r = call<EmptyResponse>(*device, checkIn, queue_);
    ASSERT_TRUE(r.ok());
    {
        // Events and the reply share the queue, so both events are in by now.
        std::lock_guard<std::mutex> g(m_);
        // The peer sends three events; the middle one has no endpoint and fails to encode on its
        // side, which leaves two.
        ASSERT_EQ(events_.size(), 2u);
        EXPECT_TRUE(events_[0].as<ServiceEvent::allCurrentDevicesListed>());
        EXPECT_TRUE(events_[1].as<ServiceEvent::awaitingUserConsent>());
        EXPECT_TRUE(errors_.empty());
    }
    // The log line is written in the peer's process, so it is counted there.
    EXPECT_EQ(count("encodingErrorLines"), 1);
}

TEST_F(ClientCatalogTest, KilledServerCompletesBothPendingRequestsOnceWithTheConnectionError) {
    std::atomic<int> calls{0};
    test::Promise<Error> first, second;
    for (auto* p : {&first, &second}) {
        // The peer keeps these completions without answering, so the requests are still open when
        // it is killed.
        send<DeviceInfo>(*service_, PopulateDeviceMetadataRequest(), nullptr, [&calls, p](Result<DeviceInfo> r) {
            ++calls;
            p->set(r.ok() ? Error() : r.error());
        });
    }
    EXPECT_GE(count("pairingCommands"), 0);  // both requests are in the server now
    peer_->kill();
    for (auto* p : {&first, &second}) {
        auto e = p->wait();
        ASSERT_TRUE(e);
        EXPECT_TRUE(isIpcError(*e, IpcErrorCode::connectionInterrupted)) << e->domain() << " " << e->code();
    }
    // Gives a wrong second completion time to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 2);
}

TEST_F(ClientCatalogTest, RequestsThatDoNotDecodeOrHaveNoHandlerGetAnErrorReply) {
    // A raw message with the type of a known request but a value that is none.
    auto raw = service_->sendSynchronously({std::string(BrowseRequest::recordType), IpcValue::object(), {}}, 10s);
    // The exchange itself succeeds: sendSynchronously hands back an error reply as a message,
    // where the typed send turns it into a failed Result.
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.value().kind, IpcMessageKind::error);
    auto e = decodeFromIpc<Error>(raw.value());
    EXPECT_EQ(e.domain(), kDecodingErrorDomain);
    auto unknown = call<EmptyResponse>(*service_, CopyRemoteUnlockHostKeyRequest());
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(isIpcError(unknown.error(), IpcErrorCode::invalidInput));
}

}  // namespace
