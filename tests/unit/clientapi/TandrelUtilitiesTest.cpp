/*
 * Runs one table of address texts through two separate consumers, the exported C parser and the
 * check on a pairing record, and demands the same verdict from both, so a change to what one
 * accepts has to be made in the other too. A second test checks the version symbols and the OS
 * query.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tandrel/TandrelUtilities.h"
#include "controlchannel/PairedPeerInfo.hpp"

namespace {

// The exported parser and the pairing record's Bluetooth-address check take the same texts.
TEST(TandrelUtilities, TextToMACAddressAndTheRecordCheckTakeTheSameTexts) {
    struct Case {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 6> bytes;
    };
    const std::array<std::uint8_t, 6> abcdef = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // Accepted are twelve bare hex digits, or six groups of one or two digits with the same
    // separator throughout. "0:1:2:a:b:ff" gives 00 01 02 0a 0b ff, while "0a:1b-2c:3d:4e:5f"
    // fails for mixing separators.
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:5f", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"0A-1B-2C-3D-4E-5F", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"0:1:2:a:b:ff", true, {0x00, 0x01, 0x02, 0x0a, 0x0b, 0xff}},
        {"a:b:c:d:e:f", true, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"aabbccddeeff", true, abcdef},
        {"AABBCCDDEEFF", true, abcdef},
        {"aabbccddeef", false, {}},
        {"aabbccddeeff00", false, {}},
        {"aabbccddeefg", false, {}},
        {"aabb.ccdd.eeff", false, {}},
        {"0a:1b:2c:3d:4e", false, {}},
        {"0a:1b:2c:3d:4e:5f:60", false, {}},
        {"0a:1b:2c:3d:4e:5f:", false, {}},
        {"0a:1b:2c:3d:4e:5f ", false, {}},
        {" 0a:1b:2c:3d:4e:5f", false, {}},
        {"0a:1b-2c:3d:4e:5f", false, {}},
        {"0a:1b:2c:3d:4e:5g", false, {}},
        {"0a:1b:2c:3d:4e:5f0", false, {}},
        {"0a:1b:2c:3d:4e:05f", false, {}},
        {"0a::2c:3d:4e:5f", false, {}},
        {"0x0a:1b:2c:3d:4e:5f", false, {}},
        {"", false, {}},
    };
    const tandrel::Bytes wrongTag(8, 0);
    for (const auto& c : cases) {
        std::array<std::uint8_t, 6> out;
        // A fill that differs from zero makes a partial write by a failed parse visible.
        out.fill(0xee);
        EXPECT_EQ(c.ok, _TDTextToMACAddress(c.text, out.data())) << c.text;
        std::array<std::uint8_t, 6> untouched;
        untouched.fill(0xee);
        // A failed parse leaves the caller's buffer as it was.
        EXPECT_EQ(c.ok ? c.bytes : untouched, out) << c.text;

        // A Bluetooth advert whose tag does not verify matches the record by its address alone.
        tandrel::FXPairedPeer record("6A3D0B0E-4E0B-4C59-9F3A-0D2D9A9C0A01");
        record.setInfo(tandrel::PairingDictionary{{"btAddr", c.text}});
        // Refused rows carry six zero bytes here, so a text that cannot be parsed must not be
        // taken for the address 00:00:00:00:00:00.
        const tandrel::Bytes advertiser(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(c.ok, tandrel::verify(record, wrongTag, advertiser, tandrel::kAuthTagTypeBluetoothAdvert)) << c.text;
    }
    std::uint8_t out[6];
    EXPECT_FALSE(_TDTextToMACAddress(nullptr, out));
}

TEST(TandrelUtilities, VersionAndOSVariant) {
    EXPECT_FALSE(_TDIsKernixOS());
    EXPECT_GE(TandrelVersionNumber, 1.0);
    std::string what(reinterpret_cast<const char*>(TandrelVersionString));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(0u, what.rfind("@(#)PROGRAM:Tandrel  PROJECT:Tandrel-", 0)) << what;
}

}  // namespace
