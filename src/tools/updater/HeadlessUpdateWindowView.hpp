#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "tools/updater/UpdateWindowView.hpp"

namespace tandrel {

// The update window without a display: every change becomes one line of a log (and of the
// output, when given), and the buttons are pressed by name.
class HeadlessUpdateWindowView : public UpdateWindowView {
public:
    explicit HeadlessUpdateWindowView(std::FILE* output = nullptr);

    void runOnMain(std::function<void()> work) override;
    void setActions(Actions actions) override;
    void loadMainWindow(const std::string& title, const std::string& imageIdentifier) override;
    void setShown(UpdateWindow window, bool shown) override;
    void setErrorDescription(const std::string& message) override;
    void startProgressIndicator(UpdateWindow window) override;
    void setProgress(UpdateWindow window, double percent) override;
    std::string progressLabelTemplate(UpdateWindow window) override;
    void setProgressLabel(UpdateWindow window, const std::string& text) override;
    void activate(UpdateWindow window) override;
    void openURL(const std::string& url) override;

    // "updateNow", "dontUpdate" or "help", pressed on the main thread; false for other names.
    bool press(const std::string& button);
    std::vector<std::string> events() const;
    const QueuePtr& mainQueue() const { return main_; }

    static const char* windowName(UpdateWindow window);

private:
    void record(std::string event);

    std::FILE* output_;
    QueuePtr main_ = SerialQueue::create("updater.main");
    mutable std::mutex lock_;
    Actions actions_;
    std::vector<std::string> events_;
};

}  // namespace tandrel
