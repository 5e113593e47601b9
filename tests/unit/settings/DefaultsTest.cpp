/*
 * Checks the settings reached through Defaults: which suite each one belongs to, how stored
 * property-list objects turn into typed values, what a write leaves behind, and the limits
 * computed from settings. The macro list of settings is expanded into one table whose closures
 * give defaults and current values as text, so that settings of different types can share a loop
 * over expected strings. Tests put objects into a suite, read them back through the setting, and
 * compare the raw stored object as well. The expectations count on suites that hold nothing when a
 * test starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include "SettingsTestSupport.hpp"
#include "platform/deviceprops/BuildVariant.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

using namespace tandrel;
using Version = ControlChannelConnectionWireProtocolVersion;
using D = DefaultsDomain;

namespace {

// The overloads rely on exact argument types. A plain int converts equally well to bool,
// std::int64_t and double, so the call would be ambiguous; a string literal would pick this bool
// overload, because pointer to bool is a standard conversion and comes before building a
// std::string.
std::string describe(bool v) { return v ? "true" : "false"; }
std::string describe(std::int64_t v) { return std::to_string(v); }
std::string describe(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}
// The quotes keep a text apart from other types: the text 5 gives "5" with quotes, the number
// gives 5 without, and a text that reads absent is not mistaken for a missing value.
std::string describe(const std::string& v) { return "\"" + v + "\""; }
// Dereferences the pointer, so a setting of this type must yield a version object both as its
// default and as its read value.
std::string describe(const Version::Ptr& v) { return "version " + v->description(); }
// An empty optional becomes "absent"; otherwise the held value goes to the overload for its own
// type. Those overloads have to stand above this template: for built-in types and std::string, a
// call inside a template finds only the functions of this namespace declared before it.
template <class T>
std::string describe(const std::optional<T>& v) {
    return v ? describe(*v) : "absent";
}
// Elements go through the overload for their type, with a separator before each one but the first:
// {1, 3} gives "[1, 3]" and an empty vector gives "[]".
template <class T>
std::string describe(const std::vector<T>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + describe(v[i]);
    return s + "]";
}

// Hides the value type of a setting behind two functions that return text. They are functions
// rather than finished strings so that read fetches the value at the moment of the call and sees
// what a test has just stored. The key is the one the record itself reports, which lets a test
// compare it with the accessor's name.
struct SettingAccess {
    std::string key;
    D domain;
    std::function<std::string()> defaultValue;
    std::function<std::string()> read;
};

// Every setting by key, through its own record.
const std::map<std::string, SettingAccess>& settings() {
    // Built on the first call and kept until the program ends, so references into the map stay
    // valid. The language makes the initialisation of a local static safe when several threads
    // arrive together.
    static const auto all = [] {
        std::map<std::string, SettingAccess> m;
// The name serves twice: as text it is the map key, and as a token it calls the accessor of the
// same name. The closures capture nothing, since each calls its accessor again when it runs.
// Further arguments that the list passes for a setting are swallowed by the ellipsis.
#define TANDREL_ACCESS(name, ...)                                                               \
    m[#name] = SettingAccess{Defaults::name().key, Defaults::name().domain,                    \
                             [] { return describe(Defaults::name().defaultValue); },            \
                             [] { return describe(Defaults::name().wrappedValue()); }};
        TANDREL_DEFAULTS_SETTINGS(TANDREL_ACCESS)
#undef TANDREL_ACCESS
        return m;
    }();
    return all;
}

using DefaultsTest = test::SettingsFixture;

// Compares the record of every setting with a table written out by hand, so a changed key, suite
// or default has to be changed here too. A new setting needs a row of its own.
TEST_F(DefaultsTest, EverySettingHasItsKeySuiteAndDefault) {
    // The one default in the table that depends on the build variant; the last rows of the
    // conversion test and the host minimum test make the same choice.
    const std::string deviceMinimum = _TDIsQuorvelInternal() ? "version 8" : "version 19";
    const std::vector<std::tuple<std::string, D, std::string>> expected = {
        {"hasBeenPaired", D::feldric, "absent"},
        {"networkPairingEnabled", D::tandrel, "false"},
        {"tunnelMaxPendingPackets", D::tandrel, "absent"},
        {"tunnelMTU", D::tandrel, "absent"},
        {"enableTunnelPacketTracing", D::tandrel, "false"},
        {"deviceAllowTCPControlChannels", D::tandrel, "true"},
        {"deviceFixedNetworkPairingPin", D::tandrel, "absent"},
        {"pairingRecordExpiryInterval", D::tandrel, "absent"},
        {"pairingRecordLastUsedUpdateInterval", D::tandrel, "absent"},
        {"hostAllowDnssdDeviceDiscovery", D::tandrel, "true"},
        {"hostAllowBCYDeviceDiscovery", D::tandrel, "true"},
        {"deviceTunnelKeepWiFiAlive", D::tandrel, "false"},
        {"deviceAllowBluetoothDeviceDiscovery", D::tandrel, "false"},
        {"hostAllowBluetoothDeviceDiscoveryForTypes", D::tandrel, "\"quorvelWristel\""},
        {"hostDeviceDiscoveryPrewarmingDelay", D::tandrel, "5"},
        {"hostAllowNCMInterfaceForNetworkControlChannels", D::tandrel, "false"},
        {"hostUsePortcullForPairSetup", D::tandrel, "true"},
        {"hostUseIndirectPortcullConnections", D::tandrel, "false"},
        {"hostUpgradeLegacyAutomationPairingRecords", D::tandrel, "true"},
        {"hostCreateWritableCorlithedLocationOnStartup", D::tandrel, "false"},
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes", D::tandrel, "[]"},
        {"hostTunnelConnectionProtocol", D::tandrel, "\"tcp\""},
        {"hostControlChannelConnectionLifetimeReconnectionThreshold", D::tandrel, "5"},
        {"hostTunnelHeartbeatInterval", D::tandrel, "30"},
        {"tunnelPacketFlowStatsInterval", D::tandrel, "30"},
        {"hostMinumumSupportedWristelWireProtocolVersion", D::tandrel, "version 8"},
        {"hostMinumumSupportedDeviceWireProtocolVersion", D::tandrel, deviceMinimum},
        {"tunnelUseFlowrin", D::tandrel, "false"},
    };
    // The expected keys are all different, so equal sizes together with the lookup of each key
    // below mean that the two sets of keys are the same. A setting added to the macro list but not
    // to this table fails here.
    ASSERT_EQ(settings().size(), expected.size());
    for (const auto& [key, domain, value] : expected) {
        SCOPED_TRACE(key);
        // Stops the test before at() below would throw for a missing key.
        ASSERT_TRUE(settings().count(key));
        const auto& s = settings().at(key);
        EXPECT_EQ(s.key, key);
        EXPECT_EQ(s.domain, domain);
        // The first check looks at the default the record declares, the second at a read while the
        // suite holds nothing for the key. Both must give the same text.
        EXPECT_EQ(s.defaultValue(), value);
        EXPECT_EQ(s.read(), value);
    }
    // The wrist-worn default is the class-wide object itself.
    EXPECT_EQ(Defaults::hostMinumumSupportedWristelWireProtocolVersion().defaultValue, Version::minimumSupported());
}

// Each row stores one object and reads it through the setting. Rows that must not convert use a
// setting whose default differs from what a lenient conversion would give: "YES" goes to a setting
// that defaults to false, "NO" and 0.5 to one that defaults to true. Rows for the same key simply
// overwrite each other, so nothing is cleared in between.
TEST_F(DefaultsTest, StoredObjectsConvertOrGiveTheDefault) {
    // A double holds 2^63 exactly, and it is one more than the largest signed 64-bit integer. Its
    // negative is the smallest such integer, so -twoTo63 must convert while twoTo63 must give the
    // default of 30.
    const double twoTo63 = 9223372036854775808.0;
    struct Case {
        const char* key;
        PlistValue stored;
        std::string expected;
    };
    // The large reals turn on exactness, not size. The largest std::int64_t, 2^63 - 1, needs 63
    // significant bits and a double has 53, so it reads as absent; 2^63 is a power of two and
    // converts. In the array rows the same integer rule is applied to each element: of 1.0, 2.5,
    // true and -4 only the first and the last remain, as [1, -4].
    const Case cases[] = {
        // Booleans: a Boolean, or a number equal to 0 or 1.
        {"networkPairingEnabled", PlistValue(true), "true"},
        {"networkPairingEnabled", PlistValue(1), "true"},
        {"networkPairingEnabled", PlistValue(1.0), "true"},
        {"networkPairingEnabled", PlistValue(2), "false"},
        {"networkPairingEnabled", PlistValue("YES"), "false"},
        {"networkPairingEnabled", PlistValue("true"), "false"},
        {"networkPairingEnabled", PlistValue("1"), "false"},
        {"deviceAllowTCPControlChannels", PlistValue(0), "false"},
        {"deviceAllowTCPControlChannels", PlistValue(0.0), "false"},
        {"deviceAllowTCPControlChannels", PlistValue(false), "false"},
        {"deviceAllowTCPControlChannels", PlistValue(0.5), "true"},
        {"deviceAllowTCPControlChannels", PlistValue(-1), "true"},
        {"deviceAllowTCPControlChannels", PlistValue("NO"), "true"},
        {"deviceAllowTCPControlChannels", PlistValue(PlistValue::Array{PlistValue(false)}), "true"},
        // Integers: a number that is exactly a signed 64-bit integer.
        {"hostTunnelHeartbeatInterval", PlistValue(7), "7"},
        {"hostTunnelHeartbeatInterval", PlistValue(-7), "-7"},
        {"hostTunnelHeartbeatInterval", PlistValue(3.0), "3"},
        {"hostTunnelHeartbeatInterval", PlistValue(3.5), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue("3"), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(true), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(std::numeric_limits<std::uint64_t>::max()), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(-twoTo63), "-9223372036854775808"},
        {"hostTunnelHeartbeatInterval", PlistValue(twoTo63), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(1e300), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(std::nan("")), "30"},
        {"hostTunnelHeartbeatInterval", PlistValue(Bytes{1}), "30"},
        // Optional integer: what the integer rule takes, else the (absent) default.
        {"tunnelMTU", PlistValue(1500), "1500"},
        {"tunnelMTU", PlistValue("1500"), "absent"},
        // Reals: a number exactly representable as a double.
        {"pairingRecordExpiryInterval", PlistValue(5), "5"},
        {"pairingRecordExpiryInterval", PlistValue(2.5), "2.5"},
        {"pairingRecordExpiryInterval", PlistValue(std::int64_t{1} << 53), "9007199254740992"},
        {"pairingRecordExpiryInterval", PlistValue(std::numeric_limits<std::int64_t>::max()), "absent"},
        {"pairingRecordExpiryInterval", PlistValue(std::uint64_t{1} << 63), "9.2233720368547758e+18"},
        {"pairingRecordExpiryInterval", PlistValue("5"), "absent"},
        {"pairingRecordExpiryInterval", PlistValue(true), "absent"},
        // Texts.
        {"hostTunnelConnectionProtocol", PlistValue("quic"), "\"quic\""},
        {"hostTunnelConnectionProtocol", PlistValue(5), "\"tcp\""},
        {"hostTunnelConnectionProtocol", PlistValue(Bytes{'q'}), "\"tcp\""},
        {"deviceFixedNetworkPairingPin", PlistValue("123456"), "\"123456\""},
        {"hostAllowBluetoothDeviceDiscoveryForTypes", PlistValue(5), "\"quorvelWristel\""},
        {"hostAllowBluetoothDeviceDiscoveryForTypes", PlistValue("all"), "\"all\""},
        // Arrays keep the elements that convert; an empty result is a value.
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes",
         PlistValue(PlistValue::Array{PlistValue(1), PlistValue("x"), PlistValue(3)}), "[1, 3]"},
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes",
         PlistValue(PlistValue::Array{PlistValue(1.0), PlistValue(2.5), PlistValue(true), PlistValue(-4)}),
         "[1, -4]"},
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes", PlistValue(PlistValue::Array{PlistValue("x")}), "[]"},
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes", PlistValue("1"), "[]"},
        {"hostAdditionalControlChannelSupportedBCYDeviceTypes", PlistValue(1), "[]"},
        // Versions: every integer, no range check.
        {"hostMinumumSupportedDeviceWireProtocolVersion", PlistValue(12), "version 12"},
        {"hostMinumumSupportedDeviceWireProtocolVersion", PlistValue(-1), "version -1"},
        {"hostMinumumSupportedDeviceWireProtocolVersion", PlistValue(12.0), "version 12"},
        {"hostMinumumSupportedDeviceWireProtocolVersion", PlistValue("12"),
         _TDIsQuorvelInternal() ? "version 8" : "version 19"},
        {"hostMinumumSupportedWristelWireProtocolVersion", PlistValue(12.5), "version 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.description());
        const auto& s = settings().at(c.key);
        // Puts the object in directly instead of using the typed setter, which is how objects of
        // the wrong type get into the suite.
        store(s.domain, c.key, c.stored);
        EXPECT_EQ(s.read(), c.expected);
        // A value that does not convert stays in the suite untouched.
        auto kept = stored(s.domain, c.key);
        // Must hold before the value is dereferenced on the next line.
        ASSERT_TRUE(kept);
        // NaN is not equal to itself, so the row that stores it cannot rely on the comparison and
        // passes through isnan instead. For objects that yield no double the fallback 0.0 makes
        // isnan false, which leaves equality as the only way to pass.
        EXPECT_TRUE(*kept == c.stored || std::isnan(c.stored.get<double>() ? *c.stored.get<double>() : 0.0));
    }
}

// Looks at the raw object after each write, not just at the value read back, since a setter and
// getter that shared a wrong form would still agree with each other. A vector must end up as an
// array of numbers, and the other values as single plist objects.
TEST_F(DefaultsTest, WritesStoreTheStoredFormAndAbsenceRemovesTheKey) {
    Defaults::hostAdditionalControlChannelSupportedBCYDeviceTypes().setWrappedValue({4, -1, 7});
    EXPECT_EQ(describe(Defaults::hostAdditionalControlChannelSupportedBCYDeviceTypes().wrappedValue()), "[4, -1, 7]");
    EXPECT_TRUE(*stored(D::tandrel, "hostAdditionalControlChannelSupportedBCYDeviceTypes") ==
                PlistValue(PlistValue::Array{PlistValue(4), PlistValue(-1), PlistValue(7)}));

    // A version is stored as its bare number, the same form that the conversion accepts on
    // reading.
    Defaults::hostMinumumSupportedDeviceWireProtocolVersion().setWrappedValue(Version::make(20));
    EXPECT_TRUE(*stored(D::tandrel, "hostMinumumSupportedDeviceWireProtocolVersion") == PlistValue(20));
    Defaults::pairingRecordExpiryInterval().setWrappedValue(1.5);
    EXPECT_TRUE(*stored(D::tandrel, "pairingRecordExpiryInterval") == PlistValue(1.5));
    Defaults::networkPairingEnabled().setWrappedValue(true);
    EXPECT_TRUE(*stored(D::tandrel, "networkPairingEnabled") == PlistValue(true));

    // This setting can never read as absent: removing it brings back its default.
    Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().setWrappedValue("none");
    EXPECT_EQ(Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().wrappedValue(), "none");
    // Writing an empty optional deletes the key rather than storing some mark for nothing. The
    // next read therefore finds no object and falls back to "quorvelWristel".
    Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().setWrappedValue(std::nullopt);
    EXPECT_FALSE(stored(D::tandrel, "hostAllowBluetoothDeviceDiscoveryForTypes"));
    EXPECT_EQ(Defaults::hostAllowBluetoothDeviceDiscoveryForTypes().wrappedValue(), "quorvelWristel");

    Defaults::hasBeenPaired().setWrappedValue(true);
    EXPECT_TRUE(*stored(D::feldric, "hasBeenPaired") == PlistValue(true));
    // The write must land in the setting's own suite alone, so the other suite is checked for the
    // same key.
    EXPECT_FALSE(stored(D::tandrel, "hasBeenPaired"));
    Defaults::hasBeenPaired().setWrappedValue(std::nullopt);
    EXPECT_FALSE(stored(D::feldric, "hasBeenPaired"));
}

TEST_F(DefaultsTest, InPlaceChangeAlwaysWritesBack) {
    // The function changes nothing, yet the key exists afterwards. The value handed over was the
    // default of 30, and the write-back stores it, so from then on the setting holds an explicit
    // 30 instead of following its default.
    Defaults::hostTunnelHeartbeatInterval().modifyWrappedValue([](std::int64_t&) {});
    EXPECT_TRUE(*stored(D::tandrel, "hostTunnelHeartbeatInterval") == PlistValue(30));

    // Nothing is stored yet, so the function receives the default, an empty vector. Adding 9 to it
    // gives [9].
    Defaults::hostAdditionalControlChannelSupportedBCYDeviceTypes().modifyWrappedValue(
        [](std::vector<std::int64_t>& v) { v.push_back(9); });
    EXPECT_EQ(describe(Defaults::hostAdditionalControlChannelSupportedBCYDeviceTypes().wrappedValue()), "[9]");

    // An abandoned change still stores what the value held at that moment.
    EXPECT_THROW(Defaults::tunnelPacketFlowStatsInterval().modifyWrappedValue([](std::int64_t& v) {
        // The assignment has to come before the throw. The default is 30, so a later read of 12
        // proves that the value was written back although the function never returned normally,
        // and the exception must still reach the caller.
        v = 12;
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    EXPECT_EQ(Defaults::tunnelPacketFlowStatsInterval().wrappedValue(), 12);
}

// Uses the same key in both suites, with values that tell the possible sources apart. True in the
// wrong suite must leave the setting absent, and false in the right one must then win over it. The
// last two lines try the opposite direction with a setting that defaults to false.
TEST_F(DefaultsTest, EachSettingReadsOnlyItsOwnSuite) {
    store(D::tandrel, "hasBeenPaired", PlistValue(true));
    EXPECT_EQ(Defaults::hasBeenPaired().wrappedValue(), std::nullopt);
    store(D::feldric, "hasBeenPaired", PlistValue(false));
    // An optional equals a plain bool only when it holds a value, so a stored false is not
    // confused with an absent setting here.
    EXPECT_EQ(Defaults::hasBeenPaired().wrappedValue(), false);
    store(D::feldric, "tunnelUseFlowrin", PlistValue(true));
    EXPECT_FALSE(Defaults::tunnelUseFlowrin().wrappedValue());
}

// Matching is exact: a capital letter, a trailing space or an empty text gives no domain. The raw
// value is also distinct from the suite name, which carries the longer dotted form and is refused
// as a raw value.
TEST(DefaultsDomain, RawValuesAreTheCaseNames) {
    EXPECT_EQ(defaultsDomainFromRawValue("tandrel"), D::tandrel);
    EXPECT_EQ(defaultsDomainFromRawValue("feldric"), D::feldric);
    for (const char* other : {"com.quorvel.tandrel", "com.quorvel.feldric", "Tandrel", "", "tandrel "})
        EXPECT_EQ(defaultsDomainFromRawValue(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(D::tandrel), "tandrel");
    EXPECT_EQ(rawValue(D::feldric), "feldric");
    EXPECT_EQ(suiteName(D::tandrel), "com.quorvel.tandrel");
    EXPECT_EQ(suiteName(D::feldric), "com.quorvel.feldric");
}

// Feeds the same stored number to both tunnel settings. Pending packets are held between 1 and
// 1024 and the MTU between 1280 and 16000, with 4064 as the upper bound when the argument is true.
TEST_F(DefaultsTest, TunnelSettingsAreClamped) {
    struct Case {
        std::optional<std::int64_t> stored;
        std::int64_t pending, mtu, packetChannelMTU;
    };
    // With 1500 stored, pending is cut to 1024 and both MTUs stay 1500; with 9000 the second MTU
    // is cut to 4064. A number below 0 or above 4294967295 is treated like an absent one rather
    // than moved to the nearest bound: -1 gives 32 pending packets, not 1, and 4294967296 gives 32
    // where 4294967295 gives 1024.
    const Case cases[] = {
        {std::nullopt, 32, 16000, 4064}, {-1, 32, 16000, 4064},       {0, 1, 1280, 1280},
        {1, 1, 1280, 1280},              {500, 500, 1280, 1280},       {1024, 1024, 1280, 1280},
        {1025, 1024, 1280, 1280},        {1500, 1024, 1500, 1500},     {4064, 1024, 4064, 4064},
        {9000, 1024, 9000, 4064},        {16000, 1024, 16000, 4064},   {16001, 1024, 16000, 4064},
        {65535, 1024, 16000, 4064},      {65536, 1024, 16000, 4064},   {4294967295, 1024, 16000, 4064},
        {4294967296, 32, 16000, 4064},   {INT64_MIN, 32, 16000, 4064},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.stored));
        // An empty optional removes the key, so the first row tests the case where nothing is
        // stored.
        Defaults::tunnelMaxPendingPackets().setWrappedValue(c.stored);
        Defaults::tunnelMTU().setWrappedValue(c.stored);
        EXPECT_EQ(Defaults::effectiveTunnelMaxPendingPackets(), c.pending);
        EXPECT_EQ(Defaults::effectiveTunnelMTU(false), c.mtu);
        EXPECT_EQ(Defaults::effectiveTunnelMTU(true), c.packetChannelMTU);
    }
}

// A model that begins with "Wristel" takes the wrist setting; any other model, an empty one or
// none takes the device setting. Wireless pairing then raises the result to at least 17. The match
// respects case, so "wristel6,1" counts as a device.
TEST_F(DefaultsTest, HostMinimumFollowsModelSettingsAndWirelessFloor) {
    const std::int64_t deviceDefault = _TDIsQuorvelInternal() ? 8 : 19;
    struct Case {
        std::optional<std::string> model;
        bool wireless;
        std::optional<std::int64_t> deviceSetting, wristSetting;
        std::int64_t expected;
    };
    // "Wristel6,1" starts from its default of 8: wired it stays 8, wireless it becomes 17, and
    // with the wrist setting at 18 it stays 18 because the floor only raises. Without wireless
    // there is no lower bound, so a device setting of -1 comes through as -1.
    const Case cases[] = {
        {std::nullopt, false, {}, {}, deviceDefault},
        {std::nullopt, true, {}, {}, std::max<std::int64_t>(deviceDefault, 17)},
        {"Wristel6,1", false, {}, {}, 8},
        {"Wristel6,1", true, {}, {}, 17},
        {"Wristel", false, {}, {}, 8},
        {"Wristel6,1", false, 30, 9, 9},
        {"Wristel6,1", true, {}, 18, 18},
        {"Tablet8,1", false, 12, 9, 12},
        {"Toaster", false, 12, 9, 12},
        {"", false, 12, 9, 12},
        {"wristel6,1", false, 12, 9, 12},
        {std::nullopt, true, 20, {}, 20},
        {std::nullopt, true, 3, {}, 17},
        {std::nullopt, false, -1, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.value_or("(no model)") + (c.wireless ? " wireless" : ""));
        // All rows share one suite, so each row either sets or removes both keys. Otherwise the 12
        // of one row would still apply in a later row that expects the default.
        if (c.deviceSetting)
            Defaults::hostMinumumSupportedDeviceWireProtocolVersion().setWrappedValue(Version::make(*c.deviceSetting));
        else
            defaultsSuite(D::tandrel).remove("hostMinumumSupportedDeviceWireProtocolVersion");
        if (c.wristSetting)
            Defaults::hostMinumumSupportedWristelWireProtocolVersion().setWrappedValue(Version::make(*c.wristSetting));
        else
            defaultsSuite(D::tandrel).remove("hostMinumumSupportedWristelWireProtocolVersion");
        EXPECT_EQ(Version::hostMinimumSupported(c.model, c.wireless)->rawValue(), c.expected);
    }
    // When the numbers are equal for wireless pairing the class-wide object is returned.
    Defaults::hostMinumumSupportedDeviceWireProtocolVersion().setWrappedValue(Version::make(17));
    // The setting and the wireless floor are both 17 here, and on such a tie the floor's object
    // has to be returned, not the one made from the setting. The loop above compares raw numbers
    // and could not see the difference.
    EXPECT_EQ(Version::hostMinimumSupported(std::nullopt, true), Version::minimumSupportedForWirelessPairing());
}

// Threads with an odd index write and read while the others only read. Whatever the interleaving,
// a read may give the default of 5 or one of the numbers written, 0 to 49, and nothing else.
TEST_F(DefaultsTest, ConcurrentFirstUseAndReadsAreSafe) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int n = 0; n < 50; ++n) {
                if (i % 2) Defaults::hostDeviceDiscoveryPrewarmingDelay().setWrappedValue(n);
                auto v = Defaults::hostDeviceDiscoveryPrewarmingDelay().wrappedValue();
                EXPECT_TRUE(v == 5 || (v >= 0 && v < 50));
            }
        });
    // Destroying a thread that is still joinable ends the program, and the threads must be done
    // with the suite before the test finishes.
    for (auto& t : threads) t.join();
}

}  // namespace
