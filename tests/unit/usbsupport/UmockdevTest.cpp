#include <gtest/gtest.h>

#include <sys/stat.h>
#include <umockdev.h>

#include <filesystem>
#include <fstream>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/ObjectProxy.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The descriptors sysfs shows for a device: device, configuration, one vendor-class interface
// with a DFU functional descriptor, and the interface's endpoints.
Bytes descriptors(std::uint8_t dfuLength, std::vector<std::array<std::uint8_t, 2>> endpoints) {
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xAC, 0x05, 0x27, 0x12, 0x01, 0x00, 1, 2, 3, 1};
    Bytes dfu = {dfuLength, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x10, 0x01};
    dfu.resize(dfuLength);
    std::size_t total = 9 + 9 + dfu.size() + 7 * endpoints.size();
    Bytes config = {9, 2, static_cast<std::uint8_t>(total), 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, static_cast<std::uint8_t>(endpoints.size()), 0xFE, 1, 0, 0};
    config.insert(config.end(), dfu.begin(), dfu.end());
    for (auto [address, attributes] : endpoints) {
        Bytes e = {7, 5, address, attributes, 0x00, 0x02, 0};
        config.insert(config.end(), e.begin(), e.end());
    }
    d.insert(d.end(), config.begin(), config.end());
    return d;
}

// The service under the umockdev preload, over a test bed with two scripted devices: 1-2 with
// two bulk OUT pipes, 1-3 whose DFU descriptor is too short to hold a transfer size.
class USBSupportUmockdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "the privileged service serves root and its group";
        testbed_ = umockdev_testbed_new();
        addDevice("usb1", "2", descriptors(9, {{0x01, 2}, {0x02, 2}}));
        addDevice("usb2", "3", descriptors(5, {{0x81, 3}}));
        std::string system = runtime_.path() + "/system";
        std::filesystem::create_directories(system);
        std::string policy = runtime_.path() + "/usb.conf";
        std::ofstream(policy) << "vendor 0x05ac\n";
        ::chmod(policy.c_str(), 0644);
        ::setenv(servicedir::kSystemRuntimeDirVariable, system.c_str(), 1);
        child_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{USB_SUPPORT_PROGRAM},
            std::vector<std::string>{"LD_PRELOAD=libumockdev-preload.so.0", "ASAN_OPTIONS=verify_asan_link_order=0",
                                     std::string(USBSupportPolicy::kPathVariable) + "=" + policy});
        auto path = servicedir::socketPath(kVKPrivilegedUSBSupportServiceName, ServiceScope::privileged).get();
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(path); }, 20s));
        connection_ = ObjectProxyConnection::create(
            SystemWispConnection::privilegedServiceConnection(kVKPrivilegedUSBSupportServiceName, queue_));
        connection_->activate();
    }
    void TearDown() override {
        connection_.reset();
        child_.reset();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        if (testbed_) g_object_unref(testbed_);
    }
    void addDevice(const char* name, const char* devnum, Bytes d) {
        std::string node = std::string("/dev/bus/usb/001/00") + devnum;
        gchar* sys = umockdev_testbed_add_device(testbed_, "usb", name, nullptr, "busnum", "1", "devnum", devnum,
                                                 "idVendor", "05ac", "idProduct", "1227", "speed", "480", nullptr,
                                                 "DEVNAME", node.c_str(), "DEVTYPE", "usb_device", nullptr);
        ASSERT_NE(sys, nullptr);
        umockdev_testbed_set_attribute_binary(testbed_, sys, "descriptors", d.data(), static_cast<gint>(d.size()));
        g_free(sys);
    }
    ObjectReply call(const std::shared_ptr<ObjectProxy>& object, const std::string& method, Value args = Value::array()) {
        auto r = object->call(method, std::move(args), {}, 30s);
        EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().description());
        return r.ok() ? std::move(r.value()) : ObjectReply{};
    }
    std::shared_ptr<ObjectProxy> interfaceOf(std::uint64_t entry) {
        auto device = connection_->proxyFor(call(connection_->rootProxy(), "deviceForRegistryEntryID:withReply:", {entry}).at(0));
        if (!device) return nullptr;
        devices_.push_back(device);
        return connection_->proxyFor(call(device, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    }

    test::RuntimeDir runtime_;
    UMockdevTestbed* testbed_ = nullptr;
    QueuePtr queue_ = SerialQueue::create("test.usbsupport.umockdev");
    std::unique_ptr<test::ChildProcess> child_;
    std::shared_ptr<ObjectProxyConnection> connection_;
    std::vector<std::shared_ptr<ObjectProxy>> devices_;
};

TEST_F(USBSupportUmockdevTest, PipesAndDfuFromTheDeviceDescriptors) {
    // Registry entries are (bus << 8) | address; one that matches nothing gives no device.
    EXPECT_TRUE(call(connection_->rootProxy(), "deviceForRegistryEntryID:withReply:", {0x0109}).at(0).is_null());

    auto interface = interfaceOf(0x0102);
    ASSERT_TRUE(interface);
    EXPECT_EQ(call(interface, "getPipesWithReply:").values, Value::array({0, 0xFF, 0xFF, 0xFF, 1, 2, nullptr}));
    EXPECT_EQ(call(interface, "getFileTransferPipeWithReply:").values, Value::array({0, 1, 512, nullptr}));
    EXPECT_EQ(call(interface, "getDFUInformationWithReply:").values, Value::array({0, 0x0800, 0x0B, 0, nullptr}));

    auto shortDfu = interfaceOf(0x0103);
    ASSERT_TRUE(shortDfu);
    EXPECT_EQ(call(shortDfu, "getDFUInformationWithReply:").values, Value::array({2010, 0, 0, 0, nullptr}));
    EXPECT_EQ(call(shortDfu, "getPipesWithReply:").values, Value::array({0, 1, 0xFF, 0xFF, 0xFF, 0xFF, nullptr}));
    EXPECT_EQ(call(shortDfu, "getFileTransferPipeWithReply:").values, Value::array({0, 0xFF, 0, nullptr}));
}

}  // namespace
}  // namespace tandrel
