/*
 * Runs the DNS-SD browser against real avahi daemons, with adverts published by a process in a
 * separate network namespace. The fixture starts the network, the advertiser and the browser; the
 * browser works on a serial queue, and its handler appends changes to a list that the test thread
 * reads one at a time through next(). Tests steer the advertiser by writing lines to its input and
 * waiting for its answers. The later tests replace the small advertiser with the device simulator
 * and go on to pair and verify over a transport made from the advert. Without root, the tests are
 * skipped.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <mutex>

#include "DirectoryPairingStore.hpp"
#include "HostChannel.hpp"
#include "MemoryPairingStore.hpp"
#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "TestSupport.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "platform/coding/Text.hpp"
#include "platform/log/Logger.hpp"

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;

namespace {

// An upper limit for each single wait and not a delay: a wait ends as soon as its condition holds,
// so a generous value costs time only when something fails.
constexpr auto kDeadline = 60s;
constexpr const char* kIdentifier = "0F6C9A4E-2B1D-4C8E-9A7F-3D5E6B1C2A90";

struct Seen {
    DnssdBrowser::Change::Kind kind;
    std::string name;
    std::string authTag;
    std::vector<NetInterface> interfaces;
    // The whole advert is kept beside the flattened fields because later tests read its model and
    // flags and create transports from it.
    DiscoveredDnssdAdvert advert;
    std::shared_ptr<FXPairedPeer> pairing;
};

// This process and a peer namespace joined by a veth pair, each with its own bus and
// avahi-daemon; this process's DNS-SD objects use its own.
class DnssdNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp leaves out the test body, but googletest still calls TearDown, which
        // therefore has to cope with members that were never set.
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and avahi-daemon";
        local_ = uniqueName("vd");
        ASSERT_TRUE(startAvahiPeers(local_, peer_, hostAvahi_, peerAvahi_));
    }
    void TearDown() override {
        // Teardown goes from the users to what they use: the browser before its daemon, and the
        // advertiser before the daemon and the namespace it runs in.
        if (browser_) stopBrowsing();
        advertiser_.reset();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
    }

    // Publishes an advert from the peer namespace.
    void advertise(std::vector<std::string> txt) {
        // The prefix comes first so that the command after it runs on the peer's side. It is
        // followed by the program, the instance name, the service type, the port and then the TXT
        // entries.
        std::vector<std::string> argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("tests/unit/dnssd/tandrel-dnssd-peer"), "Simulated Device", "_tandrel._tcp", "4242"});
        argv.insert(argv.end(), txt.begin(), txt.end());
        advertiser_ = std::make_unique<ChildProcess>(argv, true);
        // Returning only once the advert is established means that a browser started afterwards
        // has something to find.
        ASSERT_TRUE(advertiser_->waitFor("ESTABLISHED ", kDeadline));
    }
    // Waits for the acknowledgement, so the advertiser has answered this command before the test
    // goes on.
    void command(const std::string& line) {
        ASSERT_TRUE(advertiser_->writeLine(line));
        ASSERT_TRUE(advertiser_->waitFor("OK", kDeadline));
    }

    void browse(DnssdBrowser::Mode mode, std::shared_ptr<PairingDataStorageProvider> store = std::make_shared<MemoryPairingStore>(),
                DnssdService service = DnssdService::default_) {
        // Creation, handler and start happen in one block on the queue that the browser is started
        // with, and the handler is set before start because a browser without one does not browse.
        queue_->sync([&] {
            browser_ = DnssdBrowser::create(service, false, nullptr, std::move(store), mode);
            browser_->setResultsChangedHandler([this](const DnssdBrowser::Change& c) {
                // Changes are recorded here while the test thread reads the list, so every access
                // to seen_ and taken_ takes this lock.
                std::lock_guard g(lock_);
                seen_.push_back({c.kind(), c.advert().endpoint().service()->name, base64Encoded(c.advert().authTag()),
                                 c.advert().validInterfaces(), c.advert(), c.resolvedPairing()});
            });
            browser_->start(queue_);
        });
    }
    void stopBrowsing() {
        // The browser is released on its queue before the lock is taken. Holding the lock during
        // the sync could deadlock with a handler on the queue that is waiting for it.
        queue_->sync([&] { browser_.reset(); });
        std::lock_guard g(lock_);
        seen_.clear();
        // Must be reset together with the list: if taken_ stayed at 1 over an emptied list, next()
        // would skip the first change of the following browser.
        taken_ = 0;
    }
    // The next change reported, in order.
    std::optional<Seen> next() {
        std::optional<Seen> s;
        waitUntil([&] {
            std::lock_guard g(lock_);
            if (taken_ >= seen_.size()) return false;
            s = seen_[taken_++];
            return true;
        }, kDeadline);
        return s;
    }
    // Counts the changes since browsing last stopped, including those that next() has not handed
    // out yet.
    std::size_t reported() {
        std::lock_guard g(lock_);
        return seen_.size();
    }

    std::unique_ptr<PeerNetwork> peer_;
    std::string local_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> advertiser_;
    QueuePtr queue_ = SerialQueue::create("dnssd-netns-test");
    std::shared_ptr<DnssdBrowser> browser_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::size_t taken_ = 0;
};

// No entry contains a space, which matters because tests also join them with spaces into a single
// "txt" command line.
std::vector<std::string> advert(const std::string& tag, const std::string& flags) {
    return {std::string("identifier=") + kIdentifier, "authTag=" + tag, "ver=19", "minVer=3", "flags=" + flags,
            "model=SimDevice1,1", "name=Sim"};
}

}  // namespace

TEST_F(DnssdNetwork, AdvertsOfAPeerAreAddedChangedAndLost) {
    advertise(advert("AQIDBA==", "0"));
    browse(DnssdBrowser::Mode::passive);
    auto added = next();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_EQ(added->name, "Simulated Device");
    EXPECT_EQ(added->authTag, "AQIDBA==");
    EXPECT_EQ(added->advert.model(), "SimDevice1,1");
    // The advert is expected on the local end of the veth pair alone, and its index must be the
    // one the system gives that name.
    ASSERT_EQ(added->interfaces.size(), 1u);
    EXPECT_EQ(added->interfaces[0].name, local_);
    EXPECT_EQ(added->interfaces[0].index, ::if_nametoindex(local_.c_str()));

    // A new TXT record: the old advert is lost, the new one added.
    command("txt " + [] {
        std::string joined;
        for (auto& e : advert("BQYHCA==", "0")) joined += e + " ";
        return joined;
    }());
    // Declarators are initialised from left to right, so lost takes the earlier change and again
    // the later one.
    auto lost = next(), again = next();
    ASSERT_TRUE(lost && again);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    EXPECT_EQ(lost->authTag, "AQIDBA==");
    EXPECT_EQ(again->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_EQ(again->authTag, "BQYHCA==");

    // The advertiser goes: its last TXT record comes with the loss.
    advertiser_.reset();
    auto gone = next();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, DnssdBrowser::Change::Kind::lost);
    EXPECT_EQ(gone->authTag, "BQYHCA==");
}

TEST_F(DnssdNetwork, AnAdvertTheModeRefusesIsDropped) {
    LogCapture logs;
    advertise(advert("AQIDBA==", "0"));
    browse(DnssdBrowser::Mode::passive);
    ASSERT_TRUE(next());
    std::string onDemand;
    for (auto& e : advert("AQIDBA==", "1")) onDemand += e + " ";
    // The new record sets the on-demand flag, which passive mode refuses. Of the usual lost and
    // added pair only the lost half is left.
    command("txt " + onDemand);
    auto lost = next();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    // The refusal is logged after the old advert is reported lost, so the count below is checked
    // only once the new record has been dealt with: one addition and one loss.
    EXPECT_TRUE(waitUntil([&] { return logs.contains("Ignoring advert which does not satisfy mode"); }, kDeadline));
    EXPECT_EQ(reported(), 1u + 1u);
}

TEST_F(DnssdNetwork, ABrowserOutlivesItsDaemon) {
    advertise(advert("AQIDBA==", "0"));
    browse(DnssdBrowser::Mode::passive);
    ASSERT_TRUE(next());
    // Stopping this side's daemon is reported as a loss even though the peer is still advertising.
    hostAvahi_->stopDaemon();
    auto lost = next();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    EXPECT_EQ(lost->authTag, "AQIDBA==");
    // The same browser object reports the advert again once the daemon is back; the test neither
    // creates nor starts another one.
    ASSERT_TRUE(hostAvahi_->startDaemon());
    auto back = next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_EQ(back->name, "Simulated Device");
}

TEST_F(DnssdNetwork, NothingIsReportedAfterCancel) {
    browse(DnssdBrowser::Mode::passive);
    // Cancelled but not destroyed: browser_ still exists with its handler in place, so a late
    // report would be counted.
    queue_->sync([&] { browser_->cancel(); });
    advertise(advert("AQIDBA==", "0"));
    // A second browser sees the advert, so the first had its chance.
    auto store = std::make_shared<MemoryPairingStore>();
    Promise<bool> seenBySecond;
    std::shared_ptr<DnssdBrowser> second;
    queue_->sync([&] {
        second = DnssdBrowser::create(DnssdService::default_, false, nullptr, store, DnssdBrowser::Mode::passive);
        second->setResultsChangedHandler([&](const DnssdBrowser::Change&) { seenBySecond.set(true); });
        second->start(queue_);
    });
    EXPECT_TRUE(seenBySecond.wait(kDeadline));
    // Released on the queue it was started with, and before the promise that its handler refers to
    // goes out of scope.
    queue_->sync([&] { second.reset(); });
    EXPECT_EQ(reported(), 0u);
}

// The simulator advertises itself; the host finds it by browsing, pairs over a transport made
// from the advert, and then sees the advert resolve to that pairing and pair-verifies over it.
TEST_F(DnssdNetwork, TheSimulatorIsFoundPairedAndVerifiedThroughItsAdvert) {
    std::string pattern = test::makeTempDirectory("tandrel-dnssd").string();
    std::filesystem::path root = pattern;
    // Being a destructor, the removal also happens when a failing ASSERT returns from the test
    // early.
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{root};
    auto hostStore = sim::DirectoryPairingStore::open(root / "host").value();
    hostStore->setIdentityDescription("Test Host", "Linux");

    std::vector<std::string> argv = peerAvahi_->runPrefix();
    // The test answers no prompts, so the simulator is started with pinless pairing and no consent
    // step; otherwise the pairing below would have nobody to complete it.
    argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (root / "device").string(), "--listen", "::",
                             "--name", "Sim Phone", "--model", "SimPhone9,1", "--pinless", "--consent", "none",
                             "--exit-with-parent", "--advertise"});
    advertiser_ = std::make_unique<ChildProcess>(argv, true);
    // The rest of this output line is the simulator's own identifier, against which the advert and
    // later the stored pairing are compared.
    auto identifier = advertiser_->waitFor("IDENTITY ", kDeadline);
    ASSERT_TRUE(identifier);
    ASSERT_TRUE(advertiser_->waitFor("ADVERT _tandrel._tcp established Sim Phone", kDeadline));

    // The browser gets the same store that the channel below pairs into, which is what later lets
    // the advert resolve.
    browse(DnssdBrowser::Mode::passive, hostStore);
    auto found = next();
    ASSERT_TRUE(found);
    ASSERT_EQ(found->kind, DnssdBrowser::Change::Kind::added);
    auto& advert = found->advert;
    EXPECT_EQ(advert.identifier(), *identifier);
    EXPECT_EQ(advert.userAssignedName(), "Sim Phone");
    EXPECT_EQ(advert.model(), "SimPhone9,1");
    EXPECT_TRUE(advert.flags().isEmpty());
    ASSERT_TRUE(advert.wireProtocolVersion() && advert.minimumSupportedWireProtocolVersion());
    EXPECT_EQ(advert.wireProtocolVersion()->rawValue(), ControlChannelConnectionWireProtocolVersion::current()->rawValue());
    ASSERT_EQ(advert.validInterfaces().size(), 1u);
    EXPECT_EQ(advert.validInterfaces()[0].index, ::if_nametoindex(local_.c_str()));
    EXPECT_FALSE(found->pairing) << "not paired yet";

    {
        auto transport = advert.createTransport(queue_);
        ASSERT_TRUE(transport.ok());
        // The second argument is false for this channel, which goes on to pair, and true for the
        // later one, which has to end up "authenticated" from the stored pairing alone.
        sim::HostChannel channel(transport.value(), false, hostStore, "Test Host");
        ASSERT_TRUE(channel.waitForSetup(kDeadline)) << channel.state();
        channel.initiatePairing();
        auto outcome = channel.nextOutcome(kDeadline);
        ASSERT_TRUE(outcome && outcome->as<PairingOutcome::success>());
    }

    // Browsing again: the auth tag now verifies against the stored pairing.
    stopBrowsing();
    browse(DnssdBrowser::Mode::passive, hostStore);
    auto again = next();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->pairing);
    EXPECT_EQ(again->pairing->identifier, *identifier);

    // The transport comes from the newly found advert, so the verification relies on nothing kept
    // from the pairing connection.
    auto transport = again->advert.createTransport(queue_);
    ASSERT_TRUE(transport.ok());
    sim::HostChannel verified(transport.value(), true, hostStore, "Test Host");
    ASSERT_TRUE(verified.waitForSetup(kDeadline)) << verified.state();
    EXPECT_EQ(verified.state(), "authenticated");
    auto info = verified.requestPeerInfo(kDeadline);
    ASSERT_TRUE(info.ok()) << info.error().description();
    EXPECT_EQ(info.value().name, "Sim Phone");
}

// The simulator's knobs: its manual-pairing advert, flags the browser's mode refuses, withdrawal.
TEST_F(DnssdNetwork, TheSimulatorsAdvertKnobs) {
    std::string pattern = test::makeTempDirectory("tandrel-dnssd").string();
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{pattern};
    std::vector<std::string> argv = peerAvahi_->runPrefix();
    argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", pattern + "/device", "--exit-with-parent",
                             "--advertise", "--advert-flags", "1"});
    advertiser_ = std::make_unique<ChildProcess>(argv, true);
    // Waits for the manual-pairing advert, while the browser started next looks for the default
    // service type, so both types are in use at once.
    ASSERT_TRUE(advertiser_->waitFor("ADVERT _tandrel-manual-pairing._tcp established", kDeadline));

    // The advert was published with flags "1", so on-demand mode is the one that accepts it.
    browse(DnssdBrowser::Mode::onDemand);
    auto added = next();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_TRUE(added->advert.flags().contains(DnssdAdvertFlags::onDemand));

    ASSERT_TRUE(advertiser_->writeLine("withdraw"));
    auto lost = next();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    // The flags are changed while the advert is withdrawn and before it is published, so the new
    // advert carries "0" from the start.
    ASSERT_TRUE(advertiser_->writeLine("flags 0"));
    ASSERT_TRUE(advertiser_->writeLine("publish"));
    // Waiting for the full "OK publish" keeps an answer to an earlier command from being taken for
    // this one.
    ASSERT_TRUE(advertiser_->waitFor("OK publish", kDeadline));

    // A passive browser for the manual-pairing type sees the re-published advert.
    stopBrowsing();
    // Passive mode would refuse the former flags "1", so finding the advert here also shows that
    // the change to "0" took effect.
    browse(DnssdBrowser::Mode::passive, std::make_shared<MemoryPairingStore>(), DnssdService::pairSetup);
    auto pairable = next();
    ASSERT_TRUE(pairable);
    EXPECT_EQ(pairable->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_EQ(pairable->advert.service(), DnssdService::pairSetup);
    EXPECT_TRUE(pairable->advert.flags().isEmpty());
}
