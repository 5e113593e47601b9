/*
 * Leads the user from the update prompt through download and installation to an exit or an error
 * window. Device details arrive through the listener calls, are checked against updateInFlight_ on
 * updateQueue_, and are then stored and shown on the view's main thread. "Update Now" starts the
 * updater on updateQueue_; once the update begins, changes of the controller's state, progress and
 * remaining time are observed and passed to the main thread, where they switch windows and fill in
 * labels. Finishing, declining or being disabled all end in transitionToSuccess, which exits the
 * process with status 0.
 */
#include "tools/updater/VelkorUpdateController.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/InstallLocation.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& controllerLog() {
    static const Logger l("com.quorvel.VelkorUpdater", "updatecontroller");
    return l;
}

constexpr const char* kHelpURL = "https://support.quorvel.com/device-support-update";
constexpr const char* kDefaultPhoneModelCode = "Talvo10,1";
constexpr const char* kFallbackImage = "com.quorvel.talvo-x-1";

// Replaces the first "%@" only and returns a template without one unchanged. The 2 is the length
// of the placeholder.
std::string replacePlaceholder(const std::string& tmpl, const std::string& with) {
    auto at = tmpl.find("%@");
    return at == std::string::npos ? tmpl : tmpl.substr(0, at) + with + tmpl.substr(at + 2);
}

// When any comes back false, the returned window is just a filler and must not be used.
UpdateWindow progressWindowFor(SoftwareUpdateState state, bool& any) {
    any = state == SoftwareUpdateState::downloading || state == SoftwareUpdateState::installing;
    return state == SoftwareUpdateState::installing ? UpdateWindow::install : UpdateWindow::download;
}

}  // namespace

// Each line holds an identifier followed by the model codes it covers, and '#' starts a comment:
// "type.a M1 M2 # note" yields type.a for M1 and for M2. File order is kept and matters, because
// bestImageForProductType prefers the first entry. A file that cannot be opened gives an empty
// list.
std::vector<std::string> deviceTypeIdentifiersForModel(const std::string& modelCode) {
    // An empty variable counts as unset and leaves the installed file in use.
    const char* over = std::getenv(kDeviceTypesFileVariable);
    std::ifstream in(over && *over ? std::filesystem::path(over)
                                   : InstallLocation::current().dataDir / "tandrel" / "device-types");
    std::vector<std::string> identifiers;
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string identifier, model;
        if (!(words >> identifier)) continue;
        while (words >> model)
            if (model == modelCode) {
                identifiers.push_back(identifier);
                // Stops at the first match, so a model repeated on one line does not add the
                // identifier twice.
                break;
            }
    }
    return identifiers;
}

std::shared_ptr<VelkorUpdateController> VelkorUpdateController::create(Environment environment) {
    auto c = std::shared_ptr<VelkorUpdateController>(new VelkorUpdateController(std::move(environment)));
    // Done here and not in the constructor, because weak_from_this yields a usable pointer only
    // once a shared_ptr owns the object.
    c->updater_ = c->env_.makeUpdater(c->weak_from_this());
    std::weak_ptr<VelkorUpdateController> weak = c;
    // Filled by position: updateNow, dontUpdate, openHelp. The controller holds the view and the
    // view holds these actions, so strong pointers here would keep both alive forever.
    c->env_.view->setActions({[weak] {
                                  if (auto s = weak.lock()) s->triggerUpdate();
                              },
                              [weak] {
                                  if (auto s = weak.lock()) s->stopUpdate();
                              },
                              [weak] {
                                  if (auto s = weak.lock()) s->openHelpURL();
                              }});
    return c;
}

VelkorUpdateController::VelkorUpdateController(Environment environment)
    : env_(std::move(environment)), updateQueue_(SerialQueue::create("com.quorvel.DeviceUpdater.MessageQueue")),
      updateXAction_(std::in_place, "com.quorvel.VelkorUpdater.update-lock") {}

