/*
 * Plays the part of a software updater over products listed in a JSON file, without installing
 * anything. startUpdate chooses a product on the caller's thread, then run reports the phases from
 * queue_ to the delegate and the observers. lock_ guards the state, the observer list and the last
 * predicate; the catalog is fixed at construction and read without it.
 */
#include "platform/softwareupdate/SoftwareUpdateController.hpp"

#include <cstdlib>

#include "platform/FileData.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

std::shared_ptr<SoftwareUpdateController> SoftwareUpdateController::create(
    std::weak_ptr<SoftwareUpdateControllerDelegate> delegate) {
    bool cannotStart = false;
    std::vector<SimulatedSoftwareUpdateController::Product> catalog;
    // With the variable unset or empty the catalog stays empty, so any update ends in the "no
    // matching update" failure.
    if (const char* file = std::getenv("TANDREL_SIM_UPDATE_CATALOG"); file && *file)
        catalog = SimulatedSoftwareUpdateController::catalogFromFile(file, cannotStart);
    auto controller = std::make_shared<SimulatedSoftwareUpdateController>(std::move(delegate), std::move(catalog));
    controller->setCannotStart(cannotStart);
    return controller;
}

// cannotStart must be initialised by the caller, since an unreadable file leaves it untouched.
std::vector<SimulatedSoftwareUpdateController::Product> SimulatedSoftwareUpdateController::catalogFromFile(
    const std::string& path, bool& cannotStart) {
    std::vector<Product> products;
    auto data = readFileBounded(path, 1024 * 1024);
    if (!data.ok()) return products;
    try {
        auto v = decodeJSON(data.value());
        cannotStart = v.value("cannotStart", false);
        for (const auto& p : v.value("products", Value::array())) {
            Product product;
            for (const auto& t : p.value("tags", Value::array()))
                if (t.is_string()) product.tags.push_back(t.get<std::string>());
            if (p.contains("fail") && p["fail"].is_string()) product.failure = p["fail"].get<std::string>();
            product.cancels = p.value("cancel", false);
            products.push_back(std::move(product));
        }
    } catch (const std::exception&) {
        // One malformed entry discards the whole list, including products already read. A
        // cannotStart value read before the failure stays in force.
        products.clear();
    }
    return products;
}

SimulatedSoftwareUpdateController::SimulatedSoftwareUpdateController(
    std::weak_ptr<SoftwareUpdateControllerDelegate> delegate, std::vector<Product> catalog)
    : delegate_(std::move(delegate)), catalog_(std::move(catalog)) {}

std::size_t SimulatedSoftwareUpdateController::countCachedProducts(const CatalogPredicate& predicate) {
    std::size_t n = 0;
    for (const auto& p : catalog_)
        if (predicate.evaluate(p.tags)) ++n;
    return n;
}

// error is written only when the answer is false. startUpdate does not ask this itself, so the
// caller has to.
bool SimulatedSoftwareUpdateController::canStartUpdate(Error& error) {
    if (cannotStart_) error = Error("com.quorvel.softwareupdate", 1, "Another update is in progress.");
    return !cannotStart_;
}

void SimulatedSoftwareUpdateController::scanCatalogIfNeeded(std::function<void()> done) { queue_->async(std::move(done)); }

void SimulatedSoftwareUpdateController::startUpdate(const CatalogPredicate& predicate) {
    std::optional<Product> chosen;
    // The first match in catalog order wins. It is copied, so the queued work needs no access to
    // the catalog.
    for (const auto& p : catalog_)
        if (!chosen && predicate.evaluate(p.tags)) chosen = p;
    {
        std::lock_guard<std::mutex> g(lock_);
        lastPredicate_ = predicate.text();
    }
    // Holding self keeps the controller alive until run returns. This requires a controller owned
    // by a shared_ptr, as create() makes it.
    queue_->async([self = shared_from_this(), chosen] { self->run(chosen); });
}

void SimulatedSoftwareUpdateController::observe(Observer observer) {
    std::lock_guard<std::mutex> g(lock_);
    observers_.push_back(std::move(observer));
}

SoftwareUpdateState SimulatedSoftwareUpdateController::currentState() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

std::optional<std::string> SimulatedSoftwareUpdateController::lastStartedPredicate() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastPredicate_;
}

// The state is stored before observers hear of it, so one that calls currentState() sees the new
// value. They are called from a copy, outside lock_, because such a call would otherwise deadlock.
// Keys other than the state are passed on but not stored.
void SimulatedSoftwareUpdateController::set(const char* key, double value) {
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::string(key) == kCurrentStateKey) state_ = static_cast<SoftwareUpdateState>(static_cast<int>(value));
        observers = observers_;
    }
    for (auto& o : observers) o(key, value);
}

void SimulatedSoftwareUpdateController::run(std::optional<Product> product) {
    // The delegate is held for the whole run. If it is already gone, observers are told nothing
    // either.
    auto delegate = delegate_.lock();
    if (!delegate) return;
    delegate->updateBegan();
    set(kCurrentStateKey, 1);
    if (!product) {
        delegate->updateFailed(Error("com.quorvel.softwareupdate", 2, "No matching update was found."));
        return;
    }
    set(kCurrentStateKey, 2);
    // The estimate falls with progress: 150 at 0 percent, 75 at 50 and 0 at 100.
    for (double p : {0.0, 50.0, 100.0}) {
        set(kProgressPercentageKey, p);
        set(kEstimatedTimeForCurrentStateKey, (100 - p) * 1.5);
    }
    // Checked before failure, so a product marked with both is reported as cancelled. Both
    // outcomes come after the download phase and before installing.
    if (product->cancels) {
        delegate->updateCancelled();
        return;
    }
    if (product->failure) {
        delegate->updateFailed(Error("com.quorvel.softwareupdate", 3, *product->failure));
        return;
    }
    set(kCurrentStateKey, 3);
    for (double p : {0.0, 100.0}) set(kProgressPercentageKey, p);
    delegate->updateFinished();
}

}  // namespace tandrel
