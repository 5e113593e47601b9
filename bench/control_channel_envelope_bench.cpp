/*
 * Times encoding and decoding a message envelope as JSON and as CBOR, for four messages from a
 * bare ping to one that nearly fills the frame. The benchmark argument picks the message and its
 * label, and the coder is a template parameter, so both formats run the same loops over equal
 * envelopes. Messages are built before the timed loop; the label and byte count are set after it.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

using namespace tandrel;

namespace {

using Envelope = ControlChannelMessageEnvelope;

Envelope plain(ControlChannelMessage m) {
    return Envelope{ControlChannelConnectionPeerType::host, 3, Envelope::Message::plain{std::move(m)}};
}

Envelope ping() { return plain({ControlChannelMessage::event{{ControlChannelEvent::ping{}}}}); }

Envelope handshake() {
    HandshakeResponse r{ControlChannelConnectionWireProtocolVersion::make(19),
                        ControlChannelConnectionWireProtocolVersion::make(8),
                        ControlChannelConnectionOptions::Device(true, false, true, false, true),
                        PeerDeviceInfo("Lab Phone", "X1", "00008110-000A1C2E0E41801E", 0x8110, Bytes(512, 0x5a), true)};
    return plain({ControlChannelMessage::response{0, {ControlChannelResponse::handshake{std::move(r)}}}});
}

Envelope pairingMessage() {
    PairingData p(PairingData::Kind::setupManualPairing, Bytes(1024, 0xa5), true);
    p.sendingHost = "Build Host";
    return plain({ControlChannelMessage::event{{ControlChannelEvent::pairingData{std::move(p)}}}});
}

// The largest the frame allows: a key-value store that brings the JSON near 65,535 bytes.
Envelope worstCase() {
    // 46 * 1024 is 47,104 raw bytes; as base64, four characters for three bytes, they would take
    // 62,808, leaving under 3 KB for the rest of the JSON.
    PeerDeviceInfo info("Lab Phone", "X1", "00008110-000A1C2E0E41801E", 0x8110, Bytes(46 * 1024, 0x5a), true);
    return plain({ControlChannelMessage::response{1, {ControlChannelResponse::peerInfo{std::move(info)}}}});
}

Envelope make(int which) {
    switch (which) {
    case 0: return ping();
    case 1: return handshake();
    case 2: return pairingMessage();
    default: return worstCase();
    }
}

// Indexed by the same argument as make(), so the order must match its cases. A number above 3
// still gets worstCase() there but would read past the end here.
const char* kNames[] = {"ping", "handshake", "pairing1KiB", "worstCase60KiB"};

struct JSON {
    static Bytes encode(const Envelope& e) { return toJSON(e); }
    static Envelope decode(ByteView b) { return fromJSON<Envelope>(b); }
};

struct CBOR {
    static Bytes encode(const Envelope& e) { return toCBOR(e); }
    static Envelope decode(ByteView b) { return fromCBOR<Envelope>(b); }
};

// Call after the timed loop, when the iteration count is final: 1,000 iterations of 200 bytes
// report 200,000.
void label(benchmark::State& state, std::size_t size) {
    state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(size) + " B");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class Coder>
void BM_Encode(benchmark::State& state) {
    Envelope e = make(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        Bytes coded = Coder::encode(e);
        size = coded.size();
        benchmark::DoNotOptimize(coded.data());
    }
    label(state, size);
}

template <class Coder>
void BM_Decode(benchmark::State& state) {
    // Encoded once, by the same coder, so the loop times only decoding and freeing the result.
    Bytes coded = Coder::encode(make(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto e = Coder::decode(coded);
        benchmark::DoNotOptimize(e.sequenceNumber);
    }
    label(state, coded.size());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Encode, JSON)->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Decode, JSON)->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Encode, CBOR)->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Decode, CBOR)->DenseRange(0, 3);