// Matches the whole name with its case: "Talvo" finds its own title, while "Talvo 5" gets the
// general sentence with the name put in. The wording may differ from the key, as "Sonarel" is
// shown as Roomel.
std::string VelkorUpdateController::titleStringForProductType(const std::string& deviceName) {
    static const std::pair<const char*, const char*> titles[] = {
        {"Talvo", "A software update is required to connect to your Talvo."},
        {"Slatel", "A software update is required to connect to your Slatel."},
        {"Wristel", "A software update is required to connect to your Wristel."},
        {"Screel", "A software update is required to connect to your Screel."},
        {"Sonarel", "A software update is required to connect to your Roomel."},
        {"Musel", "A software update is required to connect to your Musel touch."},
    };
    for (const auto& [name, title] : titles)
        if (deviceName == name) return title;
    return replacePlaceholder("A software update is required to connect to %@.", deviceName);
}

std::string VelkorUpdateController::bestImageForProductType(const std::optional<std::string>& productType,
                                                            const std::optional<std::string>& color,
                                                            const TypeIdentifierLookup& lookup) {
    // Without a product type the default phone model is looked up.
    auto identifiers = lookup(productType.value_or(kDefaultPhoneModelCode));
    // rfind with position 0 is a prefix test. Only the first identifier is tested; an empty list
    // or another prefix selects the fallback image.
    if (identifiers.empty() || identifiers.front().rfind("com.quorvel.", 0) != 0) return kFallbackImage;
    if (!color) return identifiers.front();
    // A leading '#' is dropped, so "#e4e4e2" looks for an identifier containing "e4e4e2". The
    // comparison is case-sensitive, and with no match the first identifier is used.
    std::string wanted = !color->empty() && color->front() == '#' ? color->substr(1) : *color;
    for (const auto& identifier : identifiers)
        if (identifier.find(wanted) != std::string::npos) return identifier;
    return identifiers.front();
}

