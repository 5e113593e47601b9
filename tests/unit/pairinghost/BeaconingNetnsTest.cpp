#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "shared/ServiceNames.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

// Device-initiated pairing end to end: the real daemon with its storage helper and a beaconing
// client here, simulators playing hosts in a peer namespace, DNS-SD through real avahi-daemons.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = 60s;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class BeaconingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces, avahi-daemon and the storage helper";
        base_ = makeTempDirectory("beaconing");
        for (auto dir : {"portcull", "run", "home", "xdg/tandrel"}) fs::create_directories(base_ / dir);
        for (auto dir : {"portcull", "xdg", "xdg/tandrel"}) ::chmod((base_ / dir).c_str(), 0700);
        std::ofstream(base_ / "entitlements") << fs::canonical(DAEMON_PROGRAM).string()
                                              << " com.quorvel.private.security.storage.Portcull\n";
        ::setenv(servicedir::kSystemRuntimeDirVariable, (base_ / "run").c_str(), 1);
        ::setenv(servicedir::kServiceDirsVariable, (base_ / "services").c_str(), 1);
        ::setenv(SenderEntitlements::kAllowListVariable, (base_ / "entitlements").c_str(), 1);
        ::setenv("TANDREL_CORLITH_ROOT", (base_ / "portcull").c_str(), 1);
        ::setenv("HOME", (base_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (base_ / "xdg").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
        ::setenv("TANDREL_LOG_LEVEL", "info", 1);
        ::setenv("TANDREL_LOG_STDERR", "1", 1);

        ASSERT_TRUE(startAvahiPeers(uniqueName("vbc"), peer_, hostAvahi_, peerAvahi_));
        helper_ = std::make_unique<ChildProcess>(std::vector<std::string>{HELPER_PROGRAM});
        auto helperSocket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
        ASSERT_TRUE(helperSocket.ok());
        ASSERT_TRUE(waitUntil([&] { return fs::exists(helperSocket.value()); }, kDeadline));
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "sh", "-c", "exec '" + std::string(DAEMON_PROGRAM) + "' 2>>'" + daemonLog().string() + "'"});
        auto socket = servicedir::socketPath(WispServiceVersionManagement::kServiceLabel, ServiceScope::perUser);
        ASSERT_TRUE(socket.ok());
        ASSERT_TRUE(waitUntil([&] { return fs::exists(socket.value()); }, kDeadline)) << readAll(daemonLog());
    }
    void TearDown() override {
        if (base_.empty()) return;
        devices_.clear();
        client_.reset();
        daemon_.reset();
        helper_.reset();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        fs::remove_all(base_);
    }

    fs::path daemonLog() const { return base_ / "daemon.log"; }

    // A simulator in the peer namespace that pairs with the first pairable host it finds.
    ChildProcess& hostSimulator(const std::string& name) {
        auto argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {DEVSIM_PROGRAM, "--store", (base_ / name).string(), "--name", name, "--exit-with-parent",
                                 "--pair-with-host"});
        devices_.push_back(std::make_unique<ChildProcess>(argv, true));
        return *devices_.back();
    }

    fs::path base_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> helper_, daemon_, client_;
    std::vector<std::unique_ptr<ChildProcess>> devices_;
};

// A value of the simulator's "HOST-ADVERT key=value ..." line.
std::string field(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string word; words >> word;)
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    return "";
}

TEST_F(BeaconingTest, ADeviceFindsTheAdvertPairsByTheClientsPinASecondIsRefusedAndTheAdvertEndsWithTheClient) {
    client_ = std::make_unique<ChildProcess>(std::vector<std::string>{BEACON_CLIENT, "--timeout", "60"});
    ASSERT_TRUE(client_->waitFor("BEACONING", kDeadline)) << readAll(daemonLog());

    auto& phone = hostSimulator("Sim Phone");
    auto advert = phone.waitFor("HOST-ADVERT ", kDeadline);
    ASSERT_TRUE(advert) << readAll(daemonLog());
    const std::string identifier = field(*advert, "identifier");
    EXPECT_EQ(identifier.size(), 36u) << *advert;
    EXPECT_EQ(field(*advert, "authTag").size(), 12u) << "eight bytes in Base64: " << *advert;
    EXPECT_EQ(field(*advert, "flags"), "1");
    EXPECT_EQ(field(*advert, "ver"), "19");
    EXPECT_EQ(field(*advert, "minVer"), "17");
    EXPECT_NE(field(*advert, "name"), "-") << *advert;

    ASSERT_TRUE(phone.waitFor("CHALLENGE", kDeadline)) << readAll(daemonLog());
    auto shown = client_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    std::istringstream words(*shown);
    std::string pin;
    words >> pin;
    EXPECT_NE(shown->find("device=Sim Phone"), std::string::npos) << *shown;

    // Another device while the first is being paired: refused, and the client hears nothing.
    auto& watch = hostSimulator("Sim Watch");
    auto refused = watch.waitFor("PAIRING-FAILED ", kDeadline);
    ASSERT_TRUE(refused) << readAll(daemonLog());
    EXPECT_EQ(refused->rfind("1003 ", 0), 0u) << *refused;
    EXPECT_NE(refused->find("Another device is currently being paired"), std::string::npos) << *refused;

    ASSERT_TRUE(phone.writeLine(pin));
    ASSERT_TRUE(phone.waitFor("PAIRED", kDeadline)) << readAll(daemonLog());
    auto next = client_->readLine(kDeadline);
    EXPECT_EQ(next, "DEVICE-PAIRED");

    // The client goes: the advert goes with it.
    client_->stop(SIGTERM);
    EXPECT_TRUE(phone.waitFor("HOST-ADVERT-LOST " + identifier, kDeadline)) << readAll(daemonLog());
}

}  // namespace
