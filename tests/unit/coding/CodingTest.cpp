/*
 * Fixes the exact output and the refusals of the JSON, CBOR and Tessel coders. Small record types
 * write themselves through a keyed encoder and read themselves back through a decoder, and the
 * tests send them to bytes and back, compare the text, or damage the input and examine the error.
 * Other tests work on untyped value trees or raw bytes, where malformed and too deeply nested
 * input can be built by hand. The expected texts, key order and error descriptions are literals,
 * so a change in the coders' output has to be matched here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding/Coding.hpp"
#include "platform/coding/Text.hpp"
#include "shared/util/AddressCoding.hpp"

using namespace tandrel;

namespace {

// Serves both as a single field and as a list element of the sample, which lets the error tests
// reach nested paths such as items[1].label.
struct Inner {
    std::string label;
    bool operator==(const Inner&) const = default;
    void encode(Encoder& e) const { e.encode("label", label); }
    static Inner decode(const Decoder& d) { return Inner{d.decode<std::string>("label")}; }
};

// Holds one field for each kind of value the coders treat differently. The key strings in encode
// and decode must agree, and the order of the encode calls is the key order the tests expect in
// the output. The defaulted comparison covers each member, so a field forgotten in either method
// makes a round trip unequal as long as sample() gives it a value other than its default.
struct Sample {
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    std::optional<std::string> name;
    Bytes key;
    Inner inner;
    std::vector<Inner> items;
    double ratio = 0;
    bool operator==(const Sample&) const = default;

    void encode(Encoder& e) const {
        e.encode("i8", i8);
        e.encode("u16", u16);
        e.encode("i32", i32);
        e.encode("u64", u64);
        // An empty optional leaves the key out altogether instead of writing null.
        e.encodeIfPresent("name", name);
        e.encode("key", key);
        e.encode("inner", inner);
        e.encode("items", items);
        e.encode("ratio", ratio);
    }
    static Sample decode(const Decoder& d) {
        Sample s;
        s.i8 = d.decode<std::int8_t>("i8");
        s.u16 = d.decode<std::uint16_t>("u16");
        s.i32 = d.decode<std::int32_t>("i32");
        s.u64 = d.decode<std::uint64_t>("u64");
        s.name = d.decodeIfPresent<std::string>("name");
        s.key = d.decode<Bytes>("key");
        s.inner = d.decode<Inner>("inner");
        s.items = d.decode<std::vector<Inner>>("items");
        s.ratio = d.decode<double>("ratio");
        return s;
    }
};

// An enumeration with payloads: {"ping": {}} or {"move": {"_0": text}}.
struct Command {
    std::string kind;
    std::string target;
    void encode(Encoder& e) const {
        // Returns an encoder for the object under the case name. For ping nothing is written into
        // it, which leaves {"ping":{}}.
        Encoder payload = e.encodeCase(kind);
        if (kind == "move") payload.encode("_0", target);
    }
    static Command decode(const Decoder& d) {
        // The list names the accepted cases. The payload decoder that comes back is positioned
        // inside the object of the case that was found.
        auto [name, payload] = d.decodeCase({"ping", "move"});
        Command c{name, {}};
        if (name == "move") c.target = payload.decode<std::string>("_0");
        return c;
    }
};

// The values sit at edges: 65535 is the largest 16-bit unsigned number, UINT64_MAX does not fit a
// signed 64-bit integer, the name has a two-byte UTF-8 character and the key starts with a zero
// byte. 0.5 is exact in binary, so its text is short and stable.
Sample sample() {
    Sample s;
    s.i8 = -5;
    s.u16 = 65535;
    s.i32 = -70000;
    s.u64 = UINT64_MAX;
    s.name = "n\xC3\xA9";
    s.key = {0x00, 0xFF, 0x10};
    s.inner = {"in"};
    s.items = {{"a"}, {"b"}};
    s.ratio = 0.5;
    return s;
}

Bytes json(std::string_view text) { return Bytes(text.begin(), text.end()); }

DecodingError decodeError(std::string_view text) {
    try {
        fromJSON<Sample>(json(text));
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError(DecodingError::Kind::dataCorrupted, "", "");
}

}  // namespace

TEST(Coding, RecordRoundTripsThroughBothCodersWithTheSameKeys) {
    Sample s = sample();
    Bytes j = toJSON(s);
    // The three key bytes 00 FF 10 become the base64 text AP8Q here, while the CBOR form below
    // keeps them as a byte string.
    EXPECT_EQ(textOf(j),
              "{\"i8\":-5,\"u16\":65535,\"i32\":-70000,\"u64\":18446744073709551615,\"name\":\"n\xC3\xA9\","
              "\"key\":\"AP8Q\",\"inner\":{\"label\":\"in\"},\"items\":[{\"label\":\"a\"},{\"label\":\"b\"}],"
              "\"ratio\":0.5}");
    EXPECT_EQ(fromJSON<Sample>(j), s);

    Bytes c = toCBOR(s);
    Value tree = decodeCBOR(c);
    EXPECT_TRUE(tree["key"].is_binary());
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree.items()) keys.push_back(k);
    // The tree is read without the record type, so this checks the order of the keys in the bytes
    // themselves. Comparing decoded records would not notice a changed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"i8", "u16", "i32", "u64", "name", "key", "inner", "items", "ratio"}));
    EXPECT_EQ(fromCBOR<Sample>(c), s);
}

TEST(Coding, OptionalFieldIsAbsentWhenMissingOrNullAndUnknownKeysAreIgnored) {
    Sample s = sample();
    s.name.reset();
    Value v = toValue(s);
    EXPECT_FALSE(v.contains("name"));
    // Null has to read as an empty optional, so the decoded record still equals s, whose name was
    // reset.
    v["name"] = nullptr;
    v["somethingNew"] = 1;
    EXPECT_EQ(fromValue<Sample>(v, CodingFormat::cbor), s);
}

TEST(Coding, DecodingErrorsNameTheirKindAndPath) {
    struct Case {
        const char* mutation;  // JSON patch of the sample, as text
        DecodingError::Kind kind;
        const char* path;
        const char* description;
    };
    // A missing key is reported at the path of the object that lacks it, hence the empty path for
    // i32. A value that is present but wrong is reported at its own path. 128 is one above the
    // Int8 range, and AP8 is base64 without its padding character.
    const Case cases[] = {
        {R"({"op":"remove","path":"/i32"})", DecodingError::Kind::keyNotFound, "", "No value associated with key \"i32\"."},
        {R"({"op":"replace","path":"/i32","value":null})", DecodingError::Kind::valueNotFound, "i32",
         "Expected Int32 value but found null instead."},
        {R"({"op":"replace","path":"/i32","value":"7"})", DecodingError::Kind::typeMismatch, "i32",
         "Expected to decode Int32 but found a string instead."},
        {R"({"op":"replace","path":"/i8","value":128})", DecodingError::Kind::dataCorrupted, "i8",
         "Parsed number <128> does not fit in Int8."},
        {R"({"op":"replace","path":"/u16","value":-1})", DecodingError::Kind::dataCorrupted, "u16",
         "Parsed number <-1> does not fit in UInt16."},
        {R"({"op":"replace","path":"/items/1/label","value":3})", DecodingError::Kind::typeMismatch, "items[1].label",
         "Expected to decode String but found a number instead."},
        {R"({"op":"replace","path":"/key","value":"AP8"})", DecodingError::Kind::dataCorrupted, "key",
         "Encountered Data is not valid Base64."},
        {R"({"op":"replace","path":"/inner","value":[]})", DecodingError::Kind::typeMismatch, "inner",
         "Expected to decode Dictionary but found an array instead."},
    };
    for (const auto& c : cases) {
        Value v = decodeJSON(toJSON(sample()));
        // A JSON patch is a list of operations, so the single mutation is wrapped in an array. Its
        // path /items/1/label corresponds to items[1].label in the coding path.
        v = v.patch(Value::array({Value::parse(c.mutation)}));
        // The changed tree is written back to text, so the error comes from decoding JSON bytes
        // and not from reading the tree directly.
        DecodingError e = decodeError(textOf(encodeJSON(v)));
        EXPECT_EQ(e.kind(), c.kind) << c.mutation;
        EXPECT_EQ(e.codingPath(), c.path) << c.mutation;
        EXPECT_EQ(e.description(), c.description) << c.mutation;
        EXPECT_EQ(e.domain(), kDecodingErrorDomain);
    }
}

TEST(Coding, IntegersAreRangeCheckedForEveryWidth) {
    // The first argument matters only for its type. A refusal counts as false, but one of another
    // kind than dataCorrupted also fails the test.
    auto fits = [](auto zero, const char* text) {
        using T = decltype(zero);
        try {
            fromJSON<T>(json(text));
            return true;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
            return false;
        }
    };
    EXPECT_TRUE(fits(std::int8_t{}, "-128"));
    EXPECT_FALSE(fits(std::int8_t{}, "-129"));
    EXPECT_TRUE(fits(std::uint8_t{}, "255"));
    EXPECT_FALSE(fits(std::uint8_t{}, "256"));
    EXPECT_TRUE(fits(std::int16_t{}, "32767"));
    EXPECT_FALSE(fits(std::int16_t{}, "32768"));
    EXPECT_TRUE(fits(std::uint32_t{}, "4294967295"));
    EXPECT_FALSE(fits(std::uint32_t{}, "4294967296"));
    EXPECT_TRUE(fits(std::int32_t{}, "-2147483648"));
    EXPECT_FALSE(fits(std::int32_t{}, "-2147483649"));
    EXPECT_TRUE(fits(std::int64_t{}, "-9223372036854775808"));
    // This is one above INT64_MAX and would still fit an unsigned 64-bit integer, so the signed
    // range has to be checked separately.
    EXPECT_FALSE(fits(std::int64_t{}, "9223372036854775808"));
    EXPECT_TRUE(fits(std::uint64_t{}, "18446744073709551615"));
    EXPECT_FALSE(fits(std::uint64_t{}, "-1"));
    // CBOR stores a negative number n as -1 - n, so INT64_MIN travels as the argument 2^63 - 1 and
    // is the lowest value that still fits.
    EXPECT_EQ(fromCBOR<std::int64_t>(toCBOR(std::int64_t{INT64_MIN})), INT64_MIN);
    EXPECT_THROW(fromJSON<std::int32_t>(json("1.5")), DecodingError);
}

TEST(Coding, Base64IsStrictPaddedStandard) {
    EXPECT_EQ(base64Encoded(bytesOf("")), "");
    EXPECT_EQ(base64Encoded(bytesOf("f")), "Zg==");
    EXPECT_EQ(base64Encoded(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(base64Encoded(bytesOf("foo")), "Zm9v");
    // The bits of FB FF split into 62, 63 and 60, which covers the two characters in which the
    // standard and URL alphabets differ.
    EXPECT_EQ(base64Encoded(Bytes{0xFB, 0xFF}), "+/8=");
    for (const char* good : {"", "Zg==", "Zm8=", "Zm9v", "+/8="}) {
        auto b = base64Decoded(good);
        ASSERT_TRUE(b) << good;
        EXPECT_EQ(base64Encoded(*b), good);
    }
    // Besides wrong padding, stray characters and the URL alphabet, this refuses nonzero leftover
    // bits. Zh== would give the same byte as Zg==, because h differs from g only in bits that the
    // padding discards. Accepting it would give one byte string two spellings.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "Zm 9", "Zm9v\n",
                            "-_8=", "Zg=a"})
        EXPECT_FALSE(base64Decoded(bad)) << bad;
}

TEST(Coding, EnumerationNeedsExactlyOneCaseKeyWithAnObject) {
    for (const Command& c : {Command{"ping", ""}, Command{"move", "x"}}) {
        Command back = fromJSON<Command>(toJSON(c));
        EXPECT_EQ(back.kind, c.kind);
        EXPECT_EQ(back.target, c.target);
    }
    EXPECT_EQ(textOf(toJSON(Command{"ping", ""})), R"({"ping":{}})");
    // Unknown keys do not count towards the one case key, so ping is still found next to other.
    EXPECT_EQ(fromJSON<Command>(json(R"({"other":1,"ping":{}})")).kind, "ping");
    // The number of known keys is zero in the first two texts and two in the last.
    for (const char* bad : {R"({})", R"({"other":{}})", R"({"ping":{},"move":{"_0":"x"}})"}) {
        try {
            fromJSON<Command>(json(bad));
            ADD_FAILURE() << bad;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << bad;
            EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.") << bad;
        }
    }
    try {
        // The case name is known here but its payload is not an object, so the error is placed at
        // the path of the case.
        fromJSON<Command>(json(R"({"ping":true})"));
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(e.codingPath(), "ping");
    }
}

// Appending leaves what the buffer held before and writes the same JSON as encoding alone.
TEST(Coding, AppendedJSONFollowsWhatTheBufferHeld) {
    Sample s = sample();
    Bytes out = {'h', 'd', 'r'};
    appendJSON(s, out);
    Bytes alone = toJSON(s);
    ASSERT_EQ(out.size(), 3 + alone.size());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.begin() + 3));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "hdr");
    EXPECT_EQ(fromJSON<Sample>(ByteView(out).subspan(3)), s);
}

// Peers compare our bytes with what the library writes: every kind of node, every escape.
TEST(Coding, JSONIsWrittenAsTheLibraryWritesIt) {
    std::string controls;
    // Covers the 32 control characters from 0x00 to 0x1F, which JSON does not allow unescaped in a
    // string.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::vector<Value> cases = {
        Value(nullptr), Value(true), Value(false), Value(0), Value(-1), Value(INT64_MIN), Value(UINT64_MAX),
        Value(0.5), Value(-1e300), Value(3.0), Value(""), Value("plain"), Value("q\"b\\s/"), Value(controls),
        Value("\x7f caf\xC3\xA9 \xF0\x9F\x98\x80"), Value::array(), Value::object(),
        Value::parse(R"({"z":1,"a":[true,{"":null,"k\n":[[],{}]}],"m":"x"})"),
    };
    for (const Value& v : cases) EXPECT_EQ(textOf(encodeJSON(v)), v.dump()) << v.dump();
    // Byte strings are compared with literal text because they are to come out as base64 strings,
    // and an empty one as an empty string.
    Value withBytes = {{"key", bytesValue(Bytes{0xFB, 0xFF, 0x00, 0x01})}, {"none", bytesValue({})}};
    EXPECT_EQ(textOf(encodeJSON(withBytes)), R"({"key":"+/8AAQ==","none":""})");
}

TEST(Coding, TextThatIsNoUTF8IsAnEncodeFailure) {
    Sample s = sample();
    // C3 announces a two-byte character, but 28 is no continuation byte.
    s.name = std::string("\xC3\x28");
    EXPECT_THROW(toJSON(s), EncodingError);
    EXPECT_THROW(toCBOR(s), EncodingError);
    Value keyed = Value::object();
    // Keys are checked like values, in both formats.
    keyed[std::string("\xFF")] = 1;
    EXPECT_THROW(encodeJSON(keyed), EncodingError);
    EXPECT_THROW(encodeCBOR(keyed), EncodingError);
    // JSON has no notation for infinity.
    EXPECT_THROW(encodeJSON(Value(std::numeric_limits<double>::infinity())), EncodingError);
    // The failure names where in the tree the text sits.
    Value nested = {{"a", Value::array({1, {{"b", std::string("\xC3\x28")}}})}};
    try {
        encodeJSON(nested);
        ADD_FAILURE();
    } catch (const EncodingError& e) {
        auto path = e.userInfoValue(kCodingPathKey);
        ASSERT_TRUE(path && path->get<std::string>());
        EXPECT_EQ(*path->get<std::string>(), "a[1].b");
    }
    // The bad text sits deep in the tree, after output that is valid. A failed append must still
    // leave the buffer with just the byte it held before.
    Bytes framed = {'h'};
    EXPECT_THROW(appendJSON(Value(nested), framed), EncodingError);
    EXPECT_EQ(framed, Bytes{'h'});
    // ED A0 80 would be U+D800, and C0 AF would be a slash written in two bytes where one is
    // enough.
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));      // overlong
    EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));
}

TEST(Coding, MalformedInputIsRefusedAsDataCorrupted) {
    // The huge lengths and counts must be compared with the bytes that remain before they are
    // trusted for an allocation. The negative integer stands for -1 - 2^63, exactly one below
    // INT64_MIN.
    const std::vector<Bytes> badCBOR = {
        {},                          // nothing
        {0x82, 0x01},                // array cut short
        {0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},  // byte string longer than the data
        {0x9B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // array count beyond the data
        {0xA1, 0x01, 0x02},          // map key is no text
        {0xC1, 0x00},                // tag
        {0x7F, 0x7F, 0xFF, 0xFF},    // chunk of a chunked string is itself chunked
        {0x62, 0xC3, 0x28},          // text is no UTF-8
        {0xF7},                      // undefined
        {0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0},  // negative integer below int64
        {0x01, 0x02},                // trailing bytes
        {0xFF},                      // stray break
    };
    for (const auto& b : badCBOR) {
        try {
            decodeCBOR(b);
            ADD_FAILURE() << "accepted CBOR of " << b.size() << " bytes";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1}x", "\"\xC3\x28\"", "nul"})
        EXPECT_THROW(decodeJSON(json(bad)), DecodingError) << bad;
    // Chunked strings and indefinite containers are fine.
    Value v = decodeCBOR(Bytes{0xBF, 0x61, 0x61, 0x9F, 0x7F, 0x61, 0x78, 0x61, 0x79, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(v, Value::parse(R"({"a":["xy"]})"));
}

TEST(Coding, NestingIsLimitedBeforeTheParserDescends) {
    // Builds depth arrays inside each other around a single zero. The CBOR byte 0x81 states a
    // length of one and needs no closing byte, whereas JSON needs a bracket for each level.
    auto nestedArrays = [](std::size_t depth, bool cbor) {
        Bytes b;
        for (std::size_t i = 0; i < depth; ++i) b.push_back(cbor ? 0x81 : '[');
        b.push_back(cbor ? 0x00 : '0');
        if (!cbor) b.insert(b.end(), depth, ']');
        return b;
    };
    EXPECT_NO_THROW(decodeCBOR(nestedArrays(kDefaultMaxCodingDepth, true)));
    EXPECT_THROW(decodeCBOR(nestedArrays(kDefaultMaxCodingDepth + 1, true)), DecodingError);
    EXPECT_NO_THROW(decodeJSON(nestedArrays(kDefaultMaxCodingDepth, false)));
    EXPECT_THROW(decodeJSON(nestedArrays(kDefaultMaxCodingDepth + 1, false)), DecodingError);
    // At this depth a parser that recursed first and checked afterwards could run out of stack, so
    // the limit has to act on the way down.
    EXPECT_THROW(decodeCBOR(nestedArrays(100000, true)), DecodingError);
    EXPECT_THROW(decodeJSON(nestedArrays(100000, false)), DecodingError);
}

TEST(Coding, TesselIsATextKeyedMapAtMostSixteenDeep) {
    Value m = Value::object();
    m["name"] = "x";
    m["bytes"] = bytesValue({1, 2});
    EXPECT_EQ(decodeTessel(encodeTessel(m)), m);
    EXPECT_THROW(encodeTessel(Value::array()), EncodingError);
    // The Tessel encoder refuses a top-level array, so the plain CBOR encoder produces the input
    // for the decoder's own check.
    EXPECT_THROW(decodeTessel(encodeCBOR(Value::array())), DecodingError);

    // The innermost empty map already counts as one level, which is why the loop starts at 1. A
    // depth of 3 gives {"k":{"k":{}}}.
    auto nested = [](std::size_t depth) {
        Value v = Value::object();
        for (std::size_t i = 1; i < depth; ++i) {
            Value outer = Value::object();
            outer["k"] = std::move(v);
            v = std::move(outer);
        }
        return v;
    };
    // The limit itself is still accepted in both directions, and one level more is refused by the
    // encoder and the decoder independently.
    EXPECT_NO_THROW(decodeTessel(encodeTessel(nested(kTesselMaxDepth))));
    EXPECT_THROW(encodeTessel(nested(kTesselMaxDepth + 1)), EncodingError);
    EXPECT_THROW(decodeTessel(encodeCBOR(nested(kTesselMaxDepth + 1))), DecodingError);
}

TEST(Coding, IPv6AddressIsItsTextForm) {
    auto a = IPv6Address::fromText("fd00::1");
    ASSERT_TRUE(a);
    EXPECT_EQ(textOf(toJSON(*a)), "\"fd00::1\"");
    EXPECT_EQ(fromCBOR<IPv6Address>(toCBOR(*a)), *a);
    // Text that is no address is reported as corrupted data, and the description repeats the
    // offending text.
    try {
        fromJSON<IPv6Address>(json("\"fd00::zz\""));
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.description(), "Invalid IPv6 address: fd00::zz");
    }
}
