#include <gtest/gtest.h>

#include "TransportTestSupport.hpp"
#include "platform/net/NetListener.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using Event = ControlChannelTransportEvent;

namespace {

// Stands for a present, valid endpoint. The test only hands it over and asks no transport of it,
// so createTransport can simply fail.
struct NoEndpoint : ControlChannelEndpoint {
    Result<std::shared_ptr<ControlChannelTransport>> createTransport(QueuePtr) override { return Error("test", 1); }
    bool isValid() const override { return true; }
};

// A loopback listener whose accepted connections become device-side transports.
struct Peer {
    QueuePtr queue = SerialQueue::create("peer");
    std::shared_ptr<NetListener> listener;
    std::mutex m;
    std::vector<std::shared_ptr<NetworkConnectionControlChannelTransport>> transports;
    test::TransportEvents events;

    Peer() {
        // Port 0 lets the system pick a free port, and endpoint() reads the chosen one back from
        // the listener.
        listener = NetListener::create(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 0}, {}).value();
        listener->start(queue, [this](std::shared_ptr<NetConnection> c) {
            auto t = NetworkConnectionControlChannelTransport::create(c, nullptr, nullptr);
            t->start(queue, events.handler(queue));
            // Accepting happens on the queue while accepted() looks at the list from the test
            // thread, so both take the lock.
            std::lock_guard<std::mutex> g(m);
            transports.push_back(t);
        });
    }
    ~Peer() {
        // Tearing down on the queue the handlers use, and waiting for it, lets a handler already
        // under way finish first. The listener is cancelled before the transports are walked and
        // invalidated.
        queue->sync([&] {
            listener->cancel();
            for (auto& t : transports) t->invalidate();
        });
    }
    NetEndpoint endpoint() const { return NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, listener->port()}); }
    std::shared_ptr<NetworkConnectionControlChannelTransport> accepted() {
        std::shared_ptr<NetworkConnectionControlChannelTransport> t;
        // Polls for the first accepted connection; later ones are ignored. If none comes before
        // the wait ends, the result is null.
        test::waitUntil([&] {
            std::lock_guard<std::mutex> g(m);
            if (!transports.empty()) t = transports.front();
            return t != nullptr;
        });
        return t;
    }
};

// Turns the asynchronous send into a blocking call: it starts on q, its completion fills the
// promise, and the caller waits. An empty result means success. A timeout comes back as an error,
// so EXPECT_FALSE on the result catches a failed send and a missing answer alike.
std::optional<Error> sendSync(const std::shared_ptr<ControlChannelTransport>& t, const QueuePtr& q,
                              ControlChannelMessageEnvelope e) {
    test::Promise<std::optional<Error>> p;
    q->async([&] { t->send(e, q, [&](std::optional<Error> err) { p.set(err); }); });
    return p.wait().value_or(Error("test", 1, "timeout"));
}

}  // namespace

TEST(NetworkTransport, ContractValuesBeforeStart) {
    // This connection is never started, so nothing has to listen on port 9 and two transports can
    // be built on it.
    auto connection = NetConnection::create(NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 9}), {});
    auto without = NetworkConnectionControlChannelTransport::create(connection, nullptr, nullptr);
    auto endpoint = std::make_shared<NoEndpoint>();
    auto with = NetworkConnectionControlChannelTransport::create(connection, endpoint, nullptr);

    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // if the id begins with "tcp-", npos otherwise.
    EXPECT_EQ(without->id().rfind("tcp-", 0), 0u);
    EXPECT_NE(without->id(), with->id());
    EXPECT_FALSE(without->physicallyConnected());
    EXPECT_EQ(without->networkAdvertActive(), false);
    EXPECT_EQ(with->networkAdvertActive(), true);
    EXPECT_FALSE(with->endpointHasBeenUpdatedSinceInitialization());
    EXPECT_FALSE(with->isPeerToPeer());

    auto host = with->getHost();
    // An unstarted transport has no remote host to give. The general error must still convert back
    // to its specific type, so that callers can tell the kind.
    ASSERT_FALSE(host.ok());
    auto err = ControlChannelConnectionError::from(host.error());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ControlChannelConnectionError::Code::internalStateError);
    EXPECT_EQ(err->message(), "Internal logic error: Cannot get host for control channel connection");

    // Any assignment counts as an update: the same endpoint, and nothing.
    with->setEndpoint(endpoint);
    EXPECT_TRUE(with->endpointHasBeenUpdatedSinceInitialization());
    without->setEndpoint(nullptr);
    EXPECT_TRUE(without->endpointHasBeenUpdatedSinceInitialization());
    EXPECT_EQ(without->networkAdvertActive(), false);
}

