#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Transaction.hpp"
#include "tools/updater/DeviceListenerDelegate.hpp"
#include "tools/updater/DeviceSupportUpdater.hpp"
#include "tools/updater/UpdateWindowView.hpp"

namespace tandrel {

// Lists the system's type identifiers for a device-model code that conform to the device type.
using TypeIdentifierLookup = std::function<std::vector<std::string>(const std::string& modelCode)>;

// The type-identifier registry of device models: a file of lines "<type identifier> <model
// code>..." (the installed one, or the file the variable names), read in order.
inline constexpr const char* kDeviceTypesFileVariable = "TANDREL_DEVICE_TYPES_FILE";
std::vector<std::string> deviceTypeIdentifiersForModel(const std::string& modelCode);

// The update window: prompts for a device-support update and follows it to its end.
class VelkorUpdateController : public DeviceListenerDelegate,
                               public SoftwareUpdateControllerDelegate,
                               public std::enable_shared_from_this<VelkorUpdateController> {
public:
    struct Environment {
        std::shared_ptr<UpdateWindowView> view;
        std::shared_ptr<SettingsSuite> settings;
        // Builds the updater with this controller as the software-update delegate.
        std::function<std::shared_ptr<DeviceSupportUpdater>(std::weak_ptr<SoftwareUpdateControllerDelegate>)>
            makeUpdater;
        std::function<void(int)> exitProcess;
        TypeIdentifierLookup typeIdentifiers = deviceTypeIdentifiersForModel;
    };

    static std::shared_ptr<VelkorUpdateController> create(Environment environment);

    static std::string titleStringForProductType(const std::string& deviceName);
    static std::string bestImageForProductType(const std::optional<std::string>& productType,
                                               const std::optional<std::string>& color,
                                               const TypeIdentifierLookup& lookup);
    // "About 2 minutes, 5 seconds remaining"
    static std::string remainingTimePhrase(double seconds);

    // DeviceListenerDelegate
    bool updateAvailableForBoardID(std::int32_t board, std::int32_t chip) override;
    void updateRequiredForBoardID(std::int32_t board, std::int32_t chip, const std::optional<std::string>& name) override;
    bool criticalUpdateAvailableForBoardID(std::int32_t board, std::int32_t chip) override;
    void setProductType(const std::optional<std::string>& type, const std::optional<std::string>& color) override;
    void setUIPrompt(const std::string& prompt) override;

    // Actions (main thread).
    void triggerUpdate();
    void stopUpdate();
    void openHelpURL();

    // Transitions (main thread).
    void transitionToSearching();
    void transitionToDownloading();
    void transitionToInstalling();
    void transitionToErrorWithMessage(const std::string& message);
    void transitionToSuccess();

    // SoftwareUpdateControllerDelegate
    void updateBegan() override;
    void updateFinished() override;
    void updateFailed(const Error& error) override;
    void updateCancelled() override;
    bool shouldContinueWithNonProductionCatalog() override { return true; }

    const std::shared_ptr<DeviceSupportUpdater>& updater() const { return updater_; }

private:
    explicit VelkorUpdateController(Environment environment);
    void windowDidLoad();
    void observed(const std::string& key, double value, SoftwareUpdateState state);
    std::string imageForStoredProductTypeAndColor() const;

    Environment env_;
    std::shared_ptr<DeviceSupportUpdater> updater_;
    QueuePtr updateQueue_;
    // On updateQueue_.
    bool updateInFlight_ = false;
    // On the main thread.
    std::int32_t boardID_ = 0;
    std::int32_t chipID_ = 0;
    std::optional<std::string> deviceName_;
    std::optional<std::string> productType_;
    std::optional<std::string> productColor_;
    std::optional<std::string> prompt_;
    std::optional<Transaction> updateXAction_;
    std::once_flag observing_;
};

}  // namespace tandrel
