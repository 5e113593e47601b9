#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"

namespace tandrel {

// I/O return codes the service reports (the values its clients know); the USB library's errors
// are mapped onto them.
using IOReturn = std::int32_t;
namespace UsbStatus {
inline constexpr IOReturn success = 0;
inline constexpr IOReturn error = static_cast<IOReturn>(0xE00002BC);
inline constexpr IOReturn noDevice = static_cast<IOReturn>(0xE00002C0);
inline constexpr IOReturn badArgument = static_cast<IOReturn>(0xE00002C2);
inline constexpr IOReturn exclusiveAccess = static_cast<IOReturn>(0xE00002C5);
inline constexpr IOReturn notReadable = static_cast<IOReturn>(0xE00002CE);
inline constexpr IOReturn timeout = static_cast<IOReturn>(0xE00002D6);
inline constexpr IOReturn notResponding = static_cast<IOReturn>(0xE00002ED);
inline constexpr IOReturn pipeStalled = static_cast<IOReturn>(0xE000404F);
inline constexpr IOReturn lowPower = static_cast<IOReturn>(0xE000405D);
}  // namespace UsbStatus

struct UsbPipeProperties {
    std::uint8_t direction = 0;     // 0 OUT, 1 IN
    std::uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maxPacketSize = 0;
};

struct UsbControlRequest {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint32_t noDataTimeout = 0;
    std::uint32_t completionTimeout = 0;
};

// One interface of an open device, as the USB library offers it.
class UsbInterfaceHandle {
public:
    virtual ~UsbInterfaceHandle() = default;
    virtual IOReturn open() = 0;
    virtual void close() = 0;
    virtual std::uint8_t interfaceNumber() const = 0;
    virtual IOReturn numberOfEndpoints(std::uint8_t& count) = 0;
    // Pipes count from 1, in the order of the interface's endpoints.
    virtual IOReturn pipeProperties(std::uint8_t pipe, UsbPipeProperties& properties) = 0;
    // The class-specific descriptors that follow the interface descriptor, as stored.
    virtual Bytes extraDescriptors() = 0;
    // Transfers give up with UsbStatus::timeout once `timeout` has passed.
    virtual IOReturn writePipe(std::uint8_t pipe, ByteView data, std::chrono::milliseconds timeout) = 0;
    // Reads at most into.size() bytes; `transferred` is what arrived.
    virtual IOReturn readPipe(std::uint8_t pipe, Bytes& into, std::size_t& transferred,
                              std::chrono::milliseconds timeout) = 0;
};

class UsbDeviceHandle {
public:
    virtual ~UsbDeviceHandle() = default;
    virtual IOReturn open() = 0;
    virtual void close() = 0;
    // Who holds the device when open reports exclusive access; absent when unknown.
    virtual std::optional<std::string> exclusiveOwner() = 0;
    virtual IOReturn firstConfigurationValue(std::uint8_t& value) = 0;
    virtual IOReturn setConfiguration(std::uint8_t value) = 0;
    // Data of `length` bytes both ways: what goes out, or the buffer that comes back.
    virtual IOReturn controlRequest(const UsbControlRequest& request, Bytes& data, std::size_t& transferred) = 0;
    virtual std::optional<std::uint32_t> locationID() = 0;
    virtual std::optional<std::uint16_t> vendorID() = 0;
    virtual std::optional<std::uint16_t> productID() = 0;
    virtual std::optional<std::uint16_t> releaseNumber() = 0;
    virtual std::optional<std::string> serialNumber() = 0;
    virtual std::optional<std::string> productString() = 0;
    virtual IOReturn reEnumerate() = 0;
    virtual IOReturn manufacturerStringIndex(std::uint8_t& index) = 0;
    // Interface classes of the first configuration.
    virtual std::vector<std::uint8_t> interfaceClasses() = 0;
    // The first interface of the class and subclass; null when none matches.
    virtual std::shared_ptr<UsbInterfaceHandle> findInterface(std::uint16_t interfaceClass,
                                                              std::uint16_t interfaceSubclass) = 0;
};

// The devices attached to this machine, by registry entry identifier: (bus << 8) | address.
class UsbRegistry {
public:
    virtual ~UsbRegistry() = default;
    virtual std::shared_ptr<UsbDeviceHandle> deviceForRegistryEntryID(std::uint64_t id) = 0;
};

// The registry over libusb-1.0; null when the library cannot start.
std::shared_ptr<UsbRegistry> makeLibusbRegistry();

}  // namespace tandrel
