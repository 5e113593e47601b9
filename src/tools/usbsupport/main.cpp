// The privileged USB support service: opens USB devices and their interfaces for its clients
// and carries out their requests.

#include <unistd.h>

#include "platform/log/Logger.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"

using namespace tandrel;

int main() {
    static const Logger log("com.quorvel.VKPrivilegedUSBSupport", "service");
    log.log("Starting VKPrivilegedUSBSupport with QXRLocalUSBDevice");
    auto queue = SerialQueue::create("com.quorvel.VKPrivilegedUSBSupport.listener");
    auto listener = WispListener::service(kVKPrivilegedUSBSupportServiceName, ServiceScope::privileged, queue);
    // Checked before the USB library and the policy are touched, so a failed registration ends the
    // process with status 1.
    if (!listener.ok()) {
        log.error("Failed to listen on %{public}s: %{public}@", kVKPrivilegedUSBSupportServiceName, listener.error());
        return 1;
    }
    auto registry = makeLibusbRegistry();
    // Not fatal: startup goes on and the null registry is handed to the delegate.
    if (!registry) log.error("The USB library did not start; no device can be opened.");
    auto policy = std::make_shared<const USBSupportPolicy>(USBSupportPolicy::load());
    USBSupportOptions options;
    // A policy value of 5000 ms replaces the 30 s default; the other options keep theirs.
    if (policy->transferTimeout) options.transferTimeout = *policy->transferTimeout;
    auto delegate = std::make_shared<ServiceDelegate>(registry, policy, options);
    // Comes last, once registry, policy and options are settled. pause returns after a handled
    // signal, hence the loop around it.
    delegate->listen(listener.value());
    while (true) ::pause();
}
