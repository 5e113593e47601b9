#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "controlchannel/ControlChannelConnectionState.hpp"
#include "controlchannel/ControlChannelTransport.hpp"
#include "controlchannel/PairingDataStorageProvider.hpp"
#include "controlchannel/PairingOutcome.hpp"
#include "controlchannel/SealbinProvider.hpp"
#include "controlchannel/TunnelListenerCreator.hpp"
#include "controlchannel/UserInteractionProvider.hpp"
#include "platform/deviceprops/DeviceProperties.hpp"
#include "platform/log/Logger.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "platform/pairing/FXPairingSession.hpp"
#include "platform/pairing/FXPairingStream.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"
#include "shared/controlchannel/ControlChannelMessage.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/ControlChannelConnectionOptions.hpp"

namespace tandrel {

// Whether a message may cross a channel in plain, before a pairing stream seals everything.
// The same rule holds in both directions and looks at the case alone.
bool isAllowedBeforeAuthentication(const ControlChannelMessage& message);
// "event(ping)", "response(forRequestIdentifier: 3, success)": how log lines show a message.
std::string messageDescription(const ControlChannelMessage& message);

// The request/response channel between one host and one device, in either role.
//
// Everything runs on the queue given at creation: start(), the transport's events, the message
// path, the handshake, pairing and invalidation. Handlers it hands out hold it weakly; only a
// pending send keeps it alive until the transport reported on it. Dropping a connection calls
// nothing; an owner that wants waiting parties released invalidates it first.
class ControlChannelConnection : public std::enable_shared_from_this<ControlChannelConnection> {
public:
    using State = ControlChannelConnectionState;
    using Options = ControlChannelConnectionOptions;
    using PeerType = ControlChannelConnectionPeerType;
    using InvalidationReason = ControlChannelConnectionInvalidationReason;
    using Version = ControlChannelConnectionWireProtocolVersion;
    using ReplyHandler = std::function<void(const ControlChannelMessage::Response&)>;

    static std::shared_ptr<ControlChannelConnection> create(std::shared_ptr<ControlChannelTransport> transport,
                                                            QueuePtr queue, Options options,
                                                            std::int64_t maxReconnectionAttempts,
                                                            std::shared_ptr<PairingDataStorageProvider> pairingDataStorageProvider,
                                                            Version::Ptr peerWireProtocolVersion = nullptr);
    ~ControlChannelConnection();
    ControlChannelConnection(const ControlChannelConnection&) = delete;
    ControlChannelConnection& operator=(const ControlChannelConnection&) = delete;

    static std::int64_t defaultMaxReconnectionAttempts();
    static void setDefaultMaxReconnectionAttempts(std::int64_t value);

    // --- fields -----------------------------------------------------------------------------
    const std::optional<PeerDeviceInfo>& peerDeviceInfo() const { return peerDeviceInfo_; }
    // Calls the update handler with a present value.
    void setPeerDeviceInfo(std::optional<PeerDeviceInfo> info);
    const std::shared_ptr<FXPairedPeer>& resolvedIdentity() const { return resolvedIdentity_; }
    void setResolvedIdentity(std::shared_ptr<FXPairedPeer> peer) { resolvedIdentity_ = std::move(peer); }
    const State& state() const { return state_; }
    std::string id() const { return transport_->id(); }
    const std::shared_ptr<ControlChannelTransport>& transport() const { return transport_; }
    const QueuePtr& queue() const { return queue_; }
    const Options& options() const { return options_; }
    PeerType localPeerType() const { return options_.peerType(); }

    void setConnectionSetupCompleteHandler(std::function<void()> h) { connectionSetupCompleteHandler_ = std::move(h); }
    void setInvalidationHandler(std::function<void()> h) { invalidationHandler_ = std::move(h); }
    void setPeerDeviceInfoUpdateHandler(std::function<void(const PeerDeviceInfo&)> h) {
        peerDeviceInfoUpdateHandler_ = std::move(h);
    }
    void setServerPairSetupOutcomeHandler(PairingOutcomeHandler h) { serverPairSetupOutcomeHandler_ = std::move(h); }
    const PairingOutcomeHandler& serverPairSetupOutcomeHandler() const { return serverPairSetupOutcomeHandler_; }

