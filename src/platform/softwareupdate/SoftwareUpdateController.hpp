#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/softwareupdate/CatalogPredicate.hpp"

namespace tandrel {

// What the software-update controller reports to its delegate, from its own queue.
class SoftwareUpdateControllerDelegate {
public:
    virtual ~SoftwareUpdateControllerDelegate() = default;
    virtual void updateBegan() = 0;
    virtual void updateFinished() = 0;
    virtual void updateFailed(const Error& error) = 0;
    virtual void updateCancelled() = 0;
    virtual bool shouldContinueWithNonProductionCatalog() = 0;
};

enum class SoftwareUpdateState : int { idle = 0, searching = 1, downloading = 2, installing = 3 };

// Observable properties, by the names observers are told.
inline constexpr const char* kProgressPercentageKey = "progressPercentage";
inline constexpr const char* kCurrentStateKey = "currentState";
inline constexpr const char* kEstimatedTimeForCurrentStateKey = "estimatedTimeForCurrentState";

class SoftwareUpdateController {
public:
    using Observer = std::function<void(const std::string& key, double newValue)>;

    virtual ~SoftwareUpdateController() = default;
    virtual void setRequiresACPower(bool required) = 0;
    virtual std::size_t countCachedProducts(const CatalogPredicate& predicate) = 0;
    virtual bool canStartUpdate(Error& error) = 0;
    virtual void scanCatalogIfNeeded(std::function<void()> done) = 0;
    virtual void startUpdate(const CatalogPredicate& predicate) = 0;
    // Each later change of an observable property, from the controller's queue.
    virtual void observe(Observer observer) = 0;
    virtual SoftwareUpdateState currentState() const = 0;

    // The simulator, over the catalog file TANDREL_SIM_UPDATE_CATALOG when set (this system's
    // packages do not come through such a controller).
    static std::shared_ptr<SoftwareUpdateController> create(std::weak_ptr<SoftwareUpdateControllerDelegate> delegate);
};

// A catalog of products, each a list of tags. An update installs the first product the
// predicate matches, walking through searching, downloading and installing; it fails when no
// product matches or when the product says it fails ("fail": message), and is cancelled when
// it says so ("cancel": true).
class SimulatedSoftwareUpdateController : public SoftwareUpdateController,
                                          public std::enable_shared_from_this<SimulatedSoftwareUpdateController> {
public:
    struct Product {
        std::vector<std::string> tags;
        std::optional<std::string> failure;
        bool cancels = false;
    };

    SimulatedSoftwareUpdateController(std::weak_ptr<SoftwareUpdateControllerDelegate> delegate,
                                      std::vector<Product> catalog);
    // {"products": [{"tags": [...], "fail": text, "cancel": bool}], "cannotStart": bool}
    static std::vector<Product> catalogFromFile(const std::string& path, bool& cannotStart);

    void setRequiresACPower(bool) override {}
    std::size_t countCachedProducts(const CatalogPredicate& predicate) override;
    bool canStartUpdate(Error& error) override;
    void scanCatalogIfNeeded(std::function<void()> done) override;
    void startUpdate(const CatalogPredicate& predicate) override;
    void observe(Observer observer) override;
    SoftwareUpdateState currentState() const override;

    void setCannotStart(bool cannotStart) { cannotStart_ = cannotStart; }
    // The predicate of the last update started.
    std::optional<std::string> lastStartedPredicate() const;

private:
    void set(const char* key, double value);
    void run(std::optional<Product> product);

    std::weak_ptr<SoftwareUpdateControllerDelegate> delegate_;
    std::vector<Product> catalog_;
    bool cannotStart_ = false;
    QueuePtr queue_ = SerialQueue::create("com.quorvel.softwareupdate.simulator");
    mutable std::mutex lock_;
    std::vector<Observer> observers_;
    SoftwareUpdateState state_ = SoftwareUpdateState::idle;
    std::optional<std::string> lastPredicate_;
};

}  // namespace tandrel
