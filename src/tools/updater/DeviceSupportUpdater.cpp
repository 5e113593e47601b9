/*
 * Turns a board and chip into a catalog query and asks the software-update controller about it.
 * The settings pick the query template once, at construction; each later call fills that template
 * and counts the matching cached products or starts an update with it. A successful critical check
 * leaves a flag behind, and startUpdateForBoardID considers the critical query only when that flag
 * is set. The update callbacks just log, which is enough when the updater serves as its own
 * delegate.
 */
#include "tools/updater/DeviceSupportUpdater.hpp"

#include <cstdio>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& updaterLog() {
    static const Logger l("com.quorvel.VelkorUpdater", "updater");
    return l;
}

// The precision pads with zeros up to minDigits and never cuts: 8 with two digits gives "08",
// 0x8120 with one digit gives "8120". A 32-bit value needs at most eight digits, so the buffer has
// room.
std::string hex(std::uint32_t v, int minDigits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.*X", minDigits, v);
    return buf;
}

// Gives nullopt for a missing suite, a missing key and a value of another type alike, so the
// caller's default covers all three.
std::optional<bool> boolSetting(const std::shared_ptr<SettingsSuite>& settings, const char* key) {
    if (!settings) return std::nullopt;
    auto v = settings->object(key);
    if (!v || !v->is<bool>()) return std::nullopt;
    return *v->get<bool>();
}

}  // namespace

// With board 8 and chip 0x8120 the default template's tag becomes 'board-id:0x08:chip-id:0x8120'.
// Position decides which number goes in, while the placeholder's form decides only the padding.
std::string fillPredicateTemplate(const std::string& tmpl, std::uint32_t board, std::uint32_t chip) {
    std::string out;
    int filled = 0;
    for (std::size_t i = 0; i < tmpl.size();) {
        bool wide = tmpl.compare(i, 4, "%.2X") == 0;
        bool plain = !wide && tmpl.compare(i, 2, "%X") == 0;
        // Once two placeholders are filled, a third is copied as plain text. Inserted digits are
        // not scanned again, since i moves through the template only.
        if ((wide || plain) && filled < 2) {
            out += hex(filled == 0 ? board : chip, wide ? 2 : 1);
            ++filled;
            i += wide ? 4 : 2;
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

std::shared_ptr<DeviceSupportUpdater> DeviceSupportUpdater::create(
    std::weak_ptr<SoftwareUpdateControllerDelegate> delegate, std::shared_ptr<SettingsSuite> settings) {
    auto updater = std::shared_ptr<DeviceSupportUpdater>(new DeviceSupportUpdater());
    // The updater has to exist before its controller, because it may become the delegate. An
    // expired delegate counts as none, whether it was never set or its object is already gone.
    if (delegate.expired()) delegate = updater;
    updater->suController_ = SoftwareUpdateController::create(std::move(delegate));
    updater->suController_->setRequiresACPower(false);
    updater->choosePredicate(settings);
    return updater;
}

// Leaves the controller's delegate as the caller set it up. The controller is used at once, so it
// must not be null.
DeviceSupportUpdater::DeviceSupportUpdater(std::shared_ptr<SoftwareUpdateController> controller,
                                           std::shared_ptr<SettingsSuite> settings)
    : suController_(std::move(controller)) {
    suController_->setRequiresACPower(false);
    choosePredicate(settings);
}

// A string override wins over the permissive switch, and an override of another type is passed
// over as if absent. The permissive template has no placeholders, so with it the board and chip do
// not narrow the query.
void DeviceSupportUpdater::choosePredicate(const std::shared_ptr<SettingsSuite>& settings) {
    auto override = settings ? settings->object("PredicateOverride") : std::nullopt;
    if (override && override->is<std::string>()) {
        updaterLog().log("Predicate overridden.");
        predicateString_ = *override->get<std::string>();
    } else if (boolSetting(settings, "PermissivePredicate").value_or(false)) {
        updaterLog().log("Using a permissive predicate.");
        predicateString_ = kPermissivePredicate;
    } else {
        updaterLog().log("Using the default predicate.");
        predicateString_ = kDefaultPredicate;
    }
    updaterLog().log("Predicate for RF query: %{public}@", predicateString_);
}

CatalogPredicate DeviceSupportUpdater::query(const std::string& tmpl, std::int32_t board, std::int32_t chip) const {
    // The casts keep the bits of a negative value: -1 is written as FFFFFFFF.
    auto text = fillPredicateTemplate(tmpl, static_cast<std::uint32_t>(board), static_cast<std::uint32_t>(chip));
    if (auto p = CatalogPredicate::parse(text)) return *p;
    // An override from the settings that is no predicate must not stop updates altogether.
    updaterLog().error("Predicate '%{public}@' does not parse; using the default predicate.", text);
    // Dereferenced without a check, so any change to kDefaultPredicate must still parse once
    // filled.
    return *CatalogPredicate::parse(
        fillPredicateTemplate(kDefaultPredicate, static_cast<std::uint32_t>(board), static_cast<std::uint32_t>(chip)));
}

bool DeviceSupportUpdater::updateAvailableForBoardID(std::int32_t board, std::int32_t chip) {
    return suController_->countCachedProducts(query(predicateString_, board, chip)) > 0;
}

bool DeviceSupportUpdater::criticalUpdateAvailableForBoardID(std::int32_t board, std::int32_t chip) {
    if (suController_->countCachedProducts(query(kCriticalPredicate, board, chip)) == 0) return false;
    // The flag stays set for later calls and does not record which board and chip raised it.
    hasCriticalUpdate_ = true;
    return true;
}

void DeviceSupportUpdater::startUpdateForBoardID(std::int32_t board, std::int32_t chip) {
    auto chosen = query(predicateString_, board, chip);
    Error error;
    // A refusal is logged, and the attempt goes on regardless.
    if (!suController_->canStartUpdate(error))
        updaterLog().error("We're unable to start any updates. The update will likely fail. Logging for visiblity.");
    // The flag may stem from another board, so the critical query is counted again for this one
    // before it replaces the normal query.
    if (hasCriticalUpdate_) {
        auto critical = query(kCriticalPredicate, board, chip);
        if (suController_->countCachedProducts(critical) > 0) chosen = critical;
    }
    // The callback holds the controller and a copy of the query instead of this, so it does not
    // depend on the updater still being there when the scan is done.
    suController_->scanCatalogIfNeeded([controller = suController_, chosen] { controller->startUpdate(chosen); });
}

void DeviceSupportUpdater::updateBegan() { updaterLog().log("Software update began."); }
void DeviceSupportUpdater::updateFinished() { updaterLog().log("We finished the update."); }
void DeviceSupportUpdater::updateFailed(const Error& error) { updaterLog().error("Got an error during the update?! %@", error); }
void DeviceSupportUpdater::updateCancelled() { updaterLog().log("Software update was cancelled."); }

}  // namespace tandrel
