/*
 * Fills buffers from OpenSSL's random generator and aborts the process when it cannot, so callers
 * have no error to handle.
 */
#include "platform/crypto/Random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tandrel {

void fillRandom(std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    // RAND_bytes takes an int, so longer requests must be stopped before the cast.
    if (length > static_cast<std::size_t>(INT_MAX) || RAND_bytes(data, static_cast<int>(length)) != 1) {
        std::fputs("Unable to generate random bytes\n", stderr);
        std::abort();
    }
}

Bytes randomBytes(std::size_t length) {
    Bytes b(length, 0);
    fillRandom(b.data(), b.size());
    return b;
}

}  // namespace tandrel
