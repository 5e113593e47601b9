/*
 * Checks small shared helpers one by one: counters and locked values, hashing by object identity,
 * hex text, big-endian parsing, IP addresses and random bytes. The tests share no state with one
 * another. Expected values are mostly written out by hand, so a change of format or byte order
 * shows as a plain mismatch.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "platform/crypto/Random.hpp"
#include "shared/util/Concurrency.hpp"
#include "platform/Data.hpp"

using namespace tandrel;

TEST(AtomicCounter, HandsOutEveryValueOnceAcrossThreads) {
    AtomicCounter c;
    EXPECT_EQ(c.next(), 0u);
    EXPECT_EQ(c.next(), 1u);
    // Identifiers draw from the same sequence as next(): after 0 and 1 the suffix is 2.
    EXPECT_EQ(c.nextIdentifier("tcp-"), "tcp-2");
    AtomicCounter shared;
    std::vector<std::uint64_t> a, b;
    // Each thread fills its own vector, so the counter is the one object both change.
    std::thread t1([&] { for (int i = 0; i < 1000; ++i) a.push_back(shared.next()); });
    std::thread t2([&] { for (int i = 0; i < 1000; ++i) b.push_back(shared.next()); });
    t1.join();
    t2.join();
    std::set<std::uint64_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // A number handed out twice would leave fewer than 2000 entries, and a skipped one would push
    // the last above 1999.
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 0u);
    EXPECT_EQ(*all.rbegin(), 1999u);
}

TEST(LockedValueType, WriteCommitsOnlyOnSuccess) {
    LockedValueType<std::vector<int>> v({1, 2});
    // The functor has already appended 3 when it throws, yet the stored value must still be {1,
    // 2}.
    EXPECT_THROW(v.write([](std::vector<int>& w) { w.push_back(3); throw std::runtime_error("fail"); }),
                 std::runtime_error);
    EXPECT_EQ(v.read(), (std::vector<int>{1, 2}));
    EXPECT_EQ(v.write([](std::vector<int>& w) { w.push_back(3); return 7; }), 7);
    EXPECT_EQ(v.read(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(v[2], 3);
    EXPECT_THROW(v[3], std::out_of_range);
    LockedValueType<bool> flag(false);
    // testAndSet returns the value from before the call, so the first caller sees false and later
    // ones true.
    EXPECT_FALSE(flag.testAndSet());
    EXPECT_TRUE(flag.testAndSet());
    EXPECT_TRUE(flag.read());
}

TEST(ObjectIdentity, EqualOnlyToItself) {
    struct Thing { int v = 1; };
    auto a = std::make_shared<Thing>(), b = std::make_shared<Thing>();
    // Both objects hold v == 1, so comparing contents would merge them; by identity, a counts once
    // despite two inserts and b stays separate.
    std::unordered_set<std::shared_ptr<Thing>, HashByObjectIdentity, EqualByObjectIdentity> s;
    s.insert(a);
    s.insert(a);
    s.insert(b);
    EXPECT_EQ(s.size(), 2u);
}

TEST(Hex, Presets) {
    const Bytes three{0x0a, 0xbc, 0x01};
    const Bytes mac{0x00, 0x1b, 0xAC, 0x10, 0xff, 0x0e};
    EXPECT_EQ(hexEncodedString(three, HexStringEncodingOptions::authTag), "0a bc 01");
    EXPECT_EQ(hexEncodedString(three, HexStringEncodingOptions::macAddress), "0a:bc:01");
    EXPECT_EQ(hexEncodedString(three, HexStringEncodingOptions::bluetoothAddress), "0A:BC:01");
    EXPECT_EQ(hexEncodedString(mac, HexStringEncodingOptions::macAddress), "00:1b:ac:10:ff:0e");
    EXPECT_EQ(hexEncodedString(mac, HexStringEncodingOptions::bluetoothAddress), "00:1B:AC:10:FF:0E");
    EXPECT_EQ(hexEncodedString(three), "0abc01");
    EXPECT_EQ(hexEncodedString(three, {"--", true}), "0A--BC--01");
    EXPECT_EQ(hexEncodedString(Bytes{0x7f}, HexStringEncodingOptions::macAddress), "7f");
    for (auto* o : {&HexStringEncodingOptions::authTag, &HexStringEncodingOptions::macAddress})
        EXPECT_EQ(hexEncodedString(Bytes{}, *o), "");
    EXPECT_EQ(hexDecoded("0abc01"), three);
    // An odd number of digits or a character that is no hex digit gives no value.
    EXPECT_FALSE(hexDecoded("0ab"));
    EXPECT_FALSE(hexDecoded("zz"));
}

TEST(ParseBE, BoundsAndSlices) {
    const Bytes b{0x00, 0x01, 0x02, 0x03, 0x04};
    // Offset 4 leaves one of the five bytes, too few for 16 bits; offset 3 is the last that fits.
    EXPECT_FALSE(parseBE<std::uint16_t>(b, 4));
    EXPECT_EQ(parseBE<std::uint16_t>(b, 3), 0x0304);
    EXPECT_FALSE(parseBE<std::uint16_t>(b, -1));
    // This offset plus four bytes exceeds the signed 64-bit range, so a bounds check that added
    // them would overflow.
    EXPECT_FALSE(parseBE<std::uint32_t>(b, std::numeric_limits<std::int64_t>::max()));
    // Offsets count from the start of the slice, not of the buffer behind it.
    EXPECT_EQ(parseBE<std::uint32_t>(ByteView(b).subspan(1), 0), 0x01020304u);
    EXPECT_EQ(parseBE<std::int8_t>(Bytes{0xff}, 0), -1);
    EXPECT_EQ(parseBE<std::uint64_t>(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 0), 0x0102030405060708ull);
}

TEST(Addresses, SocketAddressesAndUla) {
    auto ula = IPv6Address::fromText("fd12:3456::1");
    ASSERT_TRUE(ula);
    EXPECT_TRUE(ula->isUniqueLocalAddress());
    // fc00::1 lies in the wider fc00::/7 block but is refused; the address accepted above starts
    // with fd.
    EXPECT_FALSE(IPv6Address::fromText("fc00::1")->isUniqueLocalAddress());
    EXPECT_FALSE(IPv6Address::fromText("fe80::1")->isUniqueLocalAddress());
    auto sa = ula->copy_sockaddr_in6();
    EXPECT_EQ(sa.sin6_family, AF_INET6);
    EXPECT_EQ(sa.sin6_port, 0);
    EXPECT_EQ(sa.sin6_scope_id, 0u);
    EXPECT_EQ(0, std::memcmp(&sa.sin6_addr, ula->bytes.data(), 16));
    auto scoped = IPv6Address::fromText("fe80::1%1");  // index 1 is loopback
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->copy_sockaddr_in6().sin6_scope_id, 1u);
    // The text form has to carry the scope too, or the parsed copy would not equal the original.
    auto back = IPv6Address::fromText(scoped->text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *scoped);
    auto v4 = IPv4Address::fromText("192.0.2.7");
    ASSERT_TRUE(v4);
    auto sin = v4->copy_sockaddr_in();
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_addr.s_addr, v4->addressWord());
    // s_addr is in network byte order; after ntohl, C0 00 02 07 reads as 192.0.2.7.
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0xC0000207u);
    for (const char* bad : {"", "1.2.3.4", "fe80::1%", "::g", "fe80::1%nosuchif0"})
        EXPECT_FALSE(IPv6Address::fromText(bad)) << bad;
}

TEST(Random, LengthAndVariety) {
    EXPECT_TRUE(randomBytes(0).empty());
    auto a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two random 32-byte values match with a chance of 1 in 2^256, so this does not fail by luck.
    EXPECT_NE(a, b);
}
