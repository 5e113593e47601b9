#include <cstddef>
#include <cstdint>

#include "platform/net/FirstDatagram.hpp"

// What a stranger may send to a listener's port before its peer does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tandrel::ByteView datagram(data, size);
    // One datagram cannot begin both a QUIC packet and a DTLS record.
    if (tandrel::isQuicInitial(datagram) && tandrel::isDtlsClientHello(datagram)) __builtin_trap();
    return 0;
}
