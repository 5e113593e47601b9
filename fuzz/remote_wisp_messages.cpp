#include <cstddef>
#include <cstdint>

#include "platform/coding/Coding.hpp"
#include "platform/remotediscovery/RemoteWispFrame.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

// A received remote-IPC byte stream, fed in two pieces split by the first byte; every value
// is read as the transport and the simulator read it.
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
            try {
                tandrel::fromValue<tandrel::ControlChannelMessageEnvelope>(next->value(), tandrel::CodingFormat::cbor);
            } catch (const tandrel::Error&) {
            }
        }
    };
    decoder.append(stream.first(std::min(split, stream.size())));
    drain();
    decoder.append(stream.subspan(std::min(split, stream.size())));
    drain();
    return 0;
}
