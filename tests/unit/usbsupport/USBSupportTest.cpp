/*
 * Tests the USB support service at three levels: helpers and the access policy called directly,
 * the service over in-process IPC with scripted devices, and the real program run as a child
 * process. At the middle level a test sets fields on a scripted device or interface, calls it
 * through an object proxy, then compares both the reply and what the script recorded. Control goes
 * from the root proxy to a device proxy and from there to an interface proxy, each obtained from
 * the previous one's reply. Tests that switch to another user need root and are skipped without
 * it. The environment variables that select paths are process-wide, so the tests that set them
 * remove them at their end.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/log/Logger.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"
#include "tools/usbsupport/VKPrivilegedUSBSupportClient.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The initializer is run for its side effect: the variable is in the environment before a test
// body starts, and several tests search the captured log text for argument values.
const bool kShowPrivateLogArguments = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

// Arguments are positional, one for each colon before withReply. For example {0, 1, 2, 1, 6,
// 0x0100, 64, data, 100, 1000} has direction 1, request type 2, recipient 1, request 6, value
// 0x0100 and length 64, and ends with the two time-outs.
constexpr const char* kSendRequest =
    "sendDeviceRequestTO:direction:requestType:recipient:request:value:length:data:noDataTO:completionTO:withReply:";
constexpr std::uint16_t kVendor = 0xFEED;  // made up for these tests

// The byte holds direction in bit 7, type in bits 5 and 6, and recipient in bits 0 to 4, so {1, 2,
// 1} gives 0x80 + 0x40 + 0x01 = 0xC1. Oversized parts must not spill into their neighbours:
// recipient 0x3F is cut to 0x1F, type 4 becomes 0, and direction 3 still sets just the one bit.
TEST(USBSupport, RequestTypeByte) {
    struct Case {
        std::uint8_t direction, type, recipient, expected;
    } cases[] = {
        {1, 2, 1, 0xC1}, {0, 0, 0, 0x00}, {1, 0, 0x3F, 0x9F}, {0, 1, 0x20, 0x20}, {0, 4, 0, 0x00}, {3, 3, 3, 0xE3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requestTypeByte(c.direction, c.type, c.recipient), c.expected)
            << int(c.direction) << " " << int(c.type) << " " << int(c.recipient);
}

TEST(USBSupport, StatusCodesOfIOReturns) {
    struct Case {
        IOReturn value;
        std::int32_t status;
    } cases[] = {
        {0, 0},
        {UsbStatus::noDevice, 2015},
        {UsbStatus::exclusiveAccess, 2012},
        {UsbStatus::notReadable, 2014},
        {UsbStatus::timeout, 2013},
        {UsbStatus::notResponding, 2006},
        {UsbStatus::pipeStalled, 2008},
        {UsbStatus::lowPower, 2011},
        {UsbStatus::error, 2009},
    };
    for (const auto& c : cases) EXPECT_EQ(QXRestoreErrorForIOReturn(c.value, 2009), c.status) << std::hex << c.value;
    LogCapture logs;
    // The second argument is the status to return for a value with no mapping. It is 2004 here,
    // not the 2009 used above, which shows that the result comes from the argument and not from a
    // built-in default.
    EXPECT_EQ(QXRestoreErrorForIOReturn(static_cast<IOReturn>(0xE0001234), 2004), 2004);
    EXPECT_TRUE(logs.contains("unhandled error 0xe0001234 returned as 2004"));
}

TEST(USBSupport, CallerCheck) {
    // The comment line is skipped and the malformed vendor line is dropped without discarding the
    // valid lines before it. The group is given by name and must resolve to an id.
    auto policy = USBSupportPolicy::parse("# who\ngroup root\nvendor 0xfeed\nclass 0xfe\nvendor nonsense\n");
    ASSERT_TRUE(policy.group);
    EXPECT_EQ(policy.vendorIDs, (std::set<std::uint16_t>{kVendor}));
    EXPECT_EQ(policy.interfaceClasses, (std::set<std::uint8_t>{0xFE}));
    // With no process behind the pid, the decision has to come from the ids in the credentials
    // themselves.
    const pid_t gone = 0x7FFFFFF0;  // no such process
    // Uid 0 is enough although gid 100 is not the configured group. The next two cases use an
    // ordinary uid, so there the group alone decides.
    EXPECT_TRUE(policy.allowsCaller({gone, 0, 100, {}}));
    EXPECT_TRUE(policy.allowsCaller({gone, 1000, *policy.group, {}}));
    EXPECT_FALSE(policy.allowsCaller({gone, 1000, 1000, {}}));
    // A policy without a group admits no one by group, not even a caller whose gid is 0.
    EXPECT_FALSE(USBSupportPolicy{}.allowsCaller({gone, 1000, 0, {}}));
}

TEST(USBSupport, ErrorsFormattedAsPrintfDoes) {
    LogCapture logs;
    // The formatted text has to reach two places, the userInfo of the returned error and the log.
    // The code stays the raw IOReturn and is not turned into a 20xx status.
    auto error = ::createAndLogUSBError(UsbStatus::timeout, "error getting information for pipe %d: 0x%x", 3, 0xE00002D6u);
    EXPECT_EQ(error, (Value{{"domain", kQXRestoreErrorDomain},
                            {"code", static_cast<std::int32_t>(UsbStatus::timeout)},
                            {"userInfo", {{"Error message", "error getting information for pipe 3: 0xe00002d6"}}}}));
    EXPECT_TRUE(logs.contains("error getting information for pipe 3: 0xe00002d6"));
}

// Supplementary groups come from the socket itself: they count after the client process is
// gone and its pid could belong to anyone.
TEST(USBSupport, CallerGroupsFromTheSocket) {
    if (!test::isRoot()) GTEST_SKIP() << "changing a process's groups needs root";
    const gid_t group = 4242;
    test::RuntimeDir runtime;
    std::string path = runtime.path() + "/groups.sock";
    UniqueFd server(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    // The address is filled in before the fork, so the child inherits it and connects to the same
    // path.
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog lets the child's connect complete before accept is called. That is what allows
    // the child to exit first and the connection to be accepted afterwards.
    ASSERT_EQ(::listen(server.get(), 1), 0);
    ::chmod(runtime.path().c_str(), 0711);
    ::chmod(path.c_str(), 0666);
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t groups[] = {group};
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or gid. The supplementary list is replaced first, the uid goes last.
        if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, so its credentials can no longer be looked up through its
    // pid. Exit code 2 means that changing identity failed, 3 that connecting failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto peer = seqpacket::peerCredentials(accepted.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, 65534u);
    EXPECT_EQ(peer->groups, std::vector<gid_t>{group});
    // The peer's uid and gid are both 65534, so it can be admitted only through supplementary
    // group 4242. Moving the policy to 4243 takes that one match away and must turn the answer
    // round.
    USBSupportPolicy policy;
    policy.group = group;
    EXPECT_TRUE(policy.allowsCaller(*peer));
    policy.group = group + 1;
    EXPECT_FALSE(policy.allowsCaller(*peer));
}

// The file is accepted only if neither its group nor others can write to it, and only if root owns
// it. The vendor id serves as the sign that the content was used.
TEST(USBSupport, ConfigurationFileIsCheckedAsOpened) {
    test::RuntimeDir runtime;
    std::string path = runtime.path() + "/usb.conf";
    std::ofstream(path) << "vendor 0xfeed\n";
    ::setenv(USBSupportPolicy::kPathVariable, path.c_str(), 1);
    struct {
        mode_t mode;
        bool usable;
    } cases[] = {{0644, true}, {0664, false}, {0646, false}};
    for (const auto& c : cases) {
        ::chmod(path.c_str(), c.mode);
        auto policy = USBSupportPolicy::load();
        // The file belongs to whoever runs the test. Without root even mode 0644 is therefore
        // expected to be refused.
        EXPECT_EQ(policy.vendorIDs.count(kVendor) == 1, c.usable && test::isRoot()) << std::oct << c.mode;
    }
    // Neither a folder nor a pipe is read, and a pipe with no writer does not hold the service.
    ::setenv(USBSupportPolicy::kPathVariable, runtime.path().c_str(), 1);
    EXPECT_TRUE(USBSupportPolicy::load().vendorIDs.empty());
    std::string fifo = runtime.path() + "/fifo";
    // Mode 0644 is the one accepted above for a regular file, so when run as root the refusal must
    // come from the file type and not from the permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ::setenv(USBSupportPolicy::kPathVariable, fifo.c_str(), 1);
    EXPECT_TRUE(USBSupportPolicy::load().vendorIDs.empty());
    ::unsetenv(USBSupportPolicy::kPathVariable);
}

TEST(USBSupport, TransferTimeoutSetting) {
    struct {
        const char* line;
        // An empty value means that the line left the setting unset. Numbers may be decimal or
        // hexadecimal, 0x3e8 being 1000, and the refused 3600001 is one millisecond over an hour.
        std::optional<std::chrono::milliseconds> expected;
    } cases[] = {
        {"transfer-timeout 250", 250ms},
        {"transfer-timeout 0x3e8", 1000ms},
        {"transfer-timeout 0", std::nullopt},  // would mean no deadline
        {"transfer-timeout 3600001", std::nullopt},
        {"transfer-timeout soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(USBSupportPolicy::parse(c.line).transferTimeout, c.expected) << c.line;
}

// A scripted USB device: what it answers, and what it was asked.
struct ScriptedInterface : UsbInterfaceHandle {
    // Pipe numbers start at 1, so pipe n is entry n - 1. Pipe 0 and numbers past the end get
    // badArgument.
    std::vector<UsbPipeProperties> pipes;
    Bytes extra;
    // Upper bound on what one read delivers. The actual count is also limited by the buffer: 10
    // here with a 64-byte read gives 10 bytes.
    std::size_t readDelivers = 0;
    // Returned by reads and writes after their data has been handled, so a read can report a
    // time-out and still deliver bytes.
    IOReturn transferResult = 0;
    std::vector<Bytes> written;
    // Reads and writes share this list in call order, which lets a test count the transfers that
    // reached the device as well as check their deadlines.
    std::vector<std::chrono::milliseconds> timeouts;
    IOReturn open() override { return 0; }
    void close() override {}
    std::uint8_t interfaceNumber() const override { return 3; }
    IOReturn numberOfEndpoints(std::uint8_t& n) override {
        n = static_cast<std::uint8_t>(pipes.size());
        return 0;
    }
    IOReturn pipeProperties(std::uint8_t pipe, UsbPipeProperties& p) override {
        if (pipe == 0 || pipe > pipes.size()) return UsbStatus::badArgument;
        p = pipes[pipe - 1];
        return 0;
    }
    Bytes extraDescriptors() override { return extra; }
    IOReturn writePipe(std::uint8_t, ByteView data, std::chrono::milliseconds timeout) override {
        timeouts.push_back(timeout);
        written.emplace_back(data.begin(), data.end());
        return transferResult;
    }
    IOReturn readPipe(std::uint8_t, Bytes& into, std::size_t& transferred, std::chrono::milliseconds timeout) override {
        timeouts.push_back(timeout);
        transferred = std::min(readDelivers, into.size());
        std::fill_n(into.begin(), transferred, 0xAB);
        return transferResult;
    }
};

struct ScriptedDevice : UsbDeviceHandle {
    std::mutex lock;
    std::uint16_t vendor = kVendor;
    std::vector<std::uint8_t> classes = {0xFE};
    // A positive number is how many opens still fail with exclusiveAccess, counted down by one
    // each time. A negative number is never counted down, so the device stays busy; 0 lets the
    // open succeed.
    int busyOpens = 0;
    std::optional<std::uint8_t> configured;
    std::optional<UsbControlRequest> lastRequest;
    bool bufferWasZeroed = false;
    Bytes lastOut;
    std::size_t controlDelivers = 0;
    int controlCalls = 0;
    IOReturn controlResult = 0;
    std::shared_ptr<ScriptedInterface> interface = std::make_shared<ScriptedInterface>();

    IOReturn open() override {
        std::lock_guard<std::mutex> g(lock);
        if (busyOpens != 0) {
            if (busyOpens > 0) --busyOpens;
            return UsbStatus::exclusiveAccess;
        }
        return 0;
    }
    void close() override {}
    std::optional<std::string> exclusiveOwner() override { return "pid 4242"; }
    IOReturn firstConfigurationValue(std::uint8_t& v) override {
        // An arbitrary value other than 0 or 1, so that finding it in configured shows that it was
        // read here and passed on to setConfiguration.
        v = 2;
        return 0;
    }
    IOReturn setConfiguration(std::uint8_t v) override {
        configured = v;
        return 0;
    }
    IOReturn controlRequest(const UsbControlRequest& rq, Bytes& data, std::size_t& transferred) override {
        ++controlCalls;
        lastRequest = rq;
        // This has to look at the buffer before the IN branch fills it with 0x5A, or it would test
        // the script's own bytes.
        bufferWasZeroed = std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
        // Bit 7 of the request type marks a device-to-host request. Such a request may deliver
        // fewer bytes than asked for, while an OUT request takes the whole buffer and keeps a copy
        // in lastOut.
        if (rq.requestType & 0x80) {
            transferred = std::min(controlDelivers, data.size());
            std::fill_n(data.begin(), transferred, 0x5A);
        } else {
            lastOut = data;
            transferred = data.size();
        }
        return controlResult;
    }
    std::optional<std::uint32_t> locationID() override { return std::nullopt; }
    std::optional<std::uint16_t> vendorID() override { return vendor; }
    std::optional<std::uint16_t> productID() override { return 0x0E57; }
    std::optional<std::uint16_t> releaseNumber() override { return std::nullopt; }
    std::optional<std::string> serialNumber() override { return "TESTDEV-0001"; }
    std::optional<std::string> productString() override { return std::nullopt; }
    IOReturn reEnumerate() override { return 0; }
    IOReturn manufacturerStringIndex(std::uint8_t& i) override {
        i = 1;
        return 0;
    }
    std::vector<std::uint8_t> interfaceClasses() override { return classes; }
    std::shared_ptr<UsbInterfaceHandle> findInterface(std::uint16_t cls, std::uint16_t sub) override {
        return cls == 0xFE && sub == 1 ? interface : nullptr;
    }
};

struct ScriptedRegistry : UsbRegistry {
    std::map<std::uint64_t, std::shared_ptr<ScriptedDevice>> devices;
    std::shared_ptr<UsbDeviceHandle> deviceForRegistryEntryID(std::uint64_t id) override {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second;
    }
};

// The service over real object-proxy IPC, in this process, with a scripted device at entry 0x0102.
class USBSupportServiceTest : public ::testing::Test {
protected:
    // The service must be listening before the connection is made to the listener's endpoint, and
    // the connection is activated before its root proxy is used. The members live in the fixture,
    // so each test gets a fresh device and service.
    void SetUp() override {
        registry_->devices[0x0102] = device_;
        auto policy = std::make_shared<USBSupportPolicy>();
        policy->vendorIDs = {kVendor};
        USBSupportOptions options;
        // With retries 10 ms apart, a device that is busy twice opens well within the wait. One
        // that stays busy costs the full 2 s, still far below the 30 s limit in call().
        options.exclusiveWait = 2s;
        options.retryInterval = 10ms;
        // An uneven value that the tests can recognise when the service hands its own deadline to
        // the device.
        options.transferTimeout = 1500ms;
        service_ = std::make_shared<ServiceDelegate>(registry_, policy, options);
        listener_ = WispListener::anonymous(queue_).get();
        service_->listen(listener_);
        connection_ = ObjectProxyConnection::create(SystemWispConnection::connect(listener_->endpoint(), queue_));
        connection_->activate();
        root_ = connection_->rootProxy();
    }
    // Only a failed call is reported here, and the caller then gets an empty reply. A USB
    // operation that fails is still a successful call: its status is value 0 of the reply, which
    // the tests check themselves.
    ObjectReply call(const std::shared_ptr<ObjectProxy>& object, const std::string& method, Value args = Value::array()) {
        auto r = object->call(method, std::move(args), {}, 30s);
        EXPECT_TRUE(r.ok()) << method;
        return r.ok() ? std::move(r.value()) : ObjectReply{};
    }
    // Looks the device up and turns the returned reference into a proxy, but does not open it; a
    // test that needs that calls openDeviceWithReply: itself.
    std::shared_ptr<ObjectProxy> openedDevice() {
        auto device = connection_->proxyFor(call(root_, "deviceForRegistryEntryID:withReply:", {0x0102}).at(0));
        EXPECT_TRUE(device);
        return device;
    }

    std::shared_ptr<ScriptedRegistry> registry_ = std::make_shared<ScriptedRegistry>();
    std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
    QueuePtr queue_ = SerialQueue::create("test.usbsupport");
    std::shared_ptr<ServiceDelegate> service_;
    std::shared_ptr<WispListener> listener_;
    std::shared_ptr<ObjectProxyConnection> connection_;
    std::shared_ptr<ObjectProxy> root_;
};

TEST_F(USBSupportServiceTest, DevicesByRegistryEntry) {
    LogCapture logs;
    // The id is given as 0x2A and logged in decimal, hence the 42 in the message.
    EXPECT_TRUE(call(root_, "deviceForRegistryEntryID:withReply:", {0x2A}).at(0).is_null());
    EXPECT_TRUE(logs.contains("service 42 not found, unable to create QXRUSBDevice"));
    // A device of a vendor and class not configured is not handed out.
    auto stranger = std::make_shared<ScriptedDevice>();
    // Both properties differ from those of the fixture's device, whose vendor is the one the
    // policy names.
    stranger->vendor = 0x1234;
    stranger->classes = {0x08};
    registry_->devices[0x0103] = stranger;
    EXPECT_TRUE(call(root_, "deviceForRegistryEntryID:withReply:", {0x0103}).at(0).is_null());
    auto device = openedDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(call(device, "copySerialNumberWithReply:").at(0), "TESTDEV-0001");
    EXPECT_TRUE(call(device, "copyProductStringWithReply:").at(0).is_null());
    // The scripted device has no location ID. A missing number is reported as all ones, whereas a
    // missing string, as in the line above, comes back as null.
    EXPECT_EQ(call(device, "getLocationIDWithReply:").at(0), 0xFFFFFFFFu);
    EXPECT_EQ(call(device, "getProductIDWithReply:").at(0), 0x0E57);
}

TEST_F(USBSupportServiceTest, OpenWaitsForTheExclusiveOwnerThenConfigures) {
    // The first two opens fail and count this down to 0, and the third succeeds.
    device_->busyOpens = 2;
    auto device = openedDevice();
    LogCapture logs;
    auto reply = call(device, "openDeviceWithReply:");
    EXPECT_EQ(reply.at(0), 0);
    EXPECT_TRUE(reply.at(1).is_null());
    EXPECT_EQ(device_->configured, 2);
    EXPECT_TRUE(logs.contains("Current owner: pid 4242"));

    // An owner that never lets go: the open ends at its deadline with the exclusive-access status.
    device_->busyOpens = -1;
    reply = call(device, "openDeviceWithReply:");
    EXPECT_EQ(reply.at(0), 2012);
    EXPECT_EQ(reply.at(1)["domain"], kQXRestoreErrorDomain);
    // The reply carries the failure in two forms: the mapped status 2012 as value 0, and the raw
    // IOReturn as the code inside the error.
    EXPECT_EQ(reply.at(1)["code"], static_cast<std::int32_t>(UsbStatus::exclusiveAccess));
}

TEST_F(USBSupportServiceTest, ControlRequests) {
    auto device = openedDevice();
    device_->controlDelivers = 10;
    // IN: request type byte from its parts, a zeroed buffer, and only what arrived comes back.
    auto reply = call(device, kSendRequest, {0, 1, 2, 1, 6, 0x0100, 64, bytesValue({}), 100, 1000});
    EXPECT_EQ(reply.at(0), 0);
    EXPECT_EQ(reply.at(1), bytesValue(Bytes(10, 0x5A)));
    ASSERT_TRUE(device_->lastRequest);
    EXPECT_EQ(device_->lastRequest->requestType, 0xC1);
    EXPECT_EQ(device_->lastRequest->value, 0x0100);
    EXPECT_TRUE(device_->bufferWasZeroed);

    // Four bytes are supplied with a length of 3. The length decides, so the device receives only
    // the first three.
    reply = call(device, kSendRequest, {0, 0, 2, 1, 1, 0, 3, bytesValue({1, 2, 3, 4}), 100, 1000});
    EXPECT_EQ(reply.at(0), 0);
    EXPECT_EQ(device_->lastOut, (Bytes{1, 2, 3}));

    // OUT with less data than its length: refused before anything is sent.
    int calls = device_->controlCalls;
    reply = call(device, kSendRequest, {0, 0, 2, 1, 1, 0, 8, bytesValue({1, 2}), 100, 1000});
    EXPECT_EQ(reply.at(0), 2009);
    EXPECT_FALSE(reply.at(2).is_null());
    EXPECT_EQ(device_->controlCalls, calls);

    // No completion time-out from the client: the service's own bounds the wait.
    EXPECT_EQ(call(device, kSendRequest, {0, 1, 2, 1, 6, 0, 8, bytesValue({}), 0, 0}).at(0), 0);
    // Both time-outs were sent as 0, and the 1500 comes from transferTimeout in SetUp.
    EXPECT_EQ(device_->lastRequest->completionTimeout, 1500u);
    // A failed request logs the data it carried as hex: binary bytes, NULs among them.
    device_->controlResult = UsbStatus::pipeStalled;
    LogCapture logs;
    reply = call(device, kSendRequest, {0, 0, 2, 1, 1, 0, 4, bytesValue({0x41, 0x00, 0x42, 0xFF}), 100, 1000});
    EXPECT_EQ(reply.at(0), 2008);
    EXPECT_TRUE(logs.contains("Data was : 410042ff")) << "hex of the buffer";
}

TEST_F(USBSupportServiceTest, InterfacePipesDfuAndTransfers) {
    auto& iface = *device_->interface;
    iface.pipes = {{0, 2, 512}, {0, 2, 64}};  // two bulk OUT, no bulk IN, no interrupt pipes
    auto device = openedDevice();
    EXPECT_TRUE(call(device, "interfaceWithClass:subclass:withReply:", {0xFE, 2}).at(0).is_null());
    auto interface = connection_->proxyFor(call(device, "interfaceWithClass:subclass:withReply:", {0xFE, 1}).at(0));
    ASSERT_TRUE(interface);
    EXPECT_EQ(call(interface, "openInterfaceWithReply:").at(0), 0);
    // After the status, 0xFF fills the places of the pipes that the interface lacks. The two bulk
    // OUT pipes appear under their numbers, 1 and 2.
    EXPECT_EQ(call(interface, "getPipesWithReply:").values, Value::array({0, 0xFF, 0xFF, 0xFF, 1, 2, nullptr}));
    // Of the two bulk OUT pipes, pipe 1 is chosen and returned with its packet size of 512.
    EXPECT_EQ(call(interface, "getFileTransferPipeWithReply:").values, Value::array({0, 1, 512, nullptr}));

    // In a DFU functional descriptor (type 0x21) byte 2 holds the attributes and bytes 5 and 6 the
    // transfer size, low byte first: 0x00, 0x08 reads as 0x0800. The 3 in the reply is the
    // scripted interface number. The third case puts a 4-byte descriptor of another type in front,
    // which must be stepped over by its length. With no usable descriptor the status is 2010 and
    // the numbers are 0.
    struct DfuCase {
        Bytes extra;
        Value expected;
    } dfu[] = {
        {{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x10, 0x01}, Value::array({0, 0x0800, 0x0B, 3, nullptr})},
        // A descriptor too short for the transfer size is not read.
        {{5, 0x21, 0x0B, 0xFF, 0x00}, Value::array({2010, 0, 0, 0, nullptr})},
        {{4, 0x24, 0, 0, 9, 0x21, 0x07, 0, 0, 0x40, 0x00, 0, 0}, Value::array({0, 0x40, 0x07, 3, nullptr})},
        {{}, Value::array({2010, 0, 0, 0, nullptr})},
    };
    for (const auto& c : dfu) {
        iface.extra = c.extra;
        EXPECT_EQ(call(interface, "getDFUInformationWithReply:").values, c.expected);
    }

    iface.readDelivers = 10;
    EXPECT_EQ(call(interface, "readPipe:length:withReply:", {1, 64}).values,
              Value::array({0, bytesValue(Bytes(10, 0xAB)), 10, nullptr}));
    EXPECT_EQ(call(interface, "writePipe:data:length:withReply:", {1, bytesValue({7, 8, 9}), 2}).at(0), 0);
    EXPECT_EQ(iface.written.back(), (Bytes{7, 8}));
    // A length greater than the data supplied, 4 against 3 bytes, and one above the transfer limit
    // both get 2003. The counts checked next show that neither write reached the device.
    for (std::uint64_t length : {std::uint64_t{4}, std::uint64_t{kMaxUSBTransferLength + 1}})
        EXPECT_EQ(call(interface, "writePipe:data:length:withReply:", {1, bytesValue({7, 8, 9}), length}).at(0), 2003);
    EXPECT_EQ(iface.written.size(), 1u);
    // One entry is from the read and one from the accepted write, each with the service's own
    // deadline.
    EXPECT_EQ(iface.timeouts, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));

    // A device that never answers: the transfers end at their deadline with the time-out status,
    // and a read keeps what arrived before it.
    LogCapture logs;
    iface.transferResult = UsbStatus::timeout;
    iface.readDelivers = 4;
    EXPECT_EQ(call(interface, "readPipe:length:withReply:", {1, 64}).values,
              Value::array({2013, bytesValue(Bytes(4, 0xAB)), 4, nullptr}));
    EXPECT_EQ(call(interface, "writePipe:data:length:withReply:", {1, bytesValue({7}), 1}).values,
              Value::array({2013, nullptr}));
    EXPECT_TRUE(logs.contains("USB Timeout"));
}

TEST(USBSupportProcess, ServiceAnswersForADeviceThatIsNotThereAndRefusesOtherUsers) {
    if (!test::isRoot()) GTEST_SKIP() << "the privileged service serves root and its group";
    test::RuntimeDir runtime;
    std::string system = runtime.path() + "/system";
    std::filesystem::create_directories(system);
    ::setenv(servicedir::kSystemRuntimeDirVariable, system.c_str(), 1);
    // The child gets the same runtime directory as this process, so both work out the same socket
    // path. The policy path names a file that is never created, so no group is configured and root
    // is the caller served.
    test::ChildProcess child({USB_SUPPORT_PROGRAM},
                             {std::string(servicedir::kSystemRuntimeDirVariable) + "=" + system,
                              std::string(USBSupportPolicy::kPathVariable) + "=" + runtime.path() + "/none.conf"});
    auto path = servicedir::socketPath(kVKPrivilegedUSBSupportServiceName, ServiceScope::privileged).get();
    // Starting the child does not mean that its socket is ready, so connecting has to wait until
    // something is listening.
    ASSERT_TRUE(test::waitForListener(path, 20s));
    auto queue = SerialQueue::create("test.usbsupport.process");
    auto connection =
        ObjectProxyConnection::create(SystemWispConnection::privilegedServiceConnection(kVKPrivilegedUSBSupportServiceName, queue));
    connection->activate();
    auto reply = connection->rootProxy()->call("deviceForRegistryEntryID:withReply:", {0xFFFF}, {}, 30s);
    ASSERT_TRUE(reply.ok()) << reply.error().description();
    EXPECT_TRUE(reply.value().at(0).is_null());

    // The exported client side reaches the same service, and reports a failed call.
    setVKPrivilegedUSBSupportObjectProxy();
    ASSERT_TRUE(gVKPrivilegedUSBSupportProxy);
    // Kept to show that a second set-up call reuses the existing connection and does not open
    // another.
    auto connectionMade = gVKPrivilegedUSBSupportConnection;
    setVKPrivilegedUSBSupportObjectProxy();
    EXPECT_EQ(gVKPrivilegedUSBSupportConnection, connectionMade);
    reply = gVKPrivilegedUSBSupportProxy->call("deviceForRegistryEntryID:withReply:", {0xFFFF});
    ASSERT_TRUE(reply.ok()) << reply.error().description();
    EXPECT_TRUE(reply.value().at(0).is_null());
    {
        LogCapture logs;
        // The caller gets the failure as a result, and the client side also logs it on its own.
        EXPECT_FALSE(gVKPrivilegedUSBSupportProxy->call("noSuchOperation").ok());
        EXPECT_TRUE(logs.contains("VKPrivilegedUSBSupport error: "));
    }
    EXPECT_GT(VKPrivilegedUSBSupportVersionNumber, 0.0);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(VKPrivilegedUSBSupportVersionString)).find("VKPrivilegedUSBSupport"),
              std::string::npos);

    // A client that is neither root nor in the configured group is disconnected at once.
    ::chmod(runtime.path().c_str(), 0711);
    // The child inherits this process's connections and test state. It leaves through _exit on
    // each path, so no destructors or test reporting run in it.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        pollfd p{fd, POLLIN, 0};
        // Connecting can succeed before the service has judged the caller, so the refusal shows up
        // only afterwards. A hang-up wakes poll, and recv returning 0 means that the peer closed
        // the connection without sending anything.
        if (::poll(&p, 1, 30000) != 1) ::_exit(4);
        char c;
        ::_exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code tells which step failed: 2 changing identity, 3 connecting, 4 no event within
    // 30 s, 5 data or an error where the end of the stream was expected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::unsetenv(servicedir::kSystemRuntimeDirVariable);
}

}  // namespace
}  // namespace tandrel
