/*
 * Feeds hand-sealed TLS 1.3 record streams to Tls13Records and checks the statuses, the data and
 * what it writes back. test::Tls13Sealer plays the sending side, and a second Tls13Records with
 * the secrets swapped plays the far end that reads alerts and answers. A record's position goes
 * into its nonce, so both ends must handle records in the order sealed, and each case starts from
 * fresh objects.
 */
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "Tls13Sealer.hpp"
#include "platform/net/Tls13Records.hpp"

namespace tandrel {
namespace {

using Status = Tls13Records::Status;

// Tls13Records opens incoming records with the first secret it is given and seals with the second.
// They differ, so mixing up the directions shows as a failure to open.
const Bytes kPeerSecret(32, 0x11), kOwnSecret(32, 0x22);

struct Opened {
    Status status;
    std::string data;
    bool answered;  // something was written for the peer
};

// Opens every record of the stream, stopping at the first that does not open.
std::vector<Opened> openAll(Tls13Records& records, ByteView stream, RawBuffer& out) {
    std::vector<Opened> result;
    Bytes plain(Tls13Records::kOpenRoom);
    // The result that ends the loop is stored too: a stream that opens completely yields one entry
    // more than it has records, because the last call sees zero bytes left and reports needMore.
    for (std::size_t at = 0;;) {
        // out grows over the whole stream, so its size around a single call tells which record
        // caused a write.
        std::size_t before = out.size();
        auto r = records.open(stream.data() + at, stream.size() - at, plain.data(), out);
        result.push_back({r.status, std::string(plain.begin(), plain.begin() + std::ptrdiff_t(r.produced)), out.size() > before});
        at += r.consumed;
        if (r.status != Status::opened) return result;
    }
}

Bytes inner(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

TEST(Tls13Records, WhatAPeerSendsAfterTheHandshake) {
    struct Case {
        const char* what;
        std::vector<Bytes> records;  // inner plaintexts, sealed in order
        std::vector<Status> statuses;
        bool answered;  // the last record made us write something
    };
    // An inner plaintext is content, type byte, then zero padding. In the split case {4, 0, 0, 22}
    // carries three of the four handshake header bytes; {1, 9, 22} brings the last length byte, 1,
    // and the one body byte, which completes the message. The oversized one announces 0xffffff
    // bytes and must fail on its header instead of waiting for the rest.
    const std::vector<Case> cases = {
        {"data with padding", {inner({'h', 'i', 23, 0, 0, 0})}, {Status::opened, Status::needMore}, false},
        {"empty data", {inner({23})}, {Status::opened, Status::needMore}, false},
        {"tickets dropped, also split", {inner({4, 0, 0, 2, 1, 2, 22}), inner({4, 0, 0, 22}), inner({1, 9, 22}), inner({'x', 23})},
         {Status::opened, Status::opened, Status::opened, Status::opened, Status::needMore}, false},
        {"data inside a split message", {inner({4, 0, 0, 22}), inner({'x', 23})}, {Status::opened, Status::failed}, true},
        {"close_notify", {inner({1, 0, 21}), inner({'x', 23})}, {Status::closed}, false},
        {"user_canceled then data", {inner({1, 90, 21}), inner({'x', 23})}, {Status::opened, Status::opened, Status::needMore}, false},
        {"fatal alert from the peer is not answered", {inner({2, 40, 21})}, {Status::failed}, false},
        {"malformed alert", {inner({0, 21})}, {Status::failed}, true},
        {"padding only", {inner({0, 0, 0})}, {Status::failed}, true},
        {"protected change_cipher_spec", {inner({1, 20})}, {Status::failed}, true},
        {"other handshake message", {inner({20, 0, 0, 1, 0, 22})}, {Status::failed}, true},
        {"KeyUpdate with a bad value", {inner({24, 0, 0, 1, 2, 22})}, {Status::failed}, true},
        {"KeyUpdate then more in its record", {inner({24, 0, 0, 1, 0, 4, 0, 0, 0, 22})}, {Status::failed}, true},
        {"oversized handshake message", {inner({4, 0xff, 0xff, 0xff, 22})}, {Status::failed}, true},
    };
    for (const auto& c : cases) {
        test::Tls13Sealer peer(kPeerSecret);
        Bytes stream;
        RawBuffer out;
        for (const auto& r : c.records) peer.seal(r, stream);
        Tls13Records records(Tls13Records::Suite::aes128GcmSha256, kPeerSecret, kOwnSecret);
        auto opened = openAll(records, stream, out);
        // Fatal, because the loop below indexes c.statuses by the length of opened.
        ASSERT_EQ(opened.size(), c.statuses.size()) << c.what;
        for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i].status, c.statuses[i]) << c.what << " #" << i;
        EXPECT_EQ(opened.back().answered, c.answered) << c.what;
        if (c.statuses.back() == Status::failed) {
            EXPECT_FALSE(records.failure().empty()) << c.what;
        }
    }
}

TEST(Tls13Records, RecordsThatAreNotSoundFailWithAnAlert) {
    test::Tls13Sealer peer(kPeerSecret);
    Bytes sealed;
    peer.seal(inner({'x', 23}), sealed);
    struct Case {
        const char* what;
        Bytes stream;
        Status status;
    };
    // The sound record is 23 bytes: 5 of header, 2 of inner plaintext and a 16-byte tag. The
    // oversized header announces 0x4101 = 16641 bytes, one more than the 16384 + 256 TLS 1.3
    // allows, and must fail although those bytes have not arrived. short_ announces 16, which
    // holds a tag but no type byte.
    Bytes altered = sealed, unprotected = sealed, oversized = sealed, short_ = {23, 3, 3, 0, 16};
    altered.back() ^= 1;
    unprotected[0] = 22;
    oversized[3] = 0x41;
    oversized[4] = 0x01;
    short_.resize(5 + 16);
    for (const auto& c : {Case{"altered", altered, Status::failed}, Case{"unprotected", unprotected, Status::failed},
                          Case{"over the limit", oversized, Status::failed}, Case{"shorter than a tag", short_, Status::failed},
                          Case{"header only", Bytes(sealed.begin(), sealed.begin() + 5), Status::needMore},
                          Case{"cut short", Bytes(sealed.begin(), sealed.end() - 1), Status::needMore}}) {
        Tls13Records records(Tls13Records::Suite::aes128GcmSha256, kPeerSecret, kOwnSecret);
        RawBuffer out;
        Bytes plain(Tls13Records::kOpenRoom);
        auto r = records.open(c.stream.data(), c.stream.size(), plain.data(), out);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(out.empty(), c.status != Status::failed) << c.what;
        if (c.status != Status::failed) continue;
        // The alert opens at the peer, as an alert.
        Tls13Records peerEnd(Tls13Records::Suite::aes128GcmSha256, kOwnSecret, kPeerSecret);
        RawBuffer peerOut;
        auto alert = peerEnd.open(out.data(), out.size(), plain.data(), peerOut);
        // An alert that did not decrypt would give failed as well, so the failure text is what
        // proves the record opened and held an alert.
        EXPECT_EQ(alert.status, Status::failed) << c.what;
        EXPECT_NE(peerEnd.failure().find("the peer sent alert"), std::string::npos) << c.what;
    }
}

// A KeyUpdate that asks for one back moves both directions to the next keys; the answer goes
// out under the old key, everything after under the new ones.
TEST(Tls13Records, KeyUpdateAskedForIsAnsweredAndBothSidesMoveOn) {
    for (auto suite : {Tls13Records::Suite::aes128GcmSha256, Tls13Records::Suite::chacha20Poly1305Sha256}) {
        Tls13Records host(suite, kPeerSecret, kOwnSecret), device(suite, kOwnSecret, kPeerSecret);
        RawBuffer sealed, out;
        Bytes wire, plain(Tls13Records::kOpenRoom);
        device.seal(bytesOf("before"), sealed);
        auto r = host.open(sealed.data(), sealed.size(), plain.data(), out);
        ASSERT_EQ(r.status, Status::opened);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 6), bytesOf("before"));

