/*
 * Builds a small sysfs-like directory tree on disk and checks what the probe answers, and what it
 * logs, for network interface indices of different kinds. Entries under class/net link to device
 * directories, which link on to a driver and sit below a directory holding the vendor. A lookup
 * passed to the probe turns indices into names, so the table of cases needs no USB hardware. The
 * log is cut down to one category and compared whole, which also shows how far each check got. The
 * last test asks the free function about the running system's own loopback.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/log/Logger.hpp"
#include "tunnel/NetworkInterfaceUtils.hpp"
#include "TestSupport.hpp"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

// A sysfs tree with one USB device per case: each interface's device is a USB interface bound
// to a driver, under a USB device that carries a vendor identifier.
class FakeSysfs {
public:
    FakeSysfs() {
        std::string pattern = tandrel::test::makeTempDirectory("ncm-sysfs").string();
        root_ = pattern;
        fs::create_directories(root_ / "class/net");
        fs::create_directories(root_ / "bus/usb/drivers/cdc_ncm");
        fs::create_directories(root_ / "bus/usb/drivers/cdc_ether");
    }
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the test process.
    ~FakeSysfs() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // For "ncm0" on "1-1" the driver link goes into devices/usb1/1-1/1-1:1.0 while idVendor lies
    // one level up, in 1-1. Each call needs its own usbDevice, since creating a driver link that
    // already exists throws. A null vendor leaves out the idVendor file.
    void addUSBInterface(const std::string& name, const std::string& usbDevice, const char* driver,
                         const char* vendor) {
        fs::path device = root_ / "devices/usb1" / usbDevice;
        fs::path function = device / (usbDevice + ":1.0");
        fs::create_directories(function);
        // The temporary stream closes at the end of the statement, so the vendor is on disk before
        // a probe reads it.
        if (vendor) std::ofstream(device / "idVendor") << vendor << "\n";
        fs::create_directory_symlink(root_ / "bus/usb/drivers" / driver, function / "driver");
        addInterface(name, function);
    }
    void addInterface(const std::string& name, std::optional<fs::path> device) {
        fs::create_directories(root_ / "class/net" / name);
        // The target isn't checked, so a path that doesn't exist yields a dangling link.
        if (device) fs::create_directory_symlink(*device, root_ / "class/net" / name / "device");
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Function names and interface names are private arguments, so they print redacted.
std::vector<std::string> probeLog(const LogCapture& capture) {
    std::vector<std::string> lines;
    // Levels other than fault and info all come out as "D ".
    for (const auto& e : capture.entries())
        if (e.category == "networkinterfaceutils")
            lines.push_back(std::string(e.level == LogLevel::fault ? "F " : e.level == LogLevel::info ? "I " : "D ") + e.message);
    return lines;
}

constexpr const char* kEntry = "D <private> Trying to determine whether interface index ";
const std::string kParent = "D <private> Figuring out if service has NCM as parent.";
const std::string kNotNCM = "D <private> interface parent does not conform to QuorvelUSBNCMData";
std::string parentResult(int r) { return "D <private> The end result of checking the parent was: " + std::to_string(r); }
std::string endResult(int r) { return "D <private> The end result was: " + std::to_string(r); }
std::string entry(std::int64_t index) { return kEntry + std::to_string(index) + " comes from NCM."; }

TEST(NCMInterfaceProbe, AnswersFromTheSysfsTreeWithItsLogInOrder) {
    FakeSysfs sysfs;
    // The next two entries each differ from this one in a single respect, vendor or driver, so
    // each condition is tested alone.
    sysfs.addUSBInterface("ncm0", "1-1", "cdc_ncm", "1209");
    sysfs.addUSBInterface("ncm1", "1-2", "cdc_ncm", "05c6");
    sysfs.addUSBInterface("eth1", "1-3", "cdc_ether", "1209");
    // Begins with the four digits of the accepted 1209, so comparing only a prefix would wrongly
    // answer true.
    sysfs.addUSBInterface("ncm3", "1-4", "cdc_ncm", "12090");
    sysfs.addUSBInterface("ncm4", "1-5", "cdc_ncm", nullptr);
    sysfs.addInterface("veth0", std::nullopt);
    sysfs.addInterface("gone0", sysfs.root() / "devices/removed");
    // Index 8 has a name but no directory, and 10 is left out so that the lookup returns nothing.
    // From class/net, "../.." leads to the tree's root, which exists, so an existence check alone
    // would not turn it down.
    std::map<std::int64_t, std::string> names{{1, "ncm0"}, {2, "ncm1"},  {3, "eth1"},  {4, "ncm3"},
                                              {5, "ncm4"}, {6, "veth0"}, {7, "gone0"}, {8, "absent"},
                                              {9, "../.."}};
    NCMInterfaceProbe probe(sysfs.root().string(), [&](std::int64_t index) -> std::optional<std::string> {
        auto it = names.find(index);
        if (it == names.end()) return std::nullopt;
        return it->second;
    });

    struct Case {
        const char* what;
        std::int64_t index;
        bool answer;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"our vendor", 1, true, {entry(1), kParent, parentResult(1), endResult(1)}},
        {"another vendor", 2, false, {entry(2), kParent, parentResult(0), endResult(0)}},
        {"another driver", 3, false, {entry(3), kParent, kNotNCM, parentResult(0), endResult(0)}},
        {"vendor out of range", 4, false, {entry(4), kParent, parentResult(0), endResult(0)}},
        {"no vendor", 5, false, {entry(5), kParent, parentResult(0), endResult(0)}},
        {"no device link", 6, false, {entry(6), endResult(0)}},
        {"device gone",
         7,
         false,
         {entry(7), kParent, "F <private> Registry parent lookup failed. Result: 2", endResult(0)}},
        {"name not in sysfs",
         8,
         false,
         {entry(8),
          "I <private> Interface name matching returned nil for inteface name "
          "<private>."}},
        {"name that is a path",
         9,
         false,
         {entry(9), "F <private> Unable to look up name for interface index 9."}},
        {"no interface",
         10,
         false,
         {entry(10), "F <private> Unable to look up name for interface index 10."}},
        {"bad index",
         -1,
         false,
         {entry(-1), "F <private> Invalid interface index -1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps earlier lines out of the exact comparison, as one
        // probe serves them all.
        LogCapture capture;
        EXPECT_EQ(probe(c.index), c.answer);
        EXPECT_EQ(probeLog(capture), c.log);
    }
}

TEST(NCMInterfaceProbe, SystemLoopbackIsNoUSBInterface) {
    unsigned loopback = ::if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    LogCapture capture;
    EXPECT_FALSE(InterfaceIndexCorrespondsToQuorvelNCMInterface(loopback));
    EXPECT_FALSE(InterfaceIndexCorrespondsToQuorvelNCMInterface(-5));
    // Relies on -5 being asked last. The single end result below belongs to loopback, as the
    // invalid index is turned down before that line.
    EXPECT_EQ(probeLog(capture).back(), "F <private> Invalid interface index -5.");
    EXPECT_EQ(capture.count("The end result was: 0"), 1u);
}

}  // namespace
