/*
 * Implements the update window interface with GTK 3 widgets that are all created in the
 * constructor and reused until the destructor. The private lookups map an UpdateWindow value to
 * its window, bar or label, so the public calls need no cases of their own.
 */
#pragma once

#include <gtk/gtk.h>

#include "tools/updater/UpdateWindowView.hpp"

namespace tandrel {

// The four windows of the updater in GTK 3. Lives on the GTK main thread.
class GtkUpdateWindowView : public UpdateWindowView {
public:
    // Names a file to which each window, once mapped, writes what it shows (for tests).
    static constexpr const char* kShownReportVariable = "TANDREL_UPDATER_SHOWN_REPORT";

    // Creates widgets straight away, so GTK must already be initialised.
    GtkUpdateWindowView();
    ~GtkUpdateWindowView() override;

    // The one call meant for other threads; it queues the work on the main loop.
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

private:
    GtkWidget* window(UpdateWindow w) const;
    // This and progressLabel give nullptr for windows without progress.
    GtkWidget* progressBar(UpdateWindow w) const;
    GtkWidget* progressLabel(UpdateWindow w) const;

    // Signal handlers point into this member, so it is assigned to and never relocated.
    Actions actions_;
    // The four window pointers are destroyed in the destructor; the other widgets are their
    // descendants and need no separate release.
    GtkWidget* mainWindow_ = nullptr;
    GtkWidget* titleLabel_ = nullptr;
    GtkWidget* image_ = nullptr;
    GtkWidget* downloadWindow_ = nullptr;
    GtkWidget* downloadProgress_ = nullptr;
    GtkWidget* downloadingProgressLabel_ = nullptr;
    GtkWidget* installWindow_ = nullptr;
    GtkWidget* installProgress_ = nullptr;
    GtkWidget* installingProgressLabel_ = nullptr;
    GtkWidget* errorWindow_ = nullptr;
    GtkWidget* errorDescription_ = nullptr;
};

}  // namespace tandrel
