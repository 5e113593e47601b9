/*
 * Tests how envelopes are written to and cut out of a byte stream, where each frame is a
 * signature, a two-byte length and a JSON body. The helpers build the header by hand, so the
 * transport is held against an independent encoding. Each stream test gives a transport one end of
 * a socket pair, plays the peer on the other end and reads the outcome from an event log or a send
 * completion. Events arrive asynchronously, so the tests wait for them and then pause to catch
 * surplus ones.
 */
#include <gtest/gtest.h>

#include "ChannelTestSupport.hpp"
#include "platform/coding/Coding.hpp"
#include "controlchannel/MessageCases.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

const char* kFramingErrorDomain = "com.quorvel.Feldric.ControlChannelConnectionError";

ControlChannelMessageEnvelope sampleEnvelope(std::uint64_t sequence) {
    auto e = fromJSON<ControlChannelMessageEnvelope>(
        bytesOf(R"({"originatedBy":"host","sequenceNumber":0,"message":{"plain":{"_0":{"event":{"_0":{"ping":{}}}}}}})"));
    e.sequenceNumber = sequence;
    return e;
}

// A sealed-looking envelope whose JSON is exactly size bytes: base64 grows in steps of four,
// the digits of the sequence number fill the rest.
ControlChannelMessageEnvelope envelopeOfJSONSize(std::size_t size) {
    // The filler 0xA5 encodes as the repeating text paWl, which holds no character that JSON might
    // escape, so the length stays predictable.
    auto sealed = [](std::uint64_t sequence, std::size_t bytes) {
        return ControlChannelMessageEnvelope{ControlChannelConnectionPeerType::device, sequence,
                                             makeCase<ControlChannelMessageEnvelope::Message>(
                                                 ControlChannelMessageEnvelope::Message::streamEncrypted{Bytes(bytes, 0xA5)})};
    };
    std::size_t base = toJSON(sealed(1, 0)).size();
    // size must be at least base, or this unsigned subtraction wraps around.
    std::size_t remaining = size - base;
    std::uint64_t sequence = 1;
    // Each factor of ten adds one digit. With 10 bytes remaining, 10 % 4 = 2 gives sequence 100,
    // two digits more, and 10 / 4 * 3 = 6 filler bytes give 8 base64 characters: 2 + 8 = 10.
    for (std::size_t i = 0; i < remaining % 4; ++i) sequence *= 10;
    auto e = sealed(sequence, remaining / 4 * 3);
    EXPECT_EQ(toJSON(e).size(), size);
    return e;
}

Bytes frame(ByteView body) {
    Bytes f(controlChannelMessageSignature.begin(), controlChannelMessageSignature.end());
    // The length goes out high byte first: 2 becomes 00 02 and 65535 becomes FF FF. A larger body
    // would lose its upper bits here, so 65535 is the most this helper can frame.
    f.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes frameOf(const ControlChannelMessageEnvelope& e) { return frame(toJSON(e)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One scenario for the receive loop: what the peer writes and which events must come out. An
// expected error is the last event, after the messages.
struct FramingCase {
    const char* name;
    std::vector<Bytes> segments;  // written one after another with a pause between
    bool closeAfter;
    std::vector<std::uint64_t> messages;  // sequence numbers of the expected message events
    // The final error event: domain and a part of its description; empty = no error event.
    std::string errorDomain;
    std::string errorText;
};

}  // namespace

TEST(StreamFraming, ParseHeader) {
    Bytes good = frame(bytesOf("{}"));
    // Just the 11 header bytes go in, nine of signature and two of length; the result is the body
    // length, 2 for "{}".
    auto ok = parseControlChannelMessageHeader(ByteView(good).first(11));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 2);

    struct Case {
        Bytes header;
        const char* message;
    } cases[] = {
        {Bytes(good.begin(), good.begin() + 10), "Invalid message from peer: Unable to get message length"},
        {Bytes(good.begin(), good.begin() + 9), "Invalid message from peer: Unable to get message length"},
        {Bytes(good.begin(), good.begin() + 8), "Invalid message from peer: Message signature mismatch"},
        {bytesOf("TDPairinX\x00\x02"), "Invalid message from peer: Message signature mismatch"},
        {Bytes(), "Invalid message from peer: Message signature mismatch"},
    };
    // The signature is judged before the length: with 9 or 10 bytes it is complete and the length
    // is reported as unreadable, while 8 bytes or none already count as a mismatch. Both failures
    // carry code 2.
    for (auto& c : cases) {
        auto r = parseControlChannelMessageHeader(c.header);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().domain(), kFramingErrorDomain);
        EXPECT_EQ(r.error().code(), 2);
        EXPECT_EQ(r.error().description(), c.message);
    }
}

