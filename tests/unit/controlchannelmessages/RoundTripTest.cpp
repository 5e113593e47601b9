/*
 * Builds random but repeatable control channel records and sends them through both coders. Gen
 * draws its values from one seeded engine, and its methods build on each other from single numbers
 * and texts up to a whole envelope. checkRoundTrips makes a record per seed, then encodes, decodes
 * and encodes it again, comparing bytes as well as trees. A last test counts the case names seen,
 * so that a case the generator no longer reaches is noticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CatalogTestSupport.hpp"
#include "platform/plist/PlistValue.hpp"
#include "shared/controlchannel/ListenerStartedResponse.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// Random values that lean on the edges: empty and odd texts, empty bytes, extreme numbers.
class Gen {
public:
    // The seed fixes the engine's sequence, so a failing run can be repeated from the seed number
    // in its trace.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    bool coin() { return pick(2) == 0; }
    // Gives 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps round to the
    // largest size and the result would be no usable index.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    // Joins zero to five pieces. They include characters that JSON must escape (quote, backslash,
    // line break, tab, control code 1) and characters of two, three and four bytes. Whole pieces
    // are appended, so the result is valid UTF-8.
    std::string text() {
        static const std::array<const char*, 14> pieces = {"a",  "Z",  "0",     " ",      "\"",    "\\",   "/",
                                                           "\n", "\t", "\x01", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "Lab Phone"};
        std::string s;
        for (std::size_t n = pick(6); n > 0; --n) s += pieces[pick(pieces.size())];
        return s;
    }
    Bytes bytes(std::size_t maxLength = 48) {
        // The added 1 makes maxLength itself reachable and lets length 0 occur, so pick is never
        // called with 0 here.
        Bytes b(pick(maxLength + 1));
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(256));
        return b;
    }
    std::uint64_t u64() {
        // The two ends of the range come up in a quarter of the draws each; a uniform draw alone
        // would practically never hit them. port and pid are weighted in the same way.
        switch (pick(4)) {
        case 0: return 0;
        case 1: return std::numeric_limits<std::uint64_t>::max();
        default: return std::uniform_int_distribution<std::uint64_t>()(rng_);
        }
    }
    std::uint16_t port() {
        switch (pick(4)) {
        case 0: return 0;
        case 1: return 65535;
        default: return static_cast<std::uint16_t>(pick(65536));
        }
    }
    std::int32_t pid() {
        switch (pick(4)) {
        case 0: return std::numeric_limits<std::int32_t>::min();
        case 1: return std::numeric_limits<std::int32_t>::max();
        default: return std::uniform_int_distribution<std::int32_t>()(rng_);
        }
    }
    std::int64_t version() {
        // Holds fixed values, among them a negative one and the largest, as a version is coded as
        // a plain number without a range check on decoding.
        static const std::array<std::int64_t, 6> v = {0, -1, 8, 12, 19, std::numeric_limits<std::int64_t>::max()};
        return v[pick(v.size())];
    }
    // Calls make only when a value is wanted, so an absent field uses up one draw and the values
    // after it shift. T has to be named by the caller, since it cannot be deduced from make.
    template <class T, class F>
    std::optional<T> maybe(F make) {
        if (coin()) return std::nullopt;
        return make();
    }

    PlistValue plist(int depth = 0) {
        // Choices 6 and 7 are the containers, and from depth 2 on they are no longer drawn, which
        // ends the recursion. An array at depth 0 may hold a dictionary at depth 1, whose values
        // are made at depth 2 and are therefore plain.
        switch (pick(depth < 2 ? 8 : 6)) {
        case 0: return PlistValue(text());
        // The cast turns the upper half of the unsigned range into negative numbers; the largest
        // value becomes -1.
        case 1: return PlistValue(static_cast<std::int64_t>(u64()));
        case 2: return PlistValue(coin());
        case 3: return PlistValue(bytes(8));
        case 4: return PlistValue(static_cast<double>(pick(1000)) / 8);
        // Eighths are exact in binary, for example 999 / 8 = 124.875, so no rounding can disturb
        // the comparison.
        case 5: return PlistValue(u64());
        case 6: {
            PlistValue::Array a;
            for (std::size_t n = pick(3); n > 0; --n) a.push_back(plist(depth + 1));
            return PlistValue(std::move(a));
        }
        default: return PlistValue(dictionary(depth + 1));
        }
    }
    PlistValue::Dictionary dictionary(int depth = 0) {
        PlistValue::Dictionary d;
        // A text drawn twice replaces its earlier value, so there may be fewer than n entries.
        // depth is passed on unchanged because plist has already raised it.
        for (std::size_t n = pick(4); n > 0; --n) d[text()] = plist(depth);
        return d;
    }

    PeerConnectionInfo peerConnectionInfo() { return {pid(), text()}; }

    PeerDeviceInfo peerDeviceInfo() {
        PeerDeviceInfo info(text(), text(), text(), maybe<std::uint64_t>([&] { return u64(); }),
                            maybe<Bytes>([&] { return bytes(); }), maybe<bool>([&] { return coin(); }));
        // The constructor sets identifier to the udid. Half of the records keep that, a quarter
        // lose the identifier and a quarter get a text of their own, which covers the states a
        // decoded record can have.
        if (coin()) info.identifier = maybe<std::string>([&] { return text(); });
        return info;
    }
    HandshakeRequest handshakeRequest() {
        return {ControlChannelConnectionWireProtocolVersion::make(version()), ControlChannelConnectionOptions::Host{coin()}};
    }
    HandshakeResponse handshakeResponse() {
        ControlChannelConnectionOptions::Device options;
        options.allowsPairSetup = coin();
        options.allowsPinlessPairing = coin();
        options.allowsIncomingTunnelConnections = maybe<bool>([&] { return coin(); });
        options.allowsPromptlessAutomationPairingUpgrade = maybe<bool>([&] { return coin(); });
        options.allowsSharingSensitiveInfo = maybe<bool>([&] { return coin(); });
        return {ControlChannelConnectionWireProtocolVersion::make(version()),
                ControlChannelConnectionWireProtocolVersion::make(version()), options,
                maybe<PeerDeviceInfo>([&] { return peerDeviceInfo(); })};
    }
    PairingData pairingData() {
        static const std::array<PairingData::Kind, 3> kinds = {PairingData::Kind::verifyManualPairing,
                                                               PairingData::Kind::setupManualPairing,
                                                               PairingData::Kind::automationUpgradePairing};
        // The bound must match the length of kinds above.
        PairingData p(kinds[pick(3)], bytes(), coin());
        p.sendingHost = maybe<std::string>([&] { return text(); });
        p.pairingOptions = maybe<PairingData::Options>([&] { return PairingData::Options(dictionary()); });
        return p;
    }
    ListenerStartedResponse listenerStartedResponse() {
        // The last argument is not wrapped in maybe, because this record requires its public key,
        // unlike the createListener response further down.
        return ListenerStartedResponse(port(), maybe<std::uint16_t>([&] { return port(); }),
                                       maybe<Bytes>([&] { return bytes(); }), bytes());
    }
    StreamEncryptedMessage streamEncryptedMessage() { return StreamEncryptedMessage(bytes()); }

    // Mixes errors of several types, so that the coding wrapper is tried with more than one of
    // them.
    Error anyError() {
        switch (pick(4)) {
        case 0: return TandrelError::deviceRejectedPairing();
        case 1: return TandrelError::managedConfigurationChallengeRequired(bytes(32));
        case 2: return posixError(ETIMEDOUT);
        default: return channelError();
        }
    }
    ControlChannelConnectionError channelError() {
        std::shared_ptr<const Error> underlying;
        switch (pick(3)) {
        // Leaves the pointer null, which stands for an error without an underlying one.
        case 0: break;
        case 1: underlying = std::make_shared<const Error>(TandrelError::pairingFailed()); break;
        default: underlying = std::make_shared<const Error>(posixError(ECONNRESET)); break;
        }
        // The numbers 0 to 5 are cast straight to the code enumeration, so the bound has to follow
        // any change to its values.
        return ControlChannelConnectionError(static_cast<ControlChannelConnectionError::Code>(pick(6)),
                                             ControlChannelConnectionError::Message::string(text()),
                                             maybe<std::string>([&] { return text(); }),
                                             maybe<std::string>([&] { return text(); }), underlying);
    }

    ControlChannelEvent event() {
        // The bound equals the number of cases listed. A new event needs its own branch, a higher
        // bound and a higher total in the last test; the same goes for requests and responses.
        switch (pick(7)) {
        case 0: return {ControlChannelEvent::pairingData{pairingData()}};
        case 1: return {ControlChannelEvent::pairingRejected{}};
        case 2: return {ControlChannelEvent::pairVerifyFailed{}};
        case 3: return {ControlChannelEvent::ping{}};
        case 4: return {ControlChannelEvent::awaitingUserConsent{}};
        case 5: return {ControlChannelEvent::pairingRejectedWithError{TandrelErrorCodingWrapper(anyError())}};
        default: return {ControlChannelEvent::unpair{}};
        }
    }
    ControlChannelRequest request() {
        switch (pick(6)) {
        case 0: return {ControlChannelRequest::handshake{handshakeRequest()}};
        case 1: return {ControlChannelRequest::peerInfo{}};
        case 2: {
            ControlChannelRequest::createListener c;
            c.key = bytes();
            // Relies on the three protocols having the values 0 to 2.
            c.transportProtocolType = maybe<TransportProtocolType>([&] { return static_cast<TransportProtocolType>(pick(3)); });
            c.peerConnectionsInfo = maybe<std::vector<PeerConnectionInfo>>([&] {
                std::vector<PeerConnectionInfo> v;
                // The list may be present and empty, which must stay distinct from an absent list
                // after decoding.
                for (std::size_t n = pick(4); n > 0; --n) v.push_back(peerConnectionInfo());
                return v;
            });
            return {c};
        }
        case 3: return {ControlChannelRequest::cancelPairSetup{}};
        case 4: return {ControlChannelRequest::createRemoteUnlockKey{}};
        default: return {ControlChannelRequest::remoteUnlock{bytes()}};
        }
    }
    ControlChannelResponse response() {
        switch (pick(8)) {
        case 0: return {ControlChannelResponse::handshake{handshakeResponse()}};
        case 1: return {ControlChannelResponse::peerInfo{peerDeviceInfo()}};
        case 2:
            return {ControlChannelResponse::createListener{port(), maybe<std::uint16_t>([&] { return port(); }),
                                                           maybe<Bytes>([&] { return bytes(); }),
                                                           maybe<Bytes>([&] { return bytes(); })}};
        case 3: return {ControlChannelResponse::createRemoteUnlockKey{bytes()}};
        case 4: return {ControlChannelResponse::remoteUnlock{}};
        case 5: return {ControlChannelResponse::error{channelError()}};
        case 6: return {ControlChannelResponse::success{}};
        default: return {ControlChannelResponse::errorExtended{TandrelErrorCodingWrapper(anyError())}};
        }
    }
    ControlChannelMessage message() {
        switch (pick(3)) {
        case 0: return {ControlChannelMessage::event{event()}};
        case 1: return {ControlChannelMessage::request{request()}};
        // Braces evaluate their parts from left to right, so the identifier is drawn before the
        // response.
        default: return {ControlChannelMessage::response{u64(), response()}};
        }
    }
    ControlChannelMessageEnvelope envelope() {
        auto role = coin() ? ControlChannelConnectionPeerType::host : ControlChannelConnectionPeerType::device;
        // A quarter of the envelopes are sealed and the rest carry a plain message. The sealed
        // bytes are random, not an encoded message, as this level treats them as opaque.
        if (pick(4) == 0)
            return {role, u64(), ControlChannelMessageEnvelope::Message::streamEncrypted{bytes()}};
        return {role, u64(), ControlChannelMessageEnvelope::Message::plain{message()}};
    }

private:
    std::mt19937_64 rng_;
};

// Runs per record type; with the twelve types below that makes 2400 records.
constexpr int kRuns = 200;

// Encoding, decoding and encoding again gives the same bytes in each coder, and the value
// decoded from either coder is the one that was encoded.
template <class T, class Make>
void checkRoundTrips(const char* record, Make make) {
    for (int seed = 0; seed < kRuns; ++seed) {
        SCOPED_TRACE(std::string(record) + " seed " + std::to_string(seed));
        // Spreads the small run numbers apart: run 0 uses seed 1 and run 1 uses 7920. Record types
        // share these seeds, so the type is named in the trace too.
        Gen gen(static_cast<std::uint64_t>(seed) * 7919 + 1);
        T original = make(gen);
        // The tree of the original is the reference for both coders. Comparing trees means that T
        // needs no equality operator.
        Value tree = toValue(original);

        Bytes json = toJSON(original);
        T fromJson = fromJSON<T>(json);
        // Equal bytes alone would not reveal a field lost on the first encoding, as it would be
        // missing both times; the tree comparison that follows covers that. A failure ends the
        // runs for this type, but the next type is still tried.
        ASSERT_EQ(toJSON(fromJson), json);
        ASSERT_EQ(toValue(fromJson), tree);

        Bytes cbor = toCBOR(original);
        T fromCbor = fromCBOR<T>(cbor);
        ASSERT_EQ(toCBOR(fromCbor), cbor);
        // Compared with the same tree as the JSON result, which ties the two coders to each other.
        ASSERT_EQ(toValue(fromCbor), tree);
    }
}

// Goes from the small records to the envelope that contains them, so the first failure tends to
// name the innermost record concerned.
TEST(RoundTrip, EveryRecordInBothCoders) {
    checkRoundTrips<PeerConnectionInfo>("PeerConnectionInfo", [](Gen& g) { return g.peerConnectionInfo(); });
    checkRoundTrips<PeerDeviceInfo>("PeerDeviceInfo", [](Gen& g) { return g.peerDeviceInfo(); });
    checkRoundTrips<HandshakeRequest>("HandshakeRequest", [](Gen& g) { return g.handshakeRequest(); });
    checkRoundTrips<HandshakeResponse>("HandshakeResponse", [](Gen& g) { return g.handshakeResponse(); });
    checkRoundTrips<PairingData>("PairingData", [](Gen& g) { return g.pairingData(); });
    checkRoundTrips<ListenerStartedResponse>("ListenerStartedResponse",
                                             [](Gen& g) { return g.listenerStartedResponse(); });
    checkRoundTrips<StreamEncryptedMessage>("StreamEncryptedMessage", [](Gen& g) { return g.streamEncryptedMessage(); });
    checkRoundTrips<ControlChannelEvent>("Event", [](Gen& g) { return g.event(); });
    checkRoundTrips<ControlChannelRequest>("Request", [](Gen& g) { return g.request(); });
    checkRoundTrips<ControlChannelResponse>("Response", [](Gen& g) { return g.response(); });
    checkRoundTrips<ControlChannelMessage>("Message", [](Gen& g) { return g.message(); });
    checkRoundTrips<ControlChannelMessageEnvelope>("Envelope", [](Gen& g) { return g.envelope(); });
}

TEST(RoundTrip, GeneratorReachesEveryCase) {
    std::set<std::string> seen;
    Gen gen(42);
    // The rarest cases are the single responses: 3/4 plain, 1/3 a response and 1/8 for the case
    // gives 1/32, or about 62 of the 2000 envelopes. The fixed seed keeps the result the same from
    // run to run.
    for (int i = 0; i < 2000; ++i) seen.insert(caseNamesOf(gen.envelope()));
    // 7 events + 6 requests + 8 responses + sealed.
    EXPECT_EQ(seen.size(), 22u);
}

}  // namespace
