#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "clientapi/ConnectableDeviceState.hpp"
#include "clientapi/DeviceKeyValueStore.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "platform/log/Logger.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

namespace tandrel {

class TunnelUsageAssertion;

// The client's proxy of one device the daemon knows, talking to the device's own endpoint.
// Its view of the device follows the daemon's snapshots; client callbacks never run on its
// internal queue and never inside the call that asked for them.
class ConnectableDevice : public std::enable_shared_from_this<ConnectableDevice> {
public:
    using StateHandler = std::function<void(ConnectableDeviceState)>;
    using OutcomeHandler = std::function<void(clientmessages::PairingOutcome)>;
    using Completion = std::function<void(std::optional<Error>)>;
    using PairingOptions = PlistValue::Dictionary;

    // Connects to the endpoint inside `deviceInfo` and checks in. Fails when the endpoint is
    // not one that can be connected to.
    static Result<std::shared_ptr<ConnectableDevice>> create(DeviceInfo deviceInfo);
    ~ConnectableDevice();
    ConnectableDevice(const ConnectableDevice&) = delete;
    ConnectableDevice& operator=(const ConnectableDevice&) = delete;

    // The queue of callbacks for which the client names none; one per process.
    static QueuePtr clientCallbackQueue();

    // From the view the internal queue last published: any thread, never waiting for that queue.
    ConnectionState connectionState() const;
    AuthenticationState authState() const;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo() const;
    std::optional<BCYDeviceInfo> trustedBCYDeviceInfo() const;
    std::shared_ptr<const DeviceKeyValueStore> deviceKVS() const;
    std::string name() const;
    std::optional<std::string> model() const;
    std::optional<std::string> udid() const;
    std::optional<std::string> resolvedUDID() const;
    std::optional<std::uint64_t> silmark() const;
    std::optional<IPv6Address> tunnelAddress() const;
    std::optional<Bytes> remoteUnlockKey() const;
    bool isWirelesslyPairableDevice() const;
    ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion() const;
    ConnectableDeviceState currentStateSnapshot() const;

    // One observer: it gets the current state at once, then every published change, on `queue`.
    void registerForStateChange(QueuePtr queue, StateHandler handler);

    TDConnectableDeviceAuthFlags authFlags() const;
    TDConnectableDeviceConnectionFlags connectionFlags() const;
    void registerForStateChanges(QueuePtr queue, std::function<void(ConnectableDeviceStateDictionary)> handler);
    // Null when the device has no tunnel address.
    std::optional<sockaddr_storage> copyTunnelAddressSockaddrStorage() const;

    // Pairing. A null queue means the shared client callback queue.
    void pair(bool allowingHostInteraction, std::optional<PairingOptions> withOptions, QueuePtr invokingHandlerOn,
              OutcomeHandler handler);
    void pair(QueuePtr invokingHandlerOn, OutcomeHandler handler);
    void pairWithChallengeHandler(std::function<void(TDPairingChallenge)> challengeHandler, Completion completionHandler);
    void pairAllowingHostSideInteraction(bool allowed, QueuePtr targetQueue,
                                         std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)> outcomeHandler);
    void pairAllowingHostSideInteraction(bool allowed, std::optional<PairingOptions> withOptions, QueuePtr targetQueue,
                                         std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)> outcomeHandler);
    // The completion runs at most once. A PIN challenge ends it with interactivePairingRequired
    // and cancels the pairing: nobody could answer it.
    void pairNonInteractively(QueuePtr invokingHandlerOn, Completion handler);
    void enter(std::string pinCode);
    void cancelPairingAttempt(QueuePtr invokingHandlerOn, Completion handler);
    // Removes a manual pairing through the device's endpoint.
    void unpair(QueuePtr invokingHandlerOn, Completion handler);

    // Wake-up token and metadata. A null queue means the shared client callback queue; handlers
    // run at most once, and never once the device is gone.
    void createDeviceWakeupToken(QueuePtr invokingHandlerOnQueue, std::function<void(Result<DeviceWakeupToken>)> handler);
    void requestWakeupToken(QueuePtr targetQueue,
                            std::function<void(std::optional<DeviceWakeupToken>, std::optional<Error>)> completion);
    void populateDeviceMetadata(QueuePtr invokingHandlerOn, Completion handler);

    // Removes a pairing through the daemon's service, without a device proxy.
    static void unpair(std::string deviceWithUDID, QueuePtr completingOn, Completion completion);

    // Tunnel usage assertions. A null queue means the shared client callback queue. `connect`
    // holds the tunnel without a handle until `disconnect`; the creation calls hand one over,
    // which releases the assertion when it goes.
    using AssertionHandler = std::function<void(Result<std::shared_ptr<TunnelUsageAssertion>>)>;
    void connect(QueuePtr invokingHandlerOn, Completion completionHandler);
    void connect(QueuePtr invokingHandlerOn, std::function<void(Result<void>)> handler);
    void createTunnelUsageAssertion(QueuePtr invokingHandlerOnQueue, AssertionHandler assertionHandler);
    void createTunnelUsageAssertion(
        QueuePtr withTargetQueue, TDTunnelUsageAssertionFlags flags,
        std::function<void(std::shared_ptr<TunnelUsageAssertion>, std::optional<Error>)> completionHandler);
    void createTunnelUsageAssertion(QueuePtr invokingHandlerOnQueue, bool invalidateOnDealloc,
                                    TDTunnelUsageAssertionFlags flags, AssertionHandler assertionHandler);
    // Releases every assertion this client holds on the device; always succeeds.
    void disconnect(QueuePtr invokingHandlerOn, std::function<void(Result<void>)> handler);
    // From a handle, any thread: the request goes from the internal queue.
    void releaseUsageAssertion(const Uuid& identifier);

