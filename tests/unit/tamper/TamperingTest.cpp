// A host in the test's namespace, tandrel-devsim in a peer namespace, and a tampering proxy
// between them. After a PIN pairing through the untouched proxy, each attack runs on a fresh
// pair-verified channel: whichever side receives the forged frame ends its channel with an
// internal error, and nothing of the frame is acted on.

#include <atomic>

#include "DevsimFixture.hpp"
#include "TamperingProxy.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/MessageCases.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"
#include "platform/pairing/PairingError.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"

namespace tandrel {
namespace {

using test::TamperingProxy;
using Direction = TamperingProxy::Direction;
using Link = TamperingProxy::Link;
using Connection = ControlChannelConnection;
using State = ControlChannelConnectionState;
using Envelope = ControlChannelMessageEnvelope;
using Bringup = Result<Connection::TunnelBringupResult>;

// The host's end of one channel, driven from the test thread.
class Host {
public:
    Host(const NetHostPort& proxy, bool attemptPairVerify, std::shared_ptr<PairingDataStorageProvider> store) {
        auto transport = NetworkConnectionControlChannelTransport::create(
            NetConnection::create(NetEndpoint(proxy), makeControlChannelConnectionParameters(true, {}, {})), nullptr,
            nullptr);
        connection = Connection::create(transport, queue, Connection::Options(ControlChannelConnectionHostOptions{attemptPairVerify}),
                                        Connection::defaultMaxReconnectionAttempts(), std::move(store));
        connection->setConnectionSetupCompleteHandler([s = shared_] { s->setUp.set(true); });
        connection->setInvalidationHandler([s = shared_] { s->invalidated.set(true); });
        connection->setPeerDeviceInfoUpdateHandler([s = shared_](const PeerDeviceInfo&) { ++s->infoUpdates; });
        queue->sync([&] { connection->start(); });
    }
    ~Host() {
        queue->sync([&] { connection->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
    }

    bool waitForSetUp() { return shared_->setUp.wait().has_value(); }
    bool waitForInvalidation() { return shared_->invalidated.wait().has_value(); }
    int infoUpdates() const { return shared_->infoUpdates; }
    State state() { return queue->syncResult([&] { return connection->state(); }); }
    std::optional<ControlChannelConnectionInvalidationReason> invalidationReason() {
        return queue->syncResult([&] { return connection->invalidationReason(); });
    }

    // Asks for a tunnel listener; the answers list every call of the completion.
    struct Answers {
        std::mutex lock;
        std::vector<Bringup> results;
        std::size_t count() {
            std::lock_guard<std::mutex> g(lock);
            return results.size();
        }
        std::optional<Bringup> first() {
            std::lock_guard<std::mutex> g(lock);
            if (results.empty()) return std::nullopt;
            return results.front();
        }
    };
    std::shared_ptr<Answers> requestListener() {
        auto answers = std::make_shared<Answers>();
        queue->sync([&] {
            connection->requestTunnelBringup(Bytes(32, 0x5A), std::nullopt, std::nullopt, [answers](Bringup r) {
                std::lock_guard<std::mutex> g(answers->lock);
                answers->results.push_back(std::move(r));
            });
        });
        return answers;
    }

    std::vector<PairingOutcome> outcomes() {
        std::lock_guard<std::mutex> g(shared_->lock);
        return shared_->outcomes;
    }
    PairingOutcomeHandler outcomeHandler() {
        return [s = shared_](const PairingOutcome& o) {
            std::lock_guard<std::mutex> g(s->lock);
            s->outcomes.push_back(o);
        };
    }

    const QueuePtr queue = SerialQueue::create("tamper.host");
    std::shared_ptr<Connection> connection;

private:
    struct Shared {
        test::Promise<bool> setUp, invalidated;
        std::atomic<int> infoUpdates{0};
        std::mutex lock;
        std::vector<PairingOutcome> outcomes;
    };
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The same sealed frame with one bit of its sealed bytes flipped; position counts from the
// end when negative (the tag's last byte is -1).
Bytes withBitFlipped(const TamperingProxy::Frame& frame, std::ptrdiff_t position) {
    Bytes sealed = frame.envelope.message.as<Envelope::Message::streamEncrypted>()->_0;
    std::size_t at = position >= 0 ? static_cast<std::size_t>(position) : sealed.size() - static_cast<std::size_t>(-position);
    sealed.at(at) ^= 0x10;
    Envelope forged{frame.envelope.originatedBy, frame.envelope.sequenceNumber,
                    makeCase<Envelope::Message>(Envelope::Message::streamEncrypted{std::move(sealed)})};
    return frameControlChannelMessage(forged).value();
}

// A frame in clear, as if from `from`.
Bytes plainFrame(ControlChannelConnectionPeerType from, std::uint64_t sequenceNumber, ControlChannelEvent event) {
    auto message = makeCase<ControlChannelMessage>(ControlChannelMessage::event{std::move(event)});
    Envelope forged{from, sequenceNumber, makeCase<Envelope::Message>(Envelope::Message::plain{std::move(message)})};
    return frameControlChannelMessage(forged).value();
}

// The unpair notice, which only ever travels sealed.
Bytes plainUnpair(ControlChannelConnectionPeerType from, std::uint64_t sequenceNumber) {
    return plainFrame(from, sequenceNumber, makeCase<ControlChannelEvent>(ControlChannelEvent::unpair{}));
}

// The start of a new pair-verify in clear: allowed before authentication, so it would be taken
// up by a channel that went on reading after it ended.
Bytes plainPairVerifyStart(std::uint64_t sequenceNumber) {
    PairingData start(PairingData::Kind::verifyManualPairing, Bytes{0x01, 0x00, 0x01, 0x01}, true);
    return plainFrame(ControlChannelConnectionPeerType::host, sequenceNumber,
                      makeCase<ControlChannelEvent>(ControlChannelEvent::pairingData{std::move(start)}));
}

class TamperingTest : public test::DevsimTest {
protected:
    void SetUp() override {
        DevsimTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startDevice());
        proxy_ = std::make_unique<TamperingProxy>(test::PeerNetwork::peerIPv4(1), port_);
        ASSERT_TRUE(proxy_->ok());
    }
    void TearDown() override {
        proxy_.reset();
        DevsimTest::TearDown();
    }

    NetHostPort proxyAddress() const { return NetHostPort{NetHost::fromText("127.0.0.1"), proxy_->port()}; }

    struct Channel {
        std::unique_ptr<Host> host;
        std::unique_ptr<Link> link;
        std::string tag;  // the device's number for it, "#n"
    };
    // A host channel through the proxy, set up on both sides.
    Channel connect(bool attemptPairVerify) {
        Channel c;
        c.host = std::make_unique<Host>(proxyAddress(), attemptPairVerify, hostStore_);
        c.link = proxy_->accept();
        EXPECT_TRUE(c.link) << "the proxy took no host connection or could not reach the device";
        c.tag = waitForDevice("CONNECTION ").value_or("?");
        EXPECT_TRUE(c.host->waitForSetUp()) << "host ended in " << c.host->state().description();
        EXPECT_TRUE(waitForDevice("SETUP-COMPLETE " + c.tag));
        return c;
    }

    // The device's output, every line kept so that the test can look back over it.
    std::optional<std::string> nextDeviceLine() {
        auto line = device_->readLine();
        if (line) deviceLines_.push_back(*line);
        return line;
    }
    std::optional<std::string> waitForDevice(const std::string& prefix) {
        while (auto line = nextDeviceLine())
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        return std::nullopt;
    }
    static bool isAbout(const std::string& line, const std::string& tag) {
        return (line + " ").find(" " + tag + " ") != std::string::npos;
    }
    // The device's lines about one channel from here up to and including its end.
    std::vector<std::string> deviceLinesUntilEnd(const std::string& tag) {
        std::vector<std::string> lines;
        while (auto line = nextDeviceLine()) {
            if (!isAbout(*line, tag)) continue;
            lines.push_back(*line);
            if (line->rfind("INVALIDATED " + tag, 0) == 0) return lines;
        }
        ADD_FAILURE() << "the device never ended channel " << tag;
        return lines;
    }
    // Lines about a channel after the one that reported its end.
    std::vector<std::string> linesAfterEnd(const std::string& tag) const {
        std::vector<std::string> after;
        bool ended = false;
        for (const auto& line : deviceLines_) {
            if (ended && isAbout(line, tag)) after.push_back(line);
            ended = ended || line.rfind("INVALIDATED " + tag, 0) == 0;
        }
        return after;
    }

    // PIN pair-setup through the proxy, which forwards everything untouched.
    void pairWithPin() {
        Channel c = connect(false);
        ASSERT_TRUE(c.link);
        EXPECT_EQ(c.host->state().description(), "unauthenticated");
        c.host->queue->sync([&] { c.host->connection->initiatePairing(std::nullopt, c.host->outcomeHandler()); });
        auto pin = waitForDevice("PIN ");
        ASSERT_TRUE(pin);
        ASSERT_TRUE(test::waitUntil([&] { return !c.host->outcomes().empty(); }));
        ASSERT_TRUE(c.host->outcomes().front().as<PairingOutcome::challenge>());
        c.host->queue->sync([&] { c.host->connection->attempt(*pin); });
        ASSERT_TRUE(test::waitUntil([&] { return c.host->outcomes().size() >= 2; }));
        ASSERT_TRUE(c.host->outcomes()[1].as<PairingOutcome::success>());
        EXPECT_TRUE(waitForDevice("OUTCOME " + c.tag + " success"));
        EXPECT_EQ(hostStore_->numPairedPeers().value(), 1);
        c.host.reset();
        deviceLinesUntilEnd(c.tag);
    }

    std::unique_ptr<TamperingProxy> proxy_;
    std::vector<std::string> deviceLines_;
};

// Which side gets the forged frame.
enum class Receiver { device, host };

struct Attack {
    const char* name;
    Receiver receiver;
    // Tunnel listeners the device starts on this channel in all: one per genuine request.
    int listenersStarted;
    // A receiving device's end reason holds this text; a receiving host ends with this error.
    std::string deviceReason;
    std::pair<std::string, std::int64_t> hostError;
    // Arms the proxy and makes the host talk; returns the request still waiting when the
    // forged frame arrives, if any.
    std::function<std::shared_ptr<Host::Answers>(Host&, Link&)> run;
};

// Waits for a first request to be answered for real before the attack proper.
std::shared_ptr<Host::Answers> answeredRequest(Host& host) {
    auto first = host.requestListener();
    EXPECT_TRUE(test::waitUntil([&] { return first->count() == 1; }));
    auto answer = first->first();
    EXPECT_TRUE(answer && answer->ok()) << "the untouched channel answers";
    return first;
}

TEST_F(TamperingTest, ForgedFramesEndTheReceivingChannelAndAreNotActedOn) {
    ASSERT_NO_FATAL_FAILURE(pairWithPin());

    using PeerType = ControlChannelConnectionPeerType;
    using Frame = TamperingProxy::Frame;
    const std::pair<std::string, std::int64_t> streamFailure{kPairingErrorDomain,
                                                             static_cast<std::int64_t>(PairingErrorCode::streamFailure)};
    const std::pair<std::string, std::int64_t> refusedPlain{
        ControlChannelConnectionError::errorDomain, static_cast<std::int64_t>(ControlChannelConnectionError::Code::unsupportedOperation)};
    const std::string openFailure = "Stream message failed to open";
    const Attack attacks[] = {
        {"a bit flipped in a sealed request's ciphertext", Receiver::device, 0, openFailure, {},
         [](Host& host, Link& link) {
             link.tamperWithNextSealed(Direction::toDevice, [](Link& l, const Frame& f) {
                 l.send(Direction::toDevice, withBitFlipped(f, 0));
             });
             return host.requestListener();
         }},
        {"a bit flipped in a sealed request, a plain pair-verify start right behind it", Receiver::device, 0,
         openFailure, {},
         [](Host& host, Link& link) {
             link.tamperWithNextSealed(Direction::toDevice, [](Link& l, const Frame& f) {
                 Bytes both = withBitFlipped(f, 8);
                 Bytes next = plainPairVerifyStart(f.envelope.sequenceNumber + 1);
                 both.insert(both.end(), next.begin(), next.end());
                 l.send(Direction::toDevice, both);
             });
             return host.requestListener();
         }},
        {"a bit flipped in a sealed answer's tag", Receiver::host, 1, {}, streamFailure,
         [](Host& host, Link& link) {
             link.tamperWithNextSealed(Direction::toHost, [](Link& l, const Frame& f) {
                 l.send(Direction::toHost, withBitFlipped(f, -1));
             });
             return host.requestListener();
         }},
        {"a sealed request replayed", Receiver::device, 1, openFailure, {},
         [](Host& host, Link& link) -> std::shared_ptr<Host::Answers> {
             answeredRequest(host);
             link.send(Direction::toDevice, link.sealedFrames(Direction::toDevice).back().bytes);
             return nullptr;
         }},
        {"an earlier sealed answer replayed in place of the next", Receiver::host, 2, {}, streamFailure,
         [](Host& host, Link& link) {
             answeredRequest(host);
             Bytes earlier = link.sealedFrames(Direction::toHost).back().bytes;
             link.tamperWithNextSealed(Direction::toHost, [earlier](Link& l, const Frame&) {
                 l.send(Direction::toHost, earlier);
             });
             return host.requestListener();
         }},
        {"the host's own sealed request reflected back to it", Receiver::host, 0, {}, streamFailure,
         [](Host& host, Link& link) {
             link.tamperWithNextSealed(Direction::toDevice, [](Link& l, const Frame& f) {
                 l.send(Direction::toHost, f.bytes);
             });
             return host.requestListener();
         }},
        {"a plain unpair to the device after authentication", Receiver::device, 0,
         "Received unencrypted message from peer after auth complete", {},
         [](Host&, Link& link) -> std::shared_ptr<Host::Answers> {
             link.send(Direction::toDevice, plainUnpair(PeerType::host, 1));
             return nullptr;
         }},
        {"a plain unpair to the host after authentication", Receiver::host, 0, {}, refusedPlain,
         [](Host&, Link& link) -> std::shared_ptr<Host::Answers> {
             link.send(Direction::toHost, plainUnpair(PeerType::device, 1));
             return nullptr;
         }},
    };

    std::vector<std::string> tags;
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Channel c = connect(true);
        ASSERT_TRUE(c.link);
        ASSERT_TRUE(c.host->state().is<State::authenticated>()) << c.host->state().description();
        const int infoUpdates = c.host->infoUpdates();

        auto pending = attack.run(*c.host, *c.link);
        if (HasFatalFailure()) return;
        auto lines = deviceLinesUntilEnd(c.tag);
        ASSERT_TRUE(c.host->waitForInvalidation());
        ASSERT_FALSE(lines.empty());

        // The device's listener creator ran for the genuine requests only, and its channel
        // moved to no state but its end.
        int listeners = 0;
        for (const auto& line : lines) {
            if (line.rfind("LISTENER " + c.tag, 0) == 0) ++listeners;
            if (line.rfind("STATE " + c.tag, 0) == 0) {
                EXPECT_EQ(line, "STATE " + c.tag + " invalidated");
            }
        }
        EXPECT_EQ(listeners, attack.listenersStarted);

        // The request in flight heard of the end, once, and never got an answer.
        if (pending) {
            ASSERT_TRUE(test::waitUntil([&] { return pending->count() >= 1; }));
            EXPECT_EQ(pending->count(), 1u);
            EXPECT_FALSE(pending->first()->ok());
        }

        const std::string& end = lines.back();
        auto hostReason = c.host->invalidationReason();
        ASSERT_TRUE(hostReason);
        auto hostInternal = hostReason->as<ControlChannelConnectionInvalidationReason::internalError>();
        ASSERT_TRUE(hostInternal) << hostReason->description();
        if (attack.receiver == Receiver::device) {
            EXPECT_EQ(end.rfind("INVALIDATED " + c.tag + " internalError(", 0), 0u) << end;
            EXPECT_NE(end.find(attack.deviceReason), std::string::npos) << end;
        } else {
            // The device only saw the host leave.
            EXPECT_EQ(end, "INVALIDATED " + c.tag + " closed by the host");
            EXPECT_EQ(hostInternal->_0.domain(), attack.hostError.first) << hostInternal->_0.description();
            EXPECT_EQ(hostInternal->_0.code(), attack.hostError.second) << hostInternal->_0.description();
        }
        EXPECT_TRUE(c.host->state().is<State::invalidated>());
        EXPECT_EQ(c.host->infoUpdates(), infoUpdates) << "no description taken from a forged frame";
        tags.push_back(c.tag);
    }

    // The device heard nothing more of a channel once it had ended it: frames that arrived
    // behind the forged one went unread. Its later channels came after, so anything a late
    // frame set off would show among the lines read since.
    for (const auto& tag : tags) EXPECT_EQ(linesAfterEnd(tag), std::vector<std::string>{}) << tag;
}

}  // namespace
}  // namespace tandrel
