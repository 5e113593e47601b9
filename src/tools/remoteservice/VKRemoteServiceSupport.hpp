#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/ipc/ObjectProxy.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/remotediscovery/Beaconry.hpp"

namespace tandrel {

inline constexpr const char* kVKRemoteServiceSupportServiceName = "com.quorvel.VKRemoteServiceSupport";
inline constexpr const char* kRestoreServiceName = "com.quorvel.Renewel.renewelsvcd";

// How long the device has to become connected and to answer a heartbeat: 10 seconds for
// devices of type 10, 5 for all others.
std::chrono::milliseconds connectTimeoutForDevice(const BeaconryDevice& device);
// Waits for the device to be connected and to answer a heartbeat, each at most `timeout`.
bool connectWithTimeoutSync(const std::shared_ptr<BeaconryDevice>& device, std::chrono::milliseconds timeout);
// Dotted version texts compared component by component as numbers: <0, 0 or >0.
int compareVersionTexts(const std::string& a, const std::string& b);

struct RemoteServiceSupportOptions {
    std::chrono::milliseconds (*connectTimeout)(const BeaconryDevice&) = connectTimeoutForDevice;
    std::chrono::milliseconds socketTimeout = std::chrono::seconds(10);
    // A browse that does not end by then finds nothing, so a call never waits forever.
    std::chrono::milliseconds browseTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds restoreReplyTimeout = std::chrono::seconds(30);
    std::string version;  // empty: the version check is skipped
};

// The object each client connection reaches. Keeps no state between calls.
class VKRemoteServiceSupport : public ExportedObject {
public:
    VKRemoteServiceSupport(std::shared_ptr<Beaconry> beaconry, RemoteServiceSupportOptions options);

    std::optional<ObjectReply> handleCall(const ObjectCall& call) override;

    static bool allowedToStartService(const std::string& name);

    std::pair<bool, std::string> validateProjectVersion(const std::optional<std::string>& clientVersion) const;
    std::optional<std::vector<std::string>> listServices(const std::optional<std::string>& uuid, std::uint32_t type) const;
    UniqueFd startService(const std::optional<std::string>& service, const std::optional<std::string>& uuid,
                          std::uint32_t type) const;
    std::uint32_t retrieveState(const std::optional<std::string>& uuid, std::uint32_t type) const;
    std::optional<Value> retrieveProperty(const std::optional<std::string>& property,
                                          const std::optional<std::string>& uuid, std::uint32_t type) const;
    std::optional<std::string> retrieveName(const std::optional<std::string>& uuid, std::uint32_t type) const;
    std::optional<Value> retrieveProperties(const std::optional<std::string>& uuid, std::uint32_t type) const;
    void rebootDevice(const std::optional<std::string>& uuid) const;
    void rebootDeviceToRecovery(const std::optional<std::string>& uuid) const;
    bool restoreServicesReachable(const std::optional<std::string>& uuid) const;
    std::pair<std::optional<Bytes>, std::optional<Bytes>> generateNonces(const std::optional<std::string>& uuid) const;
    std::optional<Value> queryPreflightDictionary(const std::optional<std::string>& uuid) const;

private:
    std::shared_ptr<BeaconryDevice> lookUpDevice(const std::string& uuid, std::uint32_t type) const;
    bool connect(const std::shared_ptr<BeaconryDevice>& device) const;
    std::optional<Value> allProperties(const std::shared_ptr<BeaconryDevice>& device) const;
    std::shared_ptr<BeaconryDevice> restoreServiceDevice(const std::string& uuid) const;
    std::optional<Value> restoreCommandWithReply(const char* command, const std::optional<std::string>& uuid) const;
    void restoreCommandLoggingResult(const char* command, const std::optional<std::string>& uuid) const;

    std::shared_ptr<Beaconry> beaconry_;
    RemoteServiceSupportOptions options_;
};

// Accepts the service's clients: the same user or root only.
class ServiceDelegate : public ObjectProxyService {
public:
    ServiceDelegate(std::shared_ptr<Beaconry> beaconry, RemoteServiceSupportOptions options);
};

}  // namespace tandrel
