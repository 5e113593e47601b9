#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// A background activity that keeps the Wi-Fi radio awake while it is in force.
struct WiFiActivity {
    int type = 1;
    std::string reason;
};

// One Wi-Fi interface object of the platform's Wi-Fi service. Used from one thread at a time.
class WiFiInterface {
public:
    virtual ~WiFiInterface() = default;

    virtual void activate() = 0;
    // The activity stays in force until endActivity() or invalidate().
    [[nodiscard]] virtual std::optional<Error> beginActivity(const std::shared_ptr<WiFiActivity>& activity) = 0;
    virtual void endActivity(const std::shared_ptr<WiFiActivity>& activity) = 0;
    // Ends what this object still holds; the object does nothing afterwards.
    virtual void invalidate() = 0;
};

class WiFiService {
public:
    virtual ~WiFiService() = default;

    virtual std::shared_ptr<WiFiInterface> makeInterface() = 0;

    // The kernel's wireless configuration interface (nl80211) in the calling thread's network
    // namespace.
    static std::shared_ptr<WiFiService> system();
};

// One network interface of the kernel's wireless configuration interface.
struct WirelessInterface {
    int ifindex = 0;
    std::string name;
    std::uint32_t type = 0;  // enum nl80211_iftype
};

// The interface whose power saving keeps the radio awake: a station interface (an access point,
// monitor or mesh interface refuses the change), the first that carries a default route in the
// given order, else the one with the lowest index; none when there is no station interface.
std::optional<WirelessInterface> chooseStationInterface(const std::vector<WirelessInterface>& interfaces,
                                                        const std::vector<int>& defaultRouteInterfaces);

// Whether the named wireless interface has power saving on, as nl80211 reports it.
Result<bool> wifiPowerSaveEnabled(const std::string& interfaceName);

}  // namespace tandrel
