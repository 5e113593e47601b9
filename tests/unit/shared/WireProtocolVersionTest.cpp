/*
 * Checks a version number held in 64 signed bits: strict parsing from text, feature gates that
 * open at a threshold, ordering, the class-wide current and minimum values, and the JSON and CBOR
 * forms. Text parsing and decoding accept different ranges: fromText refuses zero and negative
 * numbers, while decoding takes them. The current value is shared by the whole process, so the
 * test that swaps it puts the earlier object back at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

using namespace tandrel;
using Version = ControlChannelConnectionWireProtocolVersion;

TEST(WireProtocolVersion, ParsesOnlyPositiveDecimalText) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // A leading plus and leading zeros are accepted, surrounding spaces are not.
    // 9223372036854775807 is the largest value that fits; one more is refused rather than wrapped
    // or clamped.
    const Case cases[] = {
        {"19", 19}, {"+19", 19}, {"007", 7}, {"1", 1}, {"9223372036854775807", INT64_MAX},
        {"0", {}}, {"-3", {}}, {"-0", {}}, {"", {}}, {" 19", {}}, {"19 ", {}}, {"19a", {}},
        {"+", {}}, {"-", {}}, {"++19", {}}, {"+-19", {}}, {"1 9", {}}, {"0x13", {}}, {"19.0", {}},
        {"9223372036854775808", {}}, {"-9223372036854775808", {}}, {"99999999999999999999999", {}},
        {"\xd9\xa1\xd9\xa9", {}},  // digits of another script
    };
    for (const auto& c : cases) {
        auto v = Version::fromText(c.text);
        if (c.expected) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(v->rawValue(), *c.expected) << c.text;
        } else {
            EXPECT_FALSE(v) << c.text;
        }
    }
    // The table holds C strings, which end at the first NUL, so this case passes its length
    // explicitly. The NUL counts as a character and spoils the number.
    EXPECT_FALSE(Version::fromText(std::string_view("19\0", 3)));
}

TEST(WireProtocolVersion, FeatureGatesFollowTheirThresholds) {
    // The number each gate starts at; there is no gate at 18.
    using Gate = bool (Version::*)() const;
    const std::pair<Gate, std::int64_t> gates[] = {
        {&Version::supportsReportingPairingUserConsentPrompt, 10},
        {&Version::supportsCustomPairingRejectedReasons, 11},
        {&Version::supportsArbitraryErrorResponses, 12},
        {&Version::supportsRemoteUnlock, 13},
        {&Version::supportsKVSSensitivityLevel, 14},
        {&Version::supportsAnonymizedWirelessPairingAdverts, 15},
        {&Version::supportsDowngradingAuthenticatedChannels, 16},
        {&Version::supportsDeviceProvidedHardwareIdentifiersThroughPairSetup, 17},
        {&Version::supportsQUICUDPProtocol, 19},
    };
    // The values sit at and beside the thresholds, with both ends of the signed range. At 16, for
    // example, the seven gates from 10 to 16 are open while those at 17 and 19 stay shut.
    for (std::int64_t n : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{8}, std::int64_t{9},
                           std::int64_t{10}, std::int64_t{16}, std::int64_t{17}, std::int64_t{18},
                           std::int64_t{19}, std::int64_t{20}, INT64_MAX}) {
        Version v(n);
        for (std::size_t i = 0; i < std::size(gates); ++i)
            EXPECT_EQ((v.*gates[i].first)(), n >= gates[i].second) << "version " << n << " gate " << i;
    }
    Version v18(18);
    EXPECT_TRUE(v18.supportsDeviceProvidedHardwareIdentifiersThroughPairSetup());
    EXPECT_FALSE(v18.supportsQUICUDPProtocol());
}

TEST(WireProtocolVersion, OrdersByNumber) {
    Version a(19), b(19), low(-1);
    // a and b are separate objects with the same number, so both must order as equal.
    EXPECT_TRUE(a <= b && b <= a && a >= b && b >= a);
    EXPECT_FALSE(a < b || b < a || a > b);
    EXPECT_TRUE(low < *Version::minimumSupported());
    EXPECT_TRUE(Version(0) < Version(1));
    EXPECT_EQ(Version(19).description(), "19");
    EXPECT_EQ(Version(-5).description(), "-5");
}

TEST(WireProtocolVersion, ClassWideValuesAreSharedObjectsAndReplaceable) {
    EXPECT_EQ(Version::current()->rawValue(), 19);
    EXPECT_EQ(Version::minimumSupported()->rawValue(), 8);
    EXPECT_EQ(Version::minimumSupportedForWirelessPairing()->rawValue(), 17);
    // This compares pointers, not numbers: two calls must hand out the same object.
    EXPECT_EQ(Version::current(), Version::current());

    auto before = Version::current();
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // Readers run during the swaps and may see either value, but nothing else.
            while (!stop) {
                auto v = Version::current();
                ASSERT_TRUE(v->rawValue() == 19 || v->rawValue() == 42);
            }
        });
    // Odd rounds set 42 and even ones 19, matching the two values the readers allow.
    for (int i = 0; i < 200; ++i) Version::setCurrent(Version::make(i % 2 ? 42 : 19));
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    Version::setCurrent(Version::make(42));
    EXPECT_EQ(before->rawValue(), 19);  // handed-out objects are not affected
    EXPECT_EQ(Version::current()->rawValue(), 42);
    Version::setCurrent(before);
    EXPECT_EQ(Version::current(), before);
}

TEST(WireProtocolVersion, CodesAsBareInteger) {
    auto v = Version::make(19);
    EXPECT_EQ(toJSON(v), Bytes({'1', '9'}));
    EXPECT_EQ(fromJSON<Version::Ptr>(toJSON(v))->rawValue(), 19);
    EXPECT_EQ(fromCBOR<Version::Ptr>(toCBOR(v))->rawValue(), 19);
    // Zero and negative numbers survive decoding, although fromText would refuse the first two of
    // these.
    for (const char* text : {"0", "-1", "9223372036854775807"}) {
        Bytes json(text, text + std::strlen(text));
        auto decoded = fromJSON<Version::Ptr>(json);
        EXPECT_EQ(decoded->description(), text);
    }
    EXPECT_FALSE(fromJSON<Version::Ptr>(Bytes({'-', '1'}))->supportsReportingPairingUserConsentPrompt());
    // Other JSON types are refused rather than converted, even a string that holds a valid number.
    for (const char* text : {"\"19\"", "null", "{}", "[19]", "true"}) {
        Bytes json(text, text + std::strlen(text));
        EXPECT_THROW(fromJSON<Version::Ptr>(json), DecodingError) << text;
    }
    // Inside a record it is a plain number under its key.
    struct Record {
        Version::Ptr wireProtocolVersion;
        void encode(Encoder& e) const { e.encode("wireProtocolVersion", wireProtocolVersion); }
        static Record decode(const Decoder& d) { return {d.decode<Version::Ptr>("wireProtocolVersion")}; }
    };
    auto json = toJSON(Record{Version::make(8)});
    EXPECT_EQ(std::string(json.begin(), json.end()), "{\"wireProtocolVersion\":8}");
    // A null pointer makes encoding throw; it is not written as null or left out.
    EXPECT_THROW(toJSON(Record{nullptr}), EncodingError);
}
