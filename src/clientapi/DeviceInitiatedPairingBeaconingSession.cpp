/*
 * Sets up a pairing session by letting the daemon connect back to the client. initiateSession
 * creates an anonymous listener, sends its endpoint in a request and leaves an in-progress record
 * waiting. When a peer connects, the record wraps that connection in a session, hands it to the
 * completion handler and from then on decodes side channel messages for the event handler. Errors
 * in the request's reply or on the side channel meet in the record's fail(), which ends either the
 * pending attempt or the live session.
 */
#include "clientapi/DeviceInitiatedPairingBeaconingSession.hpp"

#include "clientapi/ConnectableDevice.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

namespace tandrel {

namespace {

const Logger& beaconingLog() {
    static const Logger l(kLogSubsystem, "beaconingpairing");
    return l;
}

std::string describe(const CodableDeviceInitiatedPairingBeaconingSessionEvent& event) {
    using Event = CodableDeviceInitiatedPairingBeaconingSessionEvent;
    // This text contains the PIN in the clear, so a log line that prints it must not mark the
    // argument public.
    if (const auto* show = event.as<Event::show>())
        return "show(pin: " + show->pin + ", sendingDevice: " + show->sendingDevice.value_or("nil") + ")";
    if (const auto* failure = event.as<Event::failure>()) return "failure(" + failure->error.description() + ")";
    // Cases without a branch above print only their name, so every case type in the variant must
    // provide caseName.
    return std::string(std::visit([](const auto& c) { return c.caseName; }, event.value));
}

}  // namespace

using Session = DeviceInitiatedPairingBeaconingSession;

// The attempt until the daemon connects back, and afterwards the side channel's listener and
// event handler. Its lock may be held while the session's is taken, never the reverse.
class InProgressDeviceInitiatedPairingBeaconingSession
    : public std::enable_shared_from_this<InProgressDeviceInitiatedPairingBeaconingSession> {
public:
    // initiateSession fills this aggregate by position, so reordering or inserting members means
    // changing that initializer as well.
    struct State {
        std::shared_ptr<WispListener> listener;
        std::function<void(Result<std::shared_ptr<Session>>)> onFulfilledHandler;
        // Weak so that the record never keeps a session alive; dropping the client's last
        // reference must still end it.
        std::weak_ptr<Session> fulfilledSessionObject;
        // Stays true after the session is gone. It lets fail() tell an attempt that has no session
        // yet from one whose session has already been released.
        bool fulfilled = false;
        Session::EventHandler eventHandler;
    };

    explicit InProgressDeviceInitiatedPairingBeaconingSession(State state) : _state(std::move(state)) {}

    void listenerEvent(Result<std::shared_ptr<WispConnection>> peer) {
        if (!peer) {
            beaconingLog().error("Recieved error from side channel listener: %s", peer.error().description());
            return;
        }
        beaconingLog().debug("Received peer connection from service for beaconing pairing session");
        auto connection = peer.value();
        // One queue per session keeps its events in order and off the caller's queue.
        connection->setTargetQueue(SerialQueue::create("com.quorvel.dt.Tandrel.beaconingpairing"));
        // The channel does not extend the record's life; messages that arrive once the record is
        // gone are ignored.
        std::weak_ptr<InProgressDeviceInitiatedPairingBeaconingSession> weak = weak_from_this();
        connection->setEventHandler([weak](Result<IpcMessage> message) {
            if (auto record = weak.lock()) record->sideChannelEvent(message);
        });
        connection->activate();
        // The constructor is private and open to this class through friendship, which
        // std::make_shared would not share.
        std::shared_ptr<Session> session(new Session(connection));
        std::function<void(Result<std::shared_ptr<Session>>)> deliver;
        {
            // The channel is already active, so an error may reach fail() before this block. In
            // that case fail() finds no session, passes the error to the completion handler and
            // clears it, and deliver is then empty here. Whichever side takes the lock first uses
            // the handler, so the attempt completes once.
            std::lock_guard g(_lock);
            _state.fulfilledSessionObject = session;
            _state.fulfilled = true;
            deliver = std::exchange(_state.onFulfilledHandler, nullptr);
        }
        // Without a taker (the attempt failed first) the session ends here, closing the channel.
        if (deliver) deliver(std::move(session));
    }

    void sideChannelEvent(const Result<IpcMessage>& message) {
        if (!message) {
            beaconingLog().error("Recieved error from side channel peer: %s", message.error().description());
            return fail(message.error());
        }
        std::optional<CodableDeviceInitiatedPairingBeaconingSessionEvent> codable;
        try {
            codable = decodeFromIpc<CodableDeviceInitiatedPairingBeaconingSessionEvent>(message.value());
        } catch (const Error& e) {
            // A channel that carries what cannot be read is broken: the session ends with it.
            beaconingLog().error("Recieved error from side channel peer: %s", e.description());
            return fail(e);
        }
        // Private by default: the event may carry the PIN.
        beaconingLog().debug("Recieved message from side channel peer: %s", describe(*codable));
        auto event = DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(*codable);
        // Some daemon events may have no client-side counterpart; those end here without reaching
        // the handler.
        if (!event) return;
        Session::EventHandler handler;
        {
            // The handler is copied under the lock and called outside it, so client code can end
            // the session without holding up the record.
            std::lock_guard g(_lock);
            handler = _state.eventHandler;
        }
        if (!handler) {
            beaconingLog().error("Received pin notification event without registering for a pin handler");
            return;
        }
        handler(*event);
    }

    // Ends whatever stage has been reached: the listener is stopped, then a live session is
    // invalidated, or an attempt without a session reports the error. Both handlers are dropped
    // afterwards, so a repeated call finds nothing left to do.
    void fail(const Error& error) {
        std::lock_guard g(_lock);
        if (auto listener = std::exchange(_state.listener, nullptr)) listener->cancel();
        if (auto session = _state.fulfilledSessionObject.lock()) {
            session->invalidate(error);
        } else if (!_state.fulfilled && _state.onFulfilledHandler) {
            _state.onFulfilledHandler(error);
        }
        _state.onFulfilledHandler = nullptr;
        _state.eventHandler = nullptr;
    }

private:
    std::mutex _lock;
    State _state;  // under _lock
};

void Session::initiateSession(QueuePtr queue, CompletionHandler completionHandler, EventHandler eventHandler) {
    if (!queue) queue = ConnectableDevice::clientCallbackQueue();
    TandrelError::setTandrelNormalizationProviders();
    // Wrapping the client's handler in an async call lets fail() invoke it while holding the
    // record's lock, since no client code runs at that point.
    auto onFulfilled = [queue, completionHandler = std::move(completionHandler)](Result<std::shared_ptr<Session>> result) {
        queue->async([completionHandler, result = std::move(result)] { completionHandler(result); });
    };
    auto connection = SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, queue);
    auto listener = WispListener::anonymous(nullptr);
    if (!listener) return onFulfilled(listener.error());
    auto record = std::make_shared<InProgressDeviceInitiatedPairingBeaconingSession>(
        InProgressDeviceInitiatedPairingBeaconingSession::State{listener.value(), onFulfilled, {}, false, std::move(eventHandler)});
    // Strong: the record lives while its listener does, until the attempt or the session ends.
    listener.value()->setPeerConnectionHandler(
        [record](Result<std::shared_ptr<WispConnection>> peer) { record->listenerEvent(std::move(peer)); });
    // The listener has its handler and is active before its endpoint is sent, so the daemon can
    // connect as soon as it reads the request.
    listener.value()->activate();
    CreateDeviceInitiatedPairingBeaconingSessionRequest request;
    request.endpoint = listener.value()->endpoint();
    connection->setEventHandler([](Result<IpcMessage>) {});
    connection->activate();
    // Capturing the connection keeps it alive until the reply, after which it is no longer needed;
    // the session uses the daemon's own connection instead.
    send<EmptyResponse>(*connection, request, queue, [record, connection](Result<EmptyResponse> reply) {
        // The session itself arrives over the side channel, before or after this reply.
        if (!reply) record->fail(reply.error());
        connection->cancel();
    });
}

