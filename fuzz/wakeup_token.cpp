// A stored wake-up token restored from arbitrary bytes, as a client restores what it kept.
// Whatever restores must serialise and restore to the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shared/clientmessages/DeviceCommands.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DeviceWakeupToken token;
    try {
        token = DeviceWakeupToken::create(ByteView(data, size));
    } catch (const Error&) {
        return 0;
    }
    auto again = token.data();
    if (!again) std::abort();
    auto back = DeviceWakeupToken::create(*again);
    if (back.targetUDID != token.targetUDID || back.targetMACAddress != token.targetMACAddress ||
        back.networkInterfaceIndex != token.networkInterfaceIndex || back.tokenVersion != 1)
        std::abort();
    return 0;
}
