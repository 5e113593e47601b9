/*
 * Runs the privileged USB support service as a child process against devices faked by umockdev and
 * checks its replies over IPC. The fixture writes descriptors into a test sysfs tree, attaches an
 * ioctl emulator to two of the device nodes, starts the service and connects to it. A call then
 * travels from an object proxy to the service, through the USB library to the device node, and
 * into the emulator, which answers and records what arrived. Tests set the emulator's behaviour
 * before making a call, then compare both the reply and the record. Devices and emulators have to
 * exist before the child starts and outlive it.
 */
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/ObjectProxy.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The policy text written in SetUp spells this value out again as 0xfeed, so the two have to
// change together.
constexpr std::uint16_t kTestVendor = 0xFEED;  // made up for these tests

// Takes ten arguments in the order of the labels. The first one ends up in the index field of the
// setup packet, as the expected bytes in TransfersReachTheDeviceNode show.
constexpr const char* kUmockdevSendRequest =
    "sendDeviceRequestTO:direction:requestType:recipient:request:value:length:data:noDataTO:completionTO:withReply:";

// The descriptors sysfs shows for a device: device, configuration, one vendor-class interface
// with a DFU functional descriptor, and the interface's endpoints.
Bytes descriptors(std::uint16_t vendor, std::uint8_t dfuLength, std::vector<std::array<std::uint8_t, 2>> endpoints) {
    // Multi-byte fields are little-endian, so vendor 0xFEED is stored as ED FE. The closing 1, 2,
    // 3, 1 are the string indexes for manufacturer, product and serial number, then the number of
    // configurations.
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
               0x57, 0x0E, 0x01, 0x00, 1, 2, 3, 1};
    // Bytes 5 and 6 hold the transfer size, 0x0800. A dfuLength of 5 cuts the descriptor off just
    // before them, while its own length byte still agrees with what is left.
    Bytes dfu = {dfuLength, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x10, 0x01};
    dfu.resize(dfuLength);
    // The configuration's total length covers everything that follows it. With a 9-byte DFU
    // descriptor and two endpoints it is 9 + 9 + 9 + 14 = 41. Only the low byte is written below,
    // so the total has to stay under 256.
    std::size_t total = 9 + 9 + dfu.size() + 7 * endpoints.size();
    Bytes config = {9, 2, static_cast<std::uint8_t>(total), 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, static_cast<std::uint8_t>(endpoints.size()), 0xFE, 1, 0, 0};
    config.insert(config.end(), dfu.begin(), dfu.end());
    for (const auto& endpoint : endpoints) {
        // Each endpoint is given as its address and its transfer type (2 bulk, 3 interrupt). The
        // bytes 0x00, 0x02 make the maximum packet size 512, which getFileTransferPipe is expected
        // to report.
        Bytes e = {7, 5, endpoint[0], endpoint[1], 0x00, 0x02, 0};
        config.insert(config.end(), e.begin(), e.end());
    }
    d.insert(d.end(), config.begin(), config.end());
    return d;
}

// A device node that answers the kernel's usbfs requests the way the USB library makes them,
// from this process: umockdev's preload hands every ioctl on the node to this handler. URBs
// complete as they are submitted; what went to the device is kept for the test.
class UsbfsDevice {
public:
    // One control request as it arrived: the raw setup packet, and the payload for an OUT request.
    // For an IN request data stays empty.
    struct ControlSeen {
        std::uint8_t setup[8];
        Bytes data;
    };
    // Tests fill this by position, so the order of the fields matters. inData is not used up:
    // every IN transfer, control or pipe, starts again from its first byte.
    struct Behaviour {
        int configurationErrno = 0;  // what setting the configuration fails with
        int claimErrno = 0;          // what claiming an interface fails with
        Bytes inData;                // what each IN transfer delivers, at most
        bool silent = false;         // pipe transfers never complete unless discarded
    };

