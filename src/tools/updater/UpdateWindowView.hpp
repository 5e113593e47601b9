#pragma once

#include <functional>
#include <string>

namespace tandrel {

enum class UpdateWindow { main, download, install, error };

// The update window's interface elements, as the controller drives them. Every call but
// runOnMain is made on the interface's main thread.
class UpdateWindowView {
public:
    struct Actions {
        std::function<void()> updateNow;
        std::function<void()> dontUpdate;
        std::function<void()> openHelp;
    };

    virtual ~UpdateWindowView() = default;
    // Runs work on the main thread, later.
    virtual void runOnMain(std::function<void()> work) = 0;
    virtual void setActions(Actions actions) = 0;
    // Loads the main window with its title and device image and shows it.
    virtual void loadMainWindow(const std::string& title, const std::string& imageIdentifier) = 0;
    virtual void setShown(UpdateWindow window, bool shown) = 0;
    virtual void setErrorDescription(const std::string& message) = 0;
    // Makes the window's progress indicator determinate, shown and animated.
    virtual void startProgressIndicator(UpdateWindow window) = 0;
    virtual void setProgress(UpdateWindow window, double percent) = 0;
    // The progress label's placeholder text ("%@" marks where the time goes); empty when none.
    virtual std::string progressLabelTemplate(UpdateWindow window) = 0;
    virtual void setProgressLabel(UpdateWindow window, const std::string& text) = 0;
    // Activates the application and brings the window to the front as key window.
    virtual void activate(UpdateWindow window) = 0;
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace tandrel
