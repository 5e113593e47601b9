/*
 * Accepts control channels over TCP and a Unix socket and plays the device's side of each. Both
 * ways in meet in acceptTransport, which wraps the transport in an observer, builds the
 * connection, attaches a simulated user and registers the channel under a number. The channel map
 * owns the channels, while callbacks hold weak references, so a late callback finds nothing once a
 * channel is forgotten. State lines come from comparing the connection's state after each event,
 * send or answer with the last one printed. Work on channels belongs on the device's queue.
 */
#include "SimulatedDevice.hpp"

#include "SimulatedTunnelListener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "OutputLine.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "controlchannel/SecureSocketDataTransport.hpp"
#include "controlchannel/MessageCases.hpp"
#include "controlchannel/SealbinProvider.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/net/NetConnection.hpp"
#include "shared/errors/TandrelError.hpp"
#include "platform/Data.hpp"

namespace tandrel::sim {

// Matches the whole word, case included. An unknown word gives nullopt and leaves the error
// message to the caller.
std::optional<ConsentMode> consentModeFromText(std::string_view text) {
    static const std::pair<std::string_view, ConsentMode> kModes[] = {
        {"none", ConsentMode::none},           {"accept", ConsentMode::accept}, {"decline", ConsentMode::decline},
        {"challenge", ConsentMode::challenge}, {"prompt", ConsentMode::prompt}, {"prompt-then-accept", ConsentMode::promptThenAccept},
    };
    for (auto& [name, mode] : kModes)
        if (name == text) return mode;
    return std::nullopt;
}

std::optional<CancelMode> cancelModeFromText(std::string_view text) {
    static const std::pair<std::string_view, CancelMode> kModes[] = {
        {"answer", CancelMode::answer}, {"drop", CancelMode::drop}, {"reject", CancelMode::reject}};
    for (auto& [name, mode] : kModes)
        if (name == text) return mode;
    return std::nullopt;
}

// Declared ahead because Channel holds a pointer to its user, while the user's class needs Channel
// to be complete.
class SimulatedUser;

// One accepted control channel. Everything here runs on the device's queue.
struct SimulatedDevice::Channel {
    Channel(int number, QueuePtr queue) : tag("#" + std::to_string(number)), queue(std::move(queue)) {}

    // A line for every state the connection has moved to since the last report; states
    // passed through within one step show as the last of them.
    void report() {
        // The connection is filled in after the channel is built, so a report may come before
        // there is one.
        if (!connection) return;
        std::string state = connection->state().description();
        if (state == lastState) return;
        lastState = state;
        say("STATE " + tag + " " + state);
    }

    const std::string tag;
    const QueuePtr queue;
    std::shared_ptr<ControlChannelConnection> connection;
    std::shared_ptr<SimulatedUser> user;
    // The state last printed, empty at first, so the first report prints a line. Completed setups
    // print it as well.
    std::string lastState;
};

namespace {

// Stands in for the device's key store: fresh random keys, and an unlock that checks nothing.
class TestSealbinProvider final : public SealbinProvider {
public:
    // The two halves are drawn independently, so they are not a matching key pair.
    Keypair newKeypair() override { return {randomBytes(32), randomBytes(32)}; }
    void unlock(const Bytes&, const Bytes&) override {}
};


using Channel = SimulatedDevice::Channel;

// Reports at once when already on the queue, so the line appears before whatever is queued next;
// from elsewhere it hops there, since the channel may be touched only on its queue. The weak
// reference makes a report for a forgotten channel do nothing.
void reportOnQueue(const std::weak_ptr<Channel>& weak, const QueuePtr& queue) {
    if (queue->isCurrent()) {
        if (auto c = weak.lock()) c->report();
        return;
    }
    queue->async([weak] {
        if (auto c = weak.lock()) c->report();
    });
}

// Unwraps the event layer by layer: a message, in plain form, holding a request, which is the
// cancel. A null at any layer carries through to the end and gives false, so a cancel inside a
// message that is not plain goes unrecognised and is passed on.
bool isCancelRequest(const ControlChannelTransportEvent& event) {
    const auto* m = event.as<ControlChannelTransportEvent::message>();
    const auto* plain = m ? m->_0.message.as<ControlChannelMessageEnvelope::Message::plain>() : nullptr;
    const auto* request = plain ? plain->_0.as<ControlChannelMessage::request>() : nullptr;
    return request && request->_0.as<ControlChannelRequest::cancelPairSetup>();
}

// The network transport, watched: after every event it delivers and every send it completes
// the channel reports its state, since the connection announces state changes only in its log.
// A host's cancel of a pairing is met the way the settings say.
class ObservedTransport final : public ControlChannelTransport, public std::enable_shared_from_this<ObservedTransport> {
public:
    ObservedTransport(std::shared_ptr<ControlChannelTransport> inner, std::weak_ptr<Channel> channel, QueuePtr queue,
                      CancelMode onCancel)
        : inner_(std::move(inner)), channel_(std::move(channel)), queue_(std::move(queue)), onCancel_(onCancel) {}

