/*
 * Joins the three message families into one variant, so that a channel can carry any of them as a
 * single type. Each case struct wraps the full event, request or response type, and reading a
 * message takes two steps: as() here to find the family, then as() on the payload to find the
 * kind.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelEvent.hpp"
#include "shared/controlchannel/ControlChannelRequest.hpp"
#include "shared/controlchannel/ControlChannelResponse.hpp"

namespace tandrel {

// One control-channel message in clear: an event, a request, or the answer to a request.
struct ControlChannelMessage {
    using Event = ControlChannelEvent;
    using Request = ControlChannelRequest;
    using Response = ControlChannelResponse;

    // The lower-case name is the variant case and the capitalized Event is the payload it wraps. A
    // ping is built as event{ControlChannelEvent::ping{}}.
    struct event {
        static constexpr std::string_view caseName = "event";
        Event _0;
        void encodeFields(Encoder& e) const;
        static event decodeFields(const Decoder& d);
    };
    struct request {
        static constexpr std::string_view caseName = "request";
        Request _0;
        void encodeFields(Encoder& e) const;
        static request decodeFields(const Decoder& d);
    };
    // The identifier is what ties an answer to its request, since the response itself does not
    // contain the request. Zero is no marker for "unset": an envelope can carry the number 0.
    struct response {
        static constexpr std::string_view caseName = "response";
        // The sequence number of the envelope that carried the request.
        std::uint64_t forRequestIdentifier = 0;
        Response _1;
        void encodeFields(Encoder& e) const;
        static response decodeFields(const Decoder& d);
    };

    using Value = std::variant<event, request, response>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlChannelMessage(Case&& c) : value(std::forward<Case>(c)) {}

    // Null means the message belongs to another family, so test the result before using the
    // payload.
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    std::string_view caseName() const;

    void encode(Encoder& e) const;
    static ControlChannelMessage decode(const Decoder& d);

    Value value;
};

}  // namespace tandrel
