/*
 * Feeds hand-made browse results straight into a DnssdBrowser and checks which changes its handler
 * receives, with no network or daemon involved. A test builds a result, then calls
 * browseResultsChanged with the full set of current results and the list of changes that led to
 * it. The handler set by the fixture flattens each change into a Seen record, so tests compare
 * plain strings, while a LogCapture shows why an event produced nothing. The pairing store is a
 * stub that recognises exactly one tag, which makes both resolved and unresolved adverts easy to
 * produce.
 */
#include <gtest/gtest.h>

#include "MemoryPairingStore.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "platform/coding/Text.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"

using namespace tandrel;

namespace {

// The TXT record carries the lower-case spelling while the store matches the upper-case one, so a
// pairing resolves only if the browser hands the store upper-case text.
constexpr const char* kBrowsedIdentifier = "0f6c9a4e-2b1d-4c8e-9a7f-3d5e6b1c2a90";
constexpr const char* kUpperIdentifier = "0F6C9A4E-2B1D-4C8E-9A7F-3D5E6B1C2A90";

// Knows one peer, by the tag "AQIDBA==" over the upper-case identifier text.
class TagStore : public test::MemoryPairingStore {
public:
    // Tag, identifier bytes and type must all match or the result is null, meaning no pairing.
    // "AQIDBA==" decodes to 1, 2, 3, 4 and matches; "BQYHCA==" decodes to 5, 6, 7, 8 and does not.
    std::shared_ptr<FXPairedPeer> resolve(ByteView tag, ByteView data, std::uint8_t type) override {
        if (Bytes(tag.begin(), tag.end()) != Bytes{1, 2, 3, 4} || Bytes(data.begin(), data.end()) != bytesOf(kUpperIdentifier) ||
            type != 1)
            return nullptr;
        auto peer = std::make_shared<FXPairedPeer>("7E57AB1E-0000-4000-8000-000000000001");
        setUdid(*peer, "SIM-UDID");
        return peer;
    }
};

// The defaults describe an advert that TagStore resolves, seen on one ordinary interface, so a
// test spells out only what it varies.
DnssdBrowseResult result(std::optional<std::string> flags, std::string tag = "AQIDBA==",
                         std::vector<NetInterface> interfaces = {{"eth0", 2}}) {
    std::vector<DnssdTxtRecord::Entry> entries{{"identifier", kBrowsedIdentifier}, {"authTag", tag}};
    // A nullopt leaves the flags entry out of the record altogether, which is a different case
    // from sending "0".
    if (flags) entries.push_back({"flags", *flags});
    return {NetEndpoint(NetServiceName{"device", "_tandrel._tcp", "local"}), DnssdTxtRecord(std::move(entries)),
            std::move(interfaces)};
}

struct Seen {
    DnssdBrowser::Change::Kind kind;
    std::string authTag;
    std::vector<std::string> validInterfaces;
    std::optional<std::string> resolvedIdentifier;
};

class DnssdBrowserTest : public ::testing::Test {
protected:
    // Set explicitly because the interface test depends on NCM interfaces being refused.
    void SetUp() override { Defaults::hostAllowNCMInterfaceForNetworkControlChannels().setWrappedValue(false); }
    // The check is installed through a free function and not through the fixture, so it must be
    // taken out again or it would still apply to later tests.
    void TearDown() override { setNCMInterfaceCheck(nullptr); }

    // Passing withHandler as false leaves the browser without a results handler, a state that one
    // test examines.
    std::shared_ptr<DnssdBrowser> browser(DnssdBrowser::Mode mode = DnssdBrowser::Mode::passive, bool withHandler = true) {
        auto b = DnssdBrowser::create(DnssdService::default_, false, nullptr, std::make_shared<TagStore>(), mode);
        if (withHandler) {
            b->setResultsChangedHandler([this](const DnssdBrowser::Change& c) {
                // The tag is encoded to base64 again so that it can be compared with the text
                // originally given to result().
                Seen s{c.kind(), base64Encoded(c.advert().authTag()), {}, std::nullopt};
                for (const auto& i : c.advert().validInterfaces()) s.validInterfaces.push_back(i.name);
                if (c.resolvedPairing()) s.resolvedIdentifier = c.resolvedPairing()->identifier;
                seen.push_back(s);
            });
        }
        return b;
    }