Session::DeviceInitiatedPairingBeaconingSession(std::shared_ptr<WispConnection> connection)
    : _connection(std::move(connection)) {}

Session::~DeviceInitiatedPairingBeaconingSession() { invalidate(std::nullopt); }

// Returns a copy taken under the lock, so the session may already have ended by the time the
// caller looks at it.
Session::State Session::state() const {
    std::lock_guard g(_lock);
    return _state;
}

bool Session::invalidated() const { return !state().as<State::fulfilled>(); }

void Session::endSession() {
    beaconingLog().info("Beaconing pairing session explicitly ended by client");
    invalidate(std::nullopt);
}

// The first ending wins: later calls return at the state check, so the recorded error does not
// change and the handlers are not run again.
void Session::invalidate(std::optional<Error> error) {
    std::lock_guard g(_lock);
    if (!_state.as<State::fulfilled>()) return;
    if (error) beaconingLog().info("Beaconing pairing session invalidated with error: %s", error->description());
    else beaconingLog().info("Beaconing pairing session invalidated");
    _state.value = State::invalidated{error};
    _connection->cancel();
    // The stored handlers only enqueue the client's code on its queue, which is why they can run
    // under the lock. Exchanging the list with an empty one also releases what they captured.
    for (auto& handler : std::exchange(_invalidationHandlers, {})) handler(error);
}

void Session::registerInvalidationHandler(QueuePtr queue, InvalidationHandler handler) {
    if (!queue) queue = ConnectableDevice::clientCallbackQueue();
    auto bound = [queue, handler = std::move(handler)](std::optional<Error> error) {
        queue->async([handler, error] { handler(error); });
    };
    // Checking the state and adding the handler under one lock leaves no gap in which the session
    // could end unseen. A handler either joins the list before invalidate() empties it or is
    // enqueued here with the recorded error.
    std::lock_guard g(_lock);
    if (auto ended = _state.as<State::invalidated>()) return bound(ended->error);
    _invalidationHandlers.push_back(std::move(bound));
}

}  // namespace tandrel
