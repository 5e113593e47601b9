/*
 * Splits arbitrary bytes into lines and decodes each, trapping when a decoded message, encoded and
 * decoded again, fails or changes its kind or id.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/remotediscovery/HalcydProtocol.hpp"

// The device's lines as halcyd reads them, and halcyd's as the simulator reads them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tandrel::halcyd::ServicePortMessage;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tandrel::halcyd::ServicePortLineReader reader;
    reader.append(bytes);
    while (auto line = reader.next()) {
        if (auto m = ServicePortMessage::decode(*line)) {
            auto again = m->encode();
            // The last byte encode() wrote is cut off first, since decode() takes a line without
            // its ending.
            auto back = ServicePortMessage::decode(std::string_view(again).substr(0, again.size() - 1));
            if (!back || back->kind != m->kind || back->id != m->id) __builtin_trap();
        }
    }
    return 0;
}
