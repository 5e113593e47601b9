#include <cstddef>
#include <cstdint>

#include "platform/remotediscovery/RemoteWispFrame.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

// A received remote-IPC byte stream, fed in two pieces split by the first byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t split = data[0] % size;
    tandrel::ByteView stream(data + 1, size - 1);
    tandrel::RemoteWispFrameDecoder decoder;
    auto drain = [&] {
        while (auto next = decoder.next()) {
            if (!next->ok()) continue;
            tandrel::remoteWispMessageKind(next->value());
            tandrel::RemoteDeviceAnnouncement::fromValue(next->value());
        }
    };
    decoder.append(stream.first(std::min(split, stream.size())));
    drain();
    decoder.append(stream.subspan(std::min(split, stream.size())));
    drain();
    return 0;
}