    std::string id() const override { return inner_->id(); }
    bool physicallyConnected() const override { return inner_->physicallyConnected(); }
    std::optional<bool> networkAdvertActive() const override { return inner_->networkAdvertActive(); }
    void start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) override {
        // The inner transport keeps this handler and is itself owned here, so a strong reference
        // would form a cycle.
        std::weak_ptr<ObservedTransport> weak = weak_from_this();
        inner_->start(targetQueue, [handler = std::move(eventHandler), weak, channel = channel_, queue = queue_,
                                    onCancel = onCancel_](ControlChannelTransportEvent e) {
            // In answer mode the cancel passes through like other events and the connection deals
            // with it.
            if (onCancel != CancelMode::answer && isCancelRequest(e)) {
                if (auto self = weak.lock()) self->misbehaveOnCancel(e);
                return;
            }
            // The connection handles the event first; reporting before that would print the state
            // from before its reaction.
            handler(std::move(e));
            reportOnQueue(channel, queue);
        });
    }
    void send(ControlChannelMessageEnvelope message, QueuePtr queue, ControlChannelSendCompletion completion) override {
        inner_->send(std::move(message), queue,
                     [completion = std::move(completion), channel = channel_, q = queue_](std::optional<Error> e) {
                         // The same order as for events: the completion may move the connection
                         // on, and the report then shows where it went.
                         completion(std::move(e));
                         reportOnQueue(channel, q);
                     });
    }
    void invalidate() override { inner_->invalidate(); }
    Result<NetworkHost> getHost() override { return inner_->getHost(); }
    std::shared_ptr<ControlChannelEndpoint> endpoint() const override { return inner_->endpoint(); }
    bool endpointHasBeenUpdatedSinceInitialization() const override { return inner_->endpointHasBeenUpdatedSinceInitialization(); }
    bool isPeerToPeer() const override { return inner_->isPeerToPeer(); }

private:
    // The connection never hears of the request, so it is never answered.
    void misbehaveOnCancel(const ControlChannelTransportEvent& event) {
        auto channel = channel_.lock();
        if (!channel) return;
        if (onCancel_ == CancelMode::drop) {
            say("CANCEL " + channel->tag + " dropped");
            // Not from inside the transport's own call.
            queue_->async([weak = channel_] {
                auto c = weak.lock();
                if (c && c->connection) c->connection->invalidate(ControlChannelConnection::InvalidationReason::serviceShutdown{});
            });
            return;
        }
        say("CANCEL " + channel->tag + " rejected");
        using Envelope = ControlChannelMessageEnvelope;
        // The rejection is an unsolicited event in content, but goes out under the sequence number
        // of the cancel it stands against.
        auto rejection = makeCase<ControlChannelMessage>(
            ControlChannelMessage::event{makeCase<ControlChannelEvent>(ControlChannelEvent::pairingRejected{})});
        // The as call cannot give null here, because isCancelRequest has already found a message
        // in this event.
        Envelope envelope{ControlChannelConnectionPeerType::device,
                          event.as<ControlChannelTransportEvent::message>()->_0.sequenceNumber,
                          makeCase<Envelope::Message>(Envelope::Message::plain{std::move(rejection)})};
        // Sent through the inner transport directly, so no state report follows, and a failed send
        // is ignored.
        inner_->send(std::move(envelope), queue_, [](std::optional<Error>) {});
    }

