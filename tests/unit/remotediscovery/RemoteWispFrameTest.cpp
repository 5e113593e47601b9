/*
 * Checks how values are framed on a byte stream: a four-byte length, highest byte first, followed
 * by a CBOR body. Frames are fed to a decoder in pieces, and next() is called until it has nothing
 * more to give, yielding a value or an error. The tests cover split input, input that must be
 * refused and the size limit on the sending side.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/remotediscovery/RemoteWispFrame.hpp"

namespace tandrel {
namespace {

// Builds the length prefix by hand, so that a test can state a length its body does not have:
// header(200) is 00 00 00 C8.
Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

TEST(RemoteWispFrame, ValuesSurviveAnySplitOfTheStream) {
    std::vector<Value> values = {
        {{"k", "device"}, {"name", "Pocket"}, {"services", {{"a", 2}}}},
        Value::binary(Bytes(70000, 0xAB)),
        Value::array({1, -2, "three", nullptr, true}),
        Value::object(),
    };
    Bytes stream;
    for (const auto& v : values) {
        auto f = encodeRemoteWispFrame(v);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Steps of one and three bytes end inside the four-byte headers; the last size delivers all
    // frames in one append, which the inner loop must drain.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
        RemoteWispFrameDecoder decoder;
        std::vector<Value> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            decoder.append(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
            while (auto next = decoder.next()) {
                ASSERT_TRUE(next->ok()) << next->error().description();
                got.push_back(next->value());
            }
        }
        EXPECT_EQ(got, values) << "chunk " << chunk;
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(RemoteWispFrame, BadFramesAreRefusedWithoutTrustingTheirLength) {
    struct Case {
        const char* what;
        Bytes input;
        bool streamEnds;
    };
    Bytes notCbor = header(2);
    notCbor.insert(notCbor.end(), {0xFF, 0xFF});
    Bytes deep = header(200);
    deep.insert(deep.end(), 200, 0x81);  // arrays nested 200 deep
    Bytes huge = header(0xFFFFFFFF);
    Bytes justAbove = header(static_cast<std::uint32_t>(kRemoteWispMaxMessageSize + 1));
    std::vector<Case> cases = {
        {"body that is no CBOR", notCbor, false},
        {"nesting beyond the limit", deep, false},
        {"4 GiB length", huge, true},
        {"one byte above the limit", justAbove, true},
    };
    Bytes good = encodeRemoteWispFrame(Value("after"));
    for (const auto& c : cases) {
        RemoteWispFrameDecoder decoder;
        decoder.append(c.input);
        decoder.append(good);
        auto first = decoder.next();
        ASSERT_TRUE(first.has_value()) << c.what;
        EXPECT_FALSE(first->ok()) << c.what;
        EXPECT_EQ(decoder.failed(), c.streamEnds) << c.what;
        auto second = decoder.next();
        // A bad body of acceptable length is skipped, since its end is known, and the frame after
        // it is still read. After an excessive length the decoder drops what it holds, the good
        // frame included, and gives nothing more.
        if (c.streamEnds) {
            EXPECT_FALSE(second.has_value()) << c.what;
            EXPECT_EQ(decoder.buffered(), 0u) << c.what;
        } else {
            ASSERT_TRUE(second && second->ok()) << c.what;
            EXPECT_EQ(second->value(), Value("after")) << c.what;
        }
    }
}

TEST(RemoteWispFrame, AMessageAboveTheLimitIsNotSent) {
    try {
        encodeRemoteWispFrame(Value::binary(Bytes(kRemoteWispMaxMessageSize + 1)));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), kPosixErrorDomain);
        EXPECT_EQ(e.code(), EMSGSIZE);
    }
}

}  // namespace
}  // namespace tandrel
