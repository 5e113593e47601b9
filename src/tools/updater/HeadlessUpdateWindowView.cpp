/*
 * Stands in for the real windows by writing each interface call as one line of text. The calls
 * that change the interface go through record, which keeps the line and prints it when an output
 * was given. Button presses look up the stored action and run it on a serial queue that plays the
 * part of the main thread, so the controller sees the same asynchronous order as with a display.
 */
#include "tools/updater/HeadlessUpdateWindowView.hpp"

namespace tandrel {

HeadlessUpdateWindowView::HeadlessUpdateWindowView(std::FILE* output) : output_(output) {}

const char* HeadlessUpdateWindowView::windowName(UpdateWindow window) {
    switch (window) {
        case UpdateWindow::main: return "main";
        case UpdateWindow::download: return "download";
        case UpdateWindow::install: return "install";
        case UpdateWindow::error: return "error";
    }
    return "?";
}

void HeadlessUpdateWindowView::record(std::string event) {
    // One lock covers printing and storing, so the output and events() agree on the order of
    // lines.
    std::lock_guard<std::mutex> g(lock_);
    if (output_) {
        std::fprintf(output_, "%s\n", event.c_str());
        // Flushed line by line, so a process reading the output can follow along without waiting
        // for a full buffer.
        std::fflush(output_);
    }
    events_.push_back(std::move(event));
}

void HeadlessUpdateWindowView::runOnMain(std::function<void()> work) { main_->async(std::move(work)); }

void HeadlessUpdateWindowView::setActions(Actions actions) {
    std::lock_guard<std::mutex> g(lock_);
    actions_ = std::move(actions);
}

void HeadlessUpdateWindowView::loadMainWindow(const std::string& title, const std::string& imageIdentifier) {
    record("load main title=" + title + " image=" + imageIdentifier);
}

void HeadlessUpdateWindowView::setShown(UpdateWindow window, bool shown) {
    record(std::string(shown ? "show " : "hide ") + windowName(window));
}

void HeadlessUpdateWindowView::setErrorDescription(const std::string& message) { record("error " + message); }

void HeadlessUpdateWindowView::startProgressIndicator(UpdateWindow window) {
    record(std::string("indicator ") + windowName(window));
}

void HeadlessUpdateWindowView::setProgress(UpdateWindow window, double percent) {
    // The fraction is cut off, not rounded: 42.9 is recorded as 42.
    record(std::string("progress ") + windowName(window) + " " + std::to_string(static_cast<int>(percent)));
}

// Any window other than download gets the installing text, so unlike the GTK view this one never
// returns an empty template.
std::string HeadlessUpdateWindowView::progressLabelTemplate(UpdateWindow window) {
    return window == UpdateWindow::download ? "Downloading: %@" : "Installing: %@";
}

void HeadlessUpdateWindowView::setProgressLabel(UpdateWindow window, const std::string& text) {
    record(std::string("label ") + windowName(window) + " " + text);
}

void HeadlessUpdateWindowView::activate(UpdateWindow window) { record(std::string("front ") + windowName(window)); }

void HeadlessUpdateWindowView::openURL(const std::string& url) { record("open " + url); }

bool HeadlessUpdateWindowView::press(const std::string& button) {
    // The action is copied under the lock and queued after its release, so a later setActions
    // cannot change a press already made.
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (button == "updateNow") action = actions_.updateNow;
        else if (button == "dontUpdate") action = actions_.dontUpdate;
        else if (button == "help") action = actions_.openHelp;
    }
    // Also false for a known button whose action has not been set.
    if (!action) return false;
    runOnMain(std::move(action));
    return true;
}

std::vector<std::string> HeadlessUpdateWindowView::events() const {
    // Returns a copy, so the caller can read it while new lines are being recorded.
    std::lock_guard<std::mutex> g(lock_);
    return events_;
}

}  // namespace tandrel