TEST(NetworkTransport, CarriesFramedEnvelopesBothWays) {
    Peer peer;
    auto q = SerialQueue::create("client");
    auto t = NetworkConnectionControlChannelTransport::create(NetConnection::create(peer.endpoint(), {}), nullptr, nullptr);
    test::TransportEvents events;
    q->sync([&] { t->start(q, events.handler(q)); });
    ASSERT_TRUE(events.waitFor<Event::transportStarted>());

    EXPECT_FALSE(sendSync(t, q, test::sealedEnvelope(0, "first")));
    EXPECT_FALSE(sendSync(t, q, test::sealedEnvelope(1, "second")));
    // A finished send does not mean the other side has read the message, so the test waits for
    // both before comparing. Their order is fixed because the second send began after the first
    // had completed.
    ASSERT_TRUE(peer.events.waitFor<Event::message>(2));
    auto got = peer.events.all();
    std::vector<std::string> payloads;
    for (auto& e : got)
        if (e.as<Event::message>()) payloads.push_back(test::payloadOf(e));
    EXPECT_EQ(payloads, (std::vector<std::string>{"first", "second"}));

    auto device = peer.accepted();
    // The answer is sent on the peer's queue, the one the device's transport was started on, and
    // its sequence starts at 0 again for this direction.
    EXPECT_FALSE(sendSync(device, peer.queue, test::sealedEnvelope(0, "answer")));
    ASSERT_TRUE(events.waitFor<Event::message>());
    EXPECT_EQ(test::payloadOf(events.all().back()), "answer");

    auto host = t->getHost();
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(std::holds_alternative<IPv4Address>(host.value()));
    EXPECT_EQ(std::get<IPv4Address>(host.value()).text(), "127.0.0.1");
    EXPECT_FALSE(t->isPeerToPeer());

    // The peer going away ends the receive loop with one error.
    peer.queue->sync([&] { device->invalidate(); });
    ASSERT_TRUE(events.waitFor<Event::error>());
    // The absence of a second error cannot be waited for, so it gets 50 ms to show up before the
    // exact counts are checked.
    usleep(50000);
    EXPECT_EQ(events.count<Event::error>(), 1u);
    EXPECT_EQ(events.count<Event::transportStarted>(), 1u);
    EXPECT_FALSE(events.offQueue());
    EXPECT_FALSE(peer.events.offQueue());
}

// A connection to a service that never gets past preparing is given up once, at the deadline.
TEST(NetworkTransport, ServiceStuckPreparingGivesOneErrorAtTheDeadline) {
    // The resolver drops its callback, so the name never resolves and the connection cannot leave
    // preparing.
    NetConnection::setServiceResolver([](const NetServiceName&, std::function<void(std::vector<NetEndpoint>)>) {});
    auto q = SerialQueue::create("client");
    auto connection = NetConnection::create(NetEndpoint(NetServiceName{"dev", "_t._tcp", "local"}), {});
    auto t = NetworkConnectionControlChannelTransport::create(connection, nullptr, nullptr);
    t->setPreparingDeadline(200ms);
    test::TransportEvents events;
    LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    q->sync([&] { t->start(q, events.handler(q)); });
    ASSERT_TRUE(events.waitFor<Event::error>());
    // The clock was read before the start, so the time measured includes the whole deadline. Only
    // the lower bound is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    auto error = events.firstError();
    auto expected = TandrelError::networkingError("Control channel connection timed out while in state preparing");
    EXPECT_TRUE(error->sameKind(expected));
    EXPECT_EQ(error->description(), expected.description());
    EXPECT_TRUE(test::waitUntil([&] { return connection->state() == NetConnection::State::cancelled; }));
    usleep(50000);
    EXPECT_EQ(events.all().size(), 1u);
    // The log gives whole seconds, so a wait of 200 ms reads as 0.
    EXPECT_TRUE(logs.contains(t->id() + ": Cancelling TCP control channel transport as connection is stuck preparing after 0 seconds"));
    // The resolver is static and would otherwise also serve later tests in this process.
    NetConnection::setServiceResolver(nullptr);
}

// Ready on a forbidden interface: no transportStarted of its own, and the replacement avoids
// the interface with parameters of its own.
TEST(NetworkTransport, ReadyOnAForbiddenInterfaceStartsOver) {
    Peer peer;
    auto q = SerialQueue::create("client");
    NetParameters shared;
    auto first = NetConnection::create(peer.endpoint(), shared);
    auto t = NetworkConnectionControlChannelTransport::create(first, nullptr, nullptr);
    t->setInterfaceIsProhibitedPredicate([](const NetInterface& i) { return i.name == "lo"; });
    test::TransportEvents events;
    LogCapture logs;
    q->sync([&] { t->start(q, events.handler(q)); });
    // Loopback is the only way to the peer, so the replacement has nowhere to go.
    ASSERT_TRUE(events.waitFor<Event::error>());
    EXPECT_EQ(events.count<Event::transportStarted>(), 0u);
    // The transport has swapped its connection for a new one, and the error reported above belongs
    // to that replacement.
    EXPECT_NE(t->connection(), first);
    EXPECT_EQ(t->connection()->parameters().prohibitedInterfaces, (std::vector<NetInterface>{{"lo", 0}}));
    // The first connection's list is still empty, so the prohibition was added to separate
    // parameters and not to ones both connections share.
    EXPECT_TRUE(first->parameters().prohibitedInterfaces.empty());
    EXPECT_EQ(t->connection()->error()->code(), ENETUNREACH);
    EXPECT_TRUE(test::waitUntil([&] { return first->state() == NetConnection::State::cancelled; }));
    EXPECT_TRUE(logs.contains(t->id() + ": Network control channel started but used prohibited interface"));
}

// The network-link entry lives as long as the transport.
TEST(NetworkTransport, ReleasingTheTransportRemovesItsNetLinkEndpoint) {
    Peer peer;
    auto q = SerialQueue::create("client");
    auto manager = FXNetLinkManager::create();
    auto t = NetworkConnectionControlChannelTransport::create(NetConnection::create(peer.endpoint(), {}), nullptr, manager);
    test::TransportEvents events;
    q->sync([&] { t->start(q, events.handler(q)); });
    ASSERT_TRUE(events.waitFor<Event::transportStarted>());
    // The entry may be added slightly after transportStarted is reported, so the count is polled.
    ASSERT_TRUE(test::waitUntil([&] { return manager->endpointCount() == 1; }));
    ASSERT_TRUE(t->netlinkEndpoint());
    EXPECT_EQ(t->netlinkEndpoint()->description(), "127.0.0.1");
    q->sync([&] { t->invalidate(); });
    t.reset();
    EXPECT_TRUE(test::waitUntil([&] { return manager->endpointCount() == 0; }));
}

