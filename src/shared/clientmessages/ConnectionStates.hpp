/*
 * Models pairing and connection states as variants, in a public form that can be coded and an
 * internal form for the client that cannot. authenticationStateFrom() and connectionStateFrom()
 * lead from the internal form to the public one. Each state converts implicitly from its case
 * structs, so a function can return a bare case.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "shared/clientmessages/BCYDeviceInfo.hpp"
#include "shared/clientmessages/PairingOutcome.hpp"

namespace tandrel {

// The two keys of the "rawCase"/"value" form of the two public state enumerations.
struct EnumAssociatedValueCodingKeys {
    // Both strings are part of the coded form, so changing one breaks exchange with a peer that
    // uses the old key.
    static constexpr const char* rawCase = "rawCase";
    static constexpr const char* value = "value";
};

// Two kinds of established pairing, known only by their numbers.
class AuthenticationType {
public:
    // The only way to make a value from a number. As the constructor is private, an existing
    // AuthenticationType holds 0 or 1.
    static std::optional<AuthenticationType> fromRawValue(std::int64_t raw) {
        if (raw != 0 && raw != 1) return std::nullopt;
        return AuthenticationType(raw);
    }
    std::int64_t rawValue() const { return raw_; }
    bool operator==(const AuthenticationType&) const = default;

private:
    explicit AuthenticationType(std::int64_t raw) : raw_(raw) {}
    std::int64_t raw_;
};

// Equality covers the case and its payload: authenticated with type 0 differs from authenticated
// with type 1. There is no default constructor, so a state has to be given a case from the start.
struct AuthenticationState {
    struct authenticated {
        AuthenticationType type;
        bool operator==(const authenticated&) const = default;
    };
    struct unauthenticated {
        bool operator==(const unauthenticated&) const = default;
    };
    struct manualPairingInProgress {
        bool operator==(const manualPairingInProgress&) const = default;
    };
    using Value = std::variant<authenticated, unauthenticated, manualPairingInProgress>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    AuthenticationState(Case c) : value(std::move(c)) {}

    bool isAuthenticated() const { return std::holds_alternative<authenticated>(value); }
    // Null when another case is held. The pointer refers into this object, so it must not outlive
    // it or a change of `value`.
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    bool operator==(const AuthenticationState&) const = default;

    void encode(Encoder& e) const;
    static AuthenticationState decode(const Decoder& d);

    Value value;
};

// The client's own view while it pairs: the daemon's state meanwhile and where outcomes go.
struct AuthenticationStateInternal {
    struct authenticated {
        AuthenticationType type;
    };
    struct manualPairingInProgress {
        AuthenticationState serviceSideState;
        // A std::function has no equality between two functions and no coded form, which is why
        // this case cannot be part of the public state.
        std::function<void(clientmessages::PairingOutcome)> handler;
    };
    struct unauthenticated {};
    using Value = std::variant<authenticated, manualPairingInProgress, unauthenticated>;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    AuthenticationStateInternal(Case c) : value(std::move(c)) {}
    // False during manual pairing, even when serviceSideState is itself authenticated.
    bool isAuthenticated() const { return std::holds_alternative<authenticated>(value); }

    Value value;
};

AuthenticationState authenticationStateFrom(const AuthenticationStateInternal& internal);

// The payload of ConnectionState.connected in its coded form.
struct ConnectedDeviceInfo {
    BCYDeviceInfo bcyDeviceInfo;
    bool attachedPhysically = false;

    void encode(Encoder& e) const;
    static ConnectedDeviceInfo decode(const Decoder& d);
};

// The payload type differs by case: a bare flag when available, the device and the flag when
// connected, nothing when unavailable.
struct ConnectionState {
    struct available {
        bool attachedPhysically = false;
        bool operator==(const available&) const = default;
    };
    struct connected {
        BCYDeviceInfo bcyDeviceInfo;
        bool attachedPhysically = false;
        bool operator==(const connected&) const = default;
    };
    struct unavailable {
        // Written by hand so that the filler member below takes no part in equality; two
        // unavailable states are always equal.
        bool operator==(const unavailable&) const { return true; }
        // Keeps the variant's storage initialised: GCC 12 warns on copies of an empty case.
        bool unused_ = false;
    };
    using Value = std::variant<available, connected, unavailable>;

    // Naming the alternative outright means Case must be exactly one of the variant's types, with
    // no conversion between them.
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ConnectionState(Case c) : value(std::in_place_type<Case>, std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    bool operator==(const ConnectionState&) const = default;

    void encode(Encoder& e) const;
    static ConnectionState decode(const Decoder& d);

    Value value;
};

// The client-side variant: same members and payloads, no coded form.
struct ConnectionStateInternal {
    using available = ConnectionState::available;
    using connected = ConnectionState::connected;
    using unavailable = ConnectionState::unavailable;
    using Value = ConnectionState::Value;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    ConnectionStateInternal(Case c) : value(std::move(c)) {}

    Value value;
};

// Needs no mapping by case, since both forms share the same case structs: the held one is copied
// with its payload unchanged.
inline ConnectionState connectionStateFrom(const ConnectionStateInternal& internal) {
    return std::visit([](const auto& c) { return ConnectionState(c); }, internal.value);
}

}  // namespace tandrel
