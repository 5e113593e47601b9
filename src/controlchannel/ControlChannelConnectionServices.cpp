#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/ControlChannelConnection.hpp"

// Device-side services. No program of this system supplies a tunnel-listener creator or a
// working key store, so each request gets a plain error answer.

namespace tandrel {

namespace {
Error serviceUnavailable(const char* what) {
    return channelerrors::withContext(channelerrors::Code::unsupportedOperation, what);
}
}  // namespace

void ControlChannelConnection::handleCreateListenerRequest(const ControlChannelMessage::Request::createListener&,
                                                           std::uint64_t identifier) {
    sendErrorResponse(identifier, serviceUnavailable("Tunnel listeners are not available on this device"));
}

void ControlChannelConnection::handleRemoteUnlockRequest(const Bytes&, std::uint64_t identifier) {
    sendErrorResponse(identifier, serviceUnavailable("Remote unlock is not available on this device"));
}

void ControlChannelConnection::handleCreateRemoteUnlockKeyRequest(std::uint64_t identifier) {
    sendErrorResponse(identifier, serviceUnavailable("Remote unlock keys are not available on this device"));
}

}  // namespace tandrel