private:
    // The state fields as the internal queue left them at the end of its last applied update;
    // immutable. Callers read it without a hop, so a client queue never waits for the internal
    // queue, and never sees half an update.
    struct View {
        ConnectionStateInternal connectionState;
        AuthenticationStateInternal authState;
        std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo;
        std::shared_ptr<const DeviceKeyValueStore> deviceKVS;
        std::shared_ptr<const DeviceInfo> deviceInfo;
        std::optional<IPv6Address> tunnelAddress;
    };

    ConnectableDevice(DeviceInfo deviceInfo, std::shared_ptr<WispConnection> connection);

    std::shared_ptr<const View> view() const;
    // On internalQueue_, outside a bulk update.
    void publishView();
    // On internalQueue_.
    void setConnectionState(ConnectionStateInternal state);
    void setAuthState(AuthenticationStateInternal state);
    void setUntrustedBCYDeviceInfo(std::optional<BCYDeviceInfo> info);
    void setDeviceInfo(DeviceInfo info);
    void setTunnelAddress(std::optional<IPv6Address> address);
    void setDeviceKVS(std::shared_ptr<const DeviceKeyValueStore> store);
    ConnectableDeviceState makeSnapshot() const;
    void publishStateIfNeeded();
    void performBulkStateUpdate(const std::function<void()>& body);
    // `body` as one bulk update, or as part of the one already running.
    void asOneUpdate(const std::function<void()>& body);
    void updateClientState(DeviceInfo info);
    void applyDeviceInfoToState();
    void handle(Result<IpcMessage> message);
    // Invalidates every assertion this client holds with `error` and makes the device unavailable.
    void endAssertions(const Error& error);
    void settleAuthState();
    // Adopts the reply's snapshot and settles, publishing once.
    void adoptReplyState(DeviceInfo info);
    void sendReleaseAssertionRequest(const Uuid& identifier);
    void handleTunnelUsageAssertionsInvalidated(const std::vector<Uuid>& assertionIdentifiers, const Error& error);
    void startPairing(bool requireNonInteractive, std::optional<PairingOptions> options, OutcomeHandler outcome,
                      const std::function<void(Error)>& refuse);

    const QueuePtr internalQueue_;
    const std::shared_ptr<WispConnection> serviceConnection_;
    // On internalQueue_.
    StateHandler onStateChange_;
    ConnectionStateInternal connectionState_;
    AuthenticationStateInternal authState_;
    std::optional<BCYDeviceInfo> untrustedBCYDeviceInfo_;
    std::shared_ptr<const DeviceKeyValueStore> deviceKVS_;
    DeviceInfo deviceInfo_;
    std::optional<IPv6Address> tunnelAddress_;
    std::map<std::string, std::weak_ptr<TunnelUsageAssertion>> outstandingUsageAssertions_;  // by identifier text
    // Released by this client, the daemon's answer still to come; one entry per request.
    std::multiset<std::string> releasing_;
    bool performingBulkStateUpdate_ = false;
    std::optional<ConnectableDeviceState> lastPublishedState_;
    std::shared_ptr<const DeviceInfo> sharedDeviceInfo_;  // deviceInfo_, shared with the views
    bool endedConnection_ = false;  // this client ended serviceConnection_ itself
    // Swapped on internalQueue_, copied anywhere; held only for the pointer copy.
    mutable std::mutex viewLock_;
    std::shared_ptr<const View> view_;
};

// Either a decoded event, or a device report that could not be decoded (with what could be
// read of the device's UDID), or an IPC error.
struct UndecodableDeviceFound {
    std::string udid;
    Error error;
};
using DecodedServiceEvent = std::variant<ServiceEvent, UndecodableDeviceFound, Error>;
DecodedServiceEvent decodeServiceEvent(const Result<IpcMessage>& message);
void logUndecodableDeviceFound(const Logger& logger, const std::string& udid, const Error& error);

}  // namespace tandrel

namespace tandrel {
// The daemon-level unpair: one request to the daemon's service; `completion` runs once on
// `completingOn`.
void unpair(std::string deviceWithUDID, QueuePtr completingOn, std::function<void(std::optional<Error>)> completion);
}  // namespace tandrel
