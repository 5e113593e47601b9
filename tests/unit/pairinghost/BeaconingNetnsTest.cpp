#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

std::string firstWord(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    return word;
}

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
    const std::string pin = firstWord(*shown);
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

// A neighbour in a namespace of its own, on twelve addresses of its veth, holds two connections
// to the daemon's pairing listener from each and opens one again whenever one closes (half of
// them send the start of a frame and no more). A device that comes meanwhile still pairs.
TEST_F(BeaconingTest, ADevicePairsWhileANeighbourOnTwelveAddressesHoldsAndChurnsConnections) {
    NetNamespace neighbourNs;
    ASSERT_TRUE(neighbourNs.ok());
    VethPair link(uniqueName("vnb"), "nb0", neighbourNs);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(sh("ip addr add 10.90.0.1/24 dev " + link.local()));
    for (int i = 2; i < 14; ++i) ASSERT_TRUE(neighbourNs.exec("ip addr add 10.90.0." + std::to_string(i) + "/24 dev nb0"));

    client_ = std::make_unique<ChildProcess>(std::vector<std::string>{BEACON_CLIENT, "--timeout", "60"});
    ASSERT_TRUE(client_->waitFor("BEACONING", kDeadline)) << readAll(daemonLog());
    // The daemon's one TCP listener is the advert's.
    int port = 0;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream lines(shOutput("ss -Hltnp"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("pid=" + std::to_string(daemon_->pid()) + ",") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string state, recvQ, sendQ, local;
            fields >> state >> recvQ >> sendQ >> local;
            port = std::atoi(local.substr(local.rfind(':') + 1).c_str());
        }
        return port > 0;
    }, kDeadline)) << shOutput("ss -ltnp");

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::thread neighbour([&] {
        const int ns = ::open(("/var/run/netns/" + neighbourNs.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        if (!entered) return;
        auto closed = [](int fd) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
        };
        std::vector<int> held(24, -1);
        while (!stop) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i] >= 0 && !closed(held[i])) continue;
                if (held[i] >= 0) ::close(held[i]);
                held[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                timeval bound{1, 0};  // a connect the daemon's backlog holds up ends and is tried again
                ::setsockopt(held[i], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
                sockaddr_in from{}, to{};
                from.sin_family = to.sin_family = AF_INET;
                ::inet_pton(AF_INET, ("10.90.0." + std::to_string(2 + i / 2)).c_str(), &from.sin_addr);
                ::inet_pton(AF_INET, "10.90.0.1", &to.sin_addr);
                to.sin_port = htons(static_cast<std::uint16_t>(port));
                if (::bind(held[i], reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(held[i], reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && i % 2)
                    (void)::send(held[i], "TDPair", 6, MSG_NOSIGNAL);
                ++opened;
            }
            std::this_thread::sleep_for(10ms);
        }
        for (int fd : held)
            if (fd >= 0) ::close(fd);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, neighbour};
    // Every place is taken, and taken again as the daemon makes room.
    ASSERT_TRUE(waitUntil([&] { return opened >= 48; }, kDeadline)) << "the neighbour could not connect";

    auto& phone = hostSimulator("Sim Phone");
    ASSERT_TRUE(phone.waitFor("CHALLENGE", kDeadline)) << readAll(daemonLog());
    auto shown = client_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(phone.writeLine(firstWord(*shown)));
    ASSERT_TRUE(phone.waitFor("PAIRED", kDeadline)) << readAll(daemonLog());
    EXPECT_EQ(client_->readLine(kDeadline), "DEVICE-PAIRED");
    EXPECT_GT(opened.load(), 48u) << "the neighbour kept reconnecting meanwhile";
}

}  // namespace
