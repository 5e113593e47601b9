/*
 * Builds all four updater windows hidden at construction and afterwards only fills, shows and
 * hides them. Buttons and close handlers keep pointers to the slots inside actions_, so setActions
 * can swap the functions without reconnecting a signal. Work from other threads enters through
 * runOnMain, which queues it on the GLib main loop. The progress calls look up the widget for a
 * window and do nothing for the main and error windows, which have none. For tests, a mapped
 * window can also write its visible text to a file named by an environment variable.
 */
#include "tools/updater/GtkUpdateWindowView.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tandrel {

namespace {

constexpr const char* kDownloadTemplate = "Downloading device support: %@";
constexpr const char* kInstallTemplate = "Installing device support: %@";

// Takes over the heap-allocated function from runOnMain and frees it after the call.
// G_SOURCE_REMOVE makes the source run once; a second run would use the freed pointer.
gboolean runWork(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

// The data is a slot in actions_, read at the time of the click, so a click before setActions
// finds an empty function and does nothing.
void clicked(GtkButton*, gpointer data) {
    auto* action = static_cast<std::function<void()>*>(data);
    if (*action) (*action)();
}

// Closing the prompt declines the update, and closing the error window leaves nothing more
// to do: both end the application as "Not Now" does. The progress windows stay while the
// update runs, since nothing could show it again.
gboolean closed(GtkWidget*, GdkEvent*, gpointer data) {
    auto* action = static_cast<std::function<void()>*>(data);
    // The progress windows pass a null slot, the others one that may still be empty.
    if (action && *action) (*action)();
    // TRUE stops GTK's default handling, which would destroy the window while the view still holds
    // pointers to it.
    return TRUE;
}

// Returns a window that is not yet shown and hands its content box back through box. The onClose
// slot is kept as signal data, so it must outlive the window; with nullptr, closing is simply
// ignored.
GtkWidget* makeWindow(const char* title, GtkWidget** box, std::function<void()>* onClose) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_default_size(GTK_WINDOW(w), 480, 160);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    g_signal_connect(w, "delete-event", G_CALLBACK(closed), onClose);
    *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(*box), 18);
    gtk_container_add(GTK_CONTAINER(w), *box);
    return w;
}

// Walks the widget tree depth first. A hidden widget drops out together with all it contains.
void describeShown(GtkWidget* widget, std::string& out) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_BUTTON(widget)) {
        out += std::string("button ") + gtk_button_get_label(GTK_BUTTON(widget)) + "\n";
        // A button holds its text in a label of its own, so descending further would list the same
        // text twice.
        return;
    }
    if (GTK_IS_LABEL(widget)) out += std::string("label ") + gtk_label_get_text(GTK_LABEL(widget)) + "\n";
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) describeShown(GTK_WIDGET(c->data), out);
        // Frees the list alone; the widgets still belong to the container.
        g_list_free(children);
    }
}

// Writes what a mapped window shows, for the window test: its title, then its visible labels
// and buttons in order. Replaced whole, so a reader never sees half of it.
gboolean reportShown(GtkWidget* window, GdkEvent*, gpointer) {
    const char* path = std::getenv(GtkUpdateWindowView::kShownReportVariable);
    // An unset or empty variable turns the report off. FALSE lets the event's other handlers run.
    if (!path || !*path) return FALSE;
    std::string text = std::string("window ") + gtk_window_get_title(GTK_WINDOW(window)) + "\n";
    describeShown(gtk_bin_get_child(GTK_BIN(window)), text);
    // The partial file sits beside the target, so the rename stays within one directory and swaps
    // the report in one step.
    std::string partial = std::string(path) + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        // Renamed only after a successful close, which also flushes the text; if the close fails,
        // an earlier report stays in place.
        if (std::fclose(f) == 0) std::rename(partial.c_str(), path);
    }
    return FALSE;
}

GtkWidget* addLabel(GtkWidget* box, const char* text, bool bold) {
    GtkWidget* l = gtk_label_new(nullptr);
    if (bold) {
        // The text becomes part of markup here, so characters such as & and < have to be escaped.
        // The allocated string is ours to free.
        char* markup = g_markup_printf_escaped("<b>%s</b>", text);
        gtk_label_set_markup(GTK_LABEL(l), markup);
        g_free(markup);
    } else {
        gtk_label_set_text(GTK_LABEL(l), text);
    }
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
    return l;
}

}  // namespace

