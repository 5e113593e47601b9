/*
 * Gives a client process one shared connection to the privileged service and a proxy that reports
 * failed calls. setVKPrivilegedUSBSupportObjectProxy fills both globals and has to run before
 * either is used, since they start out null. Requests then go through
 * SynchronousRemoteProxy::call, which passes an error to the handler it was built with and still
 * returns it to the caller.
 */
#include "tools/usbsupport/VKPrivilegedUSBSupportClient.hpp"

#include <mutex>

#include "platform/log/Logger.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"

namespace tandrel {

namespace {

const Logger& clientLog() {
    static const Logger l("com.quorvel.VKPrivilegedUSBSupport", "client");
    return l;
}

}  // namespace

SynchronousRemoteProxy::SynchronousRemoteProxy(std::shared_ptr<ObjectProxy> proxy,
                                               std::function<void(const Error&)> errorHandler)
    : proxy_(std::move(proxy)), errorHandler_(std::move(errorHandler)) {}

Result<ObjectReply> SynchronousRemoteProxy::call(const std::string& method, Value args) const {
    auto reply = proxy_->call(method, std::move(args));
    // The handler only observes the failure. An empty one is skipped, because invoking an empty
    // std::function throws std::bad_function_call.
    if (!reply.ok() && errorHandler_) errorHandler_(reply.error());
    return reply;
}

}  // namespace tandrel

using namespace tandrel;

extern "C" {

const double VKPrivilegedUSBSupportVersionNumber = VK_USB_SUPPORT_VERSION_NUMBER;
const unsigned char VKPrivilegedUSBSupportVersionString[] =
    "@(#)PROGRAM:VKPrivilegedUSBSupport  PROJECT:Tandrel-" VK_USB_SUPPORT_VERSION "\n";

std::shared_ptr<ObjectProxyConnection> gVKPrivilegedUSBSupportConnection;
std::shared_ptr<SynchronousRemoteProxy> gVKPrivilegedUSBSupportProxy;

const std::function<void(const Error&)> VKPrivilegedUSBSupportErrorHandler = [](const Error& error) {
    clientLog().error("VKPrivilegedUSBSupport error: %@", error);
};
const std::function<void(const Error&)> QXRUSBDeviceErrorHandler = [](const Error& error) {
    clientLog().error("QXRUSBDevice error: %@", error);
};
const std::function<void(const Error&)> QXRUSBInterfaceErrorHandler = [](const Error& error) {
    clientLog().error("QXRUSBInterface error: %@", error);
};

void setVKPrivilegedUSBSupportObjectProxy(void) {
    static std::once_flag once;
    // Threads arriving during the first call block until it ends, so both globals are set once
    // this returns normally. An exception leaves the flag unset, and the next call tries again.
    std::call_once(once, [] {
        static QueuePtr queue = SerialQueue::create("com.quorvel.velkor.VKPrivilegedUSBSupport.client");
        gVKPrivilegedUSBSupportConnection = ObjectProxyConnection::create(
            SystemWispConnection::privilegedServiceConnection(kVKPrivilegedUSBSupportServiceName, queue));
        gVKPrivilegedUSBSupportProxy = std::make_shared<SynchronousRemoteProxy>(
            gVKPrivilegedUSBSupportConnection->rootProxy(), VKPrivilegedUSBSupportErrorHandler);
        gVKPrivilegedUSBSupportConnection->activate();
    });
}

}  // extern "C"