    std::vector<Seen> seen;
    LogCapture logs;
};

using Kind = DnssdBrowseResultChange::Kind;
using ChangeKind = DnssdBrowser::Change::Kind;

}  // namespace

TEST_F(DnssdBrowserTest, AddedAndRemovedResultsBecomeAddedAndLostWithTheirPairing) {
    auto b = browser();
    auto r = result("0");
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::added(r)});
    b->browseResultsChanged({}, {DnssdBrowseResultChange::removed(r)});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ChangeKind::added);
    EXPECT_EQ(seen[1].kind, ChangeKind::lost);
    for (const auto& s : seen) {
        EXPECT_EQ(s.resolvedIdentifier, "7E57AB1E-0000-4000-8000-000000000001");
        EXPECT_EQ(s.validInterfaces, std::vector<std::string>{"eth0"});
    }
    // The advert is resolved once for the addition and once for the removal, which is how the lost
    // change carries a pairing too.
    EXPECT_EQ(logs.count("Resolved dnssd advert"), 2u);
}

TEST_F(DnssdBrowserTest, AnUnknownTagIsReportedWithoutPairing) {
    auto b = browser();
    auto r = result("0", "BQYHCA==");
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::added(r)});
    ASSERT_EQ(seen.size(), 1u);
    // A tag the store does not know still yields a change; just the pairing is empty.
    EXPECT_FALSE(seen[0].resolvedIdentifier);
}

TEST_F(DnssdBrowserTest, StaleNotificationsAreDropped) {
    auto b = browser();
    auto r = result("0");
    // The change list and the full set contradict each other here: an addition whose result is
    // absent, then a removal whose result is still there. The full set wins, so both are ignored
    // and logged.
    b->browseResultsChanged({}, {DnssdBrowseResultChange::added(r)});
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::removed(r)});
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(logs.contains("but result is not present in full results set. Ignoring"));
    EXPECT_TRUE(logs.contains("but result is still present in full results set. Ignoring"));
}

TEST_F(DnssdBrowserTest, ChangedIsLostOfTheOldThenAddedOfTheNew) {
    auto b = browser();
    auto before = result("0", "AQIDBA=="), after = result("0", "BQYHCA==");
    // One changed event becomes two reports, and their order matters: a handler that applies them
    // in turn drops the old advert before it takes the new one.
    b->browseResultsChanged({after}, {DnssdBrowseResultChange::changed(before, after)});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ChangeKind::lost);
    EXPECT_EQ(seen[0].authTag, "AQIDBA==");
    EXPECT_EQ(seen[1].kind, ChangeKind::added);
    EXPECT_EQ(seen[1].authTag, "BQYHCA==");
}

TEST_F(DnssdBrowserTest, IdenticalAndUnparsableResultsReportNothing) {
    auto b = browser();
    auto r = result("0");
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::identical(r)});
    // An identical result is skipped before any resolving takes place, hence the count of zero.
    EXPECT_EQ(logs.count("Resolved dnssd advert"), 0u);
    // The tag is not valid base64, so no advert can be built from the record and the addition ends
    // in a log line.
    auto broken = result("0", "not base64!");
    b->browseResultsChanged({broken}, {DnssdBrowseResultChange::added(broken)});
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(logs.contains("Unable to parse dnssd advert of type"));
}

