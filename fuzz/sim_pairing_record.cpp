// The simulator's pairing-store records read from arbitrary file content: a peer record or an
// identity either decodes to a complete, valid record that writes again, or is an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DirectoryPairingStore.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto peer = sim::decodePeerRecord(bytes);
    if (peer) {
        auto again = sim::decodePeerRecord(sim::encodePeerRecord(peer.value()));
        if (!again || !(again.value() == peer.value())) std::abort();
    }
    auto identity = sim::decodeIdentityRecord(bytes);
    if (identity && (identity.value()->publicKey.size() != 32 || identity.value()->secretKey.size() != 32)) std::abort();
    return 0;
}
