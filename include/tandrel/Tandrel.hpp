#pragma once

// The public client interface of the Tandrel library: six facade classes, the Wi-Fi keep-alive
// and the tunnel identity, each holding one of the library's objects and forwarding every call
// to it. A facade adds no state, queue or lock;
// copies of a facade share its object. Handlers run on the queue the call names, or on the
// library's shared client queue when it names none, never inside the call that asked for them.

#include <sys/socket.h>

#include <stdexcept>

#include "TDTypes.hpp"

// Defined inside the library only.
class WiFiKeepAlive_Internal;
class CertificateManager_Internal;

// The one field of every facade but the browser, readable and replaceable by its holder.
template <class Internal>
class TDFacade {
public:
    // Throws std::invalid_argument for a null object.
    explicit TDFacade(std::shared_ptr<Internal> underlyingObject) { setUnderlyingObject(std::move(underlyingObject)); }
    std::shared_ptr<Internal> underlyingObject() const { return underlyingObject_; }
    void setUnderlyingObject(std::shared_ptr<Internal> object) {
        if (!object) throw std::invalid_argument("a facade needs an underlying object");
        underlyingObject_ = std::move(object);
    }

protected:
    std::shared_ptr<Internal> underlyingObject_;
};

class TDBCYDeviceInfo : public TDFacade<const TDBCYDeviceInfo_Internal> {
public:
    using TDFacade::TDFacade;

    std::string name() const;
    TDUUID uuid() const;
};

class TDDeviceKeyValueStore : public TDFacade<const TDDeviceKeyValueStore_Internal> {
public:
    using TDFacade::TDFacade;

    // For logs: sensitive values show as "<redacted>".
    std::string description() const;
    // An absent domain is the store's domain-less entries.
    std::optional<TDValue> getValue(const std::optional<std::string>& domain, const std::string& key) const;
    std::optional<TDValue::Dictionary> getKeyValuePairs(const std::optional<std::string>& domain) const;
};

class TDDeviceWakeupToken : public TDFacade<const TDDeviceWakeupToken_Internal> {
public:
    using TDFacade::TDFacade;

    std::string targetUDID() const;
    TDBytes targetMACAddress() const;
    std::int64_t networkInterfaceIndex() const;
    std::uint64_t tokenVersion() const;
    // The serialized form, which createFromData reads back.
    std::optional<TDBytes> data() const;
    // Absent, with the reason in `error`, when the data is no token.
    static std::optional<TDDeviceWakeupToken> createFromData(const TDBytes& data, std::optional<TDError>& error);
    // Asks the daemon to wake the device; the completion runs once, on `onQueue`.
    void wakeDevice(const TDQueue& onQueue, std::uint32_t timeoutSeconds,
                    std::function<void(std::optional<TDError>)> withCompletion) const;
};

// Made by the library only, in an assertion handler. Dropping the last copy releases the
// assertion unless it ended before.
class TDTunnelUsageAssertion : public TDFacade<TDTunnelUsageAssertion_Internal> {
public:
    using TDFacade::TDFacade;

    // The handler runs once, when the assertion ends (at once when it has): with the error,
    // or with none after a release.
    void registerInvalidationHandler(const TDQueue& queue, std::function<void(std::optional<TDError>)> handler);
    // Any thread, any number of times.
    void releaseAssertion();
    TDBCYDeviceInfo trustedBCYDeviceInfo() const;
    bool invalidated() const;
};

// Bit 0: while held on a phone, pair its companion wrist devices. Other bits are passed on.
using TDTunnelUsageAssertionFlags = std::int64_t;

// A device's state as its observers get it; the device info keys as in TandrelUtilities.h.
struct TDConnectableDeviceStateDictionary {
    TDConnectableDeviceAuthFlags authState = 0;
    TDConnectableDeviceConnectionFlags connectionState = 0;
    std::optional<TDBCYDeviceInfo> untrustedBCYDeviceInfo;
    std::optional<TDBCYDeviceInfo> trustedBCYDeviceInfo;  // only while connected
};

// What a pairing outcome carries besides its kind.
struct TDPairingOutcomeInfo {
    std::optional<TDError> error;
    std::optional<bool> lastChallengeAttemptIncorrect;
    std::optional<std::int64_t> challengeThrottleSeconds;
    std::optional<TDValue> managedConfigurationChallenge;
};

// One device the daemon knows, as a browser reported it. Made by the library only.
class TDConnectableDevice : public TDFacade<TDConnectableDevice_Internal> {
public:
    using Completion = std::function<void(std::optional<TDError>)>;
    using OutcomeHandler = std::function<void(TDPairingOutcome, TDPairingOutcomeInfo)>;
    using PairingOptions = TDValue::Dictionary;
    using AssertionCompletion = std::function<void(std::optional<TDTunnelUsageAssertion>, std::optional<TDError>)>;
    using TokenCompletion = std::function<void(std::optional<TDDeviceWakeupToken>, std::optional<TDError>)>;

    using TDFacade::TDFacade;

