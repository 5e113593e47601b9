/*
 * Checks the newline-delimited JSON messages of the service port: an encoded line decodes back to
 * the same fields, malformed lines yield no message, and the line reader gives up for good after
 * an overlong line.
 */
#include <gtest/gtest.h>

#include "platform/remotediscovery/HalcydProtocol.hpp"

using namespace tandrel::halcyd;

TEST(ServicePortProtocol, RoundTripsEveryMessage) {
    ServicePortMessage hello;
    hello.name = "Sim \"Phone\"";
    hello.udid = "ABC";
    ServicePortMessage ping;
    ping.kind = ServicePortMessage::Kind::ping;
    // The largest unsigned 64-bit value, 2^64 - 1: an id that passed through a double would not
    // come back equal.
    ping.id = 18446744073709551615ull;
    for (const auto& m : {hello, ping}) {
        auto line = m.encode();
        ASSERT_EQ(line.back(), '\n');
        auto back = ServicePortMessage::decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->id, m.id);
        EXPECT_EQ(back->name, m.name);
        EXPECT_EQ(back->udid, m.udid);
    }
}

TEST(ServicePortProtocol, RefusesWhatIsNotExactlyOneMessage) {
    for (const char* line : {"", "{}", "[]", "null", R"({"type":"hello"})", R"({"type":"hello","version":0})",
                             R"({"type":"hello","version":1,"name":5})", R"({"type":"ping"})", R"({"type":"ping","id":-1})",
                             R"({"type":"ping","id":1.5})", R"({"type":"pong","id":"1"})", R"({"type":"bye","id":1})",
                             R"({"type":"ping","id":1,"x":[[[[1]]]]})", R"({"type":"ping","id":1} {})"}) {
        EXPECT_FALSE(ServicePortMessage::decode(line)) << line;
    }
}

TEST(ServicePortProtocol, LineReaderStopsAtAnOverlongLine) {
    ServicePortLineReader reader;
    reader.append("a\nb");
    EXPECT_EQ(reader.next(), "a");
    EXPECT_FALSE(reader.next());
    // The newline first completes the pending "b", which is still delivered. The run of x after it
    // is one byte over the limit with no newline yet, and from then on the reader refuses even the
    // later "c".
    reader.append("\n" + std::string(kMaxServicePortLine + 1, 'x'));
    EXPECT_EQ(reader.next(), "b");
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.overflowed());
    reader.append("\nc\n");
    EXPECT_FALSE(reader.next());
}
