/*
 * Checks what a client sees of a beaconing session, first through an ordinary run of events and
 * then through five ways of ending. A test installs the daemon's behaviour with connectBack, opens
 * the session with start, and then acts on the daemon's end of the side channel. Events reach the
 * client's handler and are recorded as text, while endings are read through invalidation handlers
 * and the session's state. Callbacks and the test thread share the fixture's connection, flag and
 * event list, so these are accessed under one mutex, and the test thread polls for changes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "../ipc/IpcTestSupport.hpp"
#include "FakeDaemon.hpp"
#include "clientapi/DeviceInitiatedPairingBeaconingSession.hpp"

namespace tandrel {
namespace {

using Session = DeviceInitiatedPairingBeaconingSession;
using Codable = CodableDeviceInitiatedPairingBeaconingSessionEvent;
using Context = WispMessageDispatcher::Context;
constexpr std::chrono::seconds kDeadline{30};

// The beaconing session against a stand-in daemon that connects back to the side channel the
// way the daemon does, and lets the test send on it and end it.
struct BeaconingSession : ::testing::Test {
    // Declared ahead of the daemon, so it exists before the daemon is built and is destroyed after
    // it.
    test::RuntimeDir runtime;
    test::FakeDaemonService daemon;
    QueuePtr queue = SerialQueue::create("beaconing-client");
    std::mutex lock;
    std::shared_ptr<WispConnection> sideChannel;  // the daemon's end of the latest session
    std::shared_ptr<std::atomic<bool>> sideChannelEnded;  // its own flag: an older end may end late
    std::vector<std::string> events;  // as the client's event handler saw them

    // The pointer is copied and the mutex released before the sync. Holding it while waiting on
    // the daemon's queue could deadlock with a handler there that wants the same mutex.
    ~BeaconingSession() override {
        std::shared_ptr<WispConnection> peer;
        {
            std::lock_guard g(lock);
            peer = sideChannel;
        }
        if (peer) daemon.queue()->sync([&] { peer->cancel(); });
    }

    // Without an argument the request succeeds. With an error, the daemon still connects and
    // publishes its end first, and only then answers with that error. The handler runs after this
    // function has returned, so it captures reply by value.
    void connectBack(std::optional<Error> reply = std::nullopt) {
        daemon.on<CreateDeviceInitiatedPairingBeaconingSessionRequest, EmptyResponse>(
            [this, reply](CreateDeviceInitiatedPairingBeaconingSessionRequest request, const Context&,
                          WispMessageDispatcher::Completion<EmptyResponse> done) {
                auto peer = SystemWispConnection::connect(request.endpoint, daemon.queue());
                auto ended = std::make_shared<std::atomic<bool>>(false);
                // A Result without a message means that the connection is over. Messages that do
                // arrive are ignored, since only the ending matters on this side.
                peer->setEventHandler([ended](Result<IpcMessage> m) {
                    if (!m) *ended = true;
                });
                // Activated only after the event handler is set, so an early end cannot go
                // unnoticed.
                peer->activate();
                // The client has its session once connected and may drop it before this send;
                // published only after it, so a test ending the daemon's end cannot end it first.
                (void)sendEvent(*peer, Codable(Codable::empty{}));
                {
                    std::lock_guard g(lock);
                    sideChannel = peer;
                    sideChannelEnded = ended;
                }
                if (reply) return done(*reply);
                done(EmptyResponse{});
            });
    }
    // The daemon's end, once its handler kept it: the client may have its session as soon as the
    // daemon connected, before that.
    std::shared_ptr<WispConnection> daemonEnd() {
        // Stays null if nothing is published before the deadline, which callers check.
        std::shared_ptr<WispConnection> peer;
        test::waitUntil([&] {
            std::lock_guard g(lock);
            peer = sideChannel;
            return peer != nullptr;
        }, kDeadline);
        return peer;
    }
    void sendOnSideChannel(const Codable& event) {
        auto peer = daemonEnd();
        ASSERT_TRUE(peer && sendEvent(*peer, event));
    }
    // False until a side channel has been published, so waiting for true also covers the time
    // before the daemon connected.
    bool ended() {
        std::lock_guard g(lock);
        return sideChannelEnded && *sideChannelEnded;
    }
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return events;
    }
    // Turns the asynchronous call into a blocking one, and also checks that the completion runs on
    // the queue the client passed in.
    Result<std::shared_ptr<Session>> start() {
        test::Promise<Result<std::shared_ptr<Session>>> result;
        Session::initiateSession(
            queue,
            [&](Result<std::shared_ptr<Session>> r) {
                EXPECT_TRUE(queue->isCurrent());
                result.set(std::move(r));
            },
            [this](const DeviceInitiatedPairingBeaconingSessionEvent& e) {
                std::lock_guard g(lock);
                // Each event becomes one string, so that order and content can be compared
                // together. A show event with pin 654321 and no sending device is recorded as
                // "show 654321 -".
                if (auto show = e.as<DeviceInitiatedPairingBeaconingSessionEvent::show>())
                    events.push_back("show " + show->pin + " " + show->sendingDevice.value_or("-"));
                else if (e.as<DeviceInitiatedPairingBeaconingSessionEvent::success>())
                    events.push_back("success");
                else
                    events.push_back("failure " + std::to_string(e.as<DeviceInitiatedPairingBeaconingSessionEvent::failure>()->error.code()));
            });
        auto r = result.wait(kDeadline);
        // A missing completion becomes an ordinary error, so a caller's ok() check covers that
        // case as well.
        if (!r) return Error("test", 1, "no completion");
        return *r;
    }
    // The errors the session's invalidation handlers received, once each has run.
    static std::vector<std::optional<Error>> invalidations(Session& session, int handlers) {
        // Held by shared pointers because a handler may still run after the wait below has given
        // up and this function has returned.
        auto got = std::make_shared<std::vector<std::optional<Error>>>();
        auto m = std::make_shared<std::mutex>();
        for (int i = 0; i < handlers; ++i)
            session.registerInvalidationHandler(nullptr, [got, m](std::optional<Error> e) {
                std::lock_guard g(*m);
                got->push_back(e);
            });
        test::waitUntil([&] {
            std::lock_guard g(*m);
            return static_cast<int>(got->size()) >= handlers;
        }, kDeadline);
        std::lock_guard g(*m);
        return *got;
    }
};

TEST_F(BeaconingSession, EventsFlowInOrderUntilTheClientEndsTheSessionOnce) {
    connectBack();
    auto session = start();
    ASSERT_TRUE(session.ok()) << session.error().description();
    auto s = session.value();
    EXPECT_FALSE(s->invalidated());
    EXPECT_TRUE(s->state().as<Session::State::fulfilled>());

    sendOnSideChannel(Codable(Codable::show{"123456", std::string("Phone")}));
    sendOnSideChannel(Codable(Codable::failure{TandrelError::deviceRejectedPairing()}));
    sendOnSideChannel(Codable(Codable::show{"654321", std::nullopt}));
    sendOnSideChannel(Codable(Codable::success{}));
    // Four events were sent here, but connectBack sent an empty one before them. The exact count
    // shows that the empty event does not reach the client's handler.
    ASSERT_TRUE(test::waitUntil([&] { return seen().size() == 4; }, kDeadline));
    // The show and success events after the failure must still arrive: a failure event does not
    // end the session.
    EXPECT_EQ(seen(), (std::vector<std::string>{"show 123456 Phone", "failure 1003", "show 654321 -", "success"}));

    // The second call must change nothing. Both handlers are registered only after the session was
    // ended and must still run, without an error, because the client itself ended it.
    s->endSession();
    s->endSession();
    auto errors = invalidations(*s, 2);
    ASSERT_EQ(errors.size(), 2u);
    for (auto& e : errors) EXPECT_FALSE(e);
    EXPECT_TRUE(s->invalidated());
    EXPECT_TRUE(test::waitUntil([&] { return ended(); }, kDeadline)) << "the daemon sees the session end";
}

// The opposite of a client's own ending: where a session was obtained and kept, its handlers must
// receive an error.
TEST_F(BeaconingSession, EndsWithTheErrorOfWhateverEndsItFirst) {
    enum class How { refused, daemonCloses, dropped, refusedAfterConnecting, garbled };
    for (How how : {How::refused, How::daemonCloses, How::dropped, How::refusedAfterConnecting, How::garbled}) {
        SCOPED_TRACE(static_cast<int>(how));
        {
            std::lock_guard g(lock);
            // Cleared on each round; otherwise daemonEnd() and ended() could answer from the
            // previous round's connection.
            sideChannel.reset();
            sideChannelEnded.reset();
        }
        if (how == How::refused) {
            // Refuses without ever connecting back, so no side channel exists and the error can
            // only come through start().
            daemon.on<CreateDeviceInitiatedPairingBeaconingSessionRequest, EmptyResponse>(
                [](CreateDeviceInitiatedPairingBeaconingSessionRequest, const Context&,
                   WispMessageDispatcher::Completion<EmptyResponse> done) { done(TandrelError::unimplemented()); });
            auto session = start();
            ASSERT_FALSE(session.ok());
            EXPECT_EQ(session.error().code(), TandrelError::unimplemented().code());
            continue;
        }
        // Here the error reply races with the side channel. Either start() fails with
        // invalidInput, or it yields a session that is then invalidated with that same error, and
        // both outcomes are accepted.
        connectBack(how == How::refusedAfterConnecting ? std::optional<Error>(TandrelError::invalidInput()) : std::nullopt);
        auto session = start();
        if (how == How::refusedAfterConnecting && !session.ok()) {
            // The error reply came first: no session, same error.
            EXPECT_EQ(session.error().code(), TandrelError::invalidInput().code());
            continue;
        }
        ASSERT_TRUE(session.ok()) << session.error().description();
        auto s = std::move(session).value();
        if (how == How::dropped) {
            // Releases the test's reference without calling endSession(); the daemon must still
            // see its end close.
            s.reset();
            EXPECT_TRUE(test::waitUntil([&] { return ended(); }, kDeadline));
            continue;
        }
        if (how == How::daemonCloses) {
            auto peer = daemonEnd();
            ASSERT_TRUE(peer);
            peer->cancel();
        }
        if (how == How::garbled) {
            // Starts from a correctly encoded show event and replaces the pin's text with a
            // number, so the message still arrives but its content no longer decodes.
            auto garbled = encodeForIpc(Codable(Codable::show{"123456", std::nullopt}), Codable::recordType);
            garbled.value["show"]["pin"] = 5;
            auto peer = daemonEnd();
            ASSERT_TRUE(peer && peer->send(garbled));
        }
        auto errors = invalidations(*s, 1);
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_TRUE(errors[0]);
        if (how == How::refusedAfterConnecting) {
            EXPECT_EQ(errors[0]->code(), TandrelError::invalidInput().code());
        }
        if (how == How::garbled) {
            EXPECT_TRUE(test::waitUntil([&] { return ended(); }, kDeadline)) << "the daemon sees the session end";
            // The list is not cleared between rounds, but no round sends an event the client would
            // record, so it must still be empty.
            EXPECT_TRUE(seen().empty());
        }
        // The state must agree with the handlers: invalidated, and holding an error.
        auto state = s->state();
        ASSERT_TRUE(state.as<Session::State::invalidated>());
        EXPECT_TRUE(state.as<Session::State::invalidated>()->error);
    }
}

}  // namespace
}  // namespace tandrel
