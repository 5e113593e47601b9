/*
 * Defines the record pair with which the catalog tests ask the peer process for a named counter:
 * the question goes out as a string and the answer comes back as a signed 64-bit number.
 */
#pragma once

#include <string>

#include "shared/clientmessages/ClientMessaging.hpp"

namespace tandrel::test {

// Questions the tests ask the catalog peer about what it saw.
struct CountRequest : Request {
    static constexpr std::string_view recordType = "test.CountRequest";
    std::string what;
    void encode(Encoder& e) const { e.encode("what", what); }
    static CountRequest decode(const Decoder& d) {
        CountRequest r;
        r.what = d.decode<std::string>("what");
        return r;
    }
};

struct CountResponse : Response {
    static constexpr std::string_view recordType = "test.CountResponse";
    std::int64_t count = 0;
    void encode(Encoder& e) const { e.encode("count", count); }
    // The empty braces initialise the Response base, which comes first in the aggregate.
    static CountResponse decode(const Decoder& d) { return {{}, d.decode<std::int64_t>("count")}; }
};

}  // namespace tandrel::test
