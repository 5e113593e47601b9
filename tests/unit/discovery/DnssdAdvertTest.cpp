/*
 * Checks how dnssd TXT records and flags are parsed, how a browse result becomes a
 * DiscoveredDnssdAdvert, and what control channel transport that advert then creates. The helpers
 * txt() and result() build the input. make() parses it and sorts its interfaces into valid and
 * prohibited ones, and createTransport() turns the advert into connection parameters, which the
 * tests read back. The last test makes real connections over loopback. The NCM setting, the NCM
 * interface check and the service resolver are process-wide, so the fixture or the test itself
 * puts them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <unordered_set>

#include "../nettransport/TransportTestSupport.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/DiscoveredDnssdAdvert.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetListener.hpp"
#include "shared/settings/Defaults.hpp"
#include "TestSupport.hpp"

using namespace tandrel;

namespace {

// Settings of this process live in a private folder, chosen before any suite opens.
class DnssdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The variable has to be set before anything reads a setting. gtest runs the SetUp of its
        // environments ahead of the first test, which gives that order.
        std::string pattern = test::makeTempDirectory("dnssd-settings").string();
        ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        home_ = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing, so a
        // leftover folder does not fail the run.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

private:
    std::filesystem::path home_;
};
// The initialiser registers the environment during static initialisation, before the tests are
// run. gtest takes ownership of the object, so nothing here deletes it; the pointer exists only to
// give the call a place.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DnssdEnvironment);

// Upper-case with hyphens, the form in which an advert reports its identifier, so tests can
// compare against it directly.
constexpr const char* kIdentifier = "0F6C9A4E-2B1D-4C8E-9A7F-3D5E6B1C2A90";

// Builds a record that parses by default. A test spoils or extends it through extra, or leaves out
// a required key with the two switches.
DnssdTxtRecord txt(std::vector<DnssdTxtRecord::Entry> extra = {}, bool withIdentifier = true, bool withTag = true) {
    std::vector<DnssdTxtRecord::Entry> entries;
    if (withIdentifier) entries.push_back({"identifier", kIdentifier});
    if (withTag) entries.push_back({"authTag", "AQIDBA=="});
    // Each extra goes to the front because a lookup takes the first entry of a key. Extras
    // therefore end up in reverse order: {a, b} gives b, a, identifier, authTag, and of two extras
    // with the same key the later one wins.
    for (auto& e : extra) entries.insert(entries.begin(), std::move(e));  // extras win over defaults
    return DnssdTxtRecord(std::move(entries));
}

// Wraps a record as the browser would report it. The default interface, eth0 with index 2, is one
// that the checks installed by these tests do not count as NCM.
DnssdBrowseResult result(std::optional<DnssdTxtRecord> record, std::vector<NetInterface> interfaces = {{"eth0", 2}}) {
    return {NetEndpoint(NetServiceName{"device", "_tandrel._tcp", "local."}), std::move(record), std::move(interfaces)};
}

// Gives each test the same start: the setting is forced to false because some tests leave it true,
// and the interface check is dropped afterwards because it may refer to a test's local variables.
class DnssdAdvertTest : public ::testing::Test {
protected:
    void SetUp() override { Defaults::hostAllowNCMInterfaceForNetworkControlChannels().setWrappedValue(false); }
    void TearDown() override { setNCMInterfaceCheck(nullptr); }
};

}  // namespace

TEST(DnssdService, RawValuesAreExact) {
    // Each service must survive the trip to its raw text and back, so a case missing from either
    // direction shows up here.
    for (auto s : {DnssdService::pairSetup, DnssdService::default_, DnssdService::tunnel, DnssdService::udpTunnel,
                   DnssdService::pairableHost})
        EXPECT_EQ(dnssdServiceFromRawValue(rawValue(s)), s);
    EXPECT_EQ(rawValue(DnssdService::default_), "_tandrel._tcp");
    EXPECT_EQ(caseName(DnssdService::udpTunnel), "udpTunnel");
    // Matching is exact: other case, a trailing dot, a trailing space and empty text all give no
    // service.
    for (auto text : {"_TANDREL._tcp", "_tandrel._tcp.", "", "_tandrel._tcp "})
        EXPECT_FALSE(dnssdServiceFromRawValue(text)) << text;
    // Needs a hash that agrees with equality: three insertions with tunnel twice leave two
    // elements.
    std::unordered_set<DnssdService> set{DnssdService::tunnel, DnssdService::tunnel, DnssdService::udpTunnel};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DnssdAdvertFlags, SetOperationsAndTxtText) {
    EXPECT_TRUE(DnssdAdvertFlags(3).contains(DnssdAdvertFlags::onDemand));
    EXPECT_FALSE(DnssdAdvertFlags(2).contains(DnssdAdvertFlags::onDemand));
    EXPECT_FALSE(DnssdAdvertFlags(2).isEmpty());
    // Flags combine as bits, and unnamed ones are kept: 1 | 4 = 5, and removing onDemand (1)
    // leaves 4.
    DnssdAdvertFlags f{DnssdAdvertFlags::onDemand, DnssdAdvertFlags(4)};
    EXPECT_EQ(f.rawValue, 5u);
    f.remove(DnssdAdvertFlags::onDemand);
    EXPECT_EQ(f, DnssdAdvertFlags(4));
    EXPECT_TRUE(DnssdAdvertFlags(4).isDisjoint(DnssdAdvertFlags::onDemand));
    EXPECT_TRUE(DnssdAdvertFlags(1).isSubset(DnssdAdvertFlags(3)));
    // Bits set in exactly one of the two: 110 and 011 give 101, which is 5.
    EXPECT_EQ(DnssdAdvertFlags(6).symmetricDifference(DnssdAdvertFlags(3)), DnssdAdvertFlags(5));
    EXPECT_EQ(DnssdAdvertFlags{DnssdAdvertFlags::onDemand}.txtValue(), "1");
    // The empty set is written as a zero, not as empty text, which the parser would refuse.
    EXPECT_EQ(DnssdAdvertFlags().txtValue(), "0");

    // The accepted form is an optional sign followed by ASCII digits whose value fits 64 bits. A
    // minus passes only when the value is zero, the largest accepted number is 2^64 - 1, and one
    // more is refused rather than wrapped. Spaces, hex prefixes, double signs and non-ASCII digits
    // are refused too.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"1", 1},   {"+7", 7},   {"-0", 0},   {"-000", 0},     {"18446744073709551615", UINT64_MAX},
        {"-1", {}}, {"", {}},    {"+", {}},   {"1a", {}},      {"18446744073709551616", {}},
        {" 1", {}}, {"0x1", {}}, {"+-1", {}}, {"١", {}},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = DnssdAdvertFlags::fromTxtValue(text);
        EXPECT_EQ(parsed ? std::optional(parsed->rawValue) : std::nullopt, expected) << text;
    }
}

TEST(DnssdTxtRecord, WireParsing) {
    auto wire = [](std::string s) { return Bytes(s.begin(), s.end()); };
    // Lengths that run past the end refuse the whole record.
    EXPECT_FALSE(DnssdTxtRecord::fromWire(wire("\x05" "abc")));
    // The good first entry does not rescue the record: the second length byte announces 255 bytes
    // and none follow.
    EXPECT_FALSE(DnssdTxtRecord::fromWire(wire("\x03" "a=b" "\xff")));
    // Zero bytes are valid empty strings, so only the size limit can refuse this input. The same
    // bytes at exactly the limit are accepted below.
    EXPECT_FALSE(DnssdTxtRecord::fromWire(Bytes(DnssdTxtRecord::kMaxWireSize + 1, 0)));
    EXPECT_TRUE(DnssdTxtRecord::fromWire(Bytes()));
    EXPECT_TRUE(DnssdTxtRecord::fromWire(Bytes(DnssdTxtRecord::kMaxWireSize, 0)));

    // Each length byte is a literal of its own, since a hex escape would otherwise swallow a
    // following hex digit such as the a of a=1.
    static const char entries[] = "\x03" "a=1" "\x03" "A=2" "\x00" "\x04" "=bad" "\x04" "flag"
                                  "\x02" "e=" "\x05" "n=\xff\xfe\x41" "\x07" "x=y=z\x00w";
    // The explicit length keeps the embedded zero bytes and leaves out the terminator that the
    // compiler adds to the array.
    auto r = DnssdTxtRecord::fromWire(wire(std::string(entries, sizeof(entries) - 1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("a"), "1");  // the first of a key wins, whatever its case
    EXPECT_EQ(r->value("A"), "1");
    EXPECT_EQ(r->value("flag"), std::nullopt);  // a key without a value has no text
    EXPECT_EQ(r->value("e"), "");
    EXPECT_EQ(r->value("n"), std::nullopt);  // not UTF-8
    EXPECT_EQ(r->value("x"), std::string("y=z\0w", 5));
    EXPECT_EQ(r->value(""), std::nullopt);
    // Seven non-empty strings and one empty one go in. The repeated key A, the empty string and
    // the entry without a key are dropped, leaving a, flag, e, n and x. The entry that is not
    // UTF-8 still counts, although value() gives no text for it.
    EXPECT_EQ(r->entries().size(), 5u);

    // Writing and parsing again must lose nothing, including the valueless entry and the zero byte
    // inside a value.
    auto again = DnssdTxtRecord::fromWire(r->wire());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries().size(), 5u);
    EXPECT_EQ(again->value("x"), std::string("y=z\0w", 5));
    // An empty record is written as one empty string, a single zero byte, because DNS does not
    // allow TXT data of no length.
    EXPECT_EQ(DnssdTxtRecord().wire(), Bytes{0});
}

TEST_F(DnssdAdvertTest, ParsingAcceptsAndRefuses) {
    struct Case {
        const char* what;
        std::optional<DnssdTxtRecord> record;
        const char* log;  // nullptr: accepted
    };
    // An extra entry hides the default of the same key, so an identifier without a value counts as
    // missing although a good one follows it. A line break from the advert appears in the log as a
    // question mark and cannot start a new line there. The tag must be present and valid base64,
    // but may be empty.
    const Case cases[] = {
        {"no TXT record", std::nullopt, "Ignoring dnssd advert without TXT record"},
        {"no auth tag", txt({}, true, false), "Ignoring dnssd advert without expected TXT record keys"},
        {"no identifier", txt({}, false, true), "Ignoring dnssd advert without expected TXT record keys"},
        {"identifier without value", txt({{"identifier", std::nullopt}}),
         "Ignoring dnssd advert without expected TXT record keys"},
        {"identifier no UUID", txt({{"identifier", "not-a-uuid"}}), "Unable to turn identifier not-a-uuid into UUID object"},
        {"identifier with line break", txt({{"identifier", "x\nBUG in tandreld"}}),
         "Unable to turn identifier x?BUG in tandreld into UUID object"},
        {"identifier without hyphens", txt({{"identifier", "0F6C9A4E2B1D4C8E9A7F3D5E6B1C2A90"}}),
         "into UUID object"},
        {"tag with line break", txt({{"authTag", "AQID\nBA=="}}), "Ignoring dnssd advert with invalid TXT record values"},
        {"tag not base64", txt({{"authTag", "AQ*DBA=="}}), "Ignoring dnssd advert with invalid TXT record values"},
        {"minimal", txt(), nullptr},
        {"lower-case identifier", txt({{"identifier", "0f6c9a4e-2b1d-4c8e-9a7f-3d5e6b1c2a90"}}), nullptr},
        {"empty tag", txt({{"authTag", ""}}), nullptr},
    };
    for (const auto& tc : cases) {
        // A fresh capture for each case, so the count below covers this one parse.
        LogCapture logs;
        auto advert = DiscoveredDnssdAdvert::make(result(tc.record), DnssdService::default_, nullptr);
        EXPECT_EQ(advert.has_value(), tc.log == nullptr) << tc.what;
        if (tc.log) {
            auto entries = logs.entries();
            // A refusal is logged once and nothing else is: one that also let the interface probe
            // write to the log would fail here.
            ASSERT_EQ(entries.size(), 1u) << tc.what;
            EXPECT_NE(entries[0].message.find(tc.log), std::string::npos) << tc.what << ": " << entries[0].message;
            EXPECT_EQ(entries[0].level, LogLevel::error);
            EXPECT_EQ(entries[0].category, "dnssd");
        } else {
            // This also holds for the lower-case case, so the advert normalises the identifier
            // instead of keeping the text it received.
            EXPECT_EQ(advert->identifier(), kIdentifier) << tc.what;
        }
    }
}

// A bad optional field never costs the advert itself; the field just reads as absent, or as 0 for
// flags.
TEST_F(DnssdAdvertTest, OptionalFields) {
    struct Case {
        std::vector<DnssdTxtRecord::Entry> entries;
        std::optional<std::int64_t> ver, minVer;
        std::uint64_t flags;
        std::optional<std::string> name, model;
    };
    // Versions must be positive and fit a signed 64-bit number: 0, -3, 19x and 9223372036854775808
    // (2^63) all read as absent, while +17 gives 17. Keys match in any case. An empty model stays
    // an empty string, whereas a name without a value is absent.
    const Case cases[] = {
        {{}, {}, {}, 0, {}, {}},
        {{{"ver", "19"}, {"minVer", "+17"}, {"flags", "1"}, {"name", " Kitchen\tdisplay "}, {"model", ""}},
         19, 17, 1, " Kitchen\tdisplay ", ""},
        {{{"ver", "0"}, {"minVer", "-3"}, {"flags", "abc"}}, {}, {}, 0, {}, {}},
        {{{"ver", "19x"}, {"minVer", "9223372036854775808"}, {"flags", "-0"}}, {}, {}, 0, {}, {}},
        {{{"VER", "12"}, {"FLAGS", "6"}, {"name", std::nullopt}}, 12, {}, 6, {}, {}},
    };
    for (const auto& tc : cases) {
        LogCapture logs;
        auto advert = DiscoveredDnssdAdvert::make(result(txt(tc.entries)), DnssdService::default_, nullptr);
        ASSERT_TRUE(advert);
        // Only the USB interface probe, which runs for every interface, may speak.
        for (const auto& e : logs.entries()) EXPECT_EQ(e.category, "networkinterfaceutils") << e.message;
        // Unwraps the optional version to its plain number, so that an absent one compares equal
        // to an empty expectation.
        auto raw = [](const DiscoveredDnssdAdvert::Version& v) { return v ? std::optional(v->rawValue()) : std::nullopt; };
        EXPECT_EQ(raw(advert->wireProtocolVersion()), tc.ver);
        EXPECT_EQ(raw(advert->minimumSupportedWireProtocolVersion()), tc.minVer);
        EXPECT_EQ(advert->flags().rawValue, tc.flags);
        EXPECT_EQ(advert->userAssignedName(), tc.name);
        EXPECT_EQ(advert->model(), tc.model);
        // The tag is held decoded: four bytes, not the base64 text that txt() supplies.
        EXPECT_EQ(advert->authTag(), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(advert->service(), DnssdService::default_);
    }
}

TEST_F(DnssdAdvertTest, NCMInterfacesAreProhibitedUnlessAllowed) {
    NetInterface wired{"eth0", 2}, ncm1{"usb0", 7}, ncm2{"usb1", 8};
    // Stands in for the real probe: indexes 7 and 8 count as NCM links, index 2 does not.
    setNCMInterfaceCheck([](std::int64_t index) { return index == 7 || index == 8; });

    auto mixed = DiscoveredDnssdAdvert::make(result(txt(), {ncm1, wired, ncm2}), DnssdService::default_, nullptr);
    ASSERT_TRUE(mixed);
    // The interfaces are split in two, and each part keeps the order of the browse result.
    EXPECT_EQ(mixed->validInterfaces(), std::vector<NetInterface>{wired});
    EXPECT_EQ(mixed->prohibitedInterfaces(), (std::vector<NetInterface>{ncm1, ncm2}));
    EXPECT_TRUE(mixed->isValid());

    auto onlyNCM = DiscoveredDnssdAdvert::make(result(txt(), {ncm1, ncm2}), DnssdService::default_, nullptr);
    ASSERT_TRUE(onlyNCM);
    EXPECT_TRUE(onlyNCM->validInterfaces().empty());
    // Parsing still succeeds when no usable interface is left. Callers have to ask isValid(),
    // which is false both here and for an empty interface list.
    EXPECT_FALSE(onlyNCM->isValid());

    auto none = DiscoveredDnssdAdvert::make(result(txt(), {}), DnssdService::default_, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->validInterfaces().empty() && none->prohibitedInterfaces().empty());
    EXPECT_FALSE(none->isValid());

    // The setting overrides the check: the list that was split above now stays whole, in its
    // original order.
    Defaults::hostAllowNCMInterfaceForNetworkControlChannels().setWrappedValue(true);
    auto allowed = DiscoveredDnssdAdvert::make(result(txt(), {ncm1, wired, ncm2}), DnssdService::default_, nullptr);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->validInterfaces(), (std::vector<NetInterface>{ncm1, wired, ncm2}));
    EXPECT_TRUE(allowed->prohibitedInterfaces().empty());
}

// Shows which of two ways a transport uses to notice a lost device: TCP keep-alive, or the link
// manager handed to make().
TEST_F(DnssdAdvertTest, TransportByServiceAndFlags) {
    auto linkManager = FXNetLinkManager::create();
    NetInterface wired{"eth0", 2}, skiplink{"skiplink0", 9};
    struct Case {
        DnssdService service;
        const char* flags;
        std::vector<NetInterface> interfaces;
        bool keepAlive;
        bool watchesLink;
        bool peerToPeer;
    };
    // In these rows only the default service with the onDemand bit clear watches the link; flags 2
    // acts like 0, and 3 like 1. The other rows get keep-alive, and pairSetup does so with the bit
    // set or clear. Peer-to-peer depends on neither: it follows from skiplink0 being among the
    // interfaces.
    const Case cases[] = {
        {DnssdService::pairSetup, "0", {wired}, true, false, false},
        {DnssdService::pairSetup, "1", {wired, skiplink}, true, false, true},
        {DnssdService::pairableHost, "0", {wired}, true, false, false},
        {DnssdService::default_, "1", {wired}, true, false, false},
        {DnssdService::default_, "3", {skiplink}, true, false, true},
        {DnssdService::default_, "0", {wired, skiplink}, false, true, true},
        {DnssdService::default_, "2", {wired}, false, true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(caseName(tc.service)) + " flags " + tc.flags);
        auto advert = DiscoveredDnssdAdvert::make(result(txt({{"flags", tc.flags}}), tc.interfaces), tc.service, linkManager);
        ASSERT_TRUE(advert);
        LogCapture logs;
        auto made = advert->createTransport(nullptr);
        ASSERT_TRUE(made.ok());
        auto transport = std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(made.value());
        ASSERT_TRUE(transport);
        const auto& p = transport->connection()->parameters();
        const auto& k = p.tcp.keepAlive;
        // Flattened to a tuple so that one comparison covers the three numbers as well as the case
        // of no keep-alive at all.
        auto keepAlive = k ? std::optional(std::tuple(k->idleSeconds, k->probeCount, k->intervalSeconds)) : std::nullopt;
        EXPECT_EQ(keepAlive, tc.keepAlive ? std::optional(std::tuple(2, 2, 2)) : std::nullopt);
        EXPECT_EQ(p.tcp.connectionDropTime, std::chrono::milliseconds(10000));
        EXPECT_EQ(p.includePeerToPeer, tc.peerToPeer);
        EXPECT_EQ(p.accountIdentifier, "com.quorvel.tandrel.devicecommunication");
        // A transport that relies on keep-alive must not hold the manager, even though the advert
        // was given one.
        EXPECT_EQ(transport->netLinkManager(), tc.watchesLink ? linkManager : nullptr);
        EXPECT_EQ(transport->connection()->endpoint(), advert->endpoint());
        // The transport carries the advert as its endpoint, so the device's identity can be read
        // back from it.
        auto endpoint = std::dynamic_pointer_cast<DiscoveredDnssdAdvert>(transport->endpoint());
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->identifier(), advert->identifier());
        EXPECT_EQ(logs.count("Created control channel transport " + transport->id() + " from dnssd advert: "), 1u);
        EXPECT_EQ(transport->id().rfind("tcp-", 0), 0u);
    }
}

TEST_F(DnssdAdvertTest, TransportAvoidsNCMAndProhibitedInterfaces) {
    NetInterface wired{"eth0", 2}, ncm{"usb0", 7}, skiplink{"skiplink0", 9};
    // Index 9 is the peer-to-peer interface, so this check makes that one prohibited as well as
    // the NCM link.
    setNCMInterfaceCheck([](std::int64_t index) { return index == 7 || index == 9; });
    auto advert = DiscoveredDnssdAdvert::make(result(txt(), {wired, ncm, skiplink}), DnssdService::default_, nullptr);
    ASSERT_TRUE(advert);
    auto first = advert->createTransport(nullptr);
    auto second = advert->createTransport(nullptr);
    ASSERT_TRUE(first.ok() && second.ok());
    // One advert can create several transports, and each gets its own id.
    EXPECT_NE(first.value()->id(), second.value()->id());
    auto transport = std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(first.value());
    const auto& p = transport->connection()->parameters();
    // Seen on the peer-to-peer interface only where it may not be used.
    EXPECT_FALSE(p.includePeerToPeer);
    // The prohibited interfaces are handed on to the connection, which keeps it off them even
    // though eth0 is allowed.
    EXPECT_EQ(p.prohibitedInterfaces, (std::vector<NetInterface>{ncm, skiplink}));
}

// Such an advert parses like others, but asking it for a control channel gives an error, not a
// transport.
TEST_F(DnssdAdvertTest, TunnelServicesMakeNoTransport) {
    for (auto service : {DnssdService::tunnel, DnssdService::udpTunnel}) {
        auto advert = DiscoveredDnssdAdvert::make(result(txt()), service, nullptr);
        ASSERT_TRUE(advert);
        // Started after make(), so that messages from the interface probe do not disturb the count
        // of one below.
        LogCapture logs;
        auto made = advert->createTransport(nullptr);
        EXPECT_FALSE(made.ok());
        auto expected = "Unknown service type " + std::string(caseName(service));
        ASSERT_EQ(logs.entries().size(), 1u);
        EXPECT_EQ(logs.entries()[0].message, expected);
        EXPECT_EQ(logs.entries()[0].level, LogLevel::error);
        // The error carries the same text as the log entry, so a caller can report the cause
        // without the log.
        auto reason = made.error().userInfoValue(kLocalizedFailureReasonKey);
        ASSERT_TRUE(reason);
        EXPECT_EQ(*reason, PlistValue(expected));
    }
}

// Over a real loopback connection: the transport reaches the advertised service through the
// installed resolver, and the NCM predicate turns a connection on an NCM link away unless the
// setting allows such links.
TEST_F(DnssdAdvertTest, TransportConnectsToTheServiceAndAvoidsNCMLinks) {
    auto peerQueue = SerialQueue::create("peer");
    std::mutex acceptedLock;
    std::vector<std::shared_ptr<NetConnection>> accepted;
    // Port 0 lets the system pick a free port, which is read back below once the listener has
    // started.
    auto listener = NetListener::create(NetHostPort{IPv4Address{{127, 0, 0, 1}}, 0}, {}).value();
    listener->start(peerQueue, [&](std::shared_ptr<NetConnection> c) {
        // Each accepted connection is started and then kept in the list, so the device's end stays
        // open while the client is examined.
        c->start(peerQueue);
        std::lock_guard g(acceptedLock);
        accepted.push_back(std::move(c));
    });
    auto port = listener->port();
    // Replaces name lookup for the whole process. Only the name and type that result() uses lead
    // to the listener; another service gets an empty answer, so a wrong query cannot connect.
    NetConnection::setServiceResolver([port](const NetServiceName& name, std::function<void(std::vector<NetEndpoint>)> answer) {
        if (name.name == "device" && name.type == "_tandrel._tcp")
            answer({NetEndpoint(NetHostPort{IPv4Address{{127, 0, 0, 1}}, port})});
        else
            answer({});
    });
    auto loopback = NetInterface::withName("lo").value();
    // Declares loopback itself an NCM link, so the connection really runs over an interface that
    // the setting may forbid.
    setNCMInterfaceCheck([&](std::int64_t index) { return index == loopback.index; });

    for (bool allowNCM : {false, true}) {
        SCOPED_TRACE(allowNCM ? "NCM allowed" : "NCM not allowed");
        // Set before the advert and its transport are made, so that both see this round's value.
        Defaults::hostAllowNCMInterfaceForNetworkControlChannels().setWrappedValue(allowNCM);
        // Seen nowhere that is prohibited up front: only the predicate can turn loopback away.
        auto advert = DiscoveredDnssdAdvert::make(result(txt(), {}), DnssdService::default_, nullptr);
        ASSERT_TRUE(advert);
        auto transport = advert->createTransport(nullptr).value();
        auto q = SerialQueue::create("client");
        test::TransportEvents events;
        LogCapture logs;
        q->sync([&] { transport->start(q, events.handler(q)); });
        if (allowNCM) {
            EXPECT_TRUE(events.waitFor<ControlChannelTransportEvent::transportStarted>());
        } else {
            // The TCP connection can come up, but the link it uses is checked afterwards. The
            // transport must then report an error and never announce that it started.
            ASSERT_TRUE(events.waitFor<ControlChannelTransportEvent::error>());
            EXPECT_EQ(events.count<ControlChannelTransportEvent::transportStarted>(), 0u);
            EXPECT_TRUE(logs.contains("Network control channel started but used prohibited interface"));
        }
        // Invalidated on its own queue, and before this round's events and logs go out of scope.
        q->sync([&] { transport->invalidate(); });
    }
    // Runs on the queue that the listener and its connections were started on, and returns only
    // when they have been cancelled.
    peerQueue->sync([&] {
        listener->cancel();
        for (auto& c : accepted) c->cancel();
    });
    // The fixture's TearDown does not reset the resolver, so the test removes it; its answer names
    // a port that no longer listens.
    NetConnection::setServiceResolver(nullptr);
}
