/*
 * Keeps one Wi-Fi activity open for as long as an object lives. The constructor activates an
 * interface and begins the activity on it; cancel(), which the destructor also runs, ends the
 * activity before it invalidates the interface. After construction either both pointers are set or
 * both are null.
 */
#include "tunnel/WiFiKeepAlive.hpp"

#include "tandrel/TandrelUtilities.h"
#include "platform/log/Logger.hpp"
#include "platform/wifi/WiFiService.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {
namespace wifikeepalive {

const Logger& wifiLog() {
    static const Logger logger(kLogSubsystem, "wifiutilities");
    return logger;
}

}  // namespace wifikeepalive

WiFiKeepAlive::WiFiKeepAlive(std::string reason) : WiFiKeepAlive(std::move(reason), WiFiService::system(), _TDIsKernixOS()) {}

WiFiKeepAlive::WiFiKeepAlive(std::string reason, std::shared_ptr<WiFiService> service, bool isKernixOS)
    : reason_(std::move(reason)) {
    std::optional<Error> failure;
    if (isKernixOS) {
        failure = TandrelError::unimplemented("Airlin is not available on KernixOS");
    } else {
        interface_ = service->makeInterface();
        interface_->activate();
        wifikeepalive::wifiLog().log("Starting background WiFi activity: %s", reason_);
        auto activity = std::make_shared<WiFiActivity>(WiFiActivity{1, reason_});
        failure = interface_->beginActivity(activity);
        // Set only once the activity has begun, so cancel() never ends one that did not start.
        if (!failure) activity_ = std::move(activity);
    }
    if (failure) {
        wifikeepalive::wifiLog().error("Unable to start background WiFi activity: %s", failure->description());
        // Null on KernixOS, where the failure comes before an interface is made.
        if (interface_) interface_->invalidate();
        interface_.reset();
    }
}

WiFiKeepAlive::~WiFiKeepAlive() { cancel(); }

void WiFiKeepAlive::cancel() {
    // A second call, or one after a failed start, returns here, so interface_ is not null below.
    if (!activity_) return;
    wifikeepalive::wifiLog().log("Stopping background WiFi activity: %s", reason_);
    interface_->endActivity(activity_);
    activity_.reset();
    interface_->invalidate();
    interface_.reset();
}

}  // namespace tandrel
