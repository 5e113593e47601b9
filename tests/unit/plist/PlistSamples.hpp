/*
 * Builds one fixed property list value that tests write, read back and compare byte for byte with
 * a stored fixture, so a change to its content also needs a new fixture file.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/plist/PlistValue.hpp"

namespace tandrel::test {

// Every kind of value, with lengths and counts that need the extended forms.
inline PlistValue richPlist() {
    PlistValue::Array many;
    for (int i = 0; i < 300; ++i) many.push_back(PlistValue(i));  // more than 255 objects: wide references
    PlistValue::Dictionary nested{{"empty array", PlistValue(PlistValue::Array{})},
                                  {"empty dict", PlistValue(PlistValue::Dictionary{})}};
    // The integers sit at width edges: 255 is the last to fit one byte, 256 the first to need two,
    // 4294967296 is 2^32, and UINT64_MAX lies above INT64_MAX, so it can't travel as a signed
    // value.
    return PlistValue(PlistValue::Dictionary{
        {"ascii", PlistValue("hello")},
        {"long ascii", PlistValue(std::string(40, 'x'))},
        {"unicode \xC3\xA9", PlistValue("caf\xC3\xA9 \xF0\x9F\x98\x80")},
        {"data", PlistValue(Bytes(20, 0xAB))},
        {"empty data", PlistValue(Bytes{})},
        {"ints", PlistValue(PlistValue::Array{PlistValue(0), PlistValue(255), PlistValue(256), PlistValue(65536),
                                              PlistValue(std::int64_t{4294967296}), PlistValue(-1),
                                              PlistValue(INT64_MIN), PlistValue(INT64_MAX),
                                              PlistValue(UINT64_MAX)})},
        {"real", PlistValue(-2.5)},
        {"true", PlistValue(true)},
        {"false", PlistValue(false)},
        {"date", PlistValue(PlistDate{631152000.0})},
        {"nested", PlistValue(std::move(nested))},
        {"many", PlistValue(std::move(many))},
    });
}

}  // namespace tandrel::test
