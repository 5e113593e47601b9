#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientapi/ConnectableDeviceBrowser.hpp"
#include "clientapi/TunnelUsageAssertion.hpp"

namespace tandrel {

// What client programs see: each class holds one library object and forwards to it, so that the
// library's own classes can change without breaking them. None adds state, a queue or a lock.

// The one field every public class has, replaceable by its holder.
template <class T>
class Facade {
public:
    explicit Facade(std::shared_ptr<T> underlyingObject) : underlyingObject_(std::move(underlyingObject)) {}
    const std::shared_ptr<T>& underlyingObject() const { return underlyingObject_; }
    void setUnderlyingObject(std::shared_ptr<T> object) { underlyingObject_ = std::move(object); }

protected:
    std::shared_ptr<T> underlyingObject_;
};

class TDBCYDeviceInfo : public Facade<const BCYDeviceInfo> {
public:
    using Facade::Facade;

    std::string name() const { return underlyingObject_->name(); }
    Uuid uuid() const { return underlyingObject_->uuid(); }
};

class TDDeviceKeyValueStore : public Facade<const DeviceKeyValueStore> {
public:
    using Facade::Facade;

    std::string description() const { return underlyingObject_->description(); }
    std::optional<PlistValue> getValue(const std::optional<std::string>& domain, const std::string& key) const {
        return underlyingObject_->getValue(domain, key);
    }
    std::optional<PlistValue::Dictionary> getKeyValuePairs(const std::optional<std::string>& domain) const {
        return underlyingObject_->getKeyValuePairs(domain);
    }
};

class TDDeviceWakeupToken : public Facade<const DeviceWakeupToken> {
public:
    using Facade::Facade;

    std::string targetUDID() const { return underlyingObject_->targetUDID; }
    Bytes targetMACAddress() const { return underlyingObject_->targetMACAddress; }
    std::int64_t networkInterfaceIndex() const { return underlyingObject_->networkInterfaceIndex; }
    std::uint64_t tokenVersion() const { return underlyingObject_->tokenVersion; }
    std::optional<Bytes> data() const { return underlyingObject_->data(); }
    // Absent with the decoder's error in `error` when the data is no token.
    static std::optional<TDDeviceWakeupToken> createFromData(ByteView data, std::optional<Error>& error);
    void wakeDevice(QueuePtr onQueue, std::uint32_t timeoutSeconds,
                    std::function<void(std::optional<Error>)> withCompletion) const {
        underlyingObject_->wakeDevice(std::move(onQueue), std::uint64_t{timeoutSeconds}, std::move(withCompletion));
    }
};

// Made by the library only, in an assertion handler. Dropping the last one releases the
// assertion unless it ended before.
class TDTunnelUsageAssertion : public Facade<TunnelUsageAssertion> {
public:
    using Facade::Facade;

    void registerInvalidationHandler(QueuePtr queue, TunnelUsageAssertion::InvalidationHandler handler) {
        underlyingObject_->registerInvalidationHandler(std::move(queue), std::move(handler));
    }
    void releaseAssertion() { underlyingObject_->releaseAssertion(); }
    TDBCYDeviceInfo trustedBCYDeviceInfo() const;
    bool invalidated() const { return underlyingObject_->invalidated(); }
};

struct TDConnectableDeviceStateDictionary {
    TDConnectableDeviceAuthFlags authState = 0;
    TDConnectableDeviceConnectionFlags connectionState = 0;
    std::optional<TDBCYDeviceInfo> untrustedBCYDeviceInfo;
    std::optional<TDBCYDeviceInfo> trustedBCYDeviceInfo;
};

class TDConnectableDevice : public Facade<ConnectableDevice> {
public:
    using Completion = ConnectableDevice::Completion;
    using OutcomeHandler = std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)>;

    using Facade::Facade;

    std::string name() const { return underlyingObject_->name(); }
    std::optional<std::string> model() const { return underlyingObject_->model(); }
    std::optional<std::string> udid() const { return underlyingObject_->udid(); }
    std::optional<std::string> resolvedUDID() const { return underlyingObject_->resolvedUDID(); }
    TDConnectableDeviceAuthFlags authFlags() const { return underlyingObject_->authFlags(); }
    TDConnectableDeviceConnectionFlags connectionFlags() const { return underlyingObject_->connectionFlags(); }
    std::optional<TDBCYDeviceInfo> untrustedBCYDeviceInfo() const;
    std::optional<TDBCYDeviceInfo> trustedBCYDeviceInfo() const;
    std::optional<TDDeviceKeyValueStore> deviceKVS() const;
    std::optional<Bytes> remoteUnlockKey() const { return underlyingObject_->remoteUnlockKey(); }
    std::optional<sockaddr_storage> copyTunnelAddressSockaddrStorage() const {
        return underlyingObject_->copyTunnelAddressSockaddrStorage();
    }
    bool wirelesslyPairableDevice() const { return underlyingObject_->isWirelesslyPairableDevice(); }
    std::optional<std::int64_t> wireProtocolVersion() const;
    std::string description() const;

