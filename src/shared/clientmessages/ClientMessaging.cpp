/*
 * Sends one-way events and routes received requests to their handlers by record type. dispatch()
 * finds the handler, which decodes the request and answers on the same peer; an unknown type, or
 * an Error thrown on the way, goes back as an error reply coded by codedErrorReply().
 */
#include "shared/clientmessages/ClientMessaging.hpp"

#include "platform/ipc/IpcError.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/errors/TandrelErrorCodingWrapper.hpp"

namespace tandrel {

namespace clientmessaging {

const Logger& log() {
    static const Logger l(kLogSubsystem, "clientmessages");
    return l;
}

Error invalidInputError() { return TandrelError::invalidInput(); }

IpcValue codedErrorReply(const Error& error) {
    // Replies carry errors in the wrapper, normalised as an assignment to it normalises.
    TandrelErrorCodingWrapper wrapper(error);
    wrapper.setWrappedValue(error);
    return toValue(wrapper.wrappedValue());
}

}  // namespace clientmessaging

void send(WispConnection& connection, const ServiceEvent& event) {
    IpcOutgoing out;
    try {
        out = encodeForIpc(event, ServiceEvent::recordType);
    } catch (const Error&) {
        clientmessaging::log().error("Error encountered encoding message for peer %{public}s %{public}s",
                                     connection.description(), std::string(event.caseName()));
        return;
    }
    (void)connection.send(std::move(out));
}

void WispMessageDispatcher::dispatch(IpcMessage message, std::shared_ptr<WispConnection> peer) const {
    // Only requests expect an answer, so other kinds are dropped silently, as is a request with no
    // peer to reply to.
    if (message.kind != IpcMessageKind::request || !peer) return;
    // Both arguments are moved from here on, so later code must read them through the context.
    Context context{std::move(peer), std::move(message)};
    auto it = handlers_.find(context.message.type);
    if (it == handlers_.end()) {
        context.peer->replyError(context.message,
                                 clientmessaging::codedErrorReply(ipcError(
                                     IpcErrorCode::invalidInput, "No handler for request type " + context.message.type)));
        return;
    }
    // Covers only what is thrown before the handler returns; a later failure has to arrive through
    // the handler's completion.
    try {
        it->second(context);
    } catch (const Error& e) {
        // The request did not decode, or a synchronous handler threw.
        context.peer->replyError(context.message, clientmessaging::codedErrorReply(e));
    }
}

}  // namespace tandrel
