/*
 * Defines request, reply and event records that each carry a recordType and an encode/decode pair
 * built on the same string keys. Records without fields write an empty object and look at nothing
 * when decoded. The beaconing event exists in two forms: a codable variant that travels, and a
 * plain variant without coding for the client program. fromCodable leads from the first to the
 * second and yields an optional, because one coded case has no counterpart.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "shared/clientmessages/DeviceCommands.hpp"

namespace tandrel {

struct DeviceCheckInRequest : Request {
    static constexpr std::string_view recordType = "DeviceCheckInRequest";
    // There is no default constructor, so decode must have all three values before it can build
    // the request. They are taken by value and moved, which lets a caller hand over temporaries
    // without copies.
    DeviceCheckInRequest(ConnectionState connection, AuthenticationState auth, std::optional<BCYDeviceInfo> untrusted)
        : expectedConnectionState(std::move(connection)), expectedAuthState(std::move(auth)),
          expectedUntrustedDeviceInfo(std::move(untrusted)) {}
    ConnectionState expectedConnectionState;
    AuthenticationState expectedAuthState;
    // When empty, its key is left out of the encoding, and decoding a missing key gives an empty
    // optional again.
    std::optional<BCYDeviceInfo> expectedUntrustedDeviceInfo;

    void encode(Encoder& e) const;
    static DeviceCheckInRequest decode(const Decoder& d);
};

struct BrowseRequest : Request {
    static constexpr std::string_view recordType = "BrowseRequest";
    bool currentDevicesOnly = false;

    void encode(Encoder& e) const { e.encode("currentDevicesOnly", currentDevicesOnly); }
    static BrowseRequest decode(const Decoder& d) {
        BrowseRequest r;
        // Read with decode rather than decodeIfPresent: the key is required, and the default of
        // false does not stand in for a missing one.
        r.currentDevicesOnly = d.decode<bool>("currentDevicesOnly");
        return r;
    }
};

struct UnpairRequest : Request {
    static constexpr std::string_view recordType = "UnpairRequest";
    std::string deviceUDID;

    void encode(Encoder& e) const { e.encode("deviceUDID", deviceUDID); }
    static UnpairRequest decode(const Decoder& d) {
        UnpairRequest r;
        r.deviceUDID = d.decode<std::string>("deviceUDID");
        return r;
    }
};

struct CopyRemoteUnlockHostKeyRequest : Request {
    static constexpr std::string_view recordType = "CopyRemoteUnlockHostKeyRequest";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    // The decoder is ignored, so whatever content arrives under this record type is accepted.
    static CopyRemoteUnlockHostKeyRequest decode(const Decoder&) { return {}; }
};

struct CopyRemoteUnlockHostKeyResponse : Response {
    static constexpr std::string_view recordType = "CopyRemoteUnlockHostKeyResponse";
    Bytes hostKey;

    void encode(Encoder& e) const { e.encode("hostKey", hostKey); }
    // The inner braces initialise the Response base, which comes before the members in aggregate
    // initialisation; hostKey is the second element.
    static CopyRemoteUnlockHostKeyResponse decode(const Decoder& d) { return {{}, d.decode<Bytes>("hostKey")}; }
};

struct CreateWritableCorlithLocationRequest : Request {
    static constexpr std::string_view recordType = "CreateWritableCorlithLocationRequest";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    static CreateWritableCorlithLocationRequest decode(const Decoder&) { return {}; }
};

// The URL travels as its text.
struct CreateWritableCorlithLocationResponse : Response {
    static constexpr std::string_view recordType = "CreateWritableCorlithLocationResponse";
    std::string protectedURL;

    void encode(Encoder& e) const { e.encode("protectedURL", protectedURL); }
    static CreateWritableCorlithLocationResponse decode(const Decoder& d) {
        return {{}, d.decode<std::string>("protectedURL")};
    }
};

struct CreateDeviceInitiatedPairingBeaconingSessionRequest : Request {
    static constexpr std::string_view recordType = "CreateDeviceInitiatedPairingBeaconingSessionRequest";
    WispEndpoint endpoint;  // the client's side channel

    void encode(Encoder& e) const { e.encode("endpoint", endpoint); }
    static CreateDeviceInitiatedPairingBeaconingSessionRequest decode(const Decoder& d) {
        // As in the replies, the empty braces stand for the base class, here Request.
        return {{}, d.decode<WispEndpoint>("endpoint")};
    }
};

// What the daemon sends to a beaconing session's side channel.
struct CodableDeviceInitiatedPairingBeaconingSessionEvent {
    static constexpr std::string_view recordType = "CodableDeviceInitiatedPairingBeaconingSessionEvent";

    // A case without data needs no encodeFields or decodeFields; its caseName is all it declares.
    struct empty {
        static constexpr std::string_view caseName = "empty";
    };
    struct show {
        static constexpr std::string_view caseName = "show";
        std::string pin;
        std::optional<std::string> sendingDevice;
        void encodeFields(Encoder& e) const {
            e.encode("pin", pin);
            e.encodeIfPresent("sendingDevice", sendingDevice);
        }
        static show decodeFields(const Decoder& d) {
            auto pin = d.decode<std::string>("pin");
            // sendingDevice may be missing, whereas pin is required.
            return {std::move(pin), d.decodeIfPresent<std::string>("sendingDevice")};
        }
    };
    struct success {
        static constexpr std::string_view caseName = "success";
    };
    struct failure {
        static constexpr std::string_view caseName = "failure";
        Error error;
        // Defined in the .cpp file, which includes the coding of Error, so this header does not
        // need it.
        void encodeFields(Encoder& e) const;
        static failure decodeFields(const Decoder& d);
    };
    using Value = std::variant<empty, show, success, failure>;

    // Not explicit, so a bare case converts to an event. A whole Value meets the constraint too,
    // which lets decode return a decoded variant directly.
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    CodableDeviceInitiatedPairingBeaconingSessionEvent(Case c) : value(std::move(c)) {}
    // Gives null when another case is held. The pointer refers into this event, so it must not
    // outlive the event or a new assignment to value.
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    void encode(Encoder& e) const;
    static CodableDeviceInitiatedPairingBeaconingSessionEvent decode(const Decoder& d);

    Value value;
};

// The beaconing event as the client program receives it.
struct DeviceInitiatedPairingBeaconingSessionEvent {
    // A separate type from the coded `show` although its fields match, so fromCodable copies the
    // strings and the result does not depend on the coded event.
    struct show {
        std::string pin;
        std::optional<std::string> sendingDevice;
    };
    struct failure {
        Error error;
    };
    // The alternatives stand in another order than in the coded variant, so the two must be
    // matched by type and not by index.
    struct success {};
    using Value = std::variant<show, failure, success>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    DeviceInitiatedPairingBeaconingSessionEvent(Case c) : value(std::move(c)) {}
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    // Nothing for `empty`, which only opens the side channel.
    static std::optional<DeviceInitiatedPairingBeaconingSessionEvent> fromCodable(
        const CodableDeviceInitiatedPairingBeaconingSessionEvent& codable);

    Value value;
};

}  // namespace tandrel