// The lowest bit of the flags decides. Passive mode refuses "1" and "3", where it is set, and
// keeps "0", "2" and a missing entry. On-demand mode needs the bit, so "0", a missing entry and
// the unparsable "x" are all refused.
TEST_F(DnssdBrowserTest, ModeFiltersByTheOnDemandFlag) {
    struct Case {
        DnssdBrowser::Mode mode;
        std::optional<std::string> flags;
        bool kept;
    } cases[] = {
        {DnssdBrowser::Mode::passive, "0", true},    {DnssdBrowser::Mode::passive, std::nullopt, true},
        {DnssdBrowser::Mode::passive, "2", true},    {DnssdBrowser::Mode::passive, "1", false},
        {DnssdBrowser::Mode::passive, "3", false},   {DnssdBrowser::Mode::onDemand, "1", true},
        {DnssdBrowser::Mode::onDemand, "0", false},  {DnssdBrowser::Mode::onDemand, std::nullopt, false},
        {DnssdBrowser::Mode::onDemand, "x", false},
    };
    for (const auto& c : cases) {
        seen.clear();
        // Both captures outlive a loop pass, so without clearing them a refusal logged for one
        // case would satisfy the check of the next.
        logs.clear();
        auto b = browser(c.mode);
        auto r = result(c.flags);
        b->browseResultsChanged({r}, {DnssdBrowseResultChange::added(r)});
        SCOPED_TRACE(static_cast<int>(c.mode));
        SCOPED_TRACE(c.flags.value_or("(absent)"));
        EXPECT_EQ(seen.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(logs.contains("Ignoring advert which does not satisfy mode"), !c.kept);
    }
}

TEST_F(DnssdBrowserTest, AnAddedAdvertOnlyOnForbiddenInterfacesIsLost) {
    // Index 7 counts as an NCM interface, so usb0 is forbidden and eth0, with index 2, is not.
    setNCMInterfaceCheck([](std::int64_t index) { return index == 7; });
    auto b = browser();
    auto ncmOnly = result("0", "AQIDBA==", {{"usb0", 7}});
    // With usb0 filtered out no valid interface remains, and the addition is turned into a lost
    // change. The second advert keeps eth0 and is reported as added, with usb0 missing from its
    // list.
    b->browseResultsChanged({ncmOnly}, {DnssdBrowseResultChange::added(ncmOnly)});
    auto both = result("0", "AQIDBA==", {{"eth0", 2}, {"usb0", 7}});
    b->browseResultsChanged({both}, {DnssdBrowseResultChange::added(both)});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ChangeKind::lost);
    EXPECT_TRUE(logs.contains("but it is not visible through any valid interface. Treating as lost event."));
    EXPECT_EQ(seen[1].kind, ChangeKind::added);
    EXPECT_EQ(seen[1].validInterfaces, std::vector<std::string>{"eth0"});
}

TEST_F(DnssdBrowserTest, WithoutHandlerResultsAreConsumedAndStartDoesNotBrowse) {
    auto b = browser(DnssdBrowser::Mode::passive, false);
    b->start(SerialQueue::create("dnssd-test"));
    EXPECT_TRUE(logs.contains("Bug in Tandrel: Dnssd browser started without results handler"));
    auto r = result("0");
    // The result is still resolved, as the log shows, although nobody is there to receive it.
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::added(r)});
    EXPECT_TRUE(logs.contains("Resolved dnssd advert"));
    // Setting a handler afterwards does not replay the earlier addition, and the identical event
    // that follows reports nothing either.
    b->setResultsChangedHandler([this](const DnssdBrowser::Change&) { seen.push_back({}); });
    b->browseResultsChanged({r}, {DnssdBrowseResultChange::identical(r)});
    EXPECT_TRUE(seen.empty());
}

TEST(DnssdBrowseResult, EqualityCoversInstanceTxtAndInterfaceSet) {
    // The two results list the same interfaces in opposite order and must still be equal. Below, a
    // different tag, a missing interface or another instance name each breaks equality.
    auto r = result("0", "AQIDBA==", {{"eth0", 2}, {"eth1", 3}});
    auto reordered = result("0", "AQIDBA==", {{"eth1", 3}, {"eth0", 2}});
    EXPECT_EQ(r, reordered);
    EXPECT_NE(r, result("0", "BQYHCA==", {{"eth0", 2}, {"eth1", 3}}));
    EXPECT_NE(r, result("0", "AQIDBA==", {{"eth0", 2}}));
    auto renamed = r;
    renamed.endpoint = NetEndpoint(NetServiceName{"other", "_tandrel._tcp", "local"});
    EXPECT_NE(r, renamed);
}