TEST(StreamFraming, SizeLimitOfTheBody) {
    auto q = SerialQueue::create("test.framing.size");
    SocketPair pair;
    int remote = pair.remote.get();
    auto transport = passThroughTransport(std::move(pair.local));
    EventLog log;
    transport->start(q, log.handler());

    // The largest body goes out whole.
    auto largest = envelopeOfJSONSize(65535);
    Promise<std::optional<Error>> sent;
    transport->send(largest, q, [&](std::optional<Error> e) {
        EXPECT_TRUE(q->isCurrent());
        sent.set(e);
    });
    // Drains the socket before waiting for the completion, since 65546 bytes may not fit the
    // socket buffer and the send could then not finish until the peer reads.
    Bytes received = readExactly(remote, 11 + 65535);
    auto r = sent.wait();
    // The outer optional tells whether a result arrived, the inner one whether it was an error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(received, frameOf(largest));

    // One byte more is refused before send returns, and nothing is written.
    auto tooLarge = envelopeOfJSONSize(65536);
    // A plain flag is enough, because the completion must run before send returns.
    bool called = false;
    transport->send(tooLarge, q, [&](std::optional<Error> e) {
        called = true;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), kFramingErrorDomain);
        EXPECT_EQ(e->code(), 3);
        EXPECT_EQ(e->description(), "Unsupported operation: JSON payload is too large, can't send 65536 bytes");
        EXPECT_FALSE(e->underlying());
    });
    EXPECT_TRUE(called);
    transport->invalidate();
    std::uint8_t extra;
    // Closed by the cleanup routine, with nothing more written.
    EXPECT_TRUE(waitUntil([&] { return ::recv(remote, &extra, 1, MSG_DONTWAIT) == 0; }));
}

