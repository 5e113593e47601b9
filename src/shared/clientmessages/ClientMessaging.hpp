#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Result.hpp"
#include "platform/coding/ErrorCoding.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/ClientMessage.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"

namespace tandrel {

namespace clientmessaging {

const Logger& log();
// What a request's handler receives when the request cannot be coded.
Error invalidInputError();
// An error reply: the platform error object's coded form, the same for every request.
IpcValue codedErrorReply(const Error& error);
// The handler's view of an answer: the reply decoded as Reply, or the error it carries.
template <ResponseRecord Reply>
Result<Reply> decodeAnswer(const Result<IpcMessage>& answer) {
    if (!answer.ok()) return answer.error();
    try {
        if (answer.value().kind == IpcMessageKind::error) return decodeFromIpc<Error>(answer.value());
        return decodeFromIpc<Reply>(answer.value());
    } catch (const Error& e) {
        return e;
    }
}

}  // namespace clientmessaging

// Sends a request and calls `handler` exactly once on `queue` (the connection's target queue
// when null): with the reply decoded as Reply, with the error of an error reply, with the
// coder's error when the reply is no Reply, or with the connection's error. A request that
// cannot be coded is not sent: the handler gets invalidInput, never inside this call.
template <ResponseRecord Reply, RequestRecord Req>
void send(WispConnection& connection, const Req& request, QueuePtr queue, std::function<void(Result<Reply>)> handler) {
    IpcOutgoing out;
    try {
        out = encodeForIpc(request, Req::recordType);
    } catch (const Error&) {
        clientmessaging::log().error("Error encountered encoding message for peer %{public}s %{public}s",
                                     connection.description(), std::string(Req::recordType));
        QueuePtr q = queue ? queue : connection.targetQueue();
        q->async([handler = std::move(handler)] { handler(clientmessaging::invalidInputError()); });
        return;
    }
    connection.sendRequest(std::move(out), std::move(queue), [handler = std::move(handler)](Result<IpcMessage> answer) {
        handler(clientmessaging::decodeAnswer<Reply>(answer));
    });
}

// Sends a one-way event. One that cannot be coded is dropped with one error line; the
// caller goes on as if it had been sent.
void send(WispConnection& connection, const ServiceEvent& event);

// Sends any one-way record; fails when it cannot be coded or the connection has ended.
template <EventRecord Event>
Result<void> sendEvent(WispConnection& connection, const Event& event) {
    try {
        return connection.send(encodeForIpc(event, Event::recordType));
    } catch (const Error& e) {
        return e;
    }
}

// Typed request dispatch on the receiving side. Each request type has one handler; its reply,
// or its error as an error reply, goes back on the peer connection that sent the request.
class WispMessageDispatcher {
public:
    struct Context {
        std::shared_ptr<WispConnection> peer;
        IpcMessage message;
    };
    template <class Reply>
    using Completion = std::function<void(Result<Reply>)>;

    template <RequestRecord Req, ResponseRecord Reply>
    void registerHandler(std::function<void(Req, const Context&, Completion<Reply>)> handler) {
        handlers_[std::string(Req::recordType)] = [handler](const Context& context) {
            Req request = decodeFromIpc<Req>(context.message);
            auto answered = std::make_shared<std::atomic<bool>>(false);
            handler(std::move(request), context, [context, answered](Result<Reply> reply) {
                if (answered->exchange(true)) return;  // a request has one answer
                answer(context, std::move(reply));
            });
        };
    }
    // The handler returns the reply or throws an Error.
    template <RequestRecord Req, ResponseRecord Reply>
    void registerSyncHandler(std::function<Reply(Req, const Context&)> handler) {
        handlers_[std::string(Req::recordType)] = [handler](const Context& context) {
            Req request = decodeFromIpc<Req>(context.message);
            answer<Reply>(context, handler(std::move(request), context));
        };
    }

    // Decodes a request by its record type and runs its handler. A request that names no
    // registered type or does not decode is answered with an error; other messages are ignored.
    void dispatch(IpcMessage message, std::shared_ptr<WispConnection> peer) const;

private:
    template <class Reply>
    static void answer(const Context& context, Result<Reply> reply) {
        if (!reply.ok()) {
            context.peer->replyError(context.message, clientmessaging::codedErrorReply(reply.error()));
            return;
        }
        try {
            context.peer->reply(context.message, encodeForIpc(reply.value(), Reply::recordType));
        } catch (const Error& e) {
            clientmessaging::log().error("Error encountered encoding reply for peer %{public}s %{public}s",
                                         context.peer->description(), std::string(Reply::recordType));
            context.peer->replyError(context.message, clientmessaging::codedErrorReply(clientmessaging::invalidInputError()));
        }
    }

    std::map<std::string, std::function<void(const Context&)>, std::less<>> handlers_;
};

}  // namespace tandrel