    // The test bed is borrowed, not referenced, so it has to outlive this object. If attaching
    // fails the test is marked failed and attached_ stays false, which makes the destructor skip
    // the detach.
    UsbfsDevice(UMockdevTestbed* testbed, const std::string& node) : testbed_(testbed), node_(node) {
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), this);
        GError* error = nullptr;
        attached_ = umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler_, &error);
        if (error) {
            ADD_FAILURE() << "cannot attach to " << node << ": " << error->message;
            g_error_free(error);
        }
    }
    ~UsbfsDevice() {
        if (attached_) umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
        g_object_unref(handler_);
    }
    // The signal connection holds this object's address, so it can be neither copied nor moved;
    // the fixture keeps each one behind a unique_ptr.
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // The string descriptors the device answers, by index (English only); others stall.
    void setStrings(std::map<std::uint8_t, std::string> strings) {
        std::lock_guard<std::mutex> g(lock_);
        strings_ = std::move(strings);
    }
    void behave(Behaviour b) {
        std::lock_guard<std::mutex> g(lock_);
        behaviour_ = std::move(b);
    }
    // This and the getters below return copies taken under the lock, so a test can go through them
    // while further requests are being answered.
    std::vector<ControlSeen> controls() {
        std::lock_guard<std::mutex> g(lock_);
        return controls_;
    }
    std::vector<std::pair<std::uint8_t, Bytes>> outTransfers() {
        std::lock_guard<std::mutex> g(lock_);
        return outTransfers_;
    }
    std::vector<int> configurations() {
        std::lock_guard<std::mutex> g(lock_);
        return configurations_;
    }
    int discarded() {
        std::lock_guard<std::mutex> g(lock_);
        return discarded_;
    }

