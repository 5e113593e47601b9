#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tandrel {

// The USB vendor identifier the maker's devices report (the shared open-hardware vendor block).
inline constexpr std::uint16_t makerUSBVendorID = 0x1209;

// Answers whether an interface is the USB NCM function of one of the maker's devices, from
// sysfs: the interface's device must be bound to the NCM driver and that device's parent (the
// USB device) must carry the maker's vendor identifier. Every failure answers false.
class NCMInterfaceProbe {
public:
    using NameLookup = std::function<std::optional<std::string>(std::int64_t index)>;

    // The system's sysfs and interface table.
    NCMInterfaceProbe();
    // A sysfs tree rooted elsewhere, with its own index-to-name table (tests).
    NCMInterfaceProbe(std::string sysfsRoot, NameLookup nameLookup);

    bool operator()(std::int64_t interfaceIndex) const;

private:
    std::string sysfsRoot_;
    NameLookup nameLookup_;
};

}  // namespace tandrel

extern "C" {
// The probe over the system's sysfs; callable from any thread.
__attribute__((visibility("default"))) bool InterfaceIndexCorrespondsToQuorvelNCMInterface(std::int64_t interfaceIndex);
}
