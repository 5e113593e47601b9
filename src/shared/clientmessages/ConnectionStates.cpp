/*
 * Codes the authentication and connection states as keyed objects: "rawCase" holds the case name
 * and "value" its payload, left out for cases without one. Decoding first checks the name against
 * a fixed list through rawCaseOf(), then reads only the payload that this case needs.
 * authenticationStateFrom() reduces the client's internal state to the public one that can be
 * coded.
 */
#include "shared/clientmessages/ConnectionStates.hpp"

namespace tandrel {

namespace {

// The text of a text-backed case among `names`; anything else is data corrupted.
std::string rawCaseOf(const Decoder& d, std::initializer_list<const char*> names, const char* typeName) {
    auto raw = d.decode<std::string>(EnumAssociatedValueCodingKeys::rawCase);
    // The match is exact, so a name that differs only in letter case is rejected.
    for (const char* n : names) {
        if (raw == n) return raw;
    }
    d.nested(EnumAssociatedValueCodingKeys::rawCase)
        .fail(DecodingError::Kind::dataCorrupted,
              std::string("Cannot initialize ") + typeName + " from invalid String value " + raw);
}

}  // namespace

void AuthenticationState::encode(Encoder& e) const {
    using K = EnumAssociatedValueCodingKeys;
    // The final else takes whatever case is left. A case added to the variant without its own
    // branch would be written as manualPairingInProgress.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, authenticated>) {
                e.encode(K::rawCase, std::string("authenticated"));
                e.encode(K::value, c.type.rawValue());
            } else if constexpr (std::is_same_v<C, unauthenticated>) {
                e.encode(K::rawCase, std::string("unauthenticated"));
            } else {
                e.encode(K::rawCase, std::string("manualPairingInProgress"));
            }
        },
        value);
}

AuthenticationState AuthenticationState::decode(const Decoder& d) {
    using K = EnumAssociatedValueCodingKeys;
    // This list must hold every name that encode() writes, or a state could be sent but not read
    // back.
    auto raw = rawCaseOf(d, {"authenticated", "unauthenticated", "manualPairingInProgress"}, "AuthenticationState");
    if (raw == "unauthenticated") return unauthenticated{};
    if (raw == "manualPairingInProgress") return manualPairingInProgress{};
    // Only authenticated is left at this point, because rawCaseOf() let no other name through. A
    // "value" of 1 gives authenticated with type 1; a "value" of 2 is data corrupted.
    auto number = d.decode<std::int64_t>(K::value);
    auto type = AuthenticationType::fromRawValue(number);
    if (!type) {
        d.nested(K::value).fail(DecodingError::Kind::dataCorrupted,
                                "Cannot initialize AuthenticationType from invalid Int value " + std::to_string(number));
    }
    return authenticated{*type};
}

// For a pairing in progress both the daemon's state and the handler are dropped, so the result
// does not tell whether the daemon already counted the client as authenticated.
AuthenticationState authenticationStateFrom(const AuthenticationStateInternal& internal) {
    using I = AuthenticationStateInternal;
    if (auto a = std::get_if<I::authenticated>(&internal.value)) return AuthenticationState::authenticated{a->type};
    if (std::holds_alternative<I::manualPairingInProgress>(internal.value)) {
        return AuthenticationState::manualPairingInProgress{};
    }
    return AuthenticationState::unauthenticated{};
}

void ConnectedDeviceInfo::encode(Encoder& e) const {
    e.encode("bcyDeviceInfo", bcyDeviceInfo);
    e.encode("attachedPhysically", attachedPhysically);
}

ConnectedDeviceInfo ConnectedDeviceInfo::decode(const Decoder& d) {
    auto info = d.decode<BCYDeviceInfo>("bcyDeviceInfo");
    return ConnectedDeviceInfo{std::move(info), d.decode<bool>("attachedPhysically")};
}

void ConnectionState::encode(Encoder& e) const {
    using K = EnumAssociatedValueCodingKeys;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, available>) {
                e.encode(K::rawCase, std::string("available"));
                e.encode(K::value, c.attachedPhysically);
            } else if constexpr (std::is_same_v<C, connected>) {
                e.encode(K::rawCase, std::string("connected"));
                // "value" holds a single item, so the two fields of the case are wrapped in one
                // nested object.
                e.encode(K::value, ConnectedDeviceInfo{c.bcyDeviceInfo, c.attachedPhysically});
            } else {
                e.encode(K::rawCase, std::string("unavailable"));
            }
        },
        value);
}

ConnectionState ConnectionState::decode(const Decoder& d) {
    using K = EnumAssociatedValueCodingKeys;
    auto raw = rawCaseOf(d, {"unavailable", "available", "connected"}, "ConnectionState");
    if (raw == "unavailable") return unavailable{};
    // Here the payload is a bare boolean: "available" with true becomes available with
    // attachedPhysically set. For "unavailable" a "value" key is not even looked at.
    if (raw == "available") return available{d.decode<bool>(K::value)};
    auto info = d.decode<ConnectedDeviceInfo>(K::value);
    return connected{std::move(info.bcyDeviceInfo), info.attachedPhysically};
}

}  // namespace tandrel
