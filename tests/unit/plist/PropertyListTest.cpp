/*
 * Checks the property list codec from both sides: values go through the binary writer and come
 * back through the reader, stored fixtures must be reproduced byte for byte, and XML text is read
 * into an expected value. Malformed XML and binary input then has to be refused with one kind of
 * error, and values that have no binary form with another. The binary cases are built from raw
 * objects by a small assembler, which lets a test break a single reference, count or trailer byte
 * while the rest stays well formed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PlistSamples.hpp"
#include "platform/Error.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;

namespace {

// The path is taken from the place of this source file, so the source tree must be present at run
// time. A file that can't be opened records a failure and yields empty bytes; the caller goes on.
Bytes fixture(const std::string& name) {
    auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A binary property list assembled by hand: objects in order, one-byte offsets and references.
Bytes assemble(const std::vector<Bytes>& objects, std::uint8_t top = 0) {
    // The header takes 8 bytes, so the first object starts at offset 8. The offset table follows
    // the last object and the trailer ends the data.
    Bytes out = bytesOf("bplist00");
    std::vector<std::uint8_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(static_cast<std::uint8_t>(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    auto table = static_cast<std::uint8_t>(out.size());
    out.insert(out.end(), offsets.begin(), offsets.end());
    // Byte 6 is the width of an offset and byte 7 the width of a reference, both one here. Three
    // big-endian 8-byte numbers follow: object count, top object and table offset. Only their
    // lowest bytes, 15, 23 and 31, are set.
    Bytes trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<std::uint8_t>(objects.size());
    trailer[23] = top;
    trailer[31] = table;
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// Refusal means this exception with this kind. Another exception type escapes and fails the whole
// test, while a wrong kind or an accepted input is recorded under its name and the next case still
// runs.
void expectRefused(ByteView data, const std::string& what) {
    try {
        readPropertyList(data);
        ADD_FAILURE() << "accepted: " << what;
    } catch (const PropertyListError& e) {
        EXPECT_EQ(e.kind(), PropertyListError::Kind::readCorrupt) << what;
    }
}

}  // namespace

TEST(PropertyList, BinaryRoundTripKeepsEveryKind) {
    PlistValue v = test::richPlist();
    Bytes b = writeBinaryPropertyList(v);
    EXPECT_EQ(textOf(ByteView(b).first(8)), "bplist00");
    EXPECT_EQ(readPropertyList(b), v);
    // The top object need not be a container: text, numbers and data stand alone too.
    for (const PlistValue& top : {PlistValue("just text"), PlistValue(42), PlistValue(Bytes{1}), PlistValue(UINT64_MAX)})
        EXPECT_EQ(readPropertyList(writeBinaryPropertyList(top)), top);
}

TEST(PropertyList, FixturesWrittenByTheCodecReadBackAndAreReproduced) {
    Bytes rich = fixture("rich.plist");
    EXPECT_EQ(readPropertyList(rich), test::richPlist());
    // Equality of bytes, not just of values, pins the writer's choices, such as the order of
    // objects and the widths it picks.
    EXPECT_EQ(writeBinaryPropertyList(test::richPlist()), rich);
    Bytes empty = fixture("empty_dict.plist");
    EXPECT_EQ(readPropertyList(empty), PlistValue(PlistValue::Dictionary{}));
    EXPECT_EQ(writeBinaryPropertyList(PlistValue(PlistValue::Dictionary{})), empty);
}

TEST(PropertyList, XMLIsRead) {
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Sample//DTD PLIST 1.0//EN" "http://example.invalid/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
	<key>text</key>
	<string>a &lt;b&gt; &amp; &#233;&#x1F600; <![CDATA[<raw>]]></string>
	<key>data</key>
	<data>
	AAEC
	Aw==
	</data>
	<key>numbers</key>
	<array>
		<integer>-42</integer>
		<integer>18446744073709551615</integer>
		<real>0.25</real>
		<true/>
		<false/>
	</array>
	<key>date</key>
	<date>2021-01-01T00:00:00Z</date>
	<key>empty</key>
	<dict/>
	<key>blank</key>
	<string/>
</dict>
</plist>
)";
    // Character references, entities and the CDATA section join into one string. The base64 text
    // AAECAw== is split over two indented lines and still gives 0, 1, 2, 3. The date counts
    // seconds from the start of 2001: 7305 days of 86400 seconds make 631152000.
    PlistValue expected(PlistValue::Dictionary{
        {"text", PlistValue("a <b> & \xC3\xA9\xF0\x9F\x98\x80 <raw>")},
        {"data", PlistValue(Bytes{0, 1, 2, 3})},
        {"numbers", PlistValue(PlistValue::Array{PlistValue(-42), PlistValue(UINT64_MAX), PlistValue(0.25),
                                                 PlistValue(true), PlistValue(false)})},
        {"date", PlistValue(PlistDate{631152000.0})},
        {"empty", PlistValue(PlistValue::Dictionary{})},
        {"blank", PlistValue("")},
    });
    EXPECT_EQ(readPropertyList(bytesOf(xml)), expected);
    // The document type is optional.
    std::string bare(xml);
    bare.erase(bare.find("<!DOCTYPE"), bare.find("<plist") - bare.find("<!DOCTYPE"));
    EXPECT_EQ(readPropertyList(bytesOf(bare)), expected);
}

TEST(PropertyList, MalformedXMLIsRefused) {
    // The tags balance, so depth is the sole reason to refuse this text.
    const std::string deep = [] {
        std::string s = "<plist>";
        for (int i = 0; i < 40; ++i) s += "<array>";
        for (int i = 0; i < 40; ++i) s += "</array>";
        return s + "</plist>";
    }();
    // Several cases sit right beside valid input: 18446744073709551616 is one more than the
    // largest integer the XML test above accepts, AP8 is base64 that lacks its padding character,
    // and 13 is one month too many.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"internal DTD", "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
        {"custom entity", "<plist><string>&x;</string></plist>"},
        {"too deep", deep},
        {"unclosed", "<plist><dict><key>a</key><string>b</string>"},
        {"mismatched", "<plist><array></dict></plist>"},
        {"unknown element", "<plist><thing/></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"bad integer", "<plist><integer>12a</integer></plist>"},
        {"integer overflow", "<plist><integer>18446744073709551616</integer></plist>"},
        {"bad data", "<plist><data>AP8</data></plist>"},
        {"bad date", "<plist><date>2021-13-01T00:00:00Z</date></plist>"},
        {"trailing content", "<plist><true/></plist><plist/>"},
        {"not a plist", "hello"},
    };
    for (const auto& [what, text] : cases) expectRefused(bytesOf(text), what);
}

TEST(PropertyList, MalformedBinaryIsRefusedNeverTrusted) {
    Bytes good = writeBinaryPropertyList(test::richPlist());
    // Cuts near both ends are tried one byte apart, where header and trailer lie, and those in the
    // middle in steps of 37 to keep the run short. The full length is never reached, so each
    // prefix must fail.
    for (std::size_t n = 0; n < good.size(); n += (n < 64 || n > good.size() - 64) ? 1 : 37)
        expectRefused(ByteView(good).first(n), "truncated to " + std::to_string(n));

    const Bytes cycle = assemble({{0xA1, 0x00}});  // an array holding itself
    // Object 0 is an array holding object 1, a dictionary whose key is object 2 and whose value is
    // object 0 again.
    const Bytes indirectCycle = assemble({{0xA1, 0x01}, {0xD1, 0x02, 0x00}, {0x51, 'k'}});
    std::vector<Bytes> chain;
    // Object i is an array whose one element is object i + 1, which gives 33 nested arrays around
    // the final true value.
    for (int i = 0; i < 33; ++i) chain.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
    chain.push_back({0x09});
    const Bytes tooDeep = assemble(chain);
    chain.erase(chain.begin());  // 32 arrays deep is fine
    // Removing the first array moves each object down by one, so each reference must drop by one
    // to keep pointing at its neighbour. The loop stops before the last object, which holds no
    // reference.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) --chain[i][1];
    EXPECT_NO_THROW(readPropertyList(assemble(chain)));

    // Twelve levels of arrays that each hold the next one twenty times.
    std::vector<Bytes> laughs;
    for (int i = 0; i < 12; ++i) {
        Bytes o{0xAF, 0x10, 20};
        o.insert(o.end(), 20, static_cast<std::uint8_t>(i + 1));
        laughs.push_back(o);
    }
    laughs.push_back({0x5A, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'});

    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"cycle", cycle},
        {"indirect cycle", indirectCycle},
        {"too deep", tooDeep},
        {"shared objects expanding", assemble(laughs)},
        {"reference out of range", assemble({{0xA1, 0x05}})},
        {"top out of range", assemble({{0x09}}, 3)},
        {"string past its area", assemble({{0x5F, 0x10, 0xFF, 'a'}})},
        {"data past its area", assemble({{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"array count past its area", assemble({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"dictionary key not text", assemble({{0xD1, 0x01, 0x01}, {0x10, 0x01}})},
        {"unpaired surrogate", assemble({{0x61, 0xD8, 0x00}})},
        {"non-ASCII in ASCII string", assemble({{0x51, 0xE9}})},
        {"integer beyond 64 bits", assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"unsupported kind", assemble({{0x80, 0x01}})},
        {"null object", assemble({{0x00}})},
    };
    for (const auto& [what, data] : cases) expectRefused(data, what);

    // The lone object is byte 8, so byte 9 is its offset entry. The data is 8 + 1 + 1 + 32 = 42
    // bytes long, well short of 0xF0.
    Bytes badOffset = assemble({{0x09}});
    badOffset[9] = 0xF0;  // the one offset points past the objects
    expectRefused(badOffset, "offset out of range");
    Bytes badTrailer = assemble({{0x09}});
    badTrailer[badTrailer.size() - 1] = 0xFF;  // offset table beyond the data
    expectRefused(badTrailer, "offset table out of range");
    Bytes zeroObjects = assemble({{0x09}});
    // The trailer starts 32 bytes from the end, so its byte 15, the low byte of the object count,
    // is 17 from the end.
    zeroObjects[zeroObjects.size() - 17] = 0;
    expectRefused(zeroObjects, "no objects");
    expectRefused(Bytes(kMaxPropertyListSize + 1, 0), "too large");
}

TEST(PropertyList, WriterRefusesWhatIsNoPropertyList) {
    // Starting from an empty array and wrapping it once per allowed level leaves one array more
    // than the limit.
    PlistValue nested = PlistValue(PlistValue::Array{});
    for (std::size_t i = 0; i < kMaxPropertyListDepth; ++i) nested = PlistValue(PlistValue::Array{nested});
    const std::vector<std::pair<std::string, PlistValue>> cases = {
        {"opaque value", PlistValue(PlistValue::Dictionary{{"handler", PlistValue(OpaqueValue{"<closure>"})}})},
        {"error object", PlistValue(PlistValue::Array{PlistValue(Error("d", 1))})},
        {"bad text", PlistValue(std::string("\xFF"))},
        {"bad key", PlistValue(PlistValue::Dictionary{{std::string("\xC3"), PlistValue(1)}})},
        {"too deep", nested},
    };
    for (const auto& [what, v] : cases) {
        try {
            writeBinaryPropertyList(v);
            ADD_FAILURE() << what;
        } catch (const PropertyListError& e) {
            // The writer reports its own kind, which lets a caller tell an unwritable value from
            // corrupt input.
            EXPECT_EQ(e.kind(), PropertyListError::Kind::writeInvalid) << what;
        }
    }
}
