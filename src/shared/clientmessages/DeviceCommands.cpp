/*
 * Codes the wake-up token, the assertion records, the service events and the pairing command by
 * string keys. ServiceEvent passes its variant to the shared case coder, which works with the
 * caseName and field coding of the single cases. Two decoders do more than read fields: the token
 * checks its version, and the pairing command unpacks a property list carried as bytes. Both
 * report a bad value through the nested decoder of its key, so the failure belongs to that field
 * and not to the whole record.
 */
#include "shared/clientmessages/DeviceCommands.hpp"

#include "platform/coding/ErrorCoding.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/controlchannel/CaseCoding.hpp"
#include "shared/util/AddressCoding.hpp"

namespace tandrel {

void DeviceWakeupToken::encode(Encoder& e) const {
    e.encode("tokenVersion", tokenVersion);
    e.encode("targetUDID", targetUDID);
    e.encode("targetMACAddress", targetMACAddress);
    e.encode("networkInterfaceIndex", networkInterfaceIndex);
}

DeviceWakeupToken DeviceWakeupToken::decode(const Decoder& d) {
    DeviceWakeupToken t;
    // Read first, so that the layout of the remaining fields is not relied on before the version
    // is known to be 1.
    t.tokenVersion = d.decode<std::uint64_t>("tokenVersion");
    if (t.tokenVersion != 1) {
        d.nested("tokenVersion")
            .fail(DecodingError::Kind::dataCorrupted, "Invalid token version: " + std::to_string(t.tokenVersion));
    }
    t.targetUDID = d.decode<std::string>("targetUDID");
    t.targetMACAddress = d.decode<Bytes>("targetMACAddress");
    t.networkInterfaceIndex = d.decode<std::int64_t>("networkInterfaceIndex");
    return t;
}

void FulfilledAssertionInfo::encode(Encoder& e) const {
    e.encode("bcyDeviceInfo", bcyDeviceInfo);
    e.encode("tunnelIPAddress", tunnelIPAddress);
}

FulfilledAssertionInfo FulfilledAssertionInfo::decode(const Decoder& d) {
    auto info = d.decode<BCYDeviceInfo>("bcyDeviceInfo");
    return {std::move(info), d.decode<IPv6Address>("tunnelIPAddress")};
}

void ServiceEvent::tunnelUsageAssertionsInvalidated::encodeFields(Encoder& e) const {
    e.encode("assertionIdentifiers", assertionIdentifiers);
    e.encode("error", error);
}

ServiceEvent::tunnelUsageAssertionsInvalidated ServiceEvent::tunnelUsageAssertionsInvalidated::decodeFields(
    const Decoder& d) {
    // The identifiers come before the error, the same order in which encodeFields writes them.
    auto ids = d.decode<std::vector<Uuid>>("assertionIdentifiers");
    return {std::move(ids), d.decode<Error>("error")};
}

std::string_view ServiceEvent::caseName() const { return detail::caseNameOf(value); }
void ServiceEvent::encode(Encoder& e) const { detail::encodeCases(e, value); }
ServiceEvent ServiceEvent::decode(const Decoder& d) { return detail::decodeCases<Value>(d); }

void InitiatePairingCommand::encode(Encoder& e) const {
    e.encode("requireNonInteractive", requireNonInteractive);
    // Without options the key is not written at all, so an absent dictionary stays distinct from
    // an empty one, which is written as a property list.
    if (pairingOptions) {
        PlistValue options(*pairingOptions);
        // Checked before the conversion to bytes. By now requireNonInteractive has already been
        // handed to the encoder, so after this throw its content is not a complete command.
        if (!options.isPropertyList()) throw EncodingError("The pairing options are no property list.", "pairingOptions");
        e.encode("pairingOptions", writeBinaryPropertyList(options));
    }
}

InitiatePairingCommand InitiatePairingCommand::decode(const Decoder& d) {
    InitiatePairingCommand c;
    c.requireNonInteractive = d.decode<bool>("requireNonInteractive");
    if (auto bytes = d.decodeIfPresent<Bytes>("pairingOptions")) {
        PlistValue options;
        try {
            // The bytes come from the sender and may not parse; the parser's error is turned into
            // a decoding failure that keeps its description.
            options = readPropertyList(*bytes);
        } catch (const Error& e) {
            d.nested("pairingOptions").fail(DecodingError::Kind::dataCorrupted, e.description());
        }
        auto dict = options.get<PlistValue::Dictionary>();
        // A property list may have another root, such as an array or a string. That parses without
        // error above but is refused here; the dereference below relies on fail not returning.
        if (!dict) d.nested("pairingOptions").fail(DecodingError::Kind::typeMismatch, "The pairing options are no dictionary.");
        c.pairingOptions = *dict;
    }
    return c;
}

void CreateAssertionResult::encode(Encoder& e) const {
    e.encode("assertionIdentifier", assertionIdentifier);
    e.encode("info", info);
    e.encode("newDeviceState", newDeviceState);
}

CreateAssertionResult CreateAssertionResult::decode(const Decoder& d) {
    // The id and info are decoded in order before the constructor call, whose last argument is
    // then the one remaining read.
    auto id = d.decode<Uuid>("assertionIdentifier");
    auto info = d.decode<FulfilledAssertionInfo>("info");
    return CreateAssertionResult(id, std::move(info), d.decode<DeviceInfo>("newDeviceState"));
}

}  // namespace tandrel
