/*
 * Finds an attached USB device through libusb and lets callers open, configure and transfer to it
 * behind the abstract handle classes. makeLibusbRegistry starts a library context, the registry
 * looks a device up by bus and address, and the device hands out its interfaces. A device and its
 * interfaces share one OpenDevice, so the handle the device opens is the one the interfaces claim
 * and transfer on, and once the device is closed, new claims and transfers report noDevice.
 * Descriptors can be read before open; configuring, claiming and transferring need it first.
 */
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "tools/usbsupport/UsbBackend.hpp"

namespace tandrel {

namespace {

// Expects 0 or a negative libusb code. A positive byte count would fall into the default and come
// out as an error, so controlRequest tests for success before it calls this.
IOReturn ioReturnFor(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS: return UsbStatus::success;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::noDevice;
        case LIBUSB_ERROR_BUSY: return UsbStatus::exclusiveAccess;
        case LIBUSB_ERROR_ACCESS: return UsbStatus::notReadable;
        case LIBUSB_ERROR_TIMEOUT: return UsbStatus::timeout;
        case LIBUSB_ERROR_PIPE: return UsbStatus::pipeStalled;
        case LIBUSB_ERROR_IO: return UsbStatus::notResponding;
        case LIBUSB_ERROR_INVALID_PARAM: return UsbStatus::badArgument;
        default: return UsbStatus::error;
    }
}

// libusb allocates configuration descriptors, and they must go back through its own free function.
// Pointers into one, such as an interface's endpoints, are valid only while the ConfigPtr lives.
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The device's open handle, shared by the device and its interfaces.
struct OpenDevice {
    std::mutex lock;
    // Null while the device is closed. Methods that need the handle test it under the lock.
    libusb_device_handle* handle = nullptr;
};

class LibusbInterface : public UsbInterfaceHandle {
public:
    // Copies the number, the extra bytes and the endpoints out of the descriptor, because
    // findInterface frees the configuration that owns them when it returns. The extra pointer
    // inside a copied endpoint still points into that freed memory and must not be followed.
    LibusbInterface(std::shared_ptr<OpenDevice> device, const libusb_interface_descriptor& d)
        : device_(std::move(device)), number_(d.bInterfaceNumber),
          extra_(d.extra, d.extra + std::max(d.extra_length, 0)) {
        for (int i = 0; i < d.bNumEndpoints; ++i) endpoints_.push_back(d.endpoint[i]);
    }
    ~LibusbInterface() override { close(); }

    IOReturn open() override {
        std::lock_guard<std::mutex> g(device_->lock);
        if (!device_->handle) return UsbStatus::noDevice;
        int r = libusb_claim_interface(device_->handle, number_);
        // Records whether the claim succeeded, so that close releases only what this object
        // claimed.
        claimed_ = r == 0;
        return ioReturnFor(r);
    }
    void close() override {
        std::lock_guard<std::mutex> g(device_->lock);
        // If the device was closed first there is no handle left to release on, and only the flag
        // is cleared.
        if (claimed_ && device_->handle) libusb_release_interface(device_->handle, number_);
        claimed_ = false;
    }
    std::uint8_t interfaceNumber() const override { return number_; }
    IOReturn numberOfEndpoints(std::uint8_t& count) override {
        count = static_cast<std::uint8_t>(endpoints_.size());
        return UsbStatus::success;
    }
    IOReturn pipeProperties(std::uint8_t pipe, UsbPipeProperties& p) override {
        // Pipe 0 is the control pipe and isn't in the list. Pipe 1 is endpoints_[0], so with three
        // endpoints 1 to 3 are valid and 4 is a bad argument.
        if (pipe == 0 || pipe > endpoints_.size()) return UsbStatus::badArgument;
        const auto& e = endpoints_[pipe - 1];
        // The top bit of the endpoint address gives the direction and the low two attribute bits
        // the type: address 0x81 with attributes 0x02 reads as direction 1 (IN), type 2 (bulk).
        p.direction = (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? 1 : 0;
        p.transferType = e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        p.maxPacketSize = e.wMaxPacketSize;
        return UsbStatus::success;
    }
    Bytes extraDescriptors() override { return extra_; }
    IOReturn writePipe(std::uint8_t pipe, ByteView data, std::chrono::milliseconds timeout) override {
        std::size_t done = 0;
        // libusb takes a non-const buffer for both directions, so the caller's view is copied
        // before it is sent.
        Bytes copy(data.begin(), data.end());
        return transfer(pipe, copy, done, timeout);
    }
    IOReturn readPipe(std::uint8_t pipe, Bytes& into, std::size_t& transferred,
                      std::chrono::milliseconds timeout) override {
        return transfer(pipe, into, transferred, timeout);
    }

private:
    // Serves reads and writes alike: libusb takes the direction from the top bit of the endpoint
    // address, and data is either the source or the buffer to fill.
    IOReturn transfer(std::uint8_t pipe, Bytes& data, std::size_t& transferred, std::chrono::milliseconds timeout) {
        if (pipe == 0 || pipe > endpoints_.size()) return UsbStatus::badArgument;
        const auto& e = endpoints_[pipe - 1];
        libusb_device_handle* h;
        {
            std::lock_guard<std::mutex> g(device_->lock);
            h = device_->handle;
        }
        if (!h) return UsbStatus::noDevice;
        // The library waits forever on 0, so the shortest wait it is given is 1 ms.
        const auto ms = static_cast<unsigned>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, UINT_MAX));
        int actual = 0;
        int r = (e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT
                    ? libusb_interrupt_transfer(h, e.bEndpointAddress, data.data(), static_cast<int>(data.size()), &actual, ms)
                    : libusb_bulk_transfer(h, e.bEndpointAddress, data.data(), static_cast<int>(data.size()), &actual, ms);
        // The count is set even when the transfer fails. A read that times out after 100 bytes
        // returns the timeout status together with transferred = 100, so callers can keep the
        // partial data.
        transferred = static_cast<std::size_t>(std::max(actual, 0));
        return ioReturnFor(r);
    }

