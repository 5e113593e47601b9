#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"
#include "platform/Data.hpp"

namespace tandrel {

// What a transport reports to the handler given at start.
struct ControlChannelTransportEvent {
    struct message {
        ControlChannelMessageEnvelope _0;
    };
    struct error {
        Error _0;
    };
    struct transportStarted {};
    // Only the network transport reports it, and from the link manager's own context.
    struct peerAppearsUnreachable {};

    using Value = std::variant<message, error, transportStarted, peerAppearsUnreachable>;

    ControlChannelTransportEvent(Value v) : value(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ControlChannelTransportEvent(Case c) : value(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    Value value;
};

using ControlChannelTransportEventHandler = std::function<void(ControlChannelTransportEvent)>;
using ControlChannelSendCompletion = std::function<void(std::optional<Error>)>;

// The peer's network host as a link sees it.
using NetworkHost = std::variant<std::string, IPv4Address, IPv6Address>;

class ControlChannelTransport;

// Something a fresh transport to the same peer can be made from (for reconnecting).
class ControlChannelEndpoint {
public:
    virtual ~ControlChannelEndpoint() = default;
    // A new transport, not started.
    virtual Result<std::shared_ptr<ControlChannelTransport>> createTransport(QueuePtr targetQueue) = 0;
    virtual bool isValid() const = 0;
};

// The carrier of one control channel. Events and send completions arrive on the queues the
// caller names (the one exception is peerAppearsUnreachable); transportStarted never arrives
// from inside start(); message events arrive in the peer's order; every send completion is
// called exactly once.
class ControlChannelTransport {
public:
    virtual ~ControlChannelTransport() = default;

    virtual std::string id() const = 0;
    virtual bool physicallyConnected() const = 0;
    virtual std::optional<bool> networkAdvertActive() const = 0;
    virtual void start(QueuePtr targetQueue, ControlChannelTransportEventHandler eventHandler) = 0;
    virtual void send(ControlChannelMessageEnvelope message, QueuePtr invokingCompletionHandlerOn,
                      ControlChannelSendCompletion completion) = 0;
    virtual void invalidate() = 0;
    virtual Result<NetworkHost> getHost() = 0;
    virtual std::shared_ptr<ControlChannelEndpoint> endpoint() const = 0;
    virtual bool endpointHasBeenUpdatedSinceInitialization() const = 0;
    virtual bool isPeerToPeer() const = 0;
};

}  // namespace tandrel
