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
#include <functional>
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

// A neighbour in a namespace of its own, on the addresses 10.90.0.2 and up of its veth (one
// /24), connecting to the daemon's pairing listener from a thread that entered its namespace.
class Neighbour {
public:
    using Behaviour = std::function<void(Neighbour&, const std::atomic<bool>& stop)>;

    Neighbour(const fs::path& scratch, int addresses) : link_(uniqueName("vnb"), "nb0", ns_) {
        std::ofstream batch(scratch / "neighbour-addresses");
        for (int i = 0; i < addresses; ++i) batch << "addr add " << address(i) << "/24 dev nb0\n";
        batch.close();
        ok_ = ns_.ok() && link_.ok() && sh("ip addr add 10.90.0.1/24 dev " + link_.local()) &&
              sh("ip -n " + ns_.name() + " -batch " + (scratch / "neighbour-addresses").string());
    }
    ~Neighbour() { stop(); }

    bool ok() const { return ok_; }
    static std::string address(int i) { return "10.90.0." + std::to_string(2 + i); }

    void start(int port, Behaviour behaviour) {
        port_ = port;
        thread_ = std::thread([this, behaviour = std::move(behaviour)] {
            const int ns = ::open(("/var/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0) ::close(ns);
            if (entered) behaviour(*this, stop_);
            for (int fd : held) ::close(fd);
            held.clear();
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // On the neighbour's thread: a connection from the i-th address (-1 when it failed), with
    // the start of a frame sent on it and no more when asked.
    int open(int i, bool sendStart = false) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval bound{1, 0};  // a connect the daemon's backlog holds up ends and is tried again
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, address(i).c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "10.90.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        ++opened;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        if (sendStart) (void)::send(fd, "TDPair", 6, MSG_NOSIGNAL);
        return fd;
    }
    static bool closed(int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return fd < 0 || (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0);
    }

    std::atomic<std::size_t> opened{0};
    // What the behaviour holds open; closed when it ends.
    std::vector<int> held;

private:
    NetNamespace ns_;
    VethPair link_;
    bool ok_ = false;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Two connections from each of n addresses, half of them sending the start of a frame and no
// more; each opened again as soon as it closes.
Neighbour::Behaviour churn(int n) {
    return [n](Neighbour& nb, const std::atomic<bool>& stop) {
        nb.held.assign(2 * static_cast<std::size_t>(n), -1);
        while (!stop) {
            for (std::size_t i = 0; i < nb.held.size(); ++i) {
                if (nb.held[i] >= 0 && !Neighbour::closed(nb.held[i])) continue;
                if (nb.held[i] >= 0) ::close(nb.held[i]);
                nb.held[i] = nb.open(static_cast<int>(i / 2), i % 2);
            }
            std::this_thread::sleep_for(10ms);
        }
    };
}

// Holds eight connections and opens each again, when it closes, from the next of n addresses
// in turn, so that no one address connects often.
Neighbour::Behaviour churnInTurn(int n) {
    return [n](Neighbour& nb, const std::atomic<bool>& stop) {
        int next = 0;
        nb.held.assign(8, -1);
        while (!stop) {
            for (int& fd : nb.held) {
                if (fd >= 0 && !Neighbour::closed(fd)) continue;
                if (fd >= 0) ::close(fd);
                fd = nb.open(next);
                next = (next + 1) % n;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
}

// Connects once from each of 120 addresses: eight at once, then one about every second, and
// sends a byte on each now and then. A device that comes back has connected more often than
// any of these addresses.
void quietSquatter(Neighbour& nb, const std::atomic<bool>& stop) {
    int next = 0;
    for (; next < 8; ++next) nb.held.push_back(nb.open(next));
    auto lastNew = std::chrono::steady_clock::now(), lastByte = lastNew;
    while (!stop && next < 120) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastNew >= 1100ms) {
            nb.held.push_back(nb.open(next++));
            lastNew = now;
        }
        if (now - lastByte >= 2s) {
            for (int fd : nb.held) (void)::send(fd, "T", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            lastByte = now;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Holds eight connections from eight addresses; whenever one that had been open for a while
// closes (it was pushed out), opens eight more at once from addresses not used before.
void reactiveNeighbour(Neighbour& nb, const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPool = 240;
    std::vector<Clock::time_point> since;
    int next = 0;
    auto add = [&] {
        nb.held.push_back(nb.open(next));
        since.push_back(Clock::now());
        next = (next + 1) % kPool;
    };
    for (int i = 0; i < 8; ++i) add();
    while (!stop) {
        int pushedOut = 0;
        for (std::size_t i = 0; i < nb.held.size();) {
            if (!Neighbour::closed(nb.held[i])) {
                ++i;
                continue;
            }
            // One closed at once was refused, not pushed out.
            if (nb.held[i] >= 0 && Clock::now() - since[i] >= 500ms) ++pushedOut;
            if (nb.held[i] >= 0) ::close(nb.held[i]);
            nb.held.erase(nb.held.begin() + static_cast<std::ptrdiff_t>(i));
            since.erase(since.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (int i = 0; i < 8 * pushedOut && nb.held.size() < 64; ++i) add();
        std::this_thread::sleep_for(10ms);
    }
}

struct NeighbourCase {
    const char* name;
    int addresses;
    Neighbour::Behaviour behaviour;
};
void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.name; }

class NeighbourTest : public BeaconingTest, public ::testing::WithParamInterface<NeighbourCase> {
protected:
    // The daemon's one TCP listener is the advert's.
    int pairingPort() {
        int port = 0;
        waitUntil([&] {
            std::istringstream lines(shOutput("ss -Hltnp"));
            for (std::string line; std::getline(lines, line);) {
                if (line.find("pid=" + std::to_string(daemon_->pid()) + ",") == std::string::npos) continue;
                std::istringstream fields(line);
                std::string state, recvQ, sendQ, local;
                fields >> state >> recvQ >> sendQ >> local;
                port = std::atoi(local.substr(local.rfind(':') + 1).c_str());
            }
            return port > 0;
        }, kDeadline);
        return port;
    }
};

// Whatever the neighbour does, a device that comes meanwhile pairs at once, and again when it
// comes back: the neighbour's addresses rank as their one /24, which connects far more often
// than the device's network.
TEST_P(NeighbourTest, ADevicePairsOnItsFirstTryAndOnARetry) {
    Neighbour neighbour(base_, GetParam().addresses);
    ASSERT_TRUE(neighbour.ok());
    client_ = std::make_unique<ChildProcess>(std::vector<std::string>{BEACON_CLIENT, "--timeout", "60"});
    ASSERT_TRUE(client_->waitFor("BEACONING", kDeadline)) << readAll(daemonLog());
    const int port = pairingPort();
    ASSERT_GT(port, 0) << shOutput("ss -ltnp");
    neighbour.start(port, GetParam().behaviour);
    // Every place is taken by then, and the neighbour has settled into its pattern.
    ASSERT_TRUE(waitUntil([&] { return neighbour.opened >= 8; }, kDeadline)) << "the neighbour could not connect";
    std::this_thread::sleep_for(3s);
    const std::size_t before = neighbour.opened;

    for (const char* attempt : {"first try", "retry"}) {
        SCOPED_TRACE(attempt);
        auto& phone = hostSimulator("Sim Phone");
        std::optional<std::string> step;
        do step = phone.readLine(kDeadline);
        while (step && step->rfind("CHALLENGE", 0) != 0 && step->rfind("PAIRING-FAILED", 0) != 0);
        ASSERT_TRUE(step && step->rfind("CHALLENGE", 0) == 0)
            << "the device's " << attempt << ": " << step.value_or("no line") << "\n" << readAll(daemonLog());
        auto shown = client_->waitFor("PIN ", kDeadline);
        ASSERT_TRUE(shown);
        ASSERT_TRUE(phone.writeLine(firstWord(*shown)));
        ASSERT_TRUE(phone.waitFor("PAIRED", kDeadline)) << readAll(daemonLog());
        EXPECT_EQ(client_->readLine(kDeadline), "DEVICE-PAIRED");
        devices_.clear();
    }
    EXPECT_GT(neighbour.opened.load(), before) << "the neighbour kept connecting meanwhile";
}

INSTANTIATE_TEST_SUITE_P(Neighbours, NeighbourTest,
                         ::testing::Values(NeighbourCase{"ChurnOnTwelveAddresses", 12, churn(12)},
                                           NeighbourCase{"ChurnInTurnOnSixtyFourAddresses", 64, churnInTurn(64)},
                                           NeighbourCase{"QuietSquatterOn120Addresses", 120, quietSquatter},
                                           NeighbourCase{"ReactiveOn240Addresses", 240, reactiveNeighbour}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
