/*
 * Checks device properties from three sources: a JSON fixture for a simulated device, JSON that
 * must be refused, and the real machine. Host values vary, so those checks look at type, length
 * and stability instead of fixed contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/deviceprops/DeviceProperties.hpp"

using namespace tandrel;

namespace {
// Built from this source's path, tests/unit/platform, so it leads to tests/data and needs the
// source tree when the test runs.
std::string fixturePath() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../data/simulated-device.json").string();
}
}  // namespace

TEST(DeviceProperties, SimulatedDeviceFixture) {
    auto props = DeviceProperties::fromJSONFile(fixturePath());
    ASSERT_TRUE(props) << props.error().description();
    auto& p = *props.value();
    EXPECT_EQ(p.copyValue("UserAssignedDeviceName"), Value("Simulated Wrist"));
    // Too large for 32 bits, so narrowing would show.
    EXPECT_EQ(p.copyValue("UniqueChipID"), Value(2832462741602350u));
    EXPECT_TRUE(p.copyValue("SupportedDeviceFamilies")->is_array());
    EXPECT_EQ(p.copyValue("wristel-companion"), Value(true));
    EXPECT_FALSE(p.copyValue("NoSuchProperty"));
    EXPECT_FALSE(p.isKernixOS("com.quorvel.Tandrel"));
}

TEST(DeviceProperties, FixturesThatAreRefused) {
    // The first five are valid JSON with a shape or value that is not accepted; the last two are
    // not complete documents.
    const char* cases[] = {
        "[]",
        R"({"a": {"nested": 1}})",
        R"({"SupportedDeviceFamilies": ["one"]})",
        R"({"SupportedDeviceFamilies": [-1]})",
        R"({"a": null})",
        "{",
        "",
    };
    for (const char* c : cases) {
        std::string s(c);
        EXPECT_FALSE(DeviceProperties::fromJSON(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))
            << c;
    }
    // An ordinary string property, but 70009 bytes in all, so size is the reason to refuse it.
    std::string huge = R"({"a": ")" + std::string(70000, 'x') + R"("})";
    auto r = DeviceProperties::fromJSON(ByteView(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
    EXPECT_FALSE(r);
    EXPECT_FALSE(DeviceProperties::fromJSONFile("/nonexistent/device.json"));
}

TEST(DeviceProperties, ThisMachine) {
    auto host = DeviceProperties::host();
    auto name = host->copyValue("UserAssignedDeviceName");
    ASSERT_TRUE(name && name->is_string());
    EXPECT_FALSE(name->get<std::string>().empty());
    auto arch = host->copyValue("CPUArchitecture");
    ASSERT_TRUE(arch && arch->is_string());

    auto udid = host->copyValue("UniqueDeviceID");
    std::ifstream machineId("/etc/machine-id");
    std::string raw;
    if (!(machineId >> raw)) GTEST_SKIP() << "no /etc/machine-id here";
    ASSERT_TRUE(udid && udid->is_string());
    auto text = udid->get<std::string>();
    // 32 hex digits and 4 dashes.
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text, DeviceProperties::host()->copyValue("UniqueDeviceID")->get<std::string>());
    // Dashes and case are removed first; otherwise formatting alone would make the two differ.
    std::string compact;
    for (char c : text)
        if (c != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(compact, raw);  // derived, not the machine id itself
}