    std::shared_ptr<OpenDevice> device_;
    std::uint8_t number_;
    Bytes extra_;
    std::vector<libusb_endpoint_descriptor> endpoints_;
    bool claimed_ = false;
};

class LibusbDevice : public UsbDeviceHandle {
public:
    // Takes its own reference, because the registry drops the list's references right after the
    // lookup. The device descriptor is read here without opening the device, and the identifier
    // getters answer from it.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {
        libusb_get_device_descriptor(device_, &descriptor_);
    }
    // The handle has to be closed before the device reference is given up.
    ~LibusbDevice() override {
        close();
        libusb_unref_device(device_);
    }

    IOReturn open() override {
        std::lock_guard<std::mutex> g(open_->lock);
        // Opening twice is a success and keeps the existing handle; a second libusb_open would
        // overwrite the pointer and leak the first one.
        if (open_->handle) return UsbStatus::success;
        return ioReturnFor(libusb_open(device_, &open_->handle));
    }
    void close() override {
        std::lock_guard<std::mutex> g(open_->lock);
        if (open_->handle) libusb_close(open_->handle);
        // Clearing the pointer makes a second close do nothing and lets the device be opened
        // again.
        open_->handle = nullptr;
    }
    // Always absent, which the interface defines as unknown.
    std::optional<std::string> exclusiveOwner() override { return std::nullopt; }
    IOReturn firstConfigurationValue(std::uint8_t& value) override {
        libusb_config_descriptor* c = nullptr;
        // The argument 0 is an index, while the value returned is the configuration's own number,
        // the one setConfiguration expects. The two usually differ: the first configuration is
        // commonly numbered 1.
        int r = libusb_get_config_descriptor(device_, 0, &c);
        if (r != 0) return ioReturnFor(r);
        ConfigPtr config(c);
        value = config->bConfigurationValue;
        return UsbStatus::success;
    }
    IOReturn setConfiguration(std::uint8_t value) override {
        std::lock_guard<std::mutex> g(open_->lock);
        if (!open_->handle) return UsbStatus::noDevice;
        return ioReturnFor(libusb_set_configuration(open_->handle, value));
    }
    IOReturn controlRequest(const UsbControlRequest& rq, Bytes& data, std::size_t& transferred) override {
        libusb_device_handle* h;
        {
            std::lock_guard<std::mutex> g(open_->lock);
            h = open_->handle;
        }
        if (!h) return UsbStatus::noDevice;
        // libusb takes a single time-out, so only completionTimeout is passed on; there, 0 means
        // no limit. The result is a byte count or a negative error, and a transfer of 0 bytes is a
        // success.
        int r = libusb_control_transfer(h, rq.requestType, rq.request, rq.value, rq.index, data.data(),
                                        static_cast<std::uint16_t>(data.size()), rq.completionTimeout);
        transferred = r > 0 ? static_cast<std::size_t>(r) : 0;
        return r >= 0 ? UsbStatus::success : ioReturnFor(r);
    }
    // Packs the bus number into the top byte and up to six port numbers below it, one hex digit
    // each, from the root down. Bus 3, port 1, then port 4 gives 0x03140000. A device without a
    // port path gets the bus byte alone.
    std::optional<std::uint32_t> locationID() override {
        std::uint8_t ports[8];
        int n = libusb_get_port_numbers(device_, ports, sizeof ports);
        if (n < 0) return std::nullopt;
        std::uint32_t id = static_cast<std::uint32_t>(libusb_get_bus_number(device_)) << 24;
        for (int i = 0; i < n && i < 6; ++i) id |= static_cast<std::uint32_t>(ports[i] & 0xF) << (20 - 4 * i);
        return id;
    }
    std::optional<std::uint16_t> vendorID() override { return descriptor_.idVendor; }
    std::optional<std::uint16_t> productID() override { return descriptor_.idProduct; }
    std::optional<std::uint16_t> releaseNumber() override { return descriptor_.bcdDevice; }
    std::optional<std::string> serialNumber() override { return stringDescriptor(descriptor_.iSerialNumber); }
    std::optional<std::string> productString() override { return stringDescriptor(descriptor_.iProduct); }
    IOReturn reEnumerate() override {
        std::lock_guard<std::mutex> g(open_->lock);
        if (!open_->handle) return UsbStatus::noDevice;
        // libusb answers NOT_FOUND when the device has to be enumerated anew after the reset, and
        // that reaches the caller as noDevice.
        return ioReturnFor(libusb_reset_device(open_->handle));
    }
    IOReturn manufacturerStringIndex(std::uint8_t& index) override {
        index = descriptor_.iManufacturer;
        return UsbStatus::success;
    }
    // Every alternate setting adds its class, so one class can appear several times. If the
    // descriptor can't be read the list is empty, and a caller matching on classes finds nothing.
    std::vector<std::uint8_t> interfaceClasses() override {
        std::vector<std::uint8_t> classes;
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_config_descriptor(device_, 0, &c) != 0) return classes;
        ConfigPtr config(c);
        for (int i = 0; i < config->bNumInterfaces; ++i)
            for (int a = 0; a < config->interface[i].num_altsetting; ++a)
                classes.push_back(config->interface[i].altsetting[a].bInterfaceClass);
        return classes;
    }
    std::shared_ptr<UsbInterfaceHandle> findInterface(std::uint16_t cls, std::uint16_t sub) override {
        libusb_config_descriptor* c = nullptr;
        // A device that has not been configured has no active configuration, so the first one is
        // searched instead.
        if (libusb_get_active_config_descriptor(device_, &c) != 0 && libusb_get_config_descriptor(device_, 0, &c) != 0)
            return nullptr;
        ConfigPtr config(c);
        for (int i = 0; i < config->bNumInterfaces; ++i)
            for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
                const auto& d = config->interface[i].altsetting[a];
                // The arguments are 16 bits wide and the descriptor fields 8, so a value above
                // 0xFF never matches.
                if (d.bInterfaceClass == cls && d.bInterfaceSubClass == sub)
                    return std::make_shared<LibusbInterface>(open_, d);
            }
        return nullptr;
    }