    const std::shared_ptr<ControlChannelTransport> inner_;
    const std::weak_ptr<Channel> channel_;
    const QueuePtr queue_;
    const CancelMode onCancel_;
};

}  // namespace

// The device's user: reads out PINs and answers consent requests the way the command line
// says. Answers arrive on the queue later, as a person's would.
class SimulatedUser final : public UserInteractionProvider, public std::enable_shared_from_this<SimulatedUser> {
public:
    SimulatedUser(std::weak_ptr<Channel> channel, std::string tag, QueuePtr queue, ConsentMode mode,
                  std::chrono::milliseconds promptDuration, int pinFifo)
        : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)), mode_(mode),
          promptDuration_(promptDuration), pinFifo_(pinFifo) {}

    std::optional<Error> show(const std::string& pin, const std::optional<std::string>& sendingHost,
                              const std::shared_ptr<ControlChannelConnection>&) override {
        say("PIN " + pin);
        say("PIN-SHOWN " + tag_ + " host=" + sendingHost.value_or("-"));
        // A negative descriptor means that no FIFO was configured, and the PIN is then just
        // printed.
        if (pinFifo_ >= 0) {
            // Never blocks: the FIFO is held open for reading too, so the line waits in it.
            std::string line = pin + "\n";
            // PIN 123456 becomes a line of 7 bytes, and anything less than a full write is
            // returned as an error. The FIFO is non-blocking, so a full one fails at once and does
            // not stall the queue. EIO covers the case where errno holds nothing.
            if (::write(pinFifo_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                return posixError(errno ? errno : EIO);
            }
        }
        return std::nullopt;
    }
    void hidePin(const std::shared_ptr<ControlChannelConnection>&) override { say("PIN-HIDDEN " + tag_); }

    void collectConsentForPinlessPairing(const std::optional<std::string>& hostName,
                                         const std::optional<PlistValue::Dictionary>& hostPairingOptions,
                                         const std::optional<Bytes>& hostChallenge,
                                         std::function<void(PairingConsentCollectionOutcome)> completion) override {
        say("CONSENT " + tag_ + " asked host=" + hostName.value_or("-") +
            (hostChallenge ? " challenge=" + std::to_string(hostChallenge->size()) : ""));
        using Outcome = PairingConsentCollectionOutcome;
        // Four modes answer at once with a final outcome or a demand for a challenge. The two
        // prompt modes break out to the code below, where the decision comes later or not at all.
        switch (mode_) {
            case ConsentMode::none:
            case ConsentMode::accept:
                return answer(std::move(completion), Outcome::userConsented{}, "accepted");
            case ConsentMode::decline:
                return answer(std::move(completion), Outcome::rejected{TandrelError::userRejectedPairing()}, "declined");
            case ConsentMode::challenge: {
                // The challenge takes two rounds. The first request has none and is told that one
                // is required; a later request brings the challenge and, among the pairing
                // options, the host's reply to it.
                if (!hostChallenge) return answer(std::move(completion), Outcome::challengeRequired{}, "challenge");
                const Bytes* returned = nullptr;
                if (hostPairingOptions) {
                    auto it = hostPairingOptions->find(TandrelError::userInfoChallengeKey);
                    if (it != hostPairingOptions->end()) returned = it->second.get<Bytes>();
                }
                // The reply has to equal the challenge byte for byte. Missing options, a missing
                // key or a value that is not data leave returned null and are rejected in the same
                // way as a wrong reply.
                if (returned && *returned == *hostChallenge) {
                    return answer(std::move(completion), Outcome::userConsented{}, "challenge-answered");
                }
                return answer(std::move(completion), Outcome::rejected{TandrelError::managedConfigurationRejectedPairing()},
                              "challenge-wrong");
            }
            case ConsentMode::prompt:
            case ConsentMode::promptThenAccept:
                break;
        }
        // Kept because the completion is called twice: now to say that a prompt is showing, and
        // again with the decision. In plain prompt mode nothing here makes that decision, so the
        // prompt stays open until it is cancelled or released.
        pending_ = completion;
        answer(completion, Outcome::promptingUserForConsent{}, "prompting");
        if (mode_ == ConsentMode::promptThenAccept) {
            std::weak_ptr<SimulatedUser> weak = weak_from_this();
            // Plays a person who accepts after promptDuration_. The callback takes pending_ out
            // before answering, so a cancel that follows finds nothing to answer a second time.
            timer_ = queue_->after(promptDuration_, [weak] {
                auto self = weak.lock();
                if (!self || !self->pending_) return;
                auto pending = std::exchange(self->pending_, nullptr);
                self->answer(std::move(pending), Outcome::userConsented{}, "accepted");
            });
        }
    }

    void cancelConsentCollection() override {
        say("CONSENT " + tag_ + " cancelled");
        // Stops the timed acceptance first, so that it does not compete with the cancellation sent
        // below.
        if (timer_) timer_->cancel();
        // The connection has moved on by the time this arrives and only logs it.
        if (auto pending = std::exchange(pending_, nullptr)) {
            // Goes straight to the completion and not through answer, so no further CONSENT line
            // follows the "cancelled" one. Queued so that it does not run inside the caller's
            // cancel call.
            queue_->async([pending] { pending(PairingConsentCollectionOutcome::rejected{posixError(ECANCELED)}); });
        }
    }

    bool shouldUseOSProvidedPinUI() const override { return false; }

    // Drops an unanswered prompt, which holds the connection.
    void release() {
        if (timer_) timer_->cancel();
        // Clearing the stored completion breaks the cycle from connection to user to completion
        // and back. Nothing is answered, as the connection is already ending.
        pending_ = nullptr;
    }

private:
    void answer(std::function<void(PairingConsentCollectionOutcome)> completion, PairingConsentCollectionOutcome outcome,
                const char* word) {
        // Queued so that the completion does not run inside the connection's own request for
        // consent. The block copies what it needs and does not refer to the user, so the answer
        // still arrives if the user goes away first. The report comes last, to show the state the
        // answer led to.
        queue_->async([completion = std::move(completion), outcome = std::move(outcome), word, tag = tag_,
                       channel = channel_] {
            say("CONSENT " + tag + " " + word);
            completion(outcome);
            if (auto c = channel.lock()) c->report();
        });
    }

    const std::weak_ptr<Channel> channel_;
    const std::string tag_;
    const QueuePtr queue_;
    const ConsentMode mode_;
    const std::chrono::milliseconds promptDuration_;
    const int pinFifo_;
    // Empty unless a prompt is open. Whoever answers, cancels or releases the prompt empties it
    // first.
    std::function<void(PairingConsentCollectionOutcome)> pending_;
    TimerPtr timer_;
};

