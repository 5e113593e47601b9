/*
 * Turns identifiers into text and back; text that does not give exactly 16 bytes yields nullopt
 * from fromText() and a dataCorrupted error from the decoder.
 */
#include "shared/clientmessages/ClientMessage.hpp"

#include <algorithm>

#include "platform/pairing/Uuid.hpp"

namespace tandrel {

// The dereference relies on randomUuidText() giving text that fromText() accepts.
Uuid Uuid::random() { return *fromText(randomUuidText()); }

std::optional<Uuid> Uuid::fromText(std::string_view text) {
    auto b = uuidBytes(text);
    if (!b || b->size() != 16) return std::nullopt;
    Uuid u;
    std::copy(b->begin(), b->end(), u.bytes.begin());
    return u;
}

std::string Uuid::text() const { return uuidText(ByteView(bytes.data(), bytes.size())); }

Uuid Coding<Uuid>::decode(const Decoder& d) {
    auto text = d.decode<std::string>();
    auto u = Uuid::fromText(text);
    if (!u) d.fail(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    return *u;
}

}  // namespace tandrel
