#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/settings/SettingsSuite.hpp"
#include "platform/softwareupdate/SoftwareUpdateController.hpp"

namespace tandrel {

inline constexpr const char* kUpdaterSettingsSuite = "com.quorvel.VelkorUpdater";
inline constexpr const char* kDefaultPredicate =
    "ANY tags CONTAINS[c] 'DEVICESUPPORT' AND 'board-id:0x%.2X:chip-id:0x%X' IN tags";
inline constexpr const char* kPermissivePredicate = "ANY tags CONTAINS[c] 'DEVICESUPPORT'";
inline constexpr const char* kCriticalPredicate =
    "ANY tags CONTAINS[c] 'DEVICESUPPORT:Critical' AND 'board-id:0x%.2X:chip-id:0x%X' IN tags";

// Fills the board and then the chip into the template's "%.2X" and "%X" placeholders, in the
// order they appear, as unsigned upper-case hexadecimal. Every other '%' stays as it is: the
// template may come from the user's settings.
std::string fillPredicateTemplate(const std::string& tmpl, std::uint32_t board, std::uint32_t chip);

// Asks the software-update controller for device-support packages tagged with a board and chip.
class DeviceSupportUpdater : public SoftwareUpdateControllerDelegate,
                             public std::enable_shared_from_this<DeviceSupportUpdater> {
public:
    // With no delegate the updater is its own delegate and only logs the callbacks.
    static std::shared_ptr<DeviceSupportUpdater> create(std::weak_ptr<SoftwareUpdateControllerDelegate> delegate,
                                                        std::shared_ptr<SettingsSuite> settings);
    // For tests: a controller of the caller's making.
    DeviceSupportUpdater(std::shared_ptr<SoftwareUpdateController> controller, std::shared_ptr<SettingsSuite> settings);

    void startUpdateForBoardID(std::int32_t board, std::int32_t chip);
    bool updateAvailableForBoardID(std::int32_t board, std::int32_t chip);
    bool criticalUpdateAvailableForBoardID(std::int32_t board, std::int32_t chip);

    bool hasCriticalUpdate() const { return hasCriticalUpdate_; }
    const std::string& predicateString() const { return predicateString_; }
    const std::shared_ptr<SoftwareUpdateController>& suController() const { return suController_; }

    // The query from a template: when an override template does not parse, the default's.
    CatalogPredicate query(const std::string& tmpl, std::int32_t board, std::int32_t chip) const;

    void updateBegan() override;
    void updateFinished() override;
    void updateFailed(const Error& error) override;
    void updateCancelled() override;
    bool shouldContinueWithNonProductionCatalog() override { return true; }

private:
    DeviceSupportUpdater() = default;
    void choosePredicate(const std::shared_ptr<SettingsSuite>& settings);

    std::atomic<bool> hasCriticalUpdate_{false};
    std::shared_ptr<SoftwareUpdateController> suController_;
    std::string predicateString_;
};

}  // namespace tandrel