namespace {

// The FIFO the PIN goes to, made when missing. Opened for reading and writing so that a write
// never blocks and never fails for want of a reader.
Result<UniqueFd> openPinFifo(const std::string& path) {
    // An existing path is accepted here, whatever it is; the file type check below then turns away
    // anything but a FIFO. A new one is readable and writable by its owner alone.
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return posixError(errno);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return posixError(errno);
    struct stat st {};
    // Checks the opened descriptor and not the path, so the answer is about the very file that
    // will be written to.
    if (::fstat(fd.get(), &st) != 0) return posixError(errno);
    if (!S_ISFIFO(st.st_mode)) return TandrelError::invalidInput();
    return fd;
}

}  // namespace

// Opens all that can fail before the object exists, so a caller gets either a complete device or
// an error. A FIFO already opened is closed again by its owner when the listener cannot be made.
// No connection is accepted until start is called.
Result<std::shared_ptr<SimulatedDevice>> SimulatedDevice::create(DeviceSettings settings, const NetHostPort& listenOn) {
    if (!settings.store || !settings.properties) return TandrelError::invalidInput();
    UniqueFd fifo;
    if (!settings.pinFifo.empty()) {
        auto opened = openPinFifo(settings.pinFifo);
        if (!opened) return opened.error();
        fifo = std::move(opened).value();
    }
    auto listener = NetListener::create(listenOn, {});
    if (!listener) return listener.error();
    return std::make_shared<SimulatedDevice>(std::move(settings), std::move(listener).value(), std::move(fifo), listenOn.host);
}

