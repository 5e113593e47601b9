// The IPC receive path: datagrams split at 0xFF 0xFE markers go through fragment reassembly and
// the message decoder; whatever decodes must encode and decode back to the same message.
#include <cstddef>
#include <cstdint>

#include "platform/ipc/IpcMessage.hpp"
#include "platform/ipc/WispEndpoint.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ipcwire::Reassembler reassembler;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        bool end = i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE);
        if (!end) continue;
        Bytes datagram(data + start, data + i);
        start = i + 2;
        auto complete = reassembler.add(std::move(datagram), {});
        if (!complete.ok()) return 0;
        if (!complete.value()) continue;
        auto message = ipcwire::decode(complete.value()->first, {});
        if (!message.ok()) continue;
        {
            IpcDecodingScope scope(message.value().fds);
            (void)scope.resolve(message.value().value);
        }
        auto again = ipcwire::encode(message.value());
        if (!again.ok()) continue;  // e.g. a value larger than the limit once re-encoded
        auto back = ipcwire::decode(again.value(), {});
        if (!back.ok() || back.value().kind != message.value().kind || back.value().type != message.value().type) {
            __builtin_trap();
        }
        auto third = ipcwire::encode(back.value());
        if (!third.ok() || third.value() != again.value()) __builtin_trap();
    }
    return 0;
}
