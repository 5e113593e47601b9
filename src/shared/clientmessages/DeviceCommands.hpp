#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/plist/PlistValue.hpp"
#include "shared/clientmessages/DeviceInfo.hpp"
#include "shared/clientmessages/PairingMessages.hpp"

namespace tandrel {

// --- records of other components that travel inside these messages ---------------------------

// The wake-up token of one device. Decoding refuses any version but 1 before reading more.
struct DeviceWakeupToken {
    std::uint64_t tokenVersion = 1;
    std::string targetUDID;
    Bytes targetMACAddress;
    std::int64_t networkInterfaceIndex = 0;

    void encode(Encoder& e) const;
    static DeviceWakeupToken decode(const Decoder& d);

    // The serialised form a client keeps: a binary property list; nothing when it cannot be
    // encoded (logged).
    std::optional<Bytes> data() const;
    // Restores a token from either property-list format; throws the decoder's errors.
    static DeviceWakeupToken create(ByteView fromData);
    // Asks the daemon to wake the device; the completion runs once: on `onQueue` with the
    // daemon's answer, or before returning when the request cannot be sent.
    void wakeDevice(QueuePtr onQueue, std::uint64_t timeout,
                    std::function<void(std::optional<Error>)> withCompletion) const;
};

// The flags of a tunnel usage assertion, coded as their bare raw value.
struct TDTunnelUsageAssertionFlags {
    static constexpr bool codedAsRawValue = true;
    std::int64_t rawValue = 0;
    bool operator==(const TDTunnelUsageAssertionFlags&) const = default;
};

// What a fulfilled tunnel usage assertion gives the client.
struct FulfilledAssertionInfo {
    BCYDeviceInfo bcyDeviceInfo;
    IPv6Address tunnelIPAddress;

    void encode(Encoder& e) const;
    static FulfilledAssertionInfo decode(const Decoder& d);
};

// --- events --------------------------------------------------------------------------------------

struct DeviceFoundCommand : Response {
    static constexpr std::string_view recordType = "DeviceFoundCommand";
    explicit DeviceFoundCommand(DeviceInfo info) : deviceInfo(std::move(info)) {}
    DeviceInfo deviceInfo;

    void encode(Encoder& e) const { e.encode("deviceInfo", deviceInfo); }
    static DeviceFoundCommand decode(const Decoder& d) { return DeviceFoundCommand(d.decode<DeviceInfo>("deviceInfo")); }
};

// What the daemon tells a client without being asked.
struct ServiceEvent {
    static constexpr std::string_view recordType = "ServiceEvent";

    struct deviceFound {
        static constexpr std::string_view caseName = "deviceFound";
        DeviceFoundCommand _0;
        void encodeFields(Encoder& e) const { e.encode("_0", _0); }
        static deviceFound decodeFields(const Decoder& d) { return {d.decode<DeviceFoundCommand>("_0")}; }
    };
    struct pairingChallenge {
        static constexpr std::string_view caseName = "pairingChallenge";
        PairingChallengeEvent _0;
        void encodeFields(Encoder& e) const { e.encode("_0", _0); }
        static pairingChallenge decodeFields(const Decoder& d) { return {d.decode<PairingChallengeEvent>("_0")}; }
    };
    struct awaitingUserConsent {
        static constexpr std::string_view caseName = "awaitingUserConsent";
    };
    struct allCurrentDevicesListed {
        static constexpr std::string_view caseName = "allCurrentDevicesListed";
    };
    struct tunnelUsageAssertionsInvalidated {
        static constexpr std::string_view caseName = "tunnelUsageAssertionsInvalidated";
        std::vector<Uuid> assertionIdentifiers;
        Error error;
        void encodeFields(Encoder& e) const;
        static tunnelUsageAssertionsInvalidated decodeFields(const Decoder& d);
    };
    using Value = std::variant<deviceFound, pairingChallenge, awaitingUserConsent, allCurrentDevicesListed,
                               tunnelUsageAssertionsInvalidated>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ServiceEvent(Case c) : value(std::move(c)) {}
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    std::string_view caseName() const;

    void encode(Encoder& e) const;
    static ServiceEvent decode(const Decoder& d);

    Value value;
};

// --- commands on a device's endpoint, and their replies ------------------------------------------

struct InitiatePairingCommand : Request {
    static constexpr std::string_view recordType = "InitiatePairingCommand";
    bool requireNonInteractive = false;
    // Written as a binary property list; a value that is none makes the command unsendable.
    std::optional<PlistValue::Dictionary> pairingOptions;

    void encode(Encoder& e) const;
    static InitiatePairingCommand decode(const Decoder& d);
};

struct CreateAssertionCommand : Request {
    static constexpr std::string_view recordType = "CreateAssertionCommand";
    std::optional<TDTunnelUsageAssertionFlags> flags;

    void encode(Encoder& e) const {
        e.encodeEmptyObject();
        e.encodeIfPresent("flags", flags);
    }
    static CreateAssertionCommand decode(const Decoder& d) {
        CreateAssertionCommand c;
        c.flags = d.decodeIfPresent<TDTunnelUsageAssertionFlags>("flags");
        return c;
    }
};

struct CreateAssertionResult : Response {
    static constexpr std::string_view recordType = "CreateAssertionResult";
    CreateAssertionResult(Uuid id, FulfilledAssertionInfo i, DeviceInfo state)
        : assertionIdentifier(id), info(std::move(i)), newDeviceState(std::move(state)) {}
    Uuid assertionIdentifier;
    FulfilledAssertionInfo info;
    DeviceInfo newDeviceState;

    void encode(Encoder& e) const;
    static CreateAssertionResult decode(const Decoder& d);
};

struct ReleaseAssertionRequest : Request {
    static constexpr std::string_view recordType = "ReleaseAssertionRequest";
    Uuid assertionIdentifier;

    void encode(Encoder& e) const { e.encode("assertionIdentifier", assertionIdentifier); }
    static ReleaseAssertionRequest decode(const Decoder& d) {
        ReleaseAssertionRequest r;
        r.assertionIdentifier = d.decode<Uuid>("assertionIdentifier");
        return r;
    }
};

struct CreateWakeupTokenCommand : Request {
    static constexpr std::string_view recordType = "CreateWakeupTokenCommand";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    static CreateWakeupTokenCommand decode(const Decoder&) { return {}; }
};

struct CreateWakeupTokenResult : Response {
    static constexpr std::string_view recordType = "CreateWakeupTokenResult";
    DeviceWakeupToken token;

    void encode(Encoder& e) const { e.encode("token", token); }
    static CreateWakeupTokenResult decode(const Decoder& d) { return {{}, d.decode<DeviceWakeupToken>("token")}; }
};

struct WakeDeviceCommand : Request {
    static constexpr std::string_view recordType = "WakeDeviceCommand";
    DeviceWakeupToken token;
    std::uint64_t timeout = 0;  // seconds

    void encode(Encoder& e) const {
        e.encode("token", token);
        e.encode("timeout", timeout);
    }
    static WakeDeviceCommand decode(const Decoder& d) {
        WakeDeviceCommand c;
        c.token = d.decode<DeviceWakeupToken>("token");
        c.timeout = d.decode<std::uint64_t>("timeout");
        return c;
    }
};

struct PopulateDeviceMetadataRequest : Request {
    static constexpr std::string_view recordType = "PopulateDeviceMetadataRequest";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    static PopulateDeviceMetadataRequest decode(const Decoder&) { return {}; }
};

}  // namespace tandrel