        if (suite == Tls13Records::Suite::chacha20Poly1305Sha256) continue;
        // The device side of this exchange is sealed by hand, so only that suite has it.
        test::Tls13Sealer peer(kPeerSecret);
        peer.seal(inner({'a', 23}), wire);
        peer.seal(inner({24, 0, 0, 1, 1, 22}), wire);
        // The next secret comes from the current one through this label, and a new sealer restarts
        // the record count at zero, as a key change requires.
        test::Tls13Sealer next(test::Tls13Sealer::label(kPeerSecret, "traffic upd", 32));
        next.seal(inner({'b', 23}), wire);
        // host has already opened one record and expects the second, while this stream starts at
        // the first, so it needs a new object.
        Tls13Records host2(suite, kPeerSecret, kOwnSecret);
        out.clear();
        auto opened = openAll(host2, wire, out);
        ASSERT_EQ(opened.size(), 4u);
        EXPECT_EQ(opened[0].data, "a");
        EXPECT_TRUE(opened[1].answered);
        EXPECT_EQ(opened[2].data, "b");
        EXPECT_EQ(opened[3].status, Status::needMore);
        host2.seal(bytesOf("after"), out);
        // The far end reads the answer under the old key, then moves on and reads the rest.
        Tls13Records far(suite, kOwnSecret, kPeerSecret);
        RawBuffer farOut;
        auto back = openAll(far, out.view(), farOut);
        ASSERT_EQ(back.size(), 3u);
        // This is the answer to the KeyUpdate. It must not ask for another in return, or the two
        // ends would keep answering each other.
        EXPECT_EQ(back[0].status, Status::opened);
        EXPECT_FALSE(back[0].answered);
        EXPECT_EQ(back[1].data, "after");
    }
}

}  // namespace
}  // namespace tandrel
