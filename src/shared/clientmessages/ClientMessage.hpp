#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding/Coding.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "platform/ipc/WispEndpoint.hpp"

namespace tandrel {

// Markers of the client-to-daemon catalog: only a Request goes to the typed sender, and only a
// Response can be named as its reply. Each names its record type on the wire (`recordType`).
struct Request {};
struct Response {};

template <class T>
concept RequestRecord = std::derived_from<T, Request> && Codable<T> && requires { T::recordType; };
template <class T>
concept ResponseRecord = std::derived_from<T, Response> && Codable<T>;
template <class T>
concept EventRecord = Codable<T> && requires { T::recordType; };

// The reply that carries nothing but success. Written as {}; decodes from any value.
struct EmptyResponse : Response {
    static constexpr std::string_view recordType = "EmptyResponse";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    static EmptyResponse decode(const Decoder&) { return {}; }
};

// A record as an IPC message value: its tree and the descriptors of the endpoints inside it.
// Throws EncodingError when the record cannot be coded.
template <Codable T>
IpcOutgoing encodeForIpc(const T& record, std::string_view type) {
    IpcEncodingScope scope;
    Value v = toValue(record);
    return IpcOutgoing{std::string(type), std::move(v), scope.take()};
}

// The record in a received message. Throws DecodingError.
template <Codable T>
T decodeFromIpc(const IpcMessage& message) {
    IpcDecodingScope scope(message.fds);
    return fromValue<T>(message.value, CodingFormat::cbor);
}

// Option sets over a signed 64-bit raw value are coded as that bare integer; unknown bits stay.
template <class T>
concept RawValueOptionSet = requires(const T& t) {
    requires T::codedAsRawValue;
    { T{t.rawValue} } -> std::same_as<T>;
};

template <RawValueOptionSet T>
struct Coding<T> {
    static void encode(Encoder& e, const T& v) { e.encode(static_cast<std::int64_t>(v.rawValue)); }
    static T decode(const Decoder& d) { return T{d.decode<std::int64_t>()}; }
};

// A 128-bit identifier, coded as its canonical upper-case text.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> fromText(std::string_view text);
    std::string text() const;
    bool operator==(const Uuid&) const = default;
};

template <>
struct Coding<Uuid> {
    static void encode(Encoder& e, const Uuid& u) { e.encode(u.text()); }
    static Uuid decode(const Decoder& d);
};

}  // namespace tandrel
