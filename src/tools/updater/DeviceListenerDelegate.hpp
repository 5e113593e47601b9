#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel {

// What the device listener asks of the update window. Board and chip travel as 32-bit
// signed values.
class DeviceListenerDelegate {
public:
    virtual ~DeviceListenerDelegate() = default;
    virtual bool updateAvailableForBoardID(std::int32_t board, std::int32_t chip) = 0;
    virtual void updateRequiredForBoardID(std::int32_t board, std::int32_t chip,
                                          const std::optional<std::string>& name) = 0;
    virtual bool criticalUpdateAvailableForBoardID(std::int32_t board, std::int32_t chip) = 0;
    virtual void setProductType(const std::optional<std::string>&, const std::optional<std::string>&) {}
    virtual void setUIPrompt(const std::string&) {}
};

}  // namespace tandrel
