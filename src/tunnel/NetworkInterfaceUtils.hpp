#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/netif/TunDevice.hpp"
#include "tandrel/TandrelUtilities.h"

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

// What the nexus creation below hands out: a TUN interface that is down with no address yet
// (the caller configures it, then brings it up), and the frame size its packet channel is to
// use. The caller owns it.
struct NexusVirtualInterface {
    std::unique_ptr<TunDevice> device;
    std::uint32_t frameSize = 0;
};

inline constexpr const char* kInterfaceDirectLinkOption = "interface-direct-link";

}  // namespace tandrel

// The probe over the system's sysfs: InterfaceIndexCorrespondsToQuorvelNCMInterface, in the
// public C header.
extern "C" {
// Creates the packet-channel interface: a TUN interface named from tdtun%d whose channel frames
// hold frameSize bytes (the 8th argument). options (the 13th) is a PlistValue dictionary or
// null. Returns a NexusVirtualInterface the caller owns, or null. The arguments the platform's
// own creation takes beside these have no meaning here and are ignored.
__attribute__((visibility("default"))) void* _Tandrel_TXVirtualInterfaceCreateNexusExtendedWithOptions(
    std::uintptr_t allocator, std::uintptr_t type, const void* object, std::uintptr_t arg4, std::uintptr_t arg5,
    std::uintptr_t arg6, std::uintptr_t arg7, std::uintptr_t frameSize, std::uint32_t arg9, std::uint32_t arg10,
    std::uint32_t arg11, std::uintptr_t arg12, const void* options);
}