// Rounds to whole seconds before splitting: 125.4 becomes 125, then 2 minutes and 5 seconds,
// giving "About 2 minutes, 5 seconds remaining". There are no hours, so 3720 reads as 62 minutes.
std::string VelkorUpdateController::remainingTimePhrase(double seconds) {
    auto total = static_cast<long long>(std::llround(seconds));
    long long minutes = total / 60, secs = total % 60;
    auto unit = [](long long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string phrase;
    if (minutes > 0) phrase = unit(minutes, "minute", "minutes");
    // Zero seconds are left out after minutes, so 120 gives "About 2 minutes remaining", but kept
    // when there are no minutes, so the phrase is never empty.
    if (secs > 0 || minutes == 0) phrase += (phrase.empty() ? "" : ", ") + unit(secs, "second", "seconds");
    return "About " + phrase + " remaining";
}

bool VelkorUpdateController::updateAvailableForBoardID(std::int32_t board, std::int32_t chip) {
    return updater_->updateAvailableForBoardID(board, chip);
}

bool VelkorUpdateController::criticalUpdateAvailableForBoardID(std::int32_t board, std::int32_t chip) {
    return updater_->criticalUpdateAvailableForBoardID(board, chip);
}

void VelkorUpdateController::updateRequiredForBoardID(std::int32_t board, std::int32_t chip,
                                                      const std::optional<std::string>& name) {
    controllerLog().log("Board ID %@/ChipID %@ (named %@) needs an update", std::to_string(board), std::to_string(chip),
              name.value_or("(null)"));
    // Only a stored boolean true disables the updater; a missing value or another type lets it go
    // on. This test comes first, so a disabled updater exits even for IDs that the next check
    // would ignore.
    auto disabled = env_.settings ? env_.settings->object("Disabled") : std::nullopt;
    if (disabled && disabled->is<bool>() && *disabled->get<bool>()) {
        controllerLog().log("Exiting because our user defaults said we should.");
        env_.view->runOnMain([self = shared_from_this()] { self->transitionToSuccess(); });
        return;
    }
    // Board -1 and chip 0 each mean no value. Board 0 is a real ID and passes.
    if (board == -1 || chip == 0) {
        controllerLog().log("Board/chip IDs are NULL values. No need to update.");
        return;
    }
    // updateInFlight_ is read on the queue where triggerUpdate sets it. While an update runs, a
    // new request is dropped, so it cannot replace the IDs or bring the prompt back.
    updateQueue_->sync([&] {
        if (updateInFlight_) return;
        // This work runs after the call returns, so it copies its arguments and holds the
        // controller strongly. The device fields are written on the main thread, just before the
        // window that shows them is loaded.
        env_.view->runOnMain([self = shared_from_this(), board, chip, name] {
            self->boardID_ = board;
            self->chipID_ = chip;
            self->deviceName_ = name;
            self->windowDidLoad();
        });
    });
}

// The values are read when windowDidLoad picks the image, so they affect the prompt only if set
// before the work of updateRequiredForBoardID runs. Like that call, this one is ignored during an
// update.
void VelkorUpdateController::setProductType(const std::optional<std::string>& type,
                                            const std::optional<std::string>& color) {
    updateQueue_->sync([&] {
        if (updateInFlight_) return;
        env_.view->runOnMain([self = shared_from_this(), type, color] {
            self->productType_ = type;
            self->productColor_ = color;
        });
    });
}

// The prompt replaces the whole title, not just the device name, and is ignored once an update is
// in flight.
void VelkorUpdateController::setUIPrompt(const std::string& prompt) {
    updateQueue_->sync([&] {
        if (updateInFlight_) return;
        env_.view->runOnMain([self = shared_from_this(), prompt] { self->prompt_ = prompt; });
    });
}

void VelkorUpdateController::windowDidLoad() {
    // A missing or "Unknown" name is replaced for good, so the general title reads "A software
    // update is required to connect to your Vantix device."
    if (!deviceName_ || *deviceName_ == "Unknown") deviceName_ = "your Vantix device";
    auto title = prompt_ ? *prompt_ : titleStringForProductType(*deviceName_);
    env_.view->loadMainWindow(title, imageForStoredProductTypeAndColor());
    env_.view->activate(UpdateWindow::main);
}

std::string VelkorUpdateController::imageForStoredProductTypeAndColor() const {
    return bestImageForProductType(productType_, productColor_, env_.typeIdentifiers);
}

// Shows the download window at once, before the updater has been asked for anything.
void VelkorUpdateController::triggerUpdate() {
    transitionToSearching();
    // Board and chip are copied here on the main thread, where they are written, so the queue does
    // not read the fields itself.
    updateQueue_->async([self = shared_from_this(), board = boardID_, chip = chipID_] {
        // The queue is serial, so a second press runs after the first, finds the flag set and
        // starts nothing.
        if (self->updateInFlight_) return;
        self->updateInFlight_ = true;
        self->updater_->startUpdateForBoardID(board, chip);
    });
}

// Declining ends the application with status 0, the same as a finished update.
void VelkorUpdateController::stopUpdate() {
    env_.view->setShown(UpdateWindow::main, false);
    transitionToSuccess();
}

void VelkorUpdateController::openHelpURL() { env_.view->openURL(kHelpURL); }

// Searching has no window of its own and borrows the download window, without starting its
// progress bar.
void VelkorUpdateController::transitionToSearching() {
    env_.view->setShown(UpdateWindow::main, false);
    env_.view->setShown(UpdateWindow::download, true);
    env_.view->activate(UpdateWindow::download);
}

void VelkorUpdateController::transitionToDownloading() {
    env_.view->setShown(UpdateWindow::main, false);
    env_.view->setShown(UpdateWindow::download, true);
    // Hides the install window too, so a move from installing back to downloading does not leave
    // both on screen.
    env_.view->setShown(UpdateWindow::install, false);
    env_.view->startProgressIndicator(UpdateWindow::download);
    env_.view->activate(UpdateWindow::download);
}

void VelkorUpdateController::transitionToInstalling() {
    env_.view->setShown(UpdateWindow::main, false);
    env_.view->setShown(UpdateWindow::download, false);
    env_.view->setShown(UpdateWindow::install, true);
    env_.view->startProgressIndicator(UpdateWindow::install);
    env_.view->activate(UpdateWindow::install);
}

// An error may arrive in any phase, so all three other windows are hidden whichever was showing.
void VelkorUpdateController::transitionToErrorWithMessage(const std::string& message) {
    env_.view->setShown(UpdateWindow::main, false);
    env_.view->setShown(UpdateWindow::download, false);
    env_.view->setShown(UpdateWindow::install, false);
    env_.view->setShown(UpdateWindow::error, true);
    env_.view->setErrorDescription(message);
    env_.view->activate(UpdateWindow::error);
}

void VelkorUpdateController::transitionToSuccess() {
    // Released before the exit call, because ending the process need not run this object's
    // destructor.
    updateXAction_.reset();
    env_.exitProcess(0);
}

void VelkorUpdateController::updateBegan() {
    controllerLog().log("Software update began.");
    // Only the update's own changes move the windows, so observing starts here.
    std::call_once(observing_, [this] {
        // The observer is handed to an object that this controller owns through updater_, so it
        // holds a weak pointer to avoid a cycle.
        std::weak_ptr<VelkorUpdateController> weak = weak_from_this();
        updater_->suController()->observe([weak](const std::string& key, double value) {
            auto self = weak.lock();
            if (!self) return;
            // The state the value belongs to, not the one the controller is in when the main
            // thread gets to it.
            auto state = self->updater_->suController()->currentState();
            self->env_.view->runOnMain([weak, key, value, state] {
                if (auto s = weak.lock()) s->observed(key, value, state);
            });
        });
    });
}

void VelkorUpdateController::updateFinished() {
    controllerLog().log("We finished the update.");
    // Callbacks hand over to the main thread before touching windows. The strong pointer keeps the
    // controller alive until the work has run.
    env_.view->runOnMain([self = shared_from_this()] { self->transitionToSuccess(); });
}

void VelkorUpdateController::updateFailed(const Error& error) {
    controllerLog().error("Got an error during the update?! %@", error);
    // The description is taken now, because the error is only a reference and the work runs after
    // this call returns.
    env_.view->runOnMain([self = shared_from_this(), message = error.description()] {
        self->transitionToErrorWithMessage(message);
    });
}

void VelkorUpdateController::updateCancelled() {
    controllerLog().log("Software update was cancelled.");
    // A cancelled update is presented as an error with a fixed message, so the user sees why
    // nothing was installed and the process does not exit by itself.
    env_.view->runOnMain([self = shared_from_this()] { self->transitionToErrorWithMessage("Failed to close required apps."); });
}

// Runs on the main thread with the state captured when the value was reported, so a late download
// percentage does not move the install bar.
void VelkorUpdateController::observed(const std::string& key, double value, SoftwareUpdateState state) {
    bool any = false;
    auto window = progressWindowFor(state, any);
    if (key == kProgressPercentageKey) {
        if (any) env_.view->setProgress(window, value);
    } else if (key == kCurrentStateKey) {
        // The state travels as a double like the other observed values. 1 is searching, 2
        // downloading and 3 installing; other numbers leave the windows as they are.
        switch (static_cast<int>(value)) {
            case 1: transitionToSearching(); break;
            case 2: transitionToDownloading(); break;
            case 3: transitionToInstalling(); break;
            default: break;
        }
    } else if (key == kEstimatedTimeForCurrentStateKey) {
        if (!any) return;
        auto tmpl = env_.view->progressLabelTemplate(window);
        // A time of zero or less keeps the label's last text. With 65 seconds left in the install
        // phase, "Installing device support: %@" becomes "Installing device support: About 1
        // minute, 5 seconds remaining".
        if (value > 0 && !tmpl.empty()) env_.view->setProgressLabel(window, replacePlaceholder(tmpl, remainingTimePhrase(value)));
    }
}

}  // namespace tandrel
