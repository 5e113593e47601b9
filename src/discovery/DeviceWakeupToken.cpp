/*
 * Turns a wake-up token into property-list bytes and back, and sends it with a timeout as one
 * request over a connection made for that call. An Error thrown while encoding stays inside:
 * data() turns it into an empty optional, wakeDevice() into a call of the completion.
 */
#include "platform/coding/PropertyListCoding.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

// The client's side of a wake-up token: keeping it and asking the daemon to use it.

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "devicewakeuptoken");
    return l;
}

}  // namespace

std::optional<Bytes> DeviceWakeupToken::data() const {
    try {
        return toPropertyList(*this);
    } catch (const Error& e) {
        log().error("Failed to encode device wakeup token: %s", e.description());
        return std::nullopt;
    }
}

// Catches nothing, unlike data(): whatever the decoding throws reaches the caller.
DeviceWakeupToken DeviceWakeupToken::create(ByteView fromData) { return fromPropertyList<DeviceWakeupToken>(fromData); }

void DeviceWakeupToken::wakeDevice(QueuePtr onQueue, std::uint64_t timeout,
                                   std::function<void(std::optional<Error>)> withCompletion) const {
    WispServiceVersionManagement::ensureCorrectServiceVersionLoaded();
    auto connection = SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, onQueue);
    connection->activate();
    IpcOutgoing request;
    try {
        request = encodeForIpc(WakeDeviceCommand{{}, *this, timeout}, WakeDeviceCommand::recordType);
    } catch (const Error& e) {
        log().error("Failed to send wakeup command: %s", e.description());
        // The completion runs right here, before wakeDevice() returns, so a caller must be ready
        // for it during the call itself.
        withCompletion(e);
        return;
    }
    // The reply holds the connection until it has run; nothing else keeps it.
    connection->sendRequest(std::move(request), nullptr,
                            [connection, withCompletion](Result<IpcMessage> answer) {
                                auto reply = clientmessaging::decodeAnswer<EmptyResponse>(answer);
                                // An empty optional means success; a failed request and an answer
                                // that does not decode both arrive as the error.
                                withCompletion(reply ? std::nullopt : std::optional<Error>(reply.error()));
                            });
}

}  // namespace tandrel