private:
    // Static because GLib calls it as a plain C callback; self is the pointer given to
    // g_signal_connect. Completing the client sends back the result and errno, and TRUE tells
    // umockdev that the request has been handled.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto [result, error] = static_cast<UsbfsDevice*>(self)->answer(client);
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    // The argument the request points at, copied from the caller and written back on completion.
    static UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t size) {
        return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
    }
    // Gives -1 when the caller's memory cannot be resolved, which keeps that case apart from
    // configuration 1 in the recorded list.
    static int intArgument(UMockdevIoctlClient* client) {
        int value = -1;
        if (auto* d = argument(client, sizeof(int))) {
            std::memcpy(&value, d->data, sizeof value);
            g_object_unref(d);
        }
        return value;
    }

    // Returns the ioctl's result and its errno. The lock is held for the whole request, including
    // submit(), which therefore must not take it again: std::mutex is not recursive.
    std::pair<long, int> answer(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> g(lock_);
        switch (umockdev_ioctl_client_get_request(client)) {
            case USBDEVFS_GET_CAPABILITIES: {
                auto* d = argument(client, sizeof(std::uint32_t));
                if (!d) return {-1, EFAULT};
                // All bits clear means that no optional usbfs features are offered to the library.
                std::memset(d->data, 0, sizeof(std::uint32_t));
                g_object_unref(d);
                return {0, 0};
            }
            case USBDEVFS_SETCONFIGURATION:
                // Recorded before the outcome is chosen, so an attempt that is refused shows up in
                // configurations() too.
                configurations_.push_back(intArgument(client));
                return behaviour_.configurationErrno ? std::pair<long, int>{-1, behaviour_.configurationErrno}
                                                     : std::pair<long, int>{0, 0};
            case USBDEVFS_CLAIMINTERFACE:
                return behaviour_.claimErrno ? std::pair<long, int>{-1, behaviour_.claimErrno} : std::pair<long, int>{0, 0};
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_RESET:
            case USBDEVFS_CLEAR_HALT: return {0, 0};
            case USBDEVFS_SUBMITURB: return submit(client);
            case USBDEVFS_DISCARDURB: {
                // As the kernel does: the URB ends cancelled and is reaped like any other.
                auto* d = argument(client, sizeof(usbdevfs_urb));
                if (!d) return {-1, EFAULT};
                auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
                urb->status = -ENOENT;
                urb->actual_length = 0;
                // The request's argument is the URB itself, so its address in the caller is what a
                // later reap has to hand back.
                completed_.push_back(d->client_addr);
                ++discarded_;
                g_object_unref(d);
                return {0, 0};
            }
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: {
                // The blocking and non-blocking reap get the same answer: with nothing finished,
                // both return EAGAIN at once instead of waiting.
                if (completed_.empty()) return {-1, EAGAIN};
                auto* d = argument(client, sizeof(void*));
                if (!d) return {-1, EFAULT};
                // Reaping stores the finished URB's address in the pointer the caller supplied.
                // That address means something only in the caller's process, so it is passed on
                // and never dereferenced here.
                std::memcpy(d->data, &completed_.front(), sizeof(gulong));
                completed_.pop_front();
                g_object_unref(d);
                return {0, 0};
            }
            case USBDEVFS_GETDRIVER:
            // ENODATA is how the kernel says that no driver is bound to the interface, so the
            // library finds nothing to detach.
            case USBDEVFS_IOCTL: return {-1, ENODATA};
            default: return {-1, ENOTTY};
        }
    }

    // Carries out the whole transfer at submission: fills or records the data, sets status and
    // length in the URB, and queues it for reaping. The ioctl itself succeeds even when the
    // transfer stalls; the stall is reported in the URB's status.
    std::pair<long, int> submit(UMockdevIoctlClient* client) {
        auto* urbData = argument(client, sizeof(usbdevfs_urb));
        if (!urbData) return {-1, EFAULT};
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
        // Resolving the buffer replaces the pointer inside the copied URB with one to local
        // memory, so urb->buffer may be read only after this. With length 0 nothing is resolved
        // and the pointer is still the caller's, but the branches below then touch no bytes.
        UMockdevIoctlData* buffer =
            length ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), length, nullptr) : nullptr;
        auto* bytes = static_cast<std::uint8_t*>(urb->buffer);
        const bool in = urb->endpoint & 0x80;
        std::size_t done = 0;
        int status = 0;
        // A control URB's buffer starts with the 8-byte setup packet, and its data follows. String
        // requests are handled apart and not recorded, so the library's own string reads do not
        // disturb the counts of controls().
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8 && bytes[0] == 0x80 && bytes[1] == 6 && bytes[3] == 3) {
            // GET_DESCRIPTOR of a string: index 0 lists the languages.
            const std::uint8_t index = bytes[2];
            Bytes descriptor;
            if (index == 0) {
                // Language 0x0409, US English, is listed even when no strings have been set.
                descriptor = {4, 3, 0x09, 0x04};
            } else if (auto it = strings_.find(index); it != strings_.end()) {
                // Characters go out as UTF-16LE by adding a zero byte to each, so strings have to
                // be ASCII. "TESTDEV-0001" has 12 characters and gives 2 + 24 = 26 bytes. The
                // length is a single byte, which limits a string to 126 characters.
                descriptor = {static_cast<std::uint8_t>(2 + 2 * it->second.size()), 3};
                for (char c : it->second) descriptor.insert(descriptor.end(), {static_cast<std::uint8_t>(c), 0});
            }
            if (descriptor.empty()) status = -EPIPE;
            // The reply is cut to the smallest of the descriptor, the room after the setup packet
            // and the length the request asks for. A stalled request has an empty descriptor and
            // so delivers 0 bytes.
            done = std::min({descriptor.size(), length - 8, std::size_t(bytes[6] | (bytes[7] << 8))});
            std::copy_n(descriptor.begin(), done, bytes + 8);
        } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
            ControlSeen seen;
            std::memcpy(seen.setup, bytes, 8);
            // The length field in setup bytes 6 and 7 is limited to what the buffer really holds
            // beyond the setup packet.
            const std::size_t wanted = std::min<std::size_t>(bytes[6] | (bytes[7] << 8), length - 8);
            if (seen.setup[0] & 0x80) {
                done = std::min(wanted, behaviour_.inData.size());
                std::copy_n(behaviour_.inData.begin(), done, bytes + 8);
            } else {
                seen.data.assign(bytes + 8, bytes + 8 + wanted);
                done = wanted;
            }
            controls_.push_back(std::move(seen));
        } else if (in) {
            done = std::min(length, behaviour_.inData.size());
            std::copy_n(behaviour_.inData.begin(), done, bytes);
        } else {
            outTransfers_.emplace_back(urb->endpoint, Bytes(bytes, bytes + length));
            done = length;
        }
        urb->status = status;
        // For a control transfer this counts the data only, without the 8 setup bytes, as usbfs
        // does.
        urb->actual_length = static_cast<int>(done);
        // A silent device still completes control transfers, so opening it and reading strings go
        // on working. Its pipe URBs are left out of the queue, and only a discard puts them there.
        if (!behaviour_.silent || urb->type == USBDEVFS_URB_TYPE_CONTROL) completed_.push_back(urbData->client_addr);
        if (buffer) g_object_unref(buffer);
        g_object_unref(urbData);
        return {0, 0};
    }

    UMockdevTestbed* testbed_;
    std::string node_;
    UMockdevIoctlBase* handler_;
    bool attached_ = false;
    std::mutex lock_;
    Behaviour behaviour_;
    std::deque<gulong> completed_;  // URBs to reap, as the caller's addresses
    std::vector<ControlSeen> controls_;
    std::vector<std::pair<std::uint8_t, Bytes>> outTransfers_;
    std::vector<int> configurations_;
    std::map<std::uint8_t, std::string> strings_;
    int discarded_ = 0;
};