    bool requireUserConsentForPairing() const { return requireUserConsentForPairing_; }
    void setRequireUserConsentForPairing(bool v) { requireUserConsentForPairing_ = v; }
    const std::shared_ptr<UserInteractionProvider>& userInteractionProvider() const { return userInteractionProvider_; }
    void setUserInteractionProvider(std::shared_ptr<UserInteractionProvider> p) { userInteractionProvider_ = std::move(p); }
    const std::shared_ptr<TunnelListenerCreator>& tunnelListenerCreator() const { return tunnelListenerCreator_; }
    void setTunnelListenerCreator(std::shared_ptr<TunnelListenerCreator> c) { tunnelListenerCreator_ = std::move(c); }
    const std::shared_ptr<PairingDataStorageProvider>& pairingDataStorageProvider() const {
        return pairingDataStorageProvider_;
    }
    const std::shared_ptr<SealbinProvider>& customSealbinProvider() const { return customSealbinProvider_; }
    void setCustomSealbinProvider(std::shared_ptr<SealbinProvider> p) { customSealbinProvider_ = std::move(p); }
    // Device role: where the device description comes from (this machine unless set).
    const std::shared_ptr<DeviceProperties>& deviceProperties() const { return deviceProperties_; }
    void setDeviceProperties(std::shared_ptr<DeviceProperties> p) { deviceProperties_ = std::move(p); }
    // A muted connection logs faults only: its peer's share of the log is spent. Set before
    // start().
    void setLogMuted(bool muted) { logMuted_ = muted; }

    bool connectionSetupDidComplete() const { return connectionSetupDidComplete_; }
    const Version::Ptr& peerWireProtocolVersion() const { return peerWireProtocolVersion_; }
    void setPeerWireProtocolVersion(Version::Ptr v) { peerWireProtocolVersion_ = std::move(v); }
    const Version::Ptr& hostMinumumSupportedWireProtocolVersion() const { return hostMinumumSupportedWireProtocolVersion_; }
    void setHostMinumumSupportedWireProtocolVersion(Version::Ptr v) {
        hostMinumumSupportedWireProtocolVersion_ = std::move(v);
    }
    std::int64_t maxReconnectionAttempts() const { return maxReconnectionAttempts_; }
    std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
    const std::optional<Options::Device>& peerDeviceOptions() const { return peerDeviceOptions_; }
    const std::optional<InvalidationReason>& invalidationReason() const { return invalidationReason_; }
    std::uint64_t messageSequenceNumber() const { return messageSequenceNumber_; }
    std::size_t pendingReplyCount() const { return replyHandlers_.size(); }

    // --- what the peer can do ---------------------------------------------------------------
    bool peerDeviceSupportsTunnelConnections() const;
    std::optional<bool> peerDeviceSupportsPairSetup() const;
    std::optional<bool> peerDeviceSupportsPromptlessAutomationPairingUpgrade() const;
    bool peerDeviceSupportsRemoteUnlock() const;
    bool peerDeviceSupportsDowngradingAuthenticatedChannels() const;

    // --- lifecycle --------------------------------------------------------------------------
    // Starts the transport; the host then sends the handshake once the transport is up.
    void start();
    // Ends the connection; only the first call has an effect.
    void invalidate(InvalidationReason reason);
    std::string debugDescription() const;

    // --- operations for the pairing engine and the channel services -------------------------
    void markConnectionSetupComplete();
    void invalidateWithInternalError(Error error);
    // Every state change is logged and checked; a refused one invalidates the connection.
    void setState(State state);
    std::uint64_t nextMessageSequenceNumber();
    // Seals (or checks against the allow-list), numbers and sends; failures end the connection.
    void sendMessage(ControlChannelMessage message, std::optional<std::uint64_t> sequenceNumber = std::nullopt);
    // The reply handler runs exactly once: with the answer, or with the invalidation error.
    void sendRequest(ControlChannelMessage::Request request, ReplyHandler replyHandler);
    // Answers the peer's request identifier with a failure, in the form the peer understands.
    void sendErrorResponse(std::uint64_t forRequestIdentifier, const Error& error);

