#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"

namespace tandrel {

// Discovery of simulated devices (SimulatedRemoteDevice) at known addresses. A device counts as
// attached while its announcement session is open; when the session ends the device becomes
// disconnected, and the address is tried again after the retry interval.
class SimulatedRemoteServiceDiscovery : public RemoteServiceDiscovery {
public:
    explicit SimulatedRemoteServiceDiscovery(std::vector<asio::ip::tcp::endpoint> devices,
                                             std::chrono::milliseconds retryInterval = std::chrono::milliseconds(200));

    // "127.0.0.1:4000,[::1]:4001"; absent when any entry is malformed.
    static std::optional<std::vector<asio::ip::tcp::endpoint>> parseDeviceList(std::string_view text);

    std::shared_ptr<void> browse(BrowseRequest request) override;

    // The platform ends every running browse: each reports `cancelled` once and stops.
    void cancelBrowsers();

    class Browse;

private:
    std::vector<asio::ip::tcp::endpoint> devices_;
    std::chrono::milliseconds retryInterval_;
    std::mutex lock_;
    std::vector<std::weak_ptr<Browse>> browses_;
};

// Reads a device announcement; absent when anything in it is missing or out of range.
struct RemoteDeviceAnnouncement {
    std::string name;
    RemoteDeviceType type;
    Value properties;
    std::map<std::string, std::int64_t> services;
    std::string uuid;  // empty when the device announces none

    static std::optional<RemoteDeviceAnnouncement> fromValue(const Value& value);
    Value toValue() const;
};

}  // namespace tandrel
