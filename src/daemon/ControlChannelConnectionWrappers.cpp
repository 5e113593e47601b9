/*
 * Adapts one shared ControlChannelConnection to the daemon's two views of a channel, unpaired and
 * paired. A successful manual pairing turns the first view into the second, and unpair() can turn
 * it back, in both cases on the same connection, so nothing is dialled again. Results from the
 * connection are mapped to the daemon's own outcome and response types on the way up. The paired
 * view also follows the peer's device information through a handler it installs on the connection.
 */
#include "daemon/ControlChannelConnectionWrappers.hpp"

#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

std::string UnauthenticatedControlChannelConnection::description() const {
    return "<UnauthenticatedControlChannelConnection> { connection = " + connection_->debugDescription() + " }";
}

void UnauthenticatedControlChannelConnection::initiatePairing(
    std::optional<PlistValue::Dictionary> withOptions,
    std::function<void(const UnauthenticatedControlChannelPairingOutcome&)> outcomeHandler) {
    // The callback holds the wrapper strongly, because the success branch still needs its
    // connection and peer information after the caller may have let go of it.
    auto self = shared_from_this();
    connection_->initiatePairing(std::move(withOptions), [self, outcomeHandler](const controlchannel::PairingOutcome& outcome) {
        if (auto f = outcome.as<controlchannel::PairingOutcome::failure>()) {
            outcomeHandler(UnauthenticatedControlChannelPairingOutcome::failure{f->_0});
        } else if (auto c = outcome.as<controlchannel::PairingOutcome::challenge>()) {
            // An absent throttle stays absent instead of turning into 0 seconds.
            std::optional<std::int64_t> throttle;
            if (c->throttleSeconds) throttle = *c->throttleSeconds;
            outcomeHandler(UnauthenticatedControlChannelPairingOutcome::challenge{c->lastAttemptIncorrect, throttle});
        } else if (outcome.as<controlchannel::PairingOutcome::awaitingUserConsent>()) {
            outcomeHandler(UnauthenticatedControlChannelPairingOutcome::awaitingUserConsent{});
        } else {
            // What is left after the three cases above is success. The paired identity is taken
            // from the connection, not from the outcome.
            const auto& pairing = self->connection_->resolvedIdentity();
            if (!pairing) TANDREL_BUG(daemonLog(), "Pairing succeeded without a resolved identity");
            outcomeHandler(UnauthenticatedControlChannelPairingOutcome::success{
                AuthenticatedControlChannelConnection::create(self->connection_, self->peerInfo_, pairing)});
        }
    });
}

// The returned function shares ownership of the library, so it can outlive the caller's pointer.
// The library writes its error straight into the result, next to the status.
AutomationRecordValidator velkorAutomationRecordValidator(std::shared_ptr<Velkor> library) {
    return [library = std::move(library)](const std::optional<std::string>& udid) {
        AutomationRecordValidation validation;
        validation.status = library->validateHostAutomationRecord(udid, Value::object(), &validation.error);
        return validation;
    };
}

void UnauthenticatedControlChannelConnection::attemptAutomationPairingUpgrade(
    const AutomationRecordValidator& validator, std::function<void(bool, std::optional<Error>)> completion) {
    std::optional<std::string> udid;
    if (connection_->peerDeviceInfo()) udid = connection_->peerDeviceInfo()->udid;
    // Without a validator the status is -1 and the upgrade fails as unimplemented; a missing check
    // never counts as a valid record. The udid stays empty when the peer has not described itself
    // yet.
    auto validation = validator ? validator(udid) : AutomationRecordValidation{-1, TandrelError::unimplemented()};
    if (validation.status != 0) {
        // On this path the completion runs before the method returns, and the connection is not
        // touched.
        completion(false, validation.error);
        return;
    }
    // The connection may report more than once; the completion hears only the first outcome.
    auto done = std::make_shared<bool>(false);
    connection_->initiatePromptlessPairing([completion, done](const controlchannel::PairingOutcome& outcome) {
        // The flag lives on the heap because copies of the callback must share it; a plain
        // captured bool would be separate in each copy.
        if (*done) return;
        *done = true;
        if (auto f = outcome.as<controlchannel::PairingOutcome::failure>()) {
            completion(false, f->_0);
        } else if (outcome.as<controlchannel::PairingOutcome::success>()) {
            completion(true, std::nullopt);
        } else {
            // A challenge or a wait for consent needs a person, which promptless pairing has no
            // way to ask, so either one ends the attempt as a failure.
            completion(false, TandrelError::invalidOperation());
        }
    });
}