    const std::shared_ptr<FXPairingSession>& pairingSession() const { return pairingSession_; }
    // The previous session, if any, is invalidated.
    void setPairingSession(std::shared_ptr<FXPairingSession> session);
    const std::shared_ptr<FXPairingStream>& encryptionStream() const { return encryptionStream_; }
    // The previous stream, if any, is closed through the current session.
    void setEncryptionStream(std::shared_ptr<FXPairingStream> stream);

    // Host: asks the device for its description once pair-verify succeeded without one.
    void requestPeerInfo();
    // Device: the description of this device for the host; completes before returning.
    void generateDeviceInfo(const std::function<void(Result<PeerDeviceInfo>)>& completion);
    // Throws TandrelError invalidInput when the property is missing.
    std::string fetchUniqueDeviceIdentifier();
    std::optional<std::uint64_t> fetchSilmark();
    std::optional<std::string> fetchSerialNumber();

    // The transport's events enter here (on the queue).
    void handleTransportEvent(ControlChannelTransportEvent event);

    // --- host pairing operations (on the connection's queue; host role only) -----------------
    // Outcomes arrive through the handler; a wrong state is reported before returning.
    void initiatePromptlessPairing(PairingOutcomeHandler pairingOutcomeHandler);
    void initiatePairing(std::optional<PlistValue::Dictionary> withOptions, PairingOutcomeHandler pairingOutcomeHandler);
    // Throws ControlChannelConnectionError unsupportedOperation when no pair-setup waits for a PIN.
    void attempt(const std::string& pairingPIN);
    // The completion runs once: no error when the device cancelled.
    void cancelPairSetup(std::function<void(std::optional<Error>)> completion);

    // --- channel services (host) -----------------------------------------------------------
    struct TunnelBringupResult {
        std::uint16_t port = 0;
        std::optional<std::uint16_t> udpPort;
        std::optional<Bytes> udpPSK;
        NetworkHost host;
        Bytes devicePublicKey;
    };
    void requestTunnelBringup(Bytes usingKey, std::optional<TransportProtocolType> transportProtocolType,
                              std::optional<std::vector<PeerConnectionInfo>> peerConnectionsInfo,
                              std::function<void(Result<TunnelBringupResult>)> onComplete);
    void requestCreateRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete);
    void requestRemoteUnlock(Bytes hostKey, std::function<void(std::optional<Error>)> onComplete);
    void wakeDevice();
    void notifyPeerOfUnpairing();

    // --- pairing engine --------------------------------------------------------------------
    void configureNewPairingSession(PairingData::Kind kind, PairingOutcomeHandler handler,
                                    std::optional<PlistValue::Dictionary> pairingOptions,
                                    std::optional<Bytes> initialPairingData, std::optional<std::string> sendingHost);

private:
    struct Private {
        explicit Private() = default;
    };

public:
    ControlChannelConnection(Private, std::shared_ptr<ControlChannelTransport> transport, QueuePtr queue,
                             Options options, std::int64_t maxReconnectionAttempts,
                             std::shared_ptr<PairingDataStorageProvider> pairingDataStorageProvider,
                             Version::Ptr peerWireProtocolVersion);

private:
    Result<void> handleReceivedMessage(const ControlChannelMessageEnvelope& envelope);
    void handleEvent(const ControlChannelMessage::Event& event);
    void handleRequest(const ControlChannelMessage::Request& request, std::uint64_t identifier);
    void handleResponse(std::uint64_t forRequestIdentifier, const ControlChannelMessage::Response& response);
    void transportSend(ControlChannelMessageEnvelope envelope);

    void sendHandshakeRequest();
    void handleHandshakeResponse(const ControlChannelMessage::Response& response, bool attemptPairVerify);
    void handlePeerInfoResponse(const ControlChannelMessage::Response& response);
    void handleHandshakeRequest(const HandshakeRequest& request, std::uint64_t identifier);
    void handlePeerInfoRequest(std::uint64_t identifier);
    void handleUnpairEvent();
    void respond(std::uint64_t identifier, ControlChannelMessage::Response response);

