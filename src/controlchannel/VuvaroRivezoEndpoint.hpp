#pragma once

#include <cstdint>
#include <memory>

#include "controlchannel/ControlChannelTransport.hpp"
#include "platform/remotediscovery/RemoteServiceDiscovery.hpp"
#include "shared/ServiceNames.hpp"

namespace tandrel {

// The name under which devices offer their control service, and the oldest version of it
// that this system speaks.
inline constexpr const char* kRemoteControlServiceName = RemoteServiceNames::tunnelService;
inline constexpr std::int64_t kMinimumRemoteControlServiceVersion = 2;

// An attached device as a place control channels can be (re)opened to.
class VuvaroRivezoEndpoint : public ControlChannelEndpoint {
public:
    explicit VuvaroRivezoEndpoint(std::shared_ptr<VuvaroRivezo> device) : device_(std::move(device)) {}

    // A new, not started transport over a connection to the device's control service; fails
    // with the system's 1005 error when the device does not offer the service or offers a
    // version older than 2.
    Result<std::shared_ptr<ControlChannelTransport>> createTransport(QueuePtr targetQueue) override;
    // Usable while the device is connected.
    bool isValid() const override;

    const std::shared_ptr<VuvaroRivezo>& device() const { return device_; }

private:
    std::shared_ptr<VuvaroRivezo> device_;
};

}  // namespace tandrel
