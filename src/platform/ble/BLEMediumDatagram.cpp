/*
 * Converts a BLEMediumDatagram to bytes and back. encode writes a 7-byte header and then the
 * entries through put. decode checks the header, walks the entries and fills a default datagram,
 * so a missing entry leaves its field at the default. The first broken rule ends decoding with an
 * error made by malformed.
 */
#include "platform/ble/BLEMediumDatagram.hpp"

#include <cerrno>
#include <set>
#include <string_view>

#include "platform/ble/BluetoothLE.hpp"

namespace tandrel {

namespace {

constexpr std::string_view kMagic = "TDBLE";
constexpr std::uint8_t kVersion = 1;

// These numbers go on the wire, so changing one breaks the exchange with stations that use the old
// number.
enum Tag : std::uint8_t { advertIdTag = 1, authTagTag = 2, addressTag = 3, actionTypeTag = 4, actionFlagsTag = 5, targetDataTag = 6 };

// The value must fit a 16-bit length. A 300-byte value gets the length bytes 0x01 and 0x2c.
void put(Bytes& out, std::uint8_t tag, ByteView value) {
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size() & 0xff));
    out.insert(out.end(), value.begin(), value.end());
}

Error malformed(const char* what) {
    return Error(kBluetoothErrorDomain, EBADMSG, std::string("Malformed Bluetooth LE medium datagram: ") + what);
}

}  // namespace

Bytes BLEMediumDatagram::encode() const {
    Bytes out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(kind));
    // With the id "ab" and no optional fields the result is 7 + 5 + 4 + 4 = 20 bytes.
    put(out, advertIdTag, bytesOf(advertId));
    if (authTag) put(out, authTagTag, *authTag);
    if (address) put(out, addressTag, *address);
    put(out, actionTypeTag, ByteView(&actionType, 1));
    put(out, actionFlagsTag, ByteView(&actionFlags, 1));
    if (targetData) put(out, targetDataTag, *targetData);
    return out;
}

Result<BLEMediumDatagram> BLEMediumDatagram::decode(ByteView bytes) {
    if (bytes.size() > kMaxSize) return malformed("too long");
    // The size test comes first, so that the magic, version and kind can be read.
    if (bytes.size() < kMagic.size() + 2 || textOf(bytes.first(kMagic.size())) != kMagic) return malformed("no header");
    if (bytes[kMagic.size()] != kVersion) return malformed("unknown version");
    BLEMediumDatagram datagram;
    const std::uint8_t kind = bytes[kMagic.size() + 1];
    // The bounds are the first and last Kind values; a new kind needs a higher bound here.
    if (kind < 1 || kind > 5) return malformed("unknown kind");
    datagram.kind = static_cast<Kind>(kind);
    std::set<std::uint8_t> seen;
    std::size_t at = kMagic.size() + 2;
    while (at < bytes.size()) {
        if (bytes.size() - at < 3) return malformed("truncated entry");
        const std::uint8_t tag = bytes[at];
        const std::size_t length = (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
        at += 3;
        // at never exceeds the size, so the subtraction cannot wrap.
        if (length > bytes.size() - at) return malformed("entry longer than the datagram");
        ByteView value = bytes.subspan(at, length);
        at += length;
        // This comes before the switch, so repeats of unknown tags are refused too.
        if (!seen.insert(tag).second) return malformed("repeated entry");
        switch (tag) {
            case advertIdTag: datagram.advertId = textOf(value); break;
            case authTagTag: datagram.authTag = Bytes(value.begin(), value.end()); break;
            case addressTag:
                if (length != 6) return malformed("address is not 6 bytes");
                datagram.address = Bytes(value.begin(), value.end());
                break;
            case actionTypeTag:
            case actionFlagsTag:
                if (length != 1) return malformed("action field is not one byte");
                (tag == actionTypeTag ? datagram.actionType : datagram.actionFlags) = value[0];
                break;
            case targetDataTag: datagram.targetData = Bytes(value.begin(), value.end()); break;
            default: break;
        }
    }
    return datagram;
}

}  // namespace tandrel