    std::string name() const;
    std::optional<std::string> model() const;
    std::optional<std::string> udid() const;
    // For a device that pairs wirelessly: the real UDID it turned out to have.
    std::optional<std::string> resolvedUDID() const;
    TDConnectableDeviceAuthFlags authFlags() const;
    TDConnectableDeviceConnectionFlags connectionFlags() const;
    std::optional<TDBCYDeviceInfo> untrustedBCYDeviceInfo() const;
    std::optional<TDBCYDeviceInfo> trustedBCYDeviceInfo() const;
    std::optional<TDDeviceKeyValueStore> deviceKVS() const;
    std::optional<TDBytes> remoteUnlockKey() const;
    // The tunnel address, while this client holds the tunnel.
    std::optional<sockaddr_storage> copyTunnelAddressSockaddrStorage() const;
    bool wirelesslyPairableDevice() const;
    std::optional<std::int64_t> wireProtocolVersion() const;
    std::string description() const;

    // Pairing. Handlers without a queue argument run on the shared client queue.
    void pairNonInteractively(Completion handler);
    void pairWithChallengeHandler(std::function<void(TDPairingChallenge)> challengeHandler, Completion completion);
    // The outcome handler runs for each step: challenges, consent, then success or failure.
    void pairAllowingHostSideInteraction(bool allowed, const TDQueue& targetQueue, OutcomeHandler outcomeHandler);
    void pairAllowingHostSideInteraction(bool allowed, const std::optional<PairingOptions>& withOptions,
                                         const TDQueue& targetQueue, OutcomeHandler outcomeHandler);
    void enterPinCode(const std::string& pinCode);
    void cancelPairingAttempt(const TDQueue& targetQueue, Completion handler);
    void unpair(const TDQueue& targetQueue, Completion handler);
    // Removes a pairing through the daemon, without a device.
    static void unpairDevice(const std::string& udid, const TDQueue& targetQueue, Completion handler);

    // Holds the tunnel without a handle, for as long as this client keeps the device.
    void connect(Completion completionHandler);
    void connect(const TDQueue& targetQueue, Completion completionHandler);
    // Flags 0.
    void createTunnelUsageAssertion(const TDQueue& targetQueue, AssertionCompletion completionHandler);
    void createTunnelUsageAssertion(const TDQueue& targetQueue, TDTunnelUsageAssertionFlags flags,
                                    AssertionCompletion completionHandler);
    // The handler gets the current state at once, then every change, on `queue`.
    void registerForStateChanges(const TDQueue& queue, std::function<void(TDConnectableDeviceStateDictionary)> handler);
    void requestWakeupToken(const TDQueue& targetQueue, TokenCompletion completion);
    void populateDeviceMetadata(const TDQueue& targetQueue, Completion handler);
};

// Asks the daemon for the devices it knows and hands each to the discovery handler as a new
// TDConnectableDevice, which belongs to the client from then on.
//
// Browsing goes on after the last copy of the browser is dropped: until cancel() or the end
// of the browse (an error, or the full list of startBrowsingForCurrentDevices), the library
// keeps both handlers, with everything they captured, and goes on calling them. A handler must
// therefore not capture references or pointers to anything that may go first (a stack frame,
// an object the client frees); capture owning copies, or cancel() before those go. A handler
// that captures the browser keeps it until then as well. Once the cancel handler has run, the
// library drops both handlers.
class TDConnectableDeviceBrowser {
public:
    using DiscoveryHandler = std::function<void(TDConnectableDevice)>;
    // Runs once when browsing ends: with no error after cancel() or a complete current list.
    using CancelHandler = std::function<void(std::optional<TDError>)>;

    // Handlers run on `targetQueue`, or on a serial queue of the browser's own when it is empty.
    TDConnectableDeviceBrowser(const TDQueue& targetQueue, DiscoveryHandler onDeviceDiscovered,
                               CancelHandler onCancel = nullptr);
    std::shared_ptr<TDConnectableDeviceBrowser_Internal> underlyingObject() const { return underlyingObject_; }

    TDConnectableDeviceBrowserState state() const;
    void startBrowsing();
    // Ends by itself, with the cancel handler, once the daemon has listed what it knows now.
    void startBrowsingForCurrentDevices();
    void cancel();

private:
    std::shared_ptr<TDConnectableDeviceBrowser_Internal> underlyingObject_;
};

// Keeps the Wi-Fi radio awake, by turning off the power saving of the wireless station
// interface, from creation until cancel() or the release of the last copy. Creation never fails
// outward: a start that cannot be made (no wireless station interface, or a process without
// CAP_NET_ADMIN) is logged, and cancel() then does nothing. Copies share one keep-alive; use it
// from one thread or serial queue at a time.
class WiFiKeepAlive : public TDFacade<WiFiKeepAlive_Internal> {
public:
    using TDFacade::TDFacade;

    // The reason is logged and names the activity.
    explicit WiFiKeepAlive(const std::string& reason);
    // Ends the activity; later calls do nothing.
    void cancel();
};

// The process's tunnel identity, as bytes: an RSA 2048 key and a self-signed certificate for it
// (subject C=US, O=Quorvel Inc., OU=Tandrel.framework, CN and DNS name: the name given), made
// anew by each createCertificate. The key itself stays in the library. Any thread.
class CertificateManager : public TDFacade<CertificateManager_Internal> {
public:
    using TDFacade::TDFacade;

    // The process-wide manager.
    static CertificateManager shared();
    // Makes a new key and certificate under the name and replaces the held ones. A failure keeps
    // them and is returned.
    std::optional<TDError> createCertificate(const std::string& name);
    // The held certificate, DER; absent before the first creation.
    std::optional<TDBytes> certificate() const;
    // The DER SubjectPublicKeyInfo of the held certificate's key; absent before the first
    // creation.
    std::optional<TDBytes> rawPublicKey() const;
};
