#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/ControlChannel.hpp"
#include "platform/devicelib/Velkor.hpp"

namespace tandrel {

// Checks this host's automation record for a device with the device-management library: 0
// when it is valid, else a status and perhaps the library's error.
struct AutomationRecordValidation {
    int status = 0;
    std::optional<Error> error;
};
using AutomationRecordValidator = std::function<AutomationRecordValidation(const std::optional<std::string>& udid)>;

// The check as the device-management library makes it, with no options.
AutomationRecordValidator velkorAutomationRecordValidator(std::shared_ptr<Velkor> library);

// The daemon's wrapper of a connection that is not paired.
class UnauthenticatedControlChannelConnection final
    : public UnauthenticatedControlChannel,
      public std::enable_shared_from_this<UnauthenticatedControlChannelConnection> {
public:
    UnauthenticatedControlChannelConnection(std::shared_ptr<ControlChannelConnection> connection, PeerDeviceInfo peerInfo)
        : connection_(std::move(connection)), peerInfo_(std::move(peerInfo)) {}

    std::string id() const override { return connection_->id(); }
    bool physicallyConnected() const override { return connection_->transport()->physicallyConnected(); }
    PeerDeviceInfo peerInfo() const override { return peerInfo_; }
    // This channel never reports metadata updates.
    void setMetadataUpdatedHandler(std::function<void()>) override {}
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return connection_; }
    const std::shared_ptr<ControlChannelConnection>& connection() const { return connection_; }
    std::string description() const override;

    // Manual pair-setup; each outcome the connection reports reaches the handler mapped.
    void initiatePairing(std::optional<PlistValue::Dictionary> withOptions,
                         std::function<void(const UnauthenticatedControlChannelPairingOutcome&)> outcomeHandler);
    // Promptless pairing when this host's automation record validates. The completion runs once.
    void attemptAutomationPairingUpgrade(const AutomationRecordValidator& validator,
                                         std::function<void(bool succeeded, std::optional<Error> error)> completion);

private:
    const std::shared_ptr<ControlChannelConnection> connection_;
    const PeerDeviceInfo peerInfo_;
};

// The daemon's wrapper of a paired connection; follows the peer's device information.
class AuthenticatedControlChannelConnection final
    : public AuthenticatedControlChannel,
      public std::enable_shared_from_this<AuthenticatedControlChannelConnection> {
public:
    // Installs the peer-information handler on the connection, replacing an earlier wrapper's.
    static std::shared_ptr<AuthenticatedControlChannelConnection> create(std::shared_ptr<ControlChannelConnection> connection,
                                                                         PeerDeviceInfo peerInfo,
                                                                         std::shared_ptr<FXPairedPeer> pairing);

    std::string id() const override { return connection_->id(); }
    bool physicallyConnected() const override { return connection_->transport()->physicallyConnected(); }
    PeerDeviceInfo peerInfo() const override { return peerInfo_; }
    void setPeerInfo(PeerDeviceInfo info) { peerInfo_ = std::move(info); }
    const std::string& udid() const { return peerInfo_.udid; }
    void setMetadataUpdatedHandler(std::function<void()> handler) override { metadataUpdatedHandler_ = std::move(handler); }
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return connection_; }
    const std::shared_ptr<ControlChannelConnection>& connection() const { return connection_; }
    std::shared_ptr<FXPairedPeer> pairing() const override { return pairing_; }
    std::string description() const override;

    void startTunnel(StartTunnelOptions options, std::function<void(Result<StartTunnelResponse>)> completion) override;
    void requestRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) override;
    std::shared_ptr<UnauthenticatedControlChannel> unpair() override;

    struct Private {};
    AuthenticatedControlChannelConnection(Private, std::shared_ptr<ControlChannelConnection> connection,
                                          PeerDeviceInfo peerInfo, std::shared_ptr<FXPairedPeer> pairing)
        : connection_(std::move(connection)), peerInfo_(std::move(peerInfo)), pairing_(std::move(pairing)) {}

private:
    const std::shared_ptr<ControlChannelConnection> connection_;
    PeerDeviceInfo peerInfo_;
    const std::shared_ptr<FXPairedPeer> pairing_;
    std::function<void()> metadataUpdatedHandler_;
};

}  // namespace tandrel
