#pragma once

#include "platform/coding/Coding.hpp"
#include "platform/Data.hpp"

namespace tandrel {

// An IPv6 address is coded as its standard text form.
template <>
struct Coding<IPv6Address> {
    static void encode(Encoder& e, const IPv6Address& a) { e.encode(a.text()); }
    static IPv6Address decode(const Decoder& d) {
        auto text = d.decode<std::string>();
        auto a = IPv6Address::fromText(text);
        if (!a) d.fail(DecodingError::Kind::dataCorrupted, kInvalidIPv6AddressPrefix + text);
        return *a;
    }
};

}  // namespace tandrel
