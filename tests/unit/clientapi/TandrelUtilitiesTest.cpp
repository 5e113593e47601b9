#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tandrel/TandrelUtilities.h"

namespace {

TEST(TandrelUtilities, TextToMACAddressTakesSixGroupsAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 6> bytes;
    };
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:5f", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"0A-1B-2C-3D-4E-5F", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"0:1:2:a:b:ff", true, {0x00, 0x01, 0x02, 0x0a, 0x0b, 0xff}},
        {"0a:1b:2c:3d:4e", false, {}},
        {"0a:1b:2c:3d:4e:5f:60", false, {}},
        {"0a:1b:2c:3d:4e:5f ", false, {}},
        {"0a:1b-2c:3d:4e:5f", false, {}},
        {"0a:1b:2c:3d:4e:5g", false, {}},
        {"0a:1b:2c:3d:4e:5f0", false, {}},
        {"0a::2c:3d:4e:5f", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 6> out;
        out.fill(0xee);
        EXPECT_EQ(c.ok, _TDTextToMACAddress(c.text, out.data())) << c.text;
        std::array<std::uint8_t, 6> untouched;
        untouched.fill(0xee);
        // A failed parse leaves the caller's buffer as it was.
        EXPECT_EQ(c.ok ? c.bytes : untouched, out) << c.text;
    }
    std::uint8_t out[6];
    EXPECT_FALSE(_TDTextToMACAddress(nullptr, out));
}

TEST(TandrelUtilities, VersionAndOSVariant) {
    EXPECT_FALSE(_TDIsKernixOS());
    EXPECT_GE(TandrelVersionNumber, 1.0);
    std::string what(reinterpret_cast<const char*>(TandrelVersionString));
    EXPECT_EQ(0u, what.rfind("@(#)PROGRAM:Tandrel  PROJECT:Tandrel-", 0)) << what;
}

}  // namespace