SimulatedDevice::SimulatedDevice(DeviceSettings settings, std::shared_ptr<NetListener> listener, UniqueFd pinFifo, NetHost host)
    : settings_(std::move(settings)), listener_(std::move(listener)), pinFifo_(std::move(pinFifo)), host_(std::move(host)) {}

void SimulatedDevice::start() {
    // The device owns the listener, so the listener's callback must not own the device in return.
    std::weak_ptr<SimulatedDevice> weak = weak_from_this();
    listener_->start(queue_, [weak](std::shared_ptr<NetConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
    });
}

void SimulatedDevice::setAsleep(bool asleep) {
    // Done with sync, so the new value is in force when this returns. It is looked at when a
    // network connection arrives; channels that are already open carry on, and acceptPortcull does
    // not consult it.
    queue_->sync([&] { asleep_ = asleep; });
}

void SimulatedDevice::accept(std::shared_ptr<NetConnection> netConnection) {
    if (asleep_) {
        say("REFUSED asleep");
        netConnection->cancel();
        return;
    }
    acceptTransport(NetworkConnectionControlChannelTransport::create(std::move(netConnection), nullptr, nullptr));
}

Result<void> SimulatedDevice::servePortcull(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must be less than the array, not equal to it, so that a terminating zero from the
    // cleared structure remains. With the 108 bytes Linux provides, the longest path is 107.
    if (path.size() >= sizeof address.sun_path) return posixError(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return posixError(errno);
    ::unlink(path.c_str());
    // A socket file left from an earlier run would make bind fail with EADDRINUSE, which is why
    // the path is unlinked just before.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0)
        return posixError(errno);
    std::weak_ptr<SimulatedDevice> weak = weak_from_this();
    auto source = ReadinessSource::create(
        fd.get(), ReadinessSource::Direction::read, queue_,
        [weak](std::uint64_t) {
            if (auto self = weak.lock()) self->acceptPortcull();
        },
        [] {});
    if (!source) return source.error();
    portcullListener_ = std::move(fd);
    portcullPath_ = path;
    portcullSource_ = source.value();
    // Armed last, once the listener descriptor is stored, because acceptPortcull reads that member
    // as soon as the socket is ready.
    queue_->async([source = portcullSource_] { source->arm(); });
    return {};
}

void SimulatedDevice::acceptPortcull() {
    // One readiness event can stand for several waiting clients, so this accepts until accept4
    // fails. The listener is non-blocking, so an empty backlog ends the loop with EAGAIN and does
    // not hang the queue.
    for (;;) {
        int accepted = ::accept4(portcullListener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) return;
        // Shared by the three callbacks below, so the descriptor stays open as long as the
        // transport holds any of them and is closed with the last.
        auto fd = std::make_shared<UniqueFd>(accepted);
        acceptTransport(SecureSocketDataTransport::create(
            true, accepted, [] { return std::int64_t{0}; },
            [fd](std::uint8_t* buffer, std::size_t length) { return std::int64_t{::recv(fd->get(), buffer, length, MSG_DONTWAIT)}; },
            [fd](const std::uint8_t* buffer, std::size_t length) {
                // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it
                // SIGPIPE would by default kill the whole process.
                return std::int64_t{::send(fd->get(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL)};
            },
            [fd] { ::shutdown(fd->get(), SHUT_RDWR); }));
    }
}

void SimulatedDevice::acceptTransport(std::shared_ptr<ControlChannelTransport> inner) {
    // Counts up and is not handed out again, so a delayed forget cannot remove a newer channel.
    const int number = nextNumber_++;
    auto channel = std::make_shared<Channel>(number, queue_);
    std::weak_ptr<Channel> weakChannel = channel;
    // The channel owns the connection, which works over this transport, so the transport refers
    // back to the channel weakly.
    auto transport = std::make_shared<ObservedTransport>(std::move(inner), weakChannel, queue_, settings_.onCancel);
    auto connection = ControlChannelConnection::create(transport, queue_, ControlChannelConnection::Options(settings_.options),
                                                       ControlChannelConnection::defaultMaxReconnectionAttempts(),
                                                       settings_.store);
    channel->connection = connection;
    channel->user = std::make_shared<SimulatedUser>(weakChannel, channel->tag, queue_, settings_.consent,
                                                    settings_.promptDuration, pinFifo_.get());

    connection->setDeviceProperties(settings_.properties);
    if (settings_.testSealing) connection->setCustomSealbinProvider(std::make_shared<TestSealbinProvider>());
    // With mode none the connection is told not to ask for consent; each other mode makes it ask,
    // and the simulated user answers.
    connection->setRequireUserConsentForPairing(settings_.consent != ConsentMode::none);
    connection->setUserInteractionProvider(channel->user);
    connection->setTunnelListenerCreator(std::make_shared<SimulatedTunnelListenerCreator>(
        channel->tag, host_, settings_.tunnelListenerPort, tunnels_, queue_));
    connection->setServerPairSetupOutcomeHandler([weakChannel](const PairingOutcome& outcome) {
        auto c = weakChannel.lock();
        if (!c) return;
        say("OUTCOME " + c->tag + " " + outcomeText(outcome));
        c->report();
    });
    connection->setConnectionSetupCompleteHandler([weakChannel] {
        auto c = weakChannel.lock();
        if (!c) return;
        // Reports first, so that lastState, printed on the next line, is the state after setup and
        // not an older one.
        c->report();
        say("SETUP-COMPLETE " + c->tag + " " + c->lastState);
    });
    std::weak_ptr<SimulatedDevice> weakSelf = weak_from_this();
    connection->setInvalidationHandler([weakChannel, weakSelf, number] {
        auto c = weakChannel.lock();
        if (!c) return;
        c->report();
        auto reason = c->connection->invalidationReason();
        const auto* internal = reason ? reason->as<ControlChannelConnectionInvalidationReason::internalError>() : nullptr;
        // The host ends a channel it no longer needs by closing it: no error of the channel's.
        if (internal && netStreamEndOf(internal->_0) == NetStreamEnd::closedByPeer) say("INVALIDATED " + c->tag + " closed by the host");
        else say("INVALIDATED " + c->tag + " " + (reason ? reason->description() : "-"));
        // Has to happen before the channel is forgotten: an open prompt's completion holds the
        // connection and would keep it alive.
        c->user->release();
        // Not from inside the connection's own call.
        c->queue->async([weakSelf, number] {
            if (auto self = weakSelf.lock()) self->forget(number);
        });
    });
    // The map entry is the lasting owner of the channel. It is made before start, because the
    // handlers above find the channel through weak references and would do nothing without it.
    channels_[number] = channel;
    say("CONNECTION " + channel->tag);
    connection->start();
    // Prints the state that start itself led to, unless an earlier report has already shown it.
    channel->report();
}

void SimulatedDevice::forget(int number) { channels_.erase(number); }

// Invalidates each channel as a service shutdown and returns how many it asked to end. The
// channels leave the map later, through the invalidation handler's queued forget.
std::size_t SimulatedDevice::dropChannels() {
    std::size_t dropped = 0;
    queue_->sync([&] {
        // Works on a copy, so the loop and the channels in it stay valid whatever the invalidation
        // handlers do to the map.
        auto channels = channels_;
        for (auto& entry : channels) {
            if (!entry.second->connection) continue;
            entry.second->connection->invalidate(ControlChannelConnection::InvalidationReason::serviceShutdown{});
            ++dropped;
        }
    });
    return dropped;
}

}  // namespace tandrel::sim
