#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/ControlChannelConnection.hpp"

// Pairing over the channel: until the pairing engine is wired in, a connection refuses pairing
// plainly (it ends the connection with unsupportedOperation) rather than hanging.

namespace tandrel {

namespace {
Error pairingUnavailable() {
    return channelerrors::withContext(channelerrors::Code::unsupportedOperation, "Pairing is not available");
}
}  // namespace

void ControlChannelConnection::configureNewPairingSession(PairingData::Kind, PairingOutcomeHandler,
                                                          std::optional<PlistValue::Dictionary>, std::optional<Bytes>,
                                                          std::optional<std::string>) {
    invalidateWithInternalError(pairingUnavailable());
}

void ControlChannelConnection::handlePairingData(const PairingData&) { invalidateWithInternalError(pairingUnavailable()); }

void ControlChannelConnection::handlePairingRejected(const Error& error) {
    log().error("%{public}s: Peer rejected pairing: %{public}s", id(), error.description());
}

void ControlChannelConnection::handlePairVerifyFailed() {
    log().error("%{public}s: Peer reported that pair-verify failed", id());
}

void ControlChannelConnection::handleAwaitingUserConsent() {
    log().info("%{public}s: Peer is waiting for its user's consent", id());
}

void ControlChannelConnection::handleCancelPairSetupRequest(std::uint64_t identifier) {
    sendErrorResponse(identifier, pairingUnavailable());
}

}  // namespace tandrel
