#pragma once

// What the privileged USB support program exports for its clients: its version, and the
// once-per-process connection to the service with a proxy of the service's root object.

#include <functional>
#include <memory>

#include "platform/ipc/ObjectProxy.hpp"

namespace tandrel {

// A proxy whose calls wait for their reply; a failed call is also handed to the error handler.
class SynchronousRemoteProxy {
public:
    SynchronousRemoteProxy(std::shared_ptr<ObjectProxy> proxy, std::function<void(const Error&)> errorHandler);
    Result<ObjectReply> call(const std::string& method, Value args = Value::array()) const;
    const std::shared_ptr<ObjectProxy>& proxy() const { return proxy_; }

private:
    std::shared_ptr<ObjectProxy> proxy_;
    std::function<void(const Error&)> errorHandler_;
};

}  // namespace tandrel

extern "C" {
extern const double VKPrivilegedUSBSupportVersionNumber;
extern const unsigned char VKPrivilegedUSBSupportVersionString[];

// Set by setVKPrivilegedUSBSupportObjectProxy.
extern std::shared_ptr<tandrel::ObjectProxyConnection> gVKPrivilegedUSBSupportConnection;
extern std::shared_ptr<tandrel::SynchronousRemoteProxy> gVKPrivilegedUSBSupportProxy;

// Log a failed call of the service, of a device object or of an interface object.
extern const std::function<void(const tandrel::Error&)> VKPrivilegedUSBSupportErrorHandler;
extern const std::function<void(const tandrel::Error&)> QXRUSBDeviceErrorHandler;
extern const std::function<void(const tandrel::Error&)> QXRUSBInterfaceErrorHandler;

// Connects to the service once per process; later calls do nothing.
void setVKPrivilegedUSBSupportObjectProxy(void);
}