// The handlers connected here keep the addresses of members of actions_, so the view must stay at
// the same address for as long as its windows exist.
GtkUpdateWindowView::GtkUpdateWindowView() {
    GtkWidget* box;
    mainWindow_ = makeWindow("Device Support Update", &box, &actions_.dontUpdate);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(box), top, TRUE, TRUE, 0);
    image_ = gtk_image_new_from_icon_name("software-update-available", GTK_ICON_SIZE_DIALOG);
    gtk_box_pack_start(GTK_BOX(top), image_, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
    titleLabel_ = addLabel(texts, "", true);
    addLabel(texts, "The update installs the software this computer needs to work with the device.", false);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    // Only the slot pointer goes into the signal, so this local table may end with the
    // constructor. "Not Now" shares its slot with the close handlers of the main and error
    // windows.
    struct B {
        const char* label;
        std::function<void()>* action;
    } specs[] = {{"Help", &actions_.openHelp}, {"Not Now", &actions_.dontUpdate}, {"Update Now", &actions_.updateNow}};
    for (auto& s : specs) {
        GtkWidget* b = gtk_button_new_with_label(s.label);
        g_signal_connect(b, "clicked", G_CALLBACK(clicked), s.action);
        gtk_container_add(GTK_CONTAINER(buttons), b);
    }

    downloadWindow_ = makeWindow("Downloading Device Support", &box, nullptr);
    addLabel(box, "Downloading the device-support update\xE2\x80\xA6", true);
    downloadProgress_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), downloadProgress_, FALSE, FALSE, 0);
    downloadingProgressLabel_ = addLabel(box, "", false);

    installWindow_ = makeWindow("Installing Device Support", &box, nullptr);
    addLabel(box, "Installing the device-support update\xE2\x80\xA6", true);
    installProgress_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), installProgress_, FALSE, FALSE, 0);
    installingProgressLabel_ = addLabel(box, "", false);

    errorWindow_ = makeWindow("Device Support Update", &box, &actions_.dontUpdate);
    addLabel(box, "The update could not be installed.", true);
    errorDescription_ = addLabel(box, "", false);

    // Connected before any window is shown, so the first mapping is reported too.
    for (GtkWidget* w : {mainWindow_, downloadWindow_, installWindow_, errorWindow_})
        g_signal_connect(w, "map-event", G_CALLBACK(reportShown), nullptr);
}

// GTK itself keeps a reference to toplevel windows, so they must be destroyed explicitly; their
// children go with them. This happens while actions_, which the handlers point to, is still alive.
GtkUpdateWindowView::~GtkUpdateWindowView() {
    for (GtkWidget* w : {mainWindow_, downloadWindow_, installWindow_, errorWindow_}) gtk_widget_destroy(w);
}

// g_idle_add may be called from any thread. The work is moved to the heap because it outlives this
// call, and runWork deletes it. Even a call from the main thread returns before the work runs.
void GtkUpdateWindowView::runOnMain(std::function<void()> work) {
    g_idle_add(runWork, new std::function<void()>(std::move(work)));
}

// Assigns into the existing member, which keeps the slot addresses held by the signals valid.
void GtkUpdateWindowView::setActions(Actions actions) { actions_ = std::move(actions); }

void GtkUpdateWindowView::loadMainWindow(const std::string& title, const std::string& imageIdentifier) {
    gtk_label_set_text(GTK_LABEL(titleLabel_), title.c_str());
    // A type identifier is no icon name this system knows; keep the generic update icon then.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), imageIdentifier.c_str()))
        gtk_image_set_from_icon_name(GTK_IMAGE(image_), imageIdentifier.c_str(), GTK_ICON_SIZE_DIALOG);
    // GTK 3 widgets start hidden, so the children need showing as well as the window.
    gtk_widget_show_all(mainWindow_);
}

GtkWidget* GtkUpdateWindowView::window(UpdateWindow w) const {
    switch (w) {
        case UpdateWindow::main: return mainWindow_;
        case UpdateWindow::download: return downloadWindow_;
        case UpdateWindow::install: return installWindow_;
        case UpdateWindow::error: return errorWindow_;
    }
    return mainWindow_;
}

// Null for the main and error windows; callers test for it and skip the update.
GtkWidget* GtkUpdateWindowView::progressBar(UpdateWindow w) const {
    return w == UpdateWindow::install ? installProgress_ : w == UpdateWindow::download ? downloadProgress_ : nullptr;
}

GtkWidget* GtkUpdateWindowView::progressLabel(UpdateWindow w) const {
    return w == UpdateWindow::install    ? installingProgressLabel_
           : w == UpdateWindow::download ? downloadingProgressLabel_
                                         : nullptr;
}

// Hiding keeps the window and its contents, so it can be shown again later.
void GtkUpdateWindowView::setShown(UpdateWindow w, bool shown) {
    if (shown) gtk_widget_show_all(window(w));
    else gtk_widget_hide(window(w));
}

void GtkUpdateWindowView::setErrorDescription(const std::string& message) {
    gtk_label_set_text(GTK_LABEL(errorDescription_), message.c_str());
}

// Starts the bar from empty, so a repeated phase does not open with the fraction left by the last
// one.
void GtkUpdateWindowView::startProgressIndicator(UpdateWindow w) {
    if (auto* bar = progressBar(w)) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), 0);
        gtk_widget_show(bar);
    }
}

// Takes percent and gives GTK a fraction: 42 becomes 0.42, while 130 is held at 1 and -5 at 0.
void GtkUpdateWindowView::setProgress(UpdateWindow w, double percent) {
    if (auto* bar = progressBar(w))
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), std::clamp(percent / 100.0, 0.0, 1.0));
}

std::string GtkUpdateWindowView::progressLabelTemplate(UpdateWindow w) {
    return w == UpdateWindow::install ? kInstallTemplate : w == UpdateWindow::download ? kDownloadTemplate : "";
}

void GtkUpdateWindowView::setProgressLabel(UpdateWindow w, const std::string& text) {
    if (auto* l = progressLabel(w)) gtk_label_set_text(GTK_LABEL(l), text.c_str());
}

// Presenting also shows a window that is still hidden.
void GtkUpdateWindowView::activate(UpdateWindow w) { gtk_window_present(GTK_WINDOW(window(w))); }

void GtkUpdateWindowView::openURL(const std::string& url) {
    // On failure GTK allocates the error and leaves it to the caller to free. The failure is not
    // reported further.
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(mainWindow_), url.c_str(), GDK_CURRENT_TIME, &error) && error)
        g_error_free(error);
}

}  // namespace tandrel
