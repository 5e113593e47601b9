#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/ConnectionStates.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"
#include "shared/clientmessages/DeviceInfo.hpp"

namespace tandrel {

class FileBasedPairingDataStorageProvider;

// Every device object the daemon keeps: its own anonymous IPC endpoint, the clients attached
// to it (each holding a transaction), the requests they send and the publishing of the
// device's state to them. The device commands are virtual: the base refuses each, and the
// kinds of device override what they support. Everything runs on queue_.
class DiscoveredDeviceBase : public std::enable_shared_from_this<DiscoveredDeviceBase> {
public:
    using Peer = std::shared_ptr<WispConnection>;
    template <class T>
    using Completion = std::function<void(Result<T>)>;

    virtual ~DiscoveredDeviceBase();
    DiscoveredDeviceBase(const DiscoveredDeviceBase&) = delete;
    DiscoveredDeviceBase& operator=(const DiscoveredDeviceBase&) = delete;

    // "device-3": every log line about the object begins with it.
    const std::string& id() const { return id_; }
    virtual std::string description() const = 0;
    // The unqualified type name, for transaction names.
    virtual std::string kindName() const = 0;

    // The anonymous listener, made and activated on first use; null only while the system
    // refuses to make one (tried again at the next use).
    std::shared_ptr<WispListener> listener();
    // What clients connect to; invalid while there is no listener.
    WispEndpoint makeEndpoint();

    void checkIn(const DeviceCheckInRequest& request, const Peer& peer);
    // One snapshot, sent as deviceFound to every attached client.
    void publishStateChanges();
    // Cancels every client connection; each leaves when its error event arrives.
    void invalidateAllPeers();
    std::size_t peerCount() const { return peers_.size(); }

    virtual ConnectionState connectionState() const = 0;
    virtual DeviceInfo makeDeviceInfo() = 0;

    virtual void peerDidDisconnect(const Peer& peer);
    virtual Result<void> attemptPairingPin(const AttemptPairingPinCommand& command);
    virtual Result<void> releaseAssertion(const ReleaseAssertionRequest& request, const Peer& peer);
    virtual Result<DeviceInfo> unpair(const Peer& peer);
    virtual void initiatePairing(const InitiatePairingCommand& command, const Peer& peer, Completion<DeviceInfo> completion);
    virtual void cancelPairing(Completion<DeviceInfo> completion);
    virtual void createAssertion(const CreateAssertionCommand& command, const Peer& peer,
                                 Completion<CreateAssertionResult> completion);
    virtual void createWakeupToken(const CreateWakeupTokenCommand& command, const Peer& peer,
                                   Completion<CreateWakeupTokenResult> completion);
    virtual void populateDeviceMetadata(const Peer& peer, Completion<DeviceInfo> completion);

    // What names the physical device behind this object, each with its kind ("udid:...",
    // "identity:..."): objects that share a name are one device listed twice, by its UDID and
    // by its manual-pairing advert.
    virtual std::vector<std::string> physicalDeviceNames() const = 0;
    // Whether a pair-setup runs through this object.
    virtual bool pairingUnderWay() const = 0;
    // How the object finds another object of its device with a pair-setup under way: one device
    // takes one pairing at a time, whichever object it came through. The registry's.
    using PairingElsewhereFinder = std::function<std::shared_ptr<DiscoveredDeviceBase>(const DiscoveredDeviceBase&)>;
    void setPairingElsewhereFinder(PairingElsewhereFinder finder) { pairingElsewhereFinder_ = std::move(finder); }

protected:
    DiscoveredDeviceBase(std::string id, QueuePtr queue, std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager);

    const QueuePtr queue_;
    const std::shared_ptr<FileBasedPairingDataStorageProvider> pairingManager_;

    // Adds the name of a UDID or of a pairing identity (no name for an empty one).
    static void addUdidName(std::vector<std::string>& names, const std::string& udid);
    static void addIdentityName(std::vector<std::string>& names, const std::string& identifier);
    // The other object of this device through which it is being paired; null when none is.
    std::shared_ptr<DiscoveredDeviceBase> pairingElsewhere() const {
        return pairingElsewhereFinder_ ? pairingElsewhereFinder_(*this) : nullptr;
    }

private:
    void peerConnected(const Peer& peer);
    void peerEvent(const Peer& peer, Result<IpcMessage> event);
    WispMessageDispatcher& dispatcher();

    const std::string id_;
    // On queue_.
    std::set<Peer> peers_;
    std::map<Peer, Transaction> transactions_;
    std::shared_ptr<WispListener> listener_;
    std::unique_ptr<WispMessageDispatcher> dispatcher_;
    PairingElsewhereFinder pairingElsewhereFinder_;
};

}  // namespace tandrel
