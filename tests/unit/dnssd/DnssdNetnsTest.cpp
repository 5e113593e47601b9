#include <gtest/gtest.h>
#include <net/if.h>

#include <mutex>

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

constexpr auto kDeadline = 60s;
constexpr const char* kIdentifier = "0F6C9A4E-2B1D-4C8E-9A7F-3D5E6B1C2A90";

struct Seen {
    DnssdBrowser::Change::Kind kind;
    std::string name;
    std::string authTag;
    DnssdAdvertFlags flags;
    std::optional<std::string> model;
    std::vector<NetInterface> interfaces;
};

// This process and a peer namespace joined by a veth pair, each with its own bus and
// avahi-daemon; this process's DNS-SD objects use its own.
class DnssdNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and avahi-daemon";
        local_ = uniqueName("vd");
        ASSERT_TRUE(peer_.ok());
        ASSERT_TRUE(peer_.addLink(local_, 1));
        hostAvahi_ = std::make_unique<PrivateAvahi>("", std::vector<std::string>{local_});
        peerAvahi_ = std::make_unique<PrivateAvahi>(peer_.ns().name(), std::vector<std::string>{peer_.link(0).peer()});
        ASSERT_TRUE(hostAvahi_->ok());
        ASSERT_TRUE(peerAvahi_->ok());
        hostAvahi_->useInThisProcess();
    }
    void TearDown() override {
        if (browser_) queue_->sync([this] { browser_.reset(); });
        advertiser_.reset();
    }

    // Publishes an advert from the peer namespace.
    void advertise(std::vector<std::string> txt) {
        std::vector<std::string> argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("tests/unit/dnssd/tandrel-dnssd-peer"), "Simulated Device", "_tandrel._tcp", "4242"});
        argv.insert(argv.end(), txt.begin(), txt.end());
        advertiser_ = std::make_unique<ChildProcess>(argv, true);
        ASSERT_TRUE(advertiser_->waitFor("ESTABLISHED ", kDeadline));
    }
    void command(const std::string& line) {
        ASSERT_TRUE(advertiser_->writeLine(line));
        ASSERT_TRUE(advertiser_->waitFor("OK", kDeadline));
    }

    void browse(DnssdBrowser::Mode mode) {
        queue_->sync([&] {
            browser_ = DnssdBrowser::create(DnssdService::default_, false, nullptr, std::make_shared<MemoryPairingStore>(), mode);
            browser_->setResultsChangedHandler([this](const DnssdBrowser::Change& c) {
                std::lock_guard g(lock_);
                seen_.push_back({c.kind(), c.advert().endpoint().service()->name, base64Encoded(c.advert().authTag()),
                                 c.advert().flags(), c.advert().model(), c.advert().validInterfaces()});
            });
            browser_->start(queue_);
        });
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
    std::size_t reported() {
        std::lock_guard g(lock_);
        return seen_.size();
    }

    PeerNetwork peer_;
    std::string local_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> advertiser_;
    QueuePtr queue_ = SerialQueue::create("dnssd-netns-test");
    std::shared_ptr<DnssdBrowser> browser_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::size_t taken_ = 0;
};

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
    EXPECT_EQ(added->model, "SimDevice1,1");
    ASSERT_EQ(added->interfaces.size(), 1u);
    EXPECT_EQ(added->interfaces[0].name, local_);
    EXPECT_EQ(added->interfaces[0].index, ::if_nametoindex(local_.c_str()));

    // A new TXT record: the old advert is lost, the new one added.
    command("txt " + [] {
        std::string joined;
        for (auto& e : advert("BQYHCA==", "0")) joined += e + " ";
        return joined;
    }());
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
    command("txt " + onDemand);
    auto lost = next();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    EXPECT_TRUE(waitUntil([&] { return logs.contains("Ignoring advert which does not satisfy mode"); }, kDeadline));
    EXPECT_EQ(reported(), 1u + 1u);
}

TEST_F(DnssdNetwork, ABrowserOutlivesItsDaemon) {
    advertise(advert("AQIDBA==", "0"));
    browse(DnssdBrowser::Mode::passive);
    ASSERT_TRUE(next());
    hostAvahi_->stopDaemon();
    auto lost = next();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, DnssdBrowser::Change::Kind::lost);
    EXPECT_EQ(lost->authTag, "AQIDBA==");
    ASSERT_TRUE(hostAvahi_->startDaemon());
    auto back = next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, DnssdBrowser::Change::Kind::added);
    EXPECT_EQ(back->name, "Simulated Device");
}

TEST_F(DnssdNetwork, NothingIsReportedAfterCancel) {
    browse(DnssdBrowser::Mode::passive);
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
    queue_->sync([&] { second.reset(); });
    EXPECT_EQ(reported(), 0u);
}
