/*
 * Converts peer and identity records to and from binary property lists and reads record files of
 * bounded size. Decoding goes from readRecord, which yields the root dictionary, through typed
 * field lookups to a filled object, and any malformed part turns into a corrupt error instead of
 * an exception. Nested info and access-control dictionaries are Tessel bytes inside the property
 * list. The encoders do not validate; checkPairingRecord holds the rules for a peer and also runs
 * at the end of its decoding.
 */
#include "controlchannel/PairingRecordCoding.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/FileData.hpp"
#include "platform/Handle.hpp"

#include "platform/crypto/Hkdf.hpp"
#include "platform/pairing/Uuid.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIRKSize = 16;

Error corrupt(const std::string& what) { return TandrelError::dataCorrupted("Pairing store: " + what); }

// The record's root dictionary, refusing anything else.
Result<PlistValue::Dictionary> readRecord(ByteView bytes) {
    // Checked before parsing, so oversized input never reaches the property-list reader. A record
    // of exactly the limit is accepted.
    if (bytes.size() > kMaxPairingRecordSize) return corrupt("record too large");
    try {
        PlistValue value = readPropertyList(bytes);
        auto* dict = value.get<PlistValue::Dictionary>();
        if (!dict) return corrupt("record is no dictionary");
        return std::move(*dict);
    } catch (const Error& e) {
        return corrupt("record unreadable: " + e.description());
    }
}

// Null means either a missing key or a value of another type; callers that must tell these apart
// ask contains first. The pointer is valid only while the dictionary lives.
template <class T>
const T* field(const PlistValue::Dictionary& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.get<T>();
}

// The size must match exactly: a 31-byte public key is refused just like a missing one.
Result<Bytes> sizedData(const PlistValue::Dictionary& dict, const char* key, std::size_t size) {
    auto* data = field<Bytes>(dict, key);
    if (!data || data->size() != size) return corrupt(std::string("missing or malformed \"") + key + "\"");
    return *data;
}

// A Tessel-coded, text-keyed dictionary (info, access control).
Result<std::optional<PairingDictionary>> dictionaryField(const PlistValue::Dictionary& dict, const char* key,
                                                         NonDictionaryInfo nonDictionary = NonDictionaryInfo::refuse) {
    auto it = dict.find(key);
    // A missing key is a success holding an empty optional, so callers testing the Result let it
    // pass and only real corruption stops them.
    if (it == dict.end()) return std::optional<PairingDictionary>();
    auto* data = it->second.get<Bytes>();
    if (!data) return corrupt(std::string("\"") + key + "\" is no data");
    try {
        Value decoded = decodeTessel(*data);
        // The lenient mode covers only bytes that decode to something other than a dictionary.
        // Bytes that cannot be decoded, or an entry that is not data, are refused in both modes.
        if (!decoded.is_object() && nonDictionary == NonDictionaryInfo::readAsAbsent) return std::optional<PairingDictionary>();
        if (!decoded.is_object()) return corrupt(std::string("\"") + key + "\" is no dictionary");
        return std::optional<PairingDictionary>(std::move(decoded));
    } catch (const Error& e) {
        return corrupt(std::string("\"") + key + "\" unreadable: " + e.description());
    } catch (const std::exception& e) {
        return corrupt(std::string("\"") + key + "\" unreadable: " + e.what());
    }
}

}  // namespace

// Parses the text and formats it again; only text that comes back unchanged passes. Each UUID thus
// has one accepted spelling, and identifiers can be compared as plain strings.
bool isCanonicalUuidText(const std::string& text) { return uuidBytes(text).has_value() && uuidText(*uuidBytes(text)) == text; }

// The identity resolving key may be absent, but when present it must be 16 bytes. The name and
// model are not examined.
Result<void> checkPairingRecord(const FXPairedPeer& peer) {
    if (!isCanonicalUuidText(peer.identifier)) return corrupt("peer identifier is no upper-case UUID");
    if (peer.publicKey.size() != kKeySize) return corrupt("peer public key is not 32 bytes");
    if (peer.altIRK && peer.altIRK->size() != kIRKSize) return corrupt("peer identity resolving key is not 16 bytes");
    return {};
}

