#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelMessage.hpp"
#include "shared/errors/ControlChannelConnectionPeerType.hpp"

namespace tandrel {

// Everything that crosses a control channel: the sender's role and number for the message,
// and the message in clear or sealed by the channel's pairing stream.
struct ControlChannelMessageEnvelope {
    struct Message {
        struct streamEncrypted {
            static constexpr std::string_view caseName = "streamEncrypted";
            Bytes _0;
            void encodeFields(Encoder& e) const;
            static streamEncrypted decodeFields(const Decoder& d);
        };
        struct plain {
            static constexpr std::string_view caseName = "plain";
            ControlChannelMessage _0;
            void encodeFields(Encoder& e) const;
            static plain decodeFields(const Decoder& d);
        };

        using Value = std::variant<streamEncrypted, plain>;

        template <class Case>
            requires std::is_constructible_v<Value, Case&&>
        Message(Case&& c) : value(std::forward<Case>(c)) {}

        template <class Case>
        const Case* as() const { return std::get_if<Case>(&value); }
        std::string_view caseName() const;

        void encode(Encoder& e) const;
        static Message decode(const Decoder& d);

        Value value;
    };

    ControlChannelConnectionPeerType originatedBy;
    std::uint64_t sequenceNumber = 0;
    Message message;

    // "Host-0", "Device-17": how log lines name the message.
    std::string identifierDescription() const;

    // Decoding throws DecodingError, or for pairing options that are no property list of a
    // dictionary the parser's PropertyListError or TandrelError dataCorrupted: catch Error.
    // Encoding throws EncodingError, or the writer's error for options that are no property list.
    void encode(Encoder& e) const;
    static ControlChannelMessageEnvelope decode(const Decoder& d);
};

}  // namespace tandrel
