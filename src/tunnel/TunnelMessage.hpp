/*
 * Holds one handshake message as a value that is one of two structs. The client's request carries
 * an MTU; the server's response carries the client's address parameters, the server's own address
 * and a port. A message is built straight from either struct, and its tag is derived from the one
 * held, so the two cannot disagree.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/coding/Coding.hpp"
#include "tunnel/TunnelInterfaceParameters.hpp"

namespace tandrel {

// The two handshake messages, coded as one flat JSON object tagged by "type".
class TunnelMessage {
public:
    enum class MessageType { clientHandshakeRequest, serverHandshakeResponse };
    static std::optional<MessageType> messageTypeFromRawValue(std::string_view text);
    static std::string_view rawValue(MessageType type);

    struct clientHandshakeRequest {
        std::uint16_t mtu = 0;
        bool operator==(const clientHandshakeRequest&) const = default;
    };
    struct serverHandshakeResponse {
        TunnelInterfaceParameters clientParameters;
        IPv6Address serverAddress;
        std::uint16_t serverBCYPort = 0;
        bool operator==(const serverHandshakeResponse&) const = default;
    };

    TunnelMessage(clientHandshakeRequest v) : v_(std::move(v)) {}
    TunnelMessage(serverHandshakeResponse v) : v_(std::move(v)) {}

    // Null when the message holds the other struct, so test it before use; the pointer is into
    // this message and must not outlive it.
    template <class T>
    const T* as() const { return std::get_if<T>(&v_); }
    MessageType type() const;
    // Case name with its values.
    std::string description() const;

    void encode(Encoder& e) const;
    static TunnelMessage decode(const Decoder& d);
    bool operator==(const TunnelMessage&) const = default;

private:
    std::variant<clientHandshakeRequest, serverHandshakeResponse> v_;
};

}  // namespace tandrel