std::shared_ptr<AuthenticatedControlChannelConnection> AuthenticatedControlChannelConnection::create(
    std::shared_ptr<ControlChannelConnection> connection, PeerDeviceInfo peerInfo, std::shared_ptr<FXPairedPeer> pairing) {
    auto wrapper = std::make_shared<AuthenticatedControlChannelConnection>(Private(), connection, std::move(peerInfo),
                                                                           std::move(pairing));
    // The wrapper owns the connection and the connection stores this handler, so a strong capture
    // would keep both alive for good. Once the wrapper is gone, updates are dropped.
    std::weak_ptr<AuthenticatedControlChannelConnection> weak = wrapper;
    connection->setPeerDeviceInfoUpdateHandler([weak](const PeerDeviceInfo& info) {
        auto self = weak.lock();
        if (!self) return;
        self->peerInfo_ = info;
        if (self->metadataUpdatedHandler_) {
            // Called through a copy, so a handler that installs another one while it runs does not
            // destroy itself. The new information is stored first, so the handler reads it from
            // peerInfo().
            auto handler = self->metadataUpdatedHandler_;
            handler();
        }
    });
    return wrapper;
}

std::string AuthenticatedControlChannelConnection::description() const {
    return "<AuthenticatedControlChannelConnection> { connection = " + connection_->debugDescription() + " }";
}

void AuthenticatedControlChannelConnection::startTunnel(StartTunnelOptions options,
                                                        std::function<void(Result<StartTunnelResponse>)> completion) {
    // TCP is the fallback: the preferred transport is used only when the peer's version is known
    // and supports it. With QUIC preferred and no version known, the request goes out as TCP with
    // the preshared key.
    auto transport = TransportProtocolType::tcp;
    const auto& peerVersion = connection_->peerWireProtocolVersion();
    if (peerVersion && peerVersion->supportsQUICUDPProtocol()) transport = options.preferredTransportProtocol;
    Bytes key = transport == TransportProtocolType::tcp ? options.tcpOptions.presharedKey : options.quicOptions.quicRawPublicKey;
    connection_->requestTunnelBringup(
        std::move(key), transport, options.peerConnectionsInfo,
        [transport, completion](Result<ControlChannelConnection::TunnelBringupResult> reply) {
            if (!reply) {
                completion(reply.error());
                return;
            }
            const auto& r = reply.value();
            StartTunnelResponse response{r.port, r.host, StartTunnelResponse::tcp{}};
            if (transport != TransportProtocolType::tcp) {
                // The caller needs the device's key for a transport other than TCP, so a reply
                // without one fails instead of being passed on incomplete.
                if (r.devicePublicKey.empty()) {
                    completion(Error(TandrelError::dataCorrupted("Device did not reply with expected raw public key")));
                    return;
                }
                // Port and key are needed together; a reply with just one of them is treated as
                // plain QUIC.
                if (r.udpPort && r.udpPSK) {
                    response.protocolOptions = StartTunnelResponse::quicPlusUDP{r.devicePublicKey, *r.udpPort, *r.udpPSK};
                } else {
                    response.protocolOptions = StartTunnelResponse::quic{r.devicePublicKey};
                }
            }
            completion(std::move(response));
        });
}

void AuthenticatedControlChannelConnection::requestRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) {
    connection_->requestCreateRemoteUnlockKey(std::move(onComplete));
}

std::shared_ptr<UnauthenticatedControlChannel> AuthenticatedControlChannelConnection::unpair() {
    // Unknown pair-setup support counts as none. Both abilities are needed to keep the connection
    // in use after the pairing is gone.
    if (connection_->peerDeviceSupportsPairSetup().value_or(false) &&
        connection_->peerDeviceSupportsDowngradingAuthenticatedChannels()) {
        connection_->notifyPeerOfUnpairing();
        return std::make_shared<UnauthenticatedControlChannelConnection>(connection_, peerInfo_);
    }
    // A peer that cannot step down loses the connection, and the null result tells the caller
    // there is no channel to go on with.
    connection_->invalidate(ControlChannelConnection::InvalidationReason::peerUnpaired{});
    return nullptr;
}

}  // namespace tandrel