// The service under the umockdev preload, with the real USB library, over a test bed of
// scripted devices on bus 1:
//   2: two bulk OUT pipes, DFU descriptor whole;
//   3: one interrupt IN pipe, DFU descriptor too short to hold a transfer size;
//   4: a vendor the service is not configured for.
class USBSupportUmockdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves testbed_, child_ and connection_ null. TearDown runs all the same and
        // copes with that.
        if (!test::isRoot()) GTEST_SKIP() << "the privileged service serves root and its group";
        testbed_ = umockdev_testbed_new();
        // The sysfs name and the device number differ: usb1 is device 2, usb2 is device 3 and usb3
        // is device 4. Tests go by the device number.
        addDevice("usb1", 2, descriptors(kTestVendor, 9, {{0x01, 2}, {0x02, 2}}));
        addDevice("usb2", 3, descriptors(kTestVendor, 5, {{0x81, 3}}));
        addDevice("usb3", 4, descriptors(0x1234, 9, {{0x01, 2}}));
        // Device 4 gets no emulator, since its test expects the lookup by registry entry to give
        // nothing.
        for (int devnum : {2, 3}) emulated_[devnum] = std::make_unique<UsbfsDevice>(testbed_, node(devnum));
        // The variable naming this directory is set before the child starts and before the socket
        // path is worked out, so that both sides can agree on the place.
        std::string system = runtime_.path() + "/system";
        std::filesystem::create_directories(system);
        std::string policy = runtime_.path() + "/usb.conf";
        // The timeout has to run out well within the 30 s that call() waits, or the silent-device
        // test would see a failed call instead of the service's own answer.
        std::ofstream(policy) << "vendor 0xfeed\ntransfer-timeout 1500\n";
        ::chmod(policy.c_str(), 0644);
        ::setenv(servicedir::kSystemRuntimeDirVariable, system.c_str(), 1);
        // The preload sends the child's device access to the test bed. In an AddressSanitizer
        // build the runtime would refuse to start with another library loaded ahead of it, so the
        // link-order check is turned off.
        child_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{USB_SUPPORT_PROGRAM},
            std::vector<std::string>{"LD_PRELOAD=libumockdev-preload.so.0", "ASAN_OPTIONS=verify_asan_link_order=0",
                                     std::string(USBSupportPolicy::kPathVariable) + "=" + policy});
        auto path = servicedir::socketPath(kVKPrivilegedUSBSupportServiceName, ServiceScope::privileged).get();
        ASSERT_TRUE(test::waitForListener(path, 20s));
        connection_ = ObjectProxyConnection::create(
            SystemWispConnection::privilegedServiceConnection(kVKPrivilegedUSBSupportServiceName, queue_));
        connection_->activate();
    }
    // The order matters: the connection goes first, then the service, so that no process is using
    // the emulators when they are destroyed. They in turn detach from the test bed, which
    // therefore goes last.
    void TearDown() override {
        connection_.reset();
        child_.reset();
        emulated_.clear();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        if (testbed_) g_object_unref(testbed_);
    }
    // Device nodes have three-digit names and the two zeros are fixed, so this works for device
    // numbers 1 to 9 only.
    static std::string node(int devnum) { return "/dev/bus/usb/001/00" + std::to_string(devnum); }
    void addDevice(const char* name, int devnum, Bytes d) {
        std::string number = std::to_string(devnum);
        gchar* sys = umockdev_testbed_add_device(testbed_, "usb", name, nullptr, "busnum", "1", "devnum", number.c_str(),
                                                 "speed", "480", nullptr, "DEVNAME", node(devnum).c_str(), "DEVTYPE",
                                                 "usb_device", nullptr);
        ASSERT_NE(sys, nullptr);
        // Set as binary with an explicit size because descriptors contain zero bytes, which would
        // end a text attribute early.
        umockdev_testbed_set_attribute_binary(testbed_, sys, "descriptors", d.data(), static_cast<gint>(d.size()));
        g_free(sys);
        // The node the library opens; its requests go to the handler attached to it.
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        // Joined as strings on purpose: node() is an absolute path, and the path operator / would
        // drop the root and point at the real /dev.
        std::filesystem::path file = std::string(root) + node(devnum);
        g_free(root);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream{file};
    }
    // Checks only that the call went through. The service's own status is the first value of many
    // replies and is left to the test. On failure the test is marked failed and an empty reply is
    // returned.
    ObjectReply call(const std::shared_ptr<ObjectProxy>& object, const std::string& method, Value args = Value::array()) {
        auto r = object->call(method, std::move(args), {}, 30s);
        EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().description());
        return r.ok() ? std::move(r.value()) : ObjectReply{};
    }
    // Gives null when the service returns no device. Others are also kept in devices_, so the
    // proxy outlives the caller's copy and devices_.back() is the one fetched last.
    std::shared_ptr<ObjectProxy> device(std::uint64_t entry) {
        auto d = connection_->proxyFor(call(connection_->rootProxy(), "deviceForRegistryEntryID:withReply:", {entry}).at(0));
        if (d) devices_.push_back(d);
        return d;
    }
    std::shared_ptr<ObjectProxy> interfaceOf(std::uint64_t entry) {
        auto d = device(entry);
        if (!d) return nullptr;
        // 0xFE and 1 are the interface class and subclass written by descriptors().
        return connection_->proxyFor(call(d, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    }

    test::RuntimeDir runtime_;
    UMockdevTestbed* testbed_ = nullptr;
    std::map<int, std::unique_ptr<UsbfsDevice>> emulated_;
    QueuePtr queue_ = SerialQueue::create("test.usbsupport.umockdev");
    std::unique_ptr<test::ChildProcess> child_;
    std::shared_ptr<ObjectProxyConnection> connection_;
    std::vector<std::shared_ptr<ObjectProxy>> devices_;
};

TEST_F(USBSupportUmockdevTest, PipesAndDfuFromTheDeviceDescriptors) {
    // Registry entries are (bus << 8) | address; one that matches nothing gives no device, nor
    // does one of a vendor the service is not configured for.
    EXPECT_TRUE(call(connection_->rootProxy(), "deviceForRegistryEntryID:withReply:", {0x0109}).at(0).is_null());
    EXPECT_TRUE(call(connection_->rootProxy(), "deviceForRegistryEntryID:withReply:", {0x0104}).at(0).is_null());

    auto interface = interfaceOf(0x0102);
    ASSERT_TRUE(interface);
    // After the status come five pipe slots, with 0xFF for one the device lacks. The two bulk OUT
    // pipes fill the last two, while the interrupt IN pipe of device 3 below fills the first.
    EXPECT_EQ(call(interface, "getPipesWithReply:").values, Value::array({0, 0xFF, 0xFF, 0xFF, 1, 2, nullptr}));
    // Of the two bulk OUT pipes the first is chosen, and 512 is its maximum packet size.
    EXPECT_EQ(call(interface, "getFileTransferPipeWithReply:").values, Value::array({0, 1, 512, nullptr}));
    EXPECT_EQ(call(interface, "getDFUInformationWithReply:").values, Value::array({0, 0x0800, 0x0B, 0, nullptr}));

    auto shortDfu = interfaceOf(0x0103);
    ASSERT_TRUE(shortDfu);
    // The descriptor ends before the transfer size, so status 2010 is expected with every DFU
    // value zero, including the attributes byte that is present.
    EXPECT_EQ(call(shortDfu, "getDFUInformationWithReply:").values, Value::array({2010, 0, 0, 0, nullptr}));
    EXPECT_EQ(call(shortDfu, "getPipesWithReply:").values, Value::array({0, 1, 0xFF, 0xFF, 0xFF, 0xFF, nullptr}));
    // An interrupt IN pipe cannot carry the file transfer. That is no error: the status is 0, with
    // pipe 0xFF and size 0.
    EXPECT_EQ(call(shortDfu, "getFileTransferPipeWithReply:").values, Value::array({0, 0xFF, 0, nullptr}));
}

TEST_F(USBSupportUmockdevTest, TransfersReachTheDeviceNode) {
    auto& usbfs = *emulated_[2];
    usbfs.behave({0, 0, Bytes(10, 0x5A)});
    auto d = device(0x0102);
    ASSERT_TRUE(d);
    EXPECT_EQ(call(d, "openDeviceWithReply:").values, Value::array({0, nullptr}));
    // Opening the device selects configuration 1, the value in the configuration descriptor, and
    // does so exactly once.
    EXPECT_EQ(usbfs.configurations(), std::vector<int>{1});

    // IN: the request-type byte as it goes on the wire, and only what the device sent back.
    EXPECT_EQ(call(d, kUmockdevSendRequest, {0x0304, 1, 2, 1, 6, 0x0100, 64, bytesValue({}), 100, 1000}).values,
              Value::array({0, bytesValue(Bytes(10, 0x5A)), nullptr}));
    // OUT: a recipient above 31 keeps its low five bits; the device gets `length` bytes.
    EXPECT_EQ(call(d, kUmockdevSendRequest, {0, 0, 2, 0x21, 1, 7, 3, bytesValue({1, 2, 3, 4}), 100, 1000}).at(0), 0);
    auto controls = usbfs.controls();
    ASSERT_EQ(controls.size(), 2u);
    // Direction 1, type 2 and recipient 1 combine to 0x80 | 0x40 | 0x01 = 0xC1. Value 0x0100 and
    // index 0x0304 follow in little-endian order as 00 01 and 04 03.
    EXPECT_EQ(Bytes(controls[0].setup, controls[0].setup + 8), (Bytes{0xC1, 6, 0x00, 0x01, 0x04, 0x03, 64, 0}));
    EXPECT_EQ(controls[1].setup[0], 0x41);
    EXPECT_EQ(controls[1].data, (Bytes{1, 2, 3}));

    auto interface = connection_->proxyFor(call(d, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    ASSERT_TRUE(interface);
    EXPECT_EQ(call(interface, "openInterfaceWithReply:").values, Value::array({0, nullptr}));
    // The length argument decides, not the size of the data: only 7 and 8 of the three bytes go
    // out.
    EXPECT_EQ(call(interface, "writePipe:data:length:withReply:", {2, bytesValue({7, 8, 9}), 2}).at(0), 0);
    EXPECT_EQ(usbfs.outTransfers(), (std::vector<std::pair<std::uint8_t, Bytes>>{{0x02, {7, 8}}}));

    // A read of 64 bytes from a pipe that delivers 10.
    emulated_[3]->behave({0, 0, Bytes(10, 0xAB)});
    auto reader = interfaceOf(0x0103);
    ASSERT_TRUE(reader);
    // interfaceOf() returns just the interface, so the device it fetched on the way is taken from
    // devices_ and opened first.
    EXPECT_EQ(call(devices_.back(), "openDeviceWithReply:").at(0), 0);
    EXPECT_EQ(call(reader, "openInterfaceWithReply:").at(0), 0);
    EXPECT_EQ(call(reader, "readPipe:length:withReply:", {1, 64}).values,
              Value::array({0, bytesValue(Bytes(10, 0xAB)), 10, nullptr}));
}

TEST_F(USBSupportUmockdevTest, SerialNumberAndProductNameFromTheStringDescriptors) {
    // The keys match the string indexes in the device descriptor: 2 is the product and 3 the
    // serial number.
    emulated_[2]->setStrings({{1, "Example Works"}, {2, "Test Gadget"}, {3, "TESTDEV-0001"}});
    // Read before the client opens the device, as well as after.
    auto d = device(0x0102);
    ASSERT_TRUE(d);
    EXPECT_EQ(call(d, "copySerialNumberWithReply:").values, Value::array({"TESTDEV-0001", nullptr}));
    EXPECT_EQ(call(d, "copyProductStringWithReply:").values, Value::array({"Test Gadget", nullptr}));
    EXPECT_EQ(call(d, "openDeviceWithReply:").at(0), 0);
    EXPECT_EQ(call(d, "copySerialNumberWithReply:").at(0), "TESTDEV-0001");
    // A device without the strings answers nothing for them.
    auto bare = device(0x0103);
    ASSERT_TRUE(bare);
    // Device 3's descriptor names the same string indexes, but its emulator has no strings and
    // stalls each request, which has to come back as null.
    EXPECT_TRUE(call(bare, "copySerialNumberWithReply:").at(0).is_null());
    EXPECT_TRUE(call(bare, "copyProductStringWithReply:").at(0).is_null());
}

TEST_F(USBSupportUmockdevTest, TransfersToASilentDeviceEndAtTheirDeadline) {
    auto& usbfs = *emulated_[2];
    // From here on pipe URBs are accepted but never finish, so only the service's timeout can end
    // them.
    usbfs.behave({0, 0, {}, true});
    auto d = device(0x0102);
    ASSERT_TRUE(d);
    EXPECT_EQ(call(d, "openDeviceWithReply:").at(0), 0);
    auto interface = connection_->proxyFor(call(d, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    ASSERT_TRUE(interface);
    EXPECT_EQ(call(interface, "openInterfaceWithReply:").at(0), 0);
    EXPECT_EQ(call(interface, "writePipe:data:length:withReply:", {2, bytesValue({7, 8, 9}), 3}).values,
              Value::array({2013, nullptr}));
    // Exactly one discard shows that the transfer was cancelled on the device and not merely given
    // up by the service.
    EXPECT_EQ(usbfs.discarded(), 1);

    emulated_[3]->behave({0, 0, Bytes(10, 0xAB), true});
    auto reader = interfaceOf(0x0103);
    ASSERT_TRUE(reader);
    EXPECT_EQ(call(devices_.back(), "openDeviceWithReply:").at(0), 0);
    EXPECT_EQ(call(reader, "openInterfaceWithReply:").at(0), 0);
    // The emulator had already put 10 bytes in the buffer at submission, but the discard sets the
    // actual length to 0, so the reply must carry no data.
    EXPECT_EQ(call(reader, "readPipe:length:withReply:", {1, 64}).values, Value::array({2013, bytesValue({}), 0, nullptr}));
    // The connection is still served.
    EXPECT_EQ(call(d, "getProductIDWithReply:").at(1), nullptr);
}

TEST_F(USBSupportUmockdevTest, ABusyDeviceAnswersExclusiveAccess) {
    auto& usbfs = *emulated_[2];
    // Another driver holds the device: its configuration cannot change, its interface not be claimed.
    usbfs.behave({EBUSY, EBUSY, {}});
    auto d = device(0x0102);
    ASSERT_TRUE(d);
    auto reply = call(d, "openDeviceWithReply:");
    // Status 2012 is the service's own code, while the USB status is found under "code" in the
    // error beside it.
    EXPECT_EQ(reply.at(0), 2012);
    EXPECT_EQ(reply.at(1)["code"], static_cast<std::int32_t>(UsbStatus::exclusiveAccess));

    // Now only the claim fails. The same device object is opened again, which also shows that a
    // refused open does not spoil it for a later try.
    usbfs.behave({0, EBUSY, {}});
    EXPECT_EQ(call(d, "openDeviceWithReply:").at(0), 0);
    auto interface = connection_->proxyFor(call(d, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    ASSERT_TRUE(interface);
    reply = call(interface, "openInterfaceWithReply:");
    EXPECT_EQ(reply.at(0), 2012);
    EXPECT_EQ(reply.at(1)["code"], static_cast<std::int32_t>(UsbStatus::exclusiveAccess));
}

}  // namespace
}  // namespace tandrel