TEST(StreamFraming, ReceiveLoopOverARealStream) {
    auto one = sampleEnvelope(1), two = sampleEnvelope(2), three = sampleEnvelope(3);
    Bytes f1 = frameOf(one), f2 = frameOf(two), f3 = frameOf(three);
    auto largest = envelopeOfJSONSize(65535);
    largest.sequenceNumber = 9;
    Bytes fLargest = frameOf(largest);
    Bytes badSignature = f1;
    // Index 8 is the last signature byte, so a comparison that stops early would miss the change.
    badSignature[8] = 'G';

    const FramingCase cases[] = {
        {"split header", {Bytes(f1.begin(), f1.begin() + 5), Bytes(f1.begin() + 5, f1.end())}, false, {1}, "", ""},
        {"split body", {Bytes(f1.begin(), f1.begin() + 15), Bytes(f1.begin() + 15, f1.end())}, false, {1}, "", ""},
        {"two frames in one segment, then a third", {concat({f1, f2}), f3}, false, {1, 2, 3}, "", ""},
        {"largest body", {fLargest}, false, {9}, "", ""},
        {"bad signature", {badSignature, f2}, false, {}, kFramingErrorDomain, "Message signature mismatch"},
        {"short header, then the peer closes", {Bytes(f1.begin(), f1.begin() + 10)}, true, {},
         "com.quorvel.dt.TandrelError", "No more data can be received, connection was closed"},
        {"length 0, a valid frame behind it", {concat({frame({}), f2})}, false, {}, kDecodingErrorDomain, ""},
        {"JSON that is no envelope", {frame(bytesOf(R"({"a":1})"))}, false, {}, kDecodingErrorDomain, ""},
        {"message, then garbage", {concat({f1, bytesOf("not a frame at all")})}, false, {1}, kFramingErrorDomain,
         "Message signature mismatch"},
    };

    auto q = SerialQueue::create("test.framing.loop");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        SocketPair pair;
        UniqueFd remote = std::move(pair.remote);
        auto transport = passThroughTransport(std::move(pair.local));
        auto log = std::make_shared<EventLog>();
        transport->start(q, log->handler(q));
        // The pause gives the transport time to read one segment before the next is written; back
        // to back, the stream could join them and the split cases would lose their point.
        for (auto& s : c.segments) {
            writeAll(remote.get(), s);
            usleep(20000);
        }
        if (c.closeAfter) remote.reset();
        // transportStarted, the messages and at most one error: "message, then garbage" expects 1
        // + 1 + 1 = 3.
        std::size_t expected = 1 + c.messages.size() + (c.errorDomain.empty() ? 0 : 1);
        ASSERT_TRUE(log->waitForCount(expected));
        usleep(50000);  // nothing further arrives
        auto events = log->events();
        // The exact count shows that the loop ends at the first error: a valid frame behind a bad
        // one must not be reported.
        ASSERT_EQ(events.size(), expected);
        EXPECT_TRUE(events[0].as<ControlChannelTransportEvent::transportStarted>());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            auto m = events[1 + i].as<ControlChannelTransportEvent::message>();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->_0.sequenceNumber, c.messages[i]);
        }
        if (!c.errorDomain.empty()) {
            auto e = events.back().as<ControlChannelTransportEvent::error>();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->_0.domain(), c.errorDomain);
            // An empty errorText is found in any string, so the decoding cases pin the domain
            // alone.
            EXPECT_NE(fullText(e->_0).find(c.errorText), std::string::npos) << fullText(e->_0);
            if (c.errorDomain != "com.quorvel.dt.TandrelError") {
                EXPECT_TRUE(capture.contains(transport->id() + ": received error reading message: "));
            }
        }
        transport->invalidate();
        q->sync([] {});  // the failed pending read reaches the log before the next case
    }
}

TEST(StreamFraming, TransportReleasedMidBodyReportsNothing) {
    auto q = SerialQueue::create("test.framing.release");
    SocketPair pair;
    UniqueFd remote = std::move(pair.remote);
    // Atomic, because the cleanup may run on another thread than the one polling it.
    std::atomic<int> cleanups{0};
    auto transport = passThroughTransport(std::move(pair.local), true, [&] { cleanups++; });
    EventLog log;
    transport->start(q, log.handler());
    // Released before its start is told, it would tell nothing at all.
    ASSERT_TRUE(waitUntil([&] { return log.size() == 1; }));
    Bytes f = frameOf(sampleEnvelope(1));
    // 20 bytes are the 11-byte header and 9 bytes of body, so the transport is left waiting for
    // the rest of the body.
    writeAll(remote.get(), ByteView(f).first(20));
    usleep(30000);
    std::weak_ptr<SecureSocketDataTransport> weak = transport;
    transport.reset();
    // A pending read does not keep it alive (a completion running right now may, briefly).
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    // Its pending body read is failed by the teardown; that reaches nobody.
    EXPECT_TRUE(waitUntil([&] { return cleanups.load() == 1; }));
    // Leaves time for a late event, which would raise the count above 1.
    usleep(50000);
    EXPECT_EQ(log.size(), 1u);  // transportStarted only
}
