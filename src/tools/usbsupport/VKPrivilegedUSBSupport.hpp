#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ipc/ObjectProxy.hpp"
#include "platform/ipc/SeqPacket.hpp"
#include "platform/ipc/WispListener.hpp"
#include "tools/usbsupport/UsbBackend.hpp"

// What clients look up by these C names. The error object is the program's own value type, so
// their callers are C++.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
// The device library's status code for an I/O return; unknown returns get the default.
std::int32_t _QXRestoreErrorForIOReturn(tandrel::IOReturn value, std::int32_t defaultCode);
// The error object {"domain", "code", "userInfo": {"Error message"}} with the message formatted
// as printf does, logged as it is made.
tandrel::Value createAndLogUSBError(tandrel::IOReturn code, const char* format, ...) __attribute__((format(printf, 2, 3)));
tandrel::Value createAndLogUSBErrorv(tandrel::IOReturn code, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace tandrel {

inline constexpr const char* kVKPrivilegedUSBSupportServiceName = "com.quorvel.velkor.VKPrivilegedUSBSupport";
inline constexpr const char* kQXRestoreErrorDomain = "QXRestoreErrorDomain";
inline constexpr std::size_t kMaxUSBTransferLength = 16 * 1024 * 1024;

// Default status codes of the operations.
inline constexpr std::int32_t kStatusDeviceOpen = 2010;
inline constexpr std::int32_t kStatusInterfaceOpen = 2002;
inline constexpr std::int32_t kStatusPipeWrite = 2003;
inline constexpr std::int32_t kStatusPipeRead = 2004;
inline constexpr std::int32_t kStatusControlRequest = 2009;
inline constexpr std::int32_t kStatusDeviceQuery = 2010;

inline std::int32_t QXRestoreErrorForIOReturn(IOReturn value, std::int32_t defaultCode) {
    return ::_QXRestoreErrorForIOReturn(value, defaultCode);
}
std::uint8_t requestTypeByte(std::uint8_t direction, std::uint8_t requestType, std::uint8_t recipient);
// The error object of ::createAndLogUSBError with the message as it stands.
Value createAndLogUSBError(IOReturn code, const std::string& message);

// Who may use the service, which devices it hands out and how long a transfer may take. Read
// from a root-owned file of lines "group <name>", "vendor <id>", "class <id>" and
// "transfer-timeout <milliseconds>" (numbers in C notation).
struct USBSupportPolicy {
    std::optional<gid_t> group;
    std::set<std::uint16_t> vendorIDs;
    std::set<std::uint8_t> interfaceClasses;
    std::optional<std::chrono::milliseconds> transferTimeout;

    // tandrel/VKPrivilegedUSBSupport.conf in the configuration folder of the installation.
    static std::string defaultPath();
    static constexpr const char* kPathVariable = "TANDREL_USB_SUPPORT_CONFIG";
    // An unreadable or unsafe file allows root only and no device.
    static USBSupportPolicy load();
    static USBSupportPolicy parse(const std::string& text);

    bool allowsCaller(const PeerCredentials& peer) const;
    bool allowsDevice(UsbDeviceHandle& device) const;
};

struct USBSupportOptions {
    // How long an open waits for the device's exclusive owner to let go.
    std::chrono::milliseconds exclusiveWait = std::chrono::seconds(30);
    std::chrono::milliseconds retryInterval = std::chrono::milliseconds(100);
    // How long a pipe transfer, or a control request that names no time-out, waits for the
    // device. Long enough for the largest transfer at full speed.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(30);
};

class QXRLocalUSBInterface : public ExportedObject {
public:
    QXRLocalUSBInterface(std::shared_ptr<UsbInterfaceHandle> interface, std::chrono::milliseconds transferTimeout);
    ~QXRLocalUSBInterface() override;
    std::optional<ObjectReply> handleCall(const ObjectCall& call) override;

private:
    ObjectReply getPipes();
    ObjectReply getFileTransferPipe();
    ObjectReply getDFUInformation();

    std::chrono::milliseconds transferTimeout_;
    std::mutex lock_;
    std::shared_ptr<UsbInterfaceHandle> interfaceInterface_;
};

class QXRLocalUSBDevice : public ExportedObject {
public:
    QXRLocalUSBDevice(std::shared_ptr<UsbDeviceHandle> device, USBSupportOptions options);
    ~QXRLocalUSBDevice() override;
    std::optional<ObjectReply> handleCall(const ObjectCall& call) override;

private:
    ObjectReply openDevice(const ObjectCall& call);
    ObjectReply sendDeviceRequest(const ObjectCall& call);

    USBSupportOptions options_;
    std::mutex lock_;
    std::shared_ptr<UsbDeviceHandle> deviceInterface_;
    std::optional<std::string> serialNumber_;
    std::optional<std::string> productString_;
};

class VKPrivilegedUSBSupport : public ExportedObject {
public:
    VKPrivilegedUSBSupport(std::shared_ptr<UsbRegistry> registry, std::shared_ptr<const USBSupportPolicy> policy,
                           USBSupportOptions options);
    std::optional<ObjectReply> handleCall(const ObjectCall& call) override;

private:
    std::shared_ptr<UsbRegistry> registry_;
    std::shared_ptr<const USBSupportPolicy> policy_;
    USBSupportOptions options_;
};

// Accepts the service's clients: root, or members of the configured group.
class ServiceDelegate : public ObjectProxyService {
public:
    ServiceDelegate(std::shared_ptr<UsbRegistry> registry, std::shared_ptr<const USBSupportPolicy> policy,
                    USBSupportOptions options);
};

}  // namespace tandrel
