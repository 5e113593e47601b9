// The device-support updater: offers the device-support software an attached device needs,
// installs it through the software-update controller and answers two IPC commands.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/SignalSource.hpp"
#include "platform/firstrun/FirstRunSetupState.hpp"
#include "platform/log/Logger.hpp"
#include "tools/updater/DeviceListener.hpp"
#include "tools/updater/GtkUpdateWindowView.hpp"
#include "tools/updater/HeadlessUpdateWindowView.hpp"
#include "tools/updater/VelkorUpdateController.hpp"

using namespace tandrel;

namespace {

// _exit skips atexit handlers, static destructors and stdio flushing. Output still buffered on
// stdout, which the headless view is given, would be lost without the explicit flush.
[[noreturn]] void exitProcess(int status) {
    std::fflush(stdout);
    ::_exit(status);
}

// The callbacks handed out below capture a bare this, so the object has to outlive them. main
// therefore keeps it in a static rather than on its stack.
struct AppDelegate {
    std::shared_ptr<DeviceListener> deviceListener;
    std::shared_ptr<VelkorUpdateController> updateController;
    std::once_flag setupCompleted;

    void applicationDidFinishLaunching(const std::shared_ptr<UpdateWindowView>& view) {
        deviceListener = DeviceListener::create({RestorableDeviceNotifications::current(), exitProcess});
        auto settings = SettingsSuite::open(kUpdaterSettingsSuite);
        updateController = VelkorUpdateController::create(
            {view, settings,
             [settings](std::weak_ptr<SoftwareUpdateControllerDelegate> d) {
                 return DeviceSupportUpdater::create(std::move(d), settings);
             },
             exitProcess});
        // Registration waits until first-run setup is complete, then moves to the main thread
        // through the view. The once flag keeps a repeated completion from registering the
        // listener or starting IPC twice. The controller must exist by then, because it is passed
        // as the delegate.
        FirstRunSetupState::current()->whenSetupCompleted(::getuid(), [this, view] {
            view->runOnMain([this] {
                std::call_once(setupCompleted, [this] {
                    deviceListener->registerForNotificationsWithDelegate(updateController);
                    deviceListener->startIPCListener();
                });
            });
        });
    }

    void applicationWillTerminate() { deviceListener->unregister(); }
};

}  // namespace

int main(int argc, char** argv) {
    static const Logger log("com.quorvel.VelkorUpdater", "app");
    const bool headless = argc > 1 && std::strcmp(argv[1], "--headless") == 0;
    std::shared_ptr<UpdateWindowView> view;
    std::shared_ptr<HeadlessUpdateWindowView> headlessView;
    if (headless) {
        // The concrete pointer is kept beside the interface pointer because the input loop at the
        // end calls press on it.
        headlessView = std::make_shared<HeadlessUpdateWindowView>(stdout);
        view = headlessView;
    } else {
        if (!gtk_init_check(&argc, &argv)) {
            log.error("Cannot open a display; start with --headless to run without one.");
            return 1;
        }
        view = std::make_shared<GtkUpdateWindowView>();
    }

    static AppDelegate app;
    app.applicationDidFinishLaunching(view);
    auto signals = SerialQueue::create("com.quorvel.VelkorUpdater.signals");
    // The listener is unregistered before the process ends, since exitProcess runs no destructors
    // that could do it later.
    auto term = SignalSource::create(SIGTERM, signals, [] {
        app.applicationWillTerminate();
        exitProcess(0);
    });

    if (!headless) {
        gtk_main();
        return 0;
    }
    // Without a display the buttons are pressed by name, one per input line.
    std::string line;
    // The end of input doesn't end the program: the loop stops and pause keeps the process alive,
    // so the updater can run with a closed stdin until SIGTERM arrives.
    while (std::getline(std::cin, line))
        if (!headlessView->press(line)) std::fprintf(stderr, "unknown button %s\n", line.c_str());
    while (true) ::pause();
}
