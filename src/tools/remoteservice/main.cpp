// The remote-service support service: lists and opens allowed services of devices that remote
// service discovery reaches, and sends commands to their restore service.

#include <unistd.h>

#include "platform/log/Logger.hpp"
#include "tandrel/BuildInfo.hpp"
#include "tools/remoteservice/VKRemoteServiceSupport.hpp"

using namespace tandrel;

int main() {
    static const Logger log("com.quorvel.VKRemoteServiceSupport", "service");
    auto queue = SerialQueue::create("com.quorvel.VKRemoteServiceSupport.listener");
    auto listener =
        WispListener::service(kVKRemoteServiceSupportServiceName, ServiceScope::perUser, queue);
    if (!listener.ok()) {
        log.error("Failed to listen on %{public}s: %{public}@", kVKRemoteServiceSupportServiceName, listener.error());
        return 1;
    }
    RemoteServiceSupportOptions options;
    options.version = build::kVersion;
    auto delegate = std::make_shared<ServiceDelegate>(Beaconry::current(), options);
    delegate->listen(listener.value());
    // Serves for the life of the process.
    while (true) ::pause();
}
