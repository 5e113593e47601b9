#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/support/Tls13Sealer.hpp"
#include "platform/net/Tls13Records.hpp"

// What a peer may send after the handshake. The input is a list of records, each a flag byte,
// a 2-byte length and that many bytes: with bit 0 of the flag the bytes are sent as they are,
// otherwise they are the inner plaintext (content, type, padding) sealed here with the peer's
// key, so that the fuzzer reaches content types, alerts and handshake messages.
namespace {

const tandrel::Bytes kSecret(32, 0x5a);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel;
    Bytes stream;
    test::Tls13Sealer sealer(kSecret);
    for (std::size_t at = 0; at + 3 <= size;) {
        const bool raw = data[at] & 1;
        std::size_t n = std::min<std::size_t>((std::size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        if (raw) stream.insert(stream.end(), data + at + 3, data + at + 3 + n);
        else sealer.seal(ByteView(data + at + 3, n), stream);
        at += 3 + n;
    }
    Tls13Records records(Tls13Records::Suite::aes128GcmSha256, kSecret, Bytes(32, 0xa5));
    RawBuffer out;
    for (std::size_t at = 0; at < stream.size();) {
        // Exactly the room it asks for, so that a write past it is caught.
        std::vector<std::uint8_t> plain(Tls13Records::openRoom(stream.data() + at, stream.size() - at));
        auto r = records.open(stream.data() + at, stream.size() - at, plain.data(), out);
        if (r.consumed > stream.size() - at || (r.produced > 0 && r.produced + 22 > r.consumed)) __builtin_trap();
        if (r.status != Tls13Records::Status::opened) break;
        if (r.consumed == 0) __builtin_trap();
        at += r.consumed;
    }
    return 0;
}
