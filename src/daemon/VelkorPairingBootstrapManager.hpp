#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "controlchannel/ControlChannelConnection.hpp"
#include "daemon/VelkorRef.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

class FileBasedPairingDataStorageProvider;

// Pairs this host, through the device-management library, with the wrist-worn devices it
// reaches through their paired phone while a client asks for it on that phone. Directly
// attached devices are only tracked. Library calls that may block run one at a time on its
// interaction queue; its tables live on the device-management queue.
class VelkorPairingBootstrapManager : public std::enable_shared_from_this<VelkorPairingBootstrapManager> {
public:
    enum class SubscriptionType { directConnectedMuxDevices, proxiedWristeles };
    struct SubscriptionContext {
        std::shared_ptr<VelkorPairingBootstrapManager> pairingBootstrapManager;
        SubscriptionType subscriptionType;
    };
    // After the library stops a subscription, the next one waits this long, doubling up to the
    // maximum, so that a library that keeps stopping is not asked again in a loop.
    static constexpr std::chrono::seconds kResubscribeDelay{1};
    static constexpr std::chrono::seconds kMaxResubscribeDelay{60};

    VelkorPairingBootstrapManager(std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager, QueuePtr queue,
                                  std::shared_ptr<Velkor> velkor = nullptr);
    ~VelkorPairingBootstrapManager();

    // Once, during the device manager's start.
    void start();

    // On the device-management queue.
    void startAutoPairing(const std::string& withCompanionWristelesOf);
    void stopAutoPairing(const std::string& withCompanionWristelesOf);
    bool isObserving(const std::string& udid) const;

    // One attempt, on the interaction queue.
    void bootstrapPairing(const VelkorRef& device);

    // What tests look at, on the device-management queue.
    std::size_t bootstrapChannelCount() const { return velkorBasedControlChannelConnections_.size(); }
    std::size_t waitingWristelCount(const std::string& phoneUDID) const;
    std::size_t directDeviceCount() const { return discoveredDirectRefs_.size(); }
    std::size_t attachedDeviceCount() const { return allDiscoveredRefs_.size(); }
    const QueuePtr& interactionQueue() const { return velkorInteractionQueue_; }

private:
    void startSubscription(SubscriptionType type);
    static Value notificationOptions(SubscriptionType type);
    void handleNotification(QXDeviceRef device, std::uint32_t kind, const std::shared_ptr<SubscriptionContext>& context);
    void handleAttachDetach(std::uint32_t kind, const VelkorRef& device, SubscriptionType type);
    void proxiedAttached(const std::string& phoneUDID, const VelkorRef& device);
    void proxiedDetached(const std::string& phoneUDID, const VelkorRef& device);
    void connectPortcullService(const VelkorRef& device);
    void controlChannelSetUp(const std::shared_ptr<ControlChannelConnection>& channel);
    void bootstrapPairingCompleted(const controlchannel::PairingOutcome& outcome, const std::shared_ptr<ControlChannelConnection>& channel);
    std::optional<QXDeviceNotificationRef>& handleField(SubscriptionType type);

    const QueuePtr deviceManagementQueue_;
    const QueuePtr velkorInteractionQueue_;
    const std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager_;
    const std::shared_ptr<Velkor> velkor_;

    // Written by start() and by re-subscriptions, read on destruction.
    std::mutex handlesLock_;
    std::optional<QXDeviceNotificationRef> directConnectedMuxDeviceNotificationRef_;
    std::optional<QXDeviceNotificationRef> proxiedDeviceNotificationRef_;

    // On the interaction queue.
    std::map<SubscriptionType, std::chrono::seconds> resubscribeDelays_;

    // On deviceManagementQueue_.
    std::set<std::string> observedPhoneUDIDs_;
    std::unordered_set<VelkorRef> discoveredDirectRefs_;
    std::map<std::string, std::unordered_set<VelkorRef>> discoveredWristelRefs_;
    std::unordered_set<VelkorRef> allDiscoveredRefs_;
    std::unordered_map<VelkorRef, std::shared_ptr<ControlChannelConnection>> velkorBasedControlChannelConnections_;
};

}  // namespace tandrel