// Optional parts are left out when absent, and an empty model counts as absent. Info that is set
// but empty is still written, so it reads back as an empty dictionary and not as missing.
Bytes encodePeerRecord(const FXPairedPeer& peer) {
    PlistValue::Dictionary dict{{"identifier", peer.identifier}, {"name", peer.name}, {"publicKey", peer.publicKey}};
    if (!peer.model.empty()) dict["model"] = peer.model;
    if (peer.altIRK) dict["irk"] = *peer.altIRK;
    if (peer.info()) dict["info"] = encodeTessel(*peer.info());
    if (peer.acl()) dict["acl"] = encodeTessel(*peer.acl());
    return writeBinaryPropertyList(PlistValue(std::move(dict)));
}

Result<FXPairedPeer> decodePeerRecord(ByteView bytes, NonDictionaryInfo nonDictionaryInfo) {
    auto dict = readRecord(bytes);
    if (!dict) return dict.error();
    const auto& d = dict.value();
    auto* identifier = field<std::string>(d, "identifier");
    auto* name = field<std::string>(d, "name");
    if (!identifier || !name) return corrupt("peer record lacks identifier or name");
    FXPairedPeer peer(*identifier);
    peer.name = *name;
    // Asks contains first so that a model of the wrong type is an error, while a missing one
    // leaves the default.
    if (d.contains("model")) {
        auto* model = field<std::string>(d, "model");
        if (!model) return corrupt("\"model\" is no text");
        peer.model = *model;
    }
    auto key = sizedData(d, "publicKey", kKeySize);
    if (!key) return key.error();
    peer.publicKey = std::move(key).value();
    if (d.contains("irk")) {
        auto irk = sizedData(d, "irk", kIRKSize);
        if (!irk) return irk.error();
        peer.altIRK = std::move(irk).value();
    }
    auto info = dictionaryField(d, "info", nonDictionaryInfo);
    if (!info) return info.error();
    peer.setInfo(std::move(info).value());
    // Access control uses the strict default whatever the caller chose for info, so a value that
    // is not a dictionary is refused and not taken for an absent one.
    auto acl = dictionaryField(d, "acl");
    if (!acl) return acl.error();
    peer.setAcl(std::move(acl).value());
    if (auto checked = checkPairingRecord(peer); !checked) return checked.error();
    return peer;
}

// altIRK must be set beforehand: without it an empty "irk" entry is written, which
// decodeIdentityRecord refuses because it requires 16 bytes.
Bytes encodeIdentityRecord(const FXPairingIdentity& identity) {
    PlistValue::Dictionary dict{{"identifier", identity.identifier},
                                {"publicKey", identity.publicKey},
                                {"privateKey", identity.secretKey},
                                {"irk", identity.altIRK.value_or(Bytes{})}};
    Bytes out = writeBinaryPropertyList(PlistValue(std::move(dict)));
    return out;
}

Result<std::shared_ptr<FXPairingIdentity>> decodeIdentityRecord(ByteView bytes) {
    auto dict = readRecord(bytes);
    if (!dict) return dict.error();
    auto& d = dict.value();
    auto* identifier = field<std::string>(d, "identifier");
    if (!identifier || !isCanonicalUuidText(*identifier)) return corrupt("identity lacks an upper-case UUID identifier");
    // All three results are examined only after the wipe below, so a malformed public key or irk
    // cannot cause a return that leaves the dictionary's private key in memory.
    auto publicKey = sizedData(d, "publicKey", kKeySize);
    auto secretKey = sizedData(d, "privateKey", kKeySize);
    auto irk = sizedData(d, "irk", kIRKSize);
    // The secret key is wiped with the dictionary's copy below.
    if (auto* stored = d["privateKey"].get<Bytes>()) secureWipe(*stored);
    if (!publicKey) return publicKey.error();
    if (!secretKey) return secretKey.error();
    if (!irk) return irk.error();
    auto identity = std::make_shared<FXPairingIdentity>(*identifier, std::move(publicKey).value(), std::move(secretKey).value());
    identity->altIRK = std::move(irk).value();
    return identity;
}

Result<Bytes> readPairingRecordFile(int directoryFd, const std::string& name) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_NONBLOCK
    // keeps the open from hanging on a FIFO without a writer; the type check below then refuses
    // it.
    UniqueFd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return posixError(errno);
    struct stat st {};
    // Examines the open descriptor, not the name, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return posixError(errno);
    if (!S_ISREG(st.st_mode)) return posixError(EINVAL);
    // Refuses a large file before reading it. The read below is bounded again because the file may
    // grow after this check.
    if (st.st_size > static_cast<off_t>(kMaxPairingRecordSize)) return posixError(EFBIG);
    return readAllBounded(fd.get(), kMaxPairingRecordSize);
}

Error pairingItemNotFound() { return Error("osstatus", -25300, "The item could not be found."); }

}  // namespace tandrel