    void pairNonInteractively(Completion handler) { underlyingObject_->pairNonInteractively(nullptr, std::move(handler)); }
    void pairWithChallengeHandler(std::function<void(TDPairingChallenge)> challengeHandler, Completion completion) {
        underlyingObject_->pairWithChallengeHandler(std::move(challengeHandler), std::move(completion));
    }
    void pairAllowingHostSideInteraction(bool allowed, QueuePtr targetQueue, OutcomeHandler outcomeHandler) {
        underlyingObject_->pairAllowingHostSideInteraction(allowed, std::move(targetQueue), std::move(outcomeHandler));
    }
    void pairAllowingHostSideInteraction(bool allowed, std::optional<ConnectableDevice::PairingOptions> withOptions, QueuePtr targetQueue,
                                         OutcomeHandler outcomeHandler) {
        underlyingObject_->pairAllowingHostSideInteraction(allowed, std::move(withOptions), std::move(targetQueue),
                                                           std::move(outcomeHandler));
    }
    void enterPinCode(std::string pinCode) { underlyingObject_->enter(std::move(pinCode)); }
    void cancelPairingAttempt(QueuePtr targetQueue, Completion handler) {
        underlyingObject_->cancelPairingAttempt(std::move(targetQueue), std::move(handler));
    }
    void unpair(QueuePtr targetQueue, Completion handler) {
        underlyingObject_->unpair(std::move(targetQueue), std::move(handler));
    }
    static void unpairDevice(std::string udid, QueuePtr targetQueue, Completion handler) {
        ConnectableDevice::unpair(std::move(udid), std::move(targetQueue), std::move(handler));
    }
    // A null queue means the shared client callback queue. `connect` holds the tunnel until
    // `disconnect` on the underlying device; the creation calls hand over an assertion.
    void connect(Completion completionHandler) { connect(nullptr, std::move(completionHandler)); }
    void connect(QueuePtr targetQueue, Completion completionHandler) {
        underlyingObject_->connect(std::move(targetQueue), std::move(completionHandler));
    }
    using AssertionCompletion = std::function<void(std::optional<TDTunnelUsageAssertion>, std::optional<Error>)>;
    void createTunnelUsageAssertion(QueuePtr targetQueue, AssertionCompletion completionHandler) {
        createTunnelUsageAssertion(std::move(targetQueue), TDTunnelUsageAssertionFlags{0}, std::move(completionHandler));
    }
    void createTunnelUsageAssertion(QueuePtr targetQueue, TDTunnelUsageAssertionFlags flags,
                                    AssertionCompletion completionHandler);
    void registerForStateChanges(QueuePtr queue, std::function<void(TDConnectableDeviceStateDictionary)> handler);
    void requestWakeupToken(QueuePtr targetQueue,
                            std::function<void(std::optional<TDDeviceWakeupToken>, std::optional<Error>)> completion);
    void populateDeviceMetadata(QueuePtr targetQueue, Completion handler) {
        underlyingObject_->populateDeviceMetadata(std::move(targetQueue), std::move(handler));
    }
};

class TDConnectableDeviceBrowser {
public:
    using DiscoveryHandler = std::function<void(TDConnectableDevice)>;

    TDConnectableDeviceBrowser(QueuePtr targetQueue, DiscoveryHandler onDeviceDiscovered,
                               ConnectableDeviceBrowser::CancelHandler onCancel);
    const std::shared_ptr<ConnectableDeviceBrowser>& underlyingObject() const { return underlyingObject_; }

    TDConnectableDeviceBrowserState state() const { return underlyingObject_->state(); }
    void startBrowsing() { underlyingObject_->startBrowsing(); }
    void startBrowsingForCurrentDevices() { underlyingObject_->startBrowsingForCurrentDevices(); }
    void cancel() { underlyingObject_->cancel(); }

private:
    std::shared_ptr<ConnectableDeviceBrowser> underlyingObject_;
};

}  // namespace tandrel