private:
    std::optional<std::string> stringDescriptor(std::uint8_t index) {
        // Index 0 is how a descriptor says that it has no such string.
        if (index == 0) return std::nullopt;
        std::lock_guard<std::mutex> g(open_->lock);
        // The library reads string descriptors only through an open device; one that is not
        // open yet is opened for the read alone.
        libusb_device_handle* handle = open_->handle;
        if (!handle && libusb_open(device_, &handle) != 0) return std::nullopt;
        unsigned char buf[256];
        int n = libusb_get_string_descriptor_ascii(handle, index, buf, sizeof buf);
        // The handles differ only when this call opened its own, as the shared one is then null.
        // The shared handle must stay open for its other users.
        if (handle != open_->handle) libusb_close(handle);
        if (n < 0) return std::nullopt;
        return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }

    libusb_device* device_;
    libusb_device_descriptor descriptor_{};
    std::shared_ptr<OpenDevice> open_ = std::make_shared<OpenDevice>();
};

// Owns the libusb context and ends it on destruction.
class LibusbRegistry : public UsbRegistry {
public:
    explicit LibusbRegistry(libusb_context* context) : context_(context) {}
    ~LibusbRegistry() override { libusb_exit(context_); }

    // Walks a fresh device list on each lookup, so newly attached devices are found, and wraps the
    // match in a new LibusbDevice. A failed listing gives a negative n, which skips the loop and
    // returns null.
    std::shared_ptr<UsbDeviceHandle> deviceForRegistryEntryID(std::uint64_t id) override {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(context_, &list);
        std::shared_ptr<UsbDeviceHandle> found;
        for (ssize_t i = 0; i < n && !found; ++i) {
            // Bus 1, address 5 gives 0x105. The address fits in the low 8 bits, so it can't run
            // into the bus number.
            std::uint64_t entry = (std::uint64_t(libusb_get_bus_number(list[i])) << 8) | libusb_get_device_address(list[i]);
            if (entry == id) found = std::make_shared<LibusbDevice>(list[i]);
        }
        // The 1 also drops the list's reference to each device; a match survives because
        // LibusbDevice has taken its own by now.
        if (list) libusb_free_device_list(list, 1);
        return found;
    }

private:
    libusb_context* context_;
};

}  // namespace

std::shared_ptr<UsbRegistry> makeLibusbRegistry() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return nullptr;
    return std::make_shared<LibusbRegistry>(context);
}

}  // namespace tandrel
