#include "tunnel/NetworkInterfaceUtils.hpp"

#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/log/Logger.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckName = "InterfaceIndexCorrespondsToQuorvelNCMInterface";
constexpr const char* kParentCheckName = "ServiceHasQuorvelNCMParent";
constexpr const char* kNCMDriver = "cdc_ncm";

const Logger& interfaceLog() {
    static const Logger l(kLogSubsystem, "networkinterfaceutils");
    return l;
}

std::optional<std::string> systemInterfaceName(std::int64_t index) {
    if (index > UINT32_MAX) return std::nullopt;
    // Zero-filled and one longer than the longest name, so the result is always terminated.
    char name[IF_NAMESIZE + 1] = {};
    if (!::if_indextoname(static_cast<unsigned>(index), name)) return std::nullopt;
    return std::string(name);
}

// The parent's "idVendor" attribute is four hex digits; anything else is no vendor.
std::optional<std::uint16_t> readVendor(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One device of the interface: bound to the NCM driver, under a USB device of the maker.
bool serviceHasNCMParent(const fs::path& service) {
    const Logger& log = interfaceLog();
    log.debug("%s Figuring out if service has NCM as parent.", kParentCheckName);
    std::error_code ec;
    fs::path resolved = fs::canonical(service, ec);
    fs::path parent = resolved.parent_path();
    if (ec || parent.empty() || parent == resolved) {
        log.fault("%s Registry parent lookup failed. Result: %d", kParentCheckName, ec.value());
        return false;
    }
    bool answer = false;
    if (fs::read_symlink(resolved / "driver", ec).filename() != kNCMDriver || ec) {
        log.debug("%s interface parent does not conform to QuorvelUSBNCMData", kParentCheckName);
    } else {
        auto vendor = readVendor(parent / "idVendor");
        answer = vendor && *vendor == makerUSBVendorID;
    }
    log.debug("%s The end result of checking the parent was: %d", kParentCheckName, answer ? 1 : 0);
    return answer;
}

}  // namespace

NCMInterfaceProbe::NCMInterfaceProbe() : NCMInterfaceProbe("/sys", systemInterfaceName) {}

NCMInterfaceProbe::NCMInterfaceProbe(std::string sysfsRoot, NameLookup nameLookup)
    : sysfsRoot_(std::move(sysfsRoot)), nameLookup_(std::move(nameLookup)) {}

bool NCMInterfaceProbe::operator()(std::int64_t index) const {
    const Logger& log = interfaceLog();
    log.debug("%s Trying to determine whether interface index %ld comes from NCM.", kCheckName, index);
    if (index < 0) {
        log.fault("%s Invalid interface index %ld.", kCheckName, index);
        return false;
    }
    auto name = nameLookup_(index);
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        log.fault("%s Unable to look up name for interface index %ld.", kCheckName, index);
        return false;
    }
    fs::path interface = fs::path(sysfsRoot_) / "class" / "net" / *name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(interface, ec))) {
        // Gone since, or a sysfs of another network namespace (a process that entered one
        // without mounting its own): no USB interface this check can see, and nothing broken.
        log.info("%s Interface name matching returned nil for inteface name %s.", kCheckName, *name);
        return false;
    }
    // The interface's devices; a virtual interface has none and is simply not a USB one.
    fs::path device = interface / "device";
    auto status = fs::symlink_status(device, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log.fault("%s Registry service matching failed for inteface name %s. Result: %d", kCheckName, *name,
                  ec.value());
        return false;
    }
    bool answer = fs::exists(status) && serviceHasNCMParent(device);
    log.debug("%s The end result was: %d", kCheckName, answer ? 1 : 0);
    return answer;
}

}  // namespace tandrel

bool InterfaceIndexCorrespondsToQuorvelNCMInterface(std::int64_t interfaceIndex) {
    static const tandrel::NCMInterfaceProbe probe;
    return probe(interfaceIndex);
}

void* _Tandrel_TXVirtualInterfaceCreateNexusExtendedWithOptions(std::uintptr_t, std::uintptr_t, const void*, std::uintptr_t,
                                                                std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                                                std::uintptr_t frameSize, std::uint32_t, std::uint32_t,
                                                                std::uint32_t, std::uintptr_t, const void* options) {
    // The extended creation is this library's own, so there is no plainer one to fall back to.
    // A TUN interface carries IP packets with no link layer: it is always a direct link, and
    // the option asks for nothing more.
    if (options) {
        if (!static_cast<const tandrel::PlistValue*>(options)->is<tandrel::PlistValue::Dictionary>()) {
            errno = EINVAL;
            return nullptr;
        }
    }
    if (frameSize == 0 || frameSize > UINT32_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    auto device = tandrel::TunDevice::open("tdtun%d", false);
    if (!device.ok()) {
        // The reason goes where a null result's callers look for it.
        const auto& e = device.error();
        errno = e.domain() == tandrel::kPosixErrorDomain && e.code() > 0 ? static_cast<int>(e.code()) : EIO;
        return nullptr;
    }
    return new tandrel::NexusVirtualInterface{std::move(device).value(), static_cast<std::uint32_t>(frameSize)};
}