    // Pairing and services (ControlChannelConnectionPairing.cpp, ControlChannelConnectionServices.cpp).
    void handlePairingData(const PairingData& data);
    void handlePairingRejected(const Error& error);
    void handlePairVerifyFailed();
    void handleAwaitingUserConsent();
    void handleCancelPairSetupRequest(std::uint64_t identifier);
    void handleCreateListenerRequest(const ControlChannelMessage::Request::createListener& request,
                                     std::uint64_t identifier);
    void handleRemoteUnlockRequest(const Bytes& key, std::uint64_t identifier);
    void handleCreateRemoteUnlockKeyRequest(std::uint64_t identifier);
    // Host role and queue checked; a wrong state is reported to the handler.
    bool mayInitiatePairing(const PairingOutcomeHandler& handler);
    void handlePairSetupRequest(const PairingData& data);
    void handleAutomationUpgradeRequest(const PairingData& data);
    void handleConsentCollectionOutcome(const PairingConsentCollectionOutcome& outcome);
    void handlePINDisplayError(const Error& error);
    void handlePINPrompt(std::uint32_t flags, std::int32_t throttleSeconds);
    void sendRejectionNotice(const Error& error);
    void setOwnIdentifiers(FXPairingSession& session);
    void pairingSessionConfigurationComplete(const std::shared_ptr<FXPairingSession>& session);
    void pairingSessionCompleted(const std::shared_ptr<FXPairingSession>& session, const std::optional<Error>& error);
    void handlePairingSessionFailure(const Error& error);
    void openEncryptionStream(const std::shared_ptr<FXPairingSession>& session);

    ControlChannelConnectionError invalidationError() const;
    // The peer's version, or the oldest one supported while the peer has not sent one.
    Version::Ptr peerVersionOrMinimum() const;
    // Ends a pair-setup or upgrade in `unauthenticated` and tells its handler, if any.
    void endPairSetup(const std::optional<PairingOutcomeHandler>& handler, const controlchannel::PairingOutcome& outcome);
    const Logger& log() const;

    std::optional<PeerDeviceInfo> peerDeviceInfo_;
    std::shared_ptr<FXPairedPeer> resolvedIdentity_;
    State state_ = State::notStarted{};
    const std::shared_ptr<ControlChannelTransport> transport_;
    const QueuePtr queue_;
    const Options options_;
    std::function<void()> connectionSetupCompleteHandler_;
    std::function<void()> invalidationHandler_;
    std::function<void(const PeerDeviceInfo&)> peerDeviceInfoUpdateHandler_;
    PairingOutcomeHandler serverPairSetupOutcomeHandler_;
    bool requireUserConsentForPairing_ = true;
    std::shared_ptr<UserInteractionProvider> userInteractionProvider_;
    std::shared_ptr<TunnelListenerCreator> tunnelListenerCreator_;
    const std::shared_ptr<PairingDataStorageProvider> pairingDataStorageProvider_;
    std::shared_ptr<SealbinProvider> customSealbinProvider_;
    std::shared_ptr<DeviceProperties> deviceProperties_;
    bool connectionSetupDidComplete_ = false;
    Version::Ptr peerWireProtocolVersion_;
    Version::Ptr hostMinumumSupportedWireProtocolVersion_;
    const std::int64_t maxReconnectionAttempts_;
    const std::chrono::steady_clock::time_point startedAt_;
    std::optional<Options::Device> peerDeviceOptions_;
    std::map<std::uint64_t, ReplyHandler> replyHandlers_;
    std::optional<Bytes> mdmChallengeData_;
    bool userHasDeclinedPairing_ = false;
    std::shared_ptr<FXPairingSession> pairingSession_;
    std::shared_ptr<FXPairingStream> encryptionStream_;
    std::uint64_t messageSequenceNumber_ = 0;
    // Whether the current pairing session has sent the peer anything yet.
    bool pairingSessionHasSent_ = false;
    // A host's pair-verify that failed told the device, whose answer may still be on its way.
    bool pairVerifyAnswerDue_ = false;
    bool logMuted_ = false;
    bool invalidateCalled_ = false;
    bool invalidationFinished_ = false;
    std::optional<InvalidationReason> invalidationReason_;
};

}  // namespace tandrel
